// Extended-precision sums of a group's values and R's two-pass mean.
#pragma once

#include <cpp11.hpp>

#include "compiler.h"
#include "numeric.h"

// A group's values read in place from contiguous storage, or gathered
// through its positions.
struct Contiguous {
  const double* x;
  double operator[](R_xlen_t i) const { return x[i]; }
};

struct Gathered {
  const double* values;
  const int* p;
  double operator[](R_xlen_t i) const { return values[p[i] - 1]; }
};

template <class Values>
GROUP_RUN_LOOP long double add_values(long double s, Values x, R_xlen_t m) {
  for (R_xlen_t i = 0; i < m; ++i) s += x[i];
  return s;
}

// Sum of x / divisor, each term divided in double precision.
template <class Values>
GROUP_RUN_LOOP long double add_scaled(Values x, R_xlen_t m, double divisor) {
  long double s = 0;
  for (R_xlen_t i = 0; i < m; ++i) s += x[i] / divisor;
  return s;
}

template <class Values>
GROUP_RUN_LOOP long double add_deviations(Values x, R_xlen_t m, long double centre) {
  long double t = 0;
  for (R_xlen_t i = 0; i < m; ++i) t += x[i] - centre;
  return t;
}

// R_FINITE of a total rounded to double, without a call into R: d - d is
// 0 for a finite d and NaN for an infinity or a NaN.
inline bool finite_as_double(long double s) {
  const double d = static_cast<double>(s);
  return d - d == 0;
}

// R's two-pass mean of m values whose plain extended sum is s: s / m,
// refined by the mean deviation from it.  When the plain sum overflows the
// double range the mean may still be finite, so the sum of pre-divided
// terms is tried instead.  m = 0 gives 0 / 0, NaN.
//
// The two steps are apart for kernels that run the passes of several groups
// side by side.
template <class Values>
long double rough_mean(long double s, Values x, R_xlen_t m) {
  if (finite_as_double(s)) return s / static_cast<long double>(m);
  return add_scaled(x, m, static_cast<double>(m));
}

// The rough mean corrected by t, the sum of the deviations from it; the
// correction is only made, and only needs t, when the rough mean is finite.
inline bool mean_needs_correction(long double mean) {
  return finite_as_double(mean);
}

inline long double corrected_mean(long double mean, long double t, R_xlen_t m) {
  return mean_needs_correction(mean) ? mean + t / static_cast<long double>(m) : mean;
}

template <class Values>
long double two_pass_mean(long double s, Values x, R_xlen_t m) {
  const long double mean = rough_mean(s, x, m);
  if (!mean_needs_correction(mean)) return mean;
  return corrected_mean(mean, add_deviations(x, m, mean), m);
}
