// Numbers as R reads them: missing values, the double range and the
// rounding of extended-precision totals back to double.
#pragma once

#include <cpp11.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

inline bool is_missing(double v) { return v != v; }

// R's own NA test without a call: NA_real_ is the NaN whose low word is
// 1954; any other NaN is "not a number" but not missing in R's sense.
inline bool is_na_real(double x) {
  if (x == x) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return static_cast<std::uint32_t>(bits) == 1954u;
}

constexpr double largest_double = 1.7976931348623157e308;
constexpr double half_largest_double = 8.988465674311579e307;

// An extended-precision total beyond the double range becomes an infinity
// rather than relying on the rounding of the conversion, as R's sum does.
inline double clamped_to_double(long double s) {
  if (s > largest_double) return R_PosInf;
  if (s < -largest_double) return R_NegInf;
  return static_cast<double>(s);
}

// The mean of two neighbouring order statistics in double precision;
// halving each first only when their sum overflows, so that two large
// finite values do not give an infinite midpoint.  With an infinity the
// plain sum gives that infinity, or NaN for two of opposite sign.
inline double midpoint(double a, double b) {
  const double m = (a + b) * 0.5;
  if (std::fabs(m) > largest_double && R_FINITE(a) && R_FINITE(b)) return a * 0.5 + b * 0.5;
  return m;
}

// The middle values of x[0..k), k >= 1, by linear-time selection, which
// reorders x: `upper` is the value of rank k / 2 and, for even k, `lower`
// the largest value below it (for odd k, lower is upper).
struct MiddleValues {
  double lower, upper;
};

inline MiddleValues select_middle(double* x, R_xlen_t k) {
  const R_xlen_t half = k / 2;
  std::nth_element(x, x + half, x + k);
  const double upper = x[half];
  return {k % 2 == 1 ? upper : *std::max_element(x, x + half), upper};
}

// The median of x[0..k), k >= 1, without missing values, by selection: the
// middle value, or average(lower, upper) of the middle two.
template <class Average>
double selected_median(double* x, R_xlen_t k, Average average) {
  const MiddleValues middle = select_middle(x, k);
  return k % 2 == 1 ? middle.upper : average(middle.lower, middle.upper);
}
