// Column views: how the kernels read R vectors in place.
#pragma once

#include <cpp11.hpp>

// Two words, one of them null: the storage type decides which one is read.
// The view neither copies nor protects the vector; its owner (usually a list
// argument kept alive by the entry wrapper) must outlive it, and the user of
// the view knows the length and never reads past it.
struct NumericColumn {
  const double* double_data = nullptr;
  const int* int_data = nullptr;

  explicit NumericColumn(SEXP x);
  // A view of doubles a kernel holds itself (a group's rows gathered).
  explicit NumericColumn(const double* values) : double_data(values) {}

  bool is_double() const { return double_data != nullptr; }

  // An integer or logical NA becomes NA_real_, so "missing" is always "NaN".
  double value(R_xlen_t i) const {
    if (double_data != nullptr) return double_data[i];
    const int c = int_data[i];
    return c == NA_INTEGER ? NA_REAL : static_cast<double>(c);
  }
};

// The values of a column as one storage type reads them, for loops compiled
// once per type that read without a type test per element.  An integer or
// logical NA becomes NA_real_, so that "missing" is always "NaN".
struct DoubleValues {
  const double* x;
  double operator[](R_xlen_t i) const { return x[i]; }
};

struct IntegerValues {
  const int* x;
  double operator[](R_xlen_t i) const {
    return x[i] == NA_INTEGER ? NA_REAL : static_cast<double>(x[i]);
  }
};

// Calls f with the reader of the column's storage type.
template <class F>
auto with_values(const NumericColumn& column, F f) -> decltype(f(DoubleValues{nullptr})) {
  if (column.is_double()) return f(DoubleValues{column.double_data});
  return f(IntegerValues{column.int_data});
}

// Data pointers of vectors read in place.  Expanding an ALTREP vector (a
// compact 1:n sequence, a deferred string conversion) allocates and may raise
// an R error, so that case goes through cpp11's unwind protection and the
// error cannot skip C++ clean-up; an ordinary vector costs no more than the
// plain accessor.
inline const double* read_only_doubles(SEXP x) {
  return ALTREP(x) ? cpp11::safe[REAL_RO](x) : REAL_RO(x);
}

inline const int* read_only_ints(SEXP x) {
  return ALTREP(x) ? cpp11::safe[INTEGER_RO](x) : INTEGER_RO(x);
}

inline const int* read_only_logicals(SEXP x) {
  return ALTREP(x) ? cpp11::safe[LOGICAL_RO](x) : LOGICAL_RO(x);
}

inline const SEXP* read_only_strings(SEXP x) {
  return ALTREP(x) ? cpp11::safe[STRING_PTR_RO](x) : STRING_PTR_RO(x);
}
