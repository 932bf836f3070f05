// Pieces shared by the summary kernels (plain and weighted): the statistic
// request, the stable sort with missing values last and the percentile rule.
#pragma once

#include <cpp11.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry.h"

// The statistics a name can ask for.  Kernels compare names once, while the
// request is parsed, and then switch on the kind for every group.
enum class Statistic {
  mean,
  sd,
  se,
  min,
  max,
  sum,
  median,
  mad,
  iqr,
  skew,
  kurtosis,
  n,  // the weighted count: only the weighted kernel reports it
  unknown
};

// What a summary call asks for.  The kernel reads the percentile indices and
// probabilities from its own arguments; the request only says which
// intermediate results some statistic uses, so that a group never computes
// one that nothing reports.
struct StatisticRequest {
  std::vector<std::string> names;  // UTF-8
  std::vector<Statistic> kinds;    // kinds[i] is the kind of names[i]
  bool needs_mean = false;
  bool needs_sd = false;
  bool needs_sorted = false;
  bool needs_mad = false;
  bool needs_sum = false;
  bool needs_min = false;
  bool needs_max = false;
  bool needs_median = false;
  bool needs_iqr = false;
};

// Fills `request` (empty on entry) from the three request arguments, or
// raises the message of the first malformed entry: lengths, then every
// index in order, then every probability in order.
void parse_statistic_request(StatisticRequest& request, const cpp11::strings& stats,
                             const cpp11::doubles& probs, const cpp11::integers& prob_index);

// ---------------------------------------------------------------------------
// Stable sort, ascending, missing values last.
//
// a comes before b when a is not missing and either b is missing or a < b;
// -0 and +0 are equal, so they keep their input order, as do the missing
// values at the end.  Up to `merge_sort_limit` values a merge sort is the
// fastest; beyond it a least-significant-digit radix sort on the 64-bit keys
// below gives the same order in a fixed number of linear passes.

constexpr R_xlen_t merge_sort_limit = 2048;

// Keys in the order of values: a negative value's bits complemented (larger
// magnitude, smaller key), a positive value's bits with the sign bit set,
// both zeros at 2^63 (so they tie), every missing value at the top.
inline std::uint64_t sort_key(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // All bits flipped for a negative value, only the sign bit for a positive
  // one, without a branch on the sign (which random data mispredicts).
  const std::uint64_t flip = (std::uint64_t(0) - (bits >> 63)) | (std::uint64_t(1) << 63);
  std::uint64_t key = bits ^ flip;
  if (v == 0) key = std::uint64_t(1) << 63;
  if (v != v) key = ~std::uint64_t(0);
  return key;
}

// Stable merge sort of x[0..c) by `before`, with `tmp` (c elements) as
// scratch.  Runs of 16 are first put in order by insertion, which is stable
// and cheaper than merging at that size; the merges then alternate between
// the two buffers, and the result is copied back if it ends in `tmp`.
template <class T, class Before>
void merge_sort(T* x, T* tmp, R_xlen_t c, Before before) {
  constexpr R_xlen_t base = 16;
  for (R_xlen_t start = 0; start < c; start += base) {
    const R_xlen_t end = std::min(start + base, c);
    for (R_xlen_t i = start + 1; i < end; ++i) {
      T v = x[i];
      R_xlen_t j = i;
      for (; j > start && before(v, x[j - 1]); --j) x[j] = x[j - 1];
      x[j] = v;
    }
  }
  T* from = x;
  T* to = tmp;
  for (R_xlen_t width = base; width < c; width *= 2) {
    for (R_xlen_t left = 0; left < c; left += 2 * width) {
      const R_xlen_t mid = std::min(left + width, c), end = std::min(left + 2 * width, c);
      R_xlen_t i = left, j = mid, o = left;
      // Take from the right only when strictly before, so equal values keep
      // their order; without a branch on the comparison, which random data
      // mispredicts.
      while (i < mid && j < end) {
        const T a = from[i], b = from[j];
        const bool right = before(b, a);
        to[o++] = right ? b : a;
        i += !right;
        j += right;
      }
      while (i < mid) to[o++] = from[i++];
      while (j < end) to[o++] = from[j++];
    }
    std::swap(from, to);
  }
  if (from != x) std::copy(from, from + c, x);
}

// Stable LSD radix sort of x[0..c) on key(x[i]), 8 passes over 8-bit digits,
// lowest digit first, with `tmp` (c elements) as scratch.  The counts of all
// eight digits come from one read pass; a digit that is the same for every
// value would only copy the values unchanged, so its pass is skipped.
template <class T, class KeyOf>
void radix_sort(T* x, T* tmp, R_xlen_t c, KeyOf key) {
  if (c < 2) return;
  R_xlen_t count[8 * 256] = {};  // 16 KB, on the stack
  for (R_xlen_t i = 0; i < c; ++i) {
    const std::uint64_t k = key(x[i]);
    for (int d = 0; d < 8; ++d) ++count[d * 256 + ((k >> (8 * d)) & 255)];
  }
  const std::uint64_t first = key(x[0]);
  T* from = x;
  T* to = tmp;
  for (int d = 0; d < 8; ++d) {
    R_xlen_t* slot = count + d * 256;
    const int shift = 8 * d;
    if (slot[(first >> shift) & 255] == c) continue;
    R_xlen_t start = 0;
    for (int b = 0; b < 256; ++b) {
      const R_xlen_t here = slot[b];
      slot[b] = start;
      start += here;
    }
    for (R_xlen_t i = 0; i < c; ++i) {
      const T v = from[i];
      to[slot[(key(v) >> shift) & 255]++] = v;
    }
    std::swap(from, to);
  }
  if (from != x) std::copy(from, from + c, x);
}

