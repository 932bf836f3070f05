// Group kernels and the two group layouts that every grouped kernel takes:
//
// - group locations: a list with one integer vector per group, holding the
//   1-based positions of the group's rows in a vector of length n;
// - segment sizes: an integer vector of group sizes over values stored group
//   after group.
//
// The layouts come from R code and are the only description of where a
// group's values live, so every kernel runs the checks below before it reads
// a value through them.  After the checks a position or a running segment
// start can be used as an index without any further bound test.
//
// The walk over a location list is in group_walk.h, the sums and means of a
// group's values in sums.h.
#pragma once

#include <cpp11.hpp>

#include <vector>

#include "entry.h"
#include "group_walk.h"
#include "sums.h"
#include "threads.h"

// Element g of `locations` (0 <= g < its length), after checking that it is
// an integer vector; its entries are not looked at.
SEXP group_locations(const cpp11::list& locations, R_xlen_t g);

// The entries of one location element, after checking that it is an integer
// vector and that every entry v satisfies 1 <= v <= n (NA never does).
const int* location_indices(SEXP element, R_xlen_t n);

// The sizes, after checking that none is negative or NA and that they add up
// (in 64-bit arithmetic) to the length of `values`.
const int* segment_sizes(const cpp11::doubles& values, const cpp11::integers& sizes);

// Calls work(span, start) for spans of the k checked segments on up to
// `threads` threads, `start` being the position of the span's first value;
// the spans hold about the same number of values.  work must not call R.
template <class Work>
void split_segments(const int* size, R_xlen_t k, int threads, Work work) {
  R_xlen_t values = 0;
  for (R_xlen_t g = 0; g < k; ++g) values += size[g];
  const std::vector<GroupSpan> spans =
      balanced_spans(k, values + k, threads, [size](R_xlen_t g) { return size[g]; });
  std::vector<R_xlen_t> starts(spans.size());
  R_xlen_t start = 0, g = 0;
  for (std::size_t part = 0; part < spans.size(); ++part) {
    for (; g < spans[part].begin; ++g) start += size[g];
    starts[part] = start;
  }
  const R_xlen_t parts = static_cast<R_xlen_t>(spans.size());
  split_work(parts, static_cast<int>(parts), [&](ItemRange r, SharedWork&) {
    for (R_xlen_t part = r.begin; part < r.end; ++part) work(spans[part], starts[part]);
  });
}
