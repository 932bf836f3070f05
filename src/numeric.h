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

// A double as the groupings tell values apart: R's NA and every other NaN
// are two keys, NaNs differing only in their payload one, as match() has
// them, and the two zeros one.  The keys of NA_real_ (a NaN whose low word
// is 1954) and of R's NaN.
constexpr std::uint64_t na_bits = UINT64_C(0x7FF00000000007A2);
constexpr std::uint64_t nan_bits = UINT64_C(0x7FF8000000000000);

inline std::uint64_t double_key(double v) {
  if (v != v) return is_na_real(v) ? na_bits : nan_bits;
  const double zeros_as_one = v + 0.0;  // -0 + 0 is +0
  std::uint64_t bits;
  std::memcpy(&bits, &zeros_as_one, sizeof bits);
  return bits;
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
