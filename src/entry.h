// Shared pieces of the entry layer: the read-only view through which every
// kernel reads a logical, integer or double column as numbers.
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

  bool is_double() const { return double_data != nullptr; }

  // An integer or logical NA becomes NA_real_, so "missing" is always "NaN".
  double value(R_xlen_t i) const {
    if (double_data != nullptr) return double_data[i];
    const int c = int_data[i];
    return c == NA_INTEGER ? NA_REAL : static_cast<double>(c);
  }
};

inline bool is_missing(double v) { return v != v; }

// Asks the processor to start fetching a cache line that a loop will read
// soon: for kernels that walk many streams at once or gather at random.
inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}
