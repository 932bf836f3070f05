// Types that appear in the signatures of registered routines; the generated
// entry wrappers (src/cpp11.cpp) include this header first.
#pragma once

#include <cpp11.hpp>

#include <climits>
#include <cmath>

// cpp11 turns a whole-valued double into an int by a plain conversion,
// which is undefined behaviour for a value beyond the int range (1e10, 2^31,
// Inf) and on x86-64 happens to give INT_MIN, R's NA.  Whether `x` is such a
// value, which is then in `v`.
inline bool whole_beyond_int(SEXP x, double& v) {
  if (!Rf_isReal(x) || Rf_xlength(x) != 1) return false;
  v = REAL_ELT(x, 0);
  return !ISNAN(v) && v == std::trunc(v) && (v > INT_MAX || v < -INT_MAX);
}

// An int argument, converted by cpp11's rules with one exception: a
// whole-valued double beyond the int range saturates to INT_MAX or
// -INT_MAX, never onto NA: the bound the caller asked for, as near as an int
// can hold it.  Everything else (NA, fractions, factors, wrong types and
// lengths) goes through cpp11 with its messages.
class int_scalar {
 public:
  explicit int_scalar(SEXP x) : value_(convert(x)) {}
  operator int() const { return value_; }

 private:
  static int convert(SEXP x) {
    double v;
    if (whole_beyond_int(x, v)) return v > 0 ? INT_MAX : -INT_MAX;
    return cpp11::as_cpp<int>(x);
  }

  int value_;
};

// An int argument of the verbs' internal routines (numbers of groups and
// rows), converted by cpp11's rules except that a whole-valued double beyond
// the int range becomes NA, which those routines refuse where they need a
// count: what the plain conversion happens to give on x86-64, without its
// undefined behaviour.  Saturating instead, as int_scalar does, would make
// 2^31 a number of groups to allocate records for.
class int_or_na {
 public:
  explicit int_or_na(SEXP x) : value_(convert(x)) {}
  operator int() const { return value_; }

 private:
  static int convert(SEXP x) {
    double v;
    return whole_beyond_int(x, v) ? NA_INTEGER : cpp11::as_cpp<int>(x);
  }

  int value_;
};
