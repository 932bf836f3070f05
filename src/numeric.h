// Numbers as R reads them: missing values, the double range and the
// rounding of extended-precision totals back to double.
#pragma once

#include <cpp11.hpp>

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
