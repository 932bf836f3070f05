// Extended-precision sums of a group's values and R's two-pass mean.
#pragma once

#include <cpp11.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>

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

// A group's sum as R's sum() gives it: NA wins over any other NaN.  R's x87
// loop loads each value before adding it, which makes R's NA (a signalling
// NaN in memory) quiet, and of two quiet NaNs the unit keeps the one of
// larger payload, NA's; an add straight from memory keeps the first NaN
// instead.  So a total that is NaN is looked over once for an NA.
template <class Values>
double sum_as_r(long double s, Values x, R_xlen_t m) {
  if (s == s) return clamped_to_double(s);
  for (R_xlen_t i = 0; i < m; ++i) {
    if (is_na_real(x[i])) return NA_REAL;
  }
  return static_cast<double>(s);
}

// R_FINITE of a total rounded to double, without a call into R: d - d is
// 0 for a finite d and NaN for an infinity or a NaN.
inline bool finite_as_double(long double s) {
  const double d = static_cast<double>(s);
  return d - d == 0;
}

// R's two-pass mean, in the two forms R itself uses.  Both start from a
// first estimate and correct it by the mean deviation from it, when the
// estimate is finite as a double:
// - two_pass_mean is R's mean(): the estimate is s / m, or, when the plain
//   sum s overflows the double range (the mean may still be finite), the
//   sum of pre-divided terms;
// - centring_mean is the centre of R's var(), cov() and cor(): always
//   s / m, with no second try.
// m = 0 gives 0 / 0, NaN.  The steps are apart for kernels that run the
// passes of several groups or series side by side.
template <class Values>
long double rough_mean(long double s, Values x, R_xlen_t m) {
  if (finite_as_double(s)) return s / static_cast<long double>(m);
  return add_scaled(x, m, static_cast<double>(m));
}

// The estimate corrected by t, the sum of the deviations from it; the
// correction is only made, and only needs t, when the estimate is finite.
inline bool mean_needs_correction(long double mean) {
  return finite_as_double(mean);
}

inline long double corrected_mean(long double mean, long double t, R_xlen_t m) {
  return mean_needs_correction(mean) ? mean + t / static_cast<long double>(m) : mean;
}

// The neighbours of a finite double d, as std::nextafter(d, -Inf) and
// std::nextafter(d, Inf) give them, from its bits: a call into the maths
// library for every group cost a third of a mean of millions of groups.
// Away from zero the next double in magnitude has the next bit pattern.
inline double double_step(double d, bool up) {
  if (d == 0) return up ? 0x1p-1074 : -0x1p-1074;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  bits += (up == (d > 0)) ? 1 : -1;
  std::memcpy(&d, &bits, sizeof bits);
  return d;
}

inline double double_below(double d) { return double_step(d, false); }
inline double double_above(double d) { return double_step(d, true); }

// Whether R's correction of the rough mean `mean` = fl(s / m) of m values
// of one sign (so that their magnitudes add up to A = |S|, S the exact sum
// of which s is the extended-precision one) leaves the double it rounds to
// unchanged, so that the pass that corrects it can be spared.  With u =
// 2^-64 the unit roundoff of extended precision, the first pass gives
// |s - S| <= (m - 1) u A; the deviations sum to S - m * mean, at most m u A
// in magnitude, and forming and adding them errs by at most 2 m u A more;
// so the correction t / m is at most 3 u A, and the corrected mean, rounded
// to extended precision, lies within 4 u A of `mean` (to first order in
// m u, which the bound on m keeps below 2^-24).  When no rounding boundary
// of double precision (a midpoint between two neighbouring doubles) lies
// that close, and A <= |s| (1 + 2^-24) allows for the error of s, both round
// to the same double.  The margin taken is twice the bound.
inline bool correction_keeps_rounding(long double mean, long double s, R_xlen_t m) {
  const double d = static_cast<double>(mean);
  // Beyond 2^1023 the boundary above the largest double is the overflow
  // threshold, not a midpoint; and an m near 2^40 would need the
  // second-order terms.
  if (!(std::fabs(d) < 0x1p1023) || m >= (R_xlen_t(1) << 40)) return false;
  // 8 u |s|: the product by 2^-64 is exact, and unlike ldexp() no call.
  const long double margin = 8 * std::fabs(s) * 0x1p-64L;
  const long double below = (static_cast<long double>(d) + double_below(d)) / 2;
  const long double above = (static_cast<long double>(d) + double_above(d)) / 2;
  return mean - below > margin && above - mean > margin;
}

template <class Values>
long double mean_from_estimate(long double estimate, Values x, R_xlen_t m) {
  if (!mean_needs_correction(estimate)) return estimate;
  return corrected_mean(estimate, add_deviations(x, m, estimate), m);
}

template <class Values>
long double two_pass_mean(long double s, Values x, R_xlen_t m) {
  return mean_from_estimate(rough_mean(s, x, m), x, m);
}

template <class Values>
long double centring_mean(long double s, Values x, R_xlen_t m) {
  return mean_from_estimate(s / static_cast<long double>(m), x, m);
}

// The sum of squared deviations from `centre`, each formed and squared in
// extended precision: the numerator of a sample variance.
template <class Values>
GROUP_RUN_LOOP long double add_squared_deviations(Values x, R_xlen_t m, long double centre) {
  long double q = 0;
  for (R_xlen_t i = 0; i < m; ++i) {
    const long double d = x[i] - centre;
    q += d * d;
  }
  return q;
}