// Scratch memory that persists across groups and only grows: a larger
// request replaces the buffer without copying (the old contents are not
// needed) and without clearing the new one, which the caller overwrites.
template <class T>
class Scratch {
 public:
  T* at_least(R_xlen_t n) {
    if (n > size_) {
      data_.reset();  // release first, so old and new never coexist
      data_.reset(new T[n]);
      size_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  R_xlen_t size_ = 0;
};

// Sorts x[0..c) by value(x[i]) in the order above, with `tmp` (c elements)
// as scratch.  The radix keys already put missing values last; for the merge
// sort they are moved to the end first (stably, and only when there are
// any), so that it compares plain numbers.  Both sorts are stable for the
// same order, so the size at which one takes over never changes a result.
template <class T, class ValueOf>
void stable_sort_missing_last(T* x, T* tmp, R_xlen_t c, ValueOf value) {
  if (c > merge_sort_limit) {
    radix_sort(x, tmp, c, [&value](const T& a) { return sort_key(value(a)); });
    return;
  }
  R_xlen_t missing = 0;
  for (R_xlen_t i = 0; i < c; ++i) missing += is_missing(value(x[i]));
  const R_xlen_t numbers = c - missing;
  if (missing > 0) {
    R_xlen_t lo = 0, hi = numbers;
    for (R_xlen_t i = 0; i < c; ++i) {
      if (is_missing(value(x[i]))) {
        tmp[hi++] = x[i];
      } else {
        tmp[lo++] = x[i];
      }
    }
    std::copy(tmp, tmp + c, x);
  }
  merge_sort(x, tmp, numbers, [&value](const T& a, const T& b) { return value(a) < value(b); });
}

inline void stable_sort_missing_last(double* x, double* tmp, R_xlen_t c) {
  stable_sort_missing_last(x, tmp, c, [](double v) { return v; });
}

// ---------------------------------------------------------------------------
// Percentiles.

// The mean of two neighbouring order statistics; halving each first only
// when their sum overflows, so that two large finite values do not give an
// infinite midpoint.
inline double midpoint(double a, double b) {
  const double m = (a + b) * 0.5;
  if (std::fabs(m) > largest_double && R_FINITE(a) && R_FINITE(b)) return a * 0.5 + b * 0.5;
  return m;
}

// The percentile at p in [0, 1] of the sorted values v[0..c), c >= 1: the
// inverse of the empirical distribution function, averaging at its jumps
// (quantile type 2).  p * c counts as a whole rank r when it lies within
// sqrt(eps) * c of it; `rank_to_nearest` takes r as the nearest integer
// (halfway cases to even), otherwise as the ceiling of p * c - tol.  The
// two agree up to 2^24 values, where the tolerance stays below 1/4.
inline double percentile(const double* v, R_xlen_t c, double p, bool rank_to_nearest) {
  if (p <= 0) return v[0];
  if (p >= 1) return v[c - 1];
  const double n = static_cast<double>(c);
  const double x = p * n;
  const double tol = std::sqrt(2.220446049250313e-16) * n;
  double r;
  bool whole;
  if (rank_to_nearest) {
    r = std::nearbyint(x);
    whole = std::fabs(x - r) <= tol && r >= 1 && r < n;
  } else {
    r = std::max(std::ceil(x - tol), 1.0);
    whole = r < n && std::fabs(r - x) <= tol;
  }
  if (whole) {
    const R_xlen_t i = static_cast<R_xlen_t>(r);
    return midpoint(v[i - 1], v[i]);
  }
  const double i = std::floor(x);
  if (!(i < n)) cpp11::stop("subscript out of bounds");
  return v[static_cast<R_xlen_t>(i)];
}

// ---------------------------------------------------------------------------
// Summaries of values already stored group after group: x holds sizes[0]
// values of the first group, then sizes[1] of the second, and so on (w, when
// given, the weights beside them, already checked).  The reducers of
// group_summary_dbl and group_weighted_summary_dbl are fed one run per
// group, so the results are those of the registered kernels on the groups'
// location lists; the verbs' fast path (src/streams.cpp) scatters each
// group's rows together once and then comes here.
cpp11::writable::list summarise_stored_groups(const double* x, const R_xlen_t* sizes,
                                              R_xlen_t k, const cpp11::strings& stats,
                                              const cpp11::doubles& probs,
                                              const cpp11::integers& prob_index,
                                              bool rank_to_nearest);

cpp11::writable::list summarise_stored_weighted(const double* x, const double* w,
                                                const R_xlen_t* sizes, R_xlen_t k,
                                                bool rescale_weights,
                                                const cpp11::strings& stats,
                                                const cpp11::doubles& probs,
                                                const cpp11::integers& prob_index);
