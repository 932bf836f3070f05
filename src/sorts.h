// The stable sort of doubles (or of records keyed by a double) that puts
// missing values last: a merge sort for short inputs, a radix sort on the
// bits for long ones.
#pragma once

#include <cpp11.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "numeric.h"

// Stable sort, ascending, missing values last.
//
// a comes before b when a is not missing and either b is missing or a < b;
// -0 and +0 are equal, so they keep their input order, as do the missing
// values at the end.  Up to `merge_sort_limit` values a merge sort is the
// fastest; beyond it a least-significant-digit radix sort on the 64-bit keys
// below gives the same order in a fixed number of linear passes.  The limit
// (and the merge sort's insertion runs of 16) were tuned with bench/summary.R:
// its groups of about 100 values take the merge sort, its group of
// 10,000,000 the radix sort.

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
