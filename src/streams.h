// The grouped verbs' fast paths: reductions that read the rows once in the
// order they are stored, each row carrying the dense code (1..k) of its
// group, instead of walking one list of row positions per group.
//
// Rows come in ascending order, so every group still meets its rows in the
// order of its ascending location list: a group's additions are the same
// additions, in the same order, as those of the registered location-list
// kernels, and the results are the same to the bit.  What changes is the
// memory traffic: the values and codes are read as two sequential streams,
// and only the small per-group accumulators are touched at random, where a
// location list makes every value read a random gather.
//
// Statistics that need each group's values side by side (order statistics,
// distinct counts) scatter the rows into group-contiguous scratch by one
// counting sort over the codes and then work on contiguous memory.
#pragma once

#include <cpp11.hpp>

#include <climits>
#include <cstdint>
#include <vector>

#include "memory.h"

// Dense group codes: code[i] in 1..k is the group of row i.
struct GroupCodes {
  const int* code;
  R_xlen_t n, k;
};

// The codes, after checking that there is one per row (n) and that each lies
// in 1..k; every pass after the check indexes the groups without a test.
GroupCodes checked_codes(const cpp11::integers& codes, int k, R_xlen_t n);

// Long passes poll for a user interrupt before every block of this many rows.
constexpr R_xlen_t rows_per_poll = R_xlen_t(1) << 20;

// The per-group accumulators are touched in the random order of the codes,
// and with 1e5 groups or more they no longer fit the processor's cache: a
// miss per row would cost several times the arithmetic.  So each row's
// accumulators are announced this many rows ahead, which keeps enough
// misses in flight (8 to 64 tried on the sums of bench/api.R, section
// grouped_verbs: 8 to 32 alike, 64 slower).
constexpr R_xlen_t rows_ahead = 16;

// Calls visit(g, v, i) for every row i, in row order, with g its 0-based
// group and v = x[i]; with na_rm, rows whose value is missing (NA or NaN) are
// left out, as if they belonged to no group.  announce(g) is called for the
// group of the row rows_ahead rows later, kept or not.
template <class Announce, class Visit>
void stream_rows(const GroupCodes& groups, const double* x, bool na_rm, Announce announce,
                 Visit visit) {
  const int* code = groups.code;
  const R_xlen_t n = groups.n;
  auto one = [&](R_xlen_t i) {
    const double v = x[i];
    if (!na_rm || v == v) visit(static_cast<R_xlen_t>(code[i]) - 1, v, i);
  };
  for (R_xlen_t start = 0; start < n; start += rows_per_poll) {
    cpp11::check_user_interrupt();
    const R_xlen_t end = n - start < rows_per_poll ? n : start + rows_per_poll;
    const R_xlen_t announced = end < n - rows_ahead ? end : n - rows_ahead;
    R_xlen_t i = start;
    for (; i < announced; ++i) {
      announce(static_cast<R_xlen_t>(code[i + rows_ahead]) - 1);
      one(i);
    }
    for (; i < end; ++i) one(i);
  }
}

// A counting sort of the kept rows by group: sizes[g] rows of group g, which
// occupy positions start(g) .. start(g) + sizes[g] - 1 of the sorted layout,
// in ascending row order (the order of the group's location list).
class GroupSegments {
 public:
  // keep(i) tells whether row i takes part.
  template <class Keep>
  GroupSegments(const GroupCodes& groups, Keep keep) : groups_(groups), sizes_(groups.k, 0) {
    const int* code = groups.code;
    R_xlen_t* size = sizes_.data();
    const R_xlen_t n = groups.n;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (i % rows_per_poll == 0) cpp11::check_user_interrupt();
      if (i + rows_ahead < n) prefetch_write(size + code[i + rows_ahead] - 1);
      if (keep(i)) ++size[code[i] - 1];
    }
    for (R_xlen_t g = 0; g < groups.k; ++g) kept_ += size[g];
  }

  const R_xlen_t* sizes() const { return sizes_.data(); }
  R_xlen_t kept() const { return kept_; }

  // Calls place(i, slot) for every kept row i, slot being its position in
  // the sorted layout, and announce(slot) for the slot that a row
  // rows_ahead rows later will take if kept.  Rows are read in order, so
  // each group's cursor moves forward and its rows keep their order.  The
  // cursors are fetched twice as far ahead as the slots they point to, so
  // that reading a cursor to announce its slot does not wait for memory;
  // they are 32-bit where the rows allow, which halves the table that the
  // rows hit at random (100,000 groups then fit the second-level cache).
  template <class Keep, class Place, class Announce>
  void scatter(Keep keep, Place place, Announce announce) const {
    if (groups_.n <= INT_MAX) {
      scatter_by<int>(keep, place, announce);
    } else {
      scatter_by<R_xlen_t>(keep, place, announce);
    }
  }

 private:
  template <class Cursor, class Keep, class Place, class Announce>
  void scatter_by(Keep keep, Place place, Announce announce) const {
    std::vector<Cursor> next(groups_.k);
    R_xlen_t start = 0;
    for (R_xlen_t g = 0; g < groups_.k; ++g) {
      next[g] = static_cast<Cursor>(start);
      start += sizes_[g];
    }
    const int* code = groups_.code;
    const R_xlen_t n = groups_.n;
    Cursor* cursor = next.data();
    R_xlen_t i = 0;
    for (; i + 2 * rows_ahead < n; ++i) {
      if (i % rows_per_poll == 0) cpp11::check_user_interrupt();
      prefetch_write(cursor + code[i + 2 * rows_ahead] - 1);
      announce(static_cast<R_xlen_t>(cursor[code[i + rows_ahead] - 1]));
      if (keep(i)) place(i, static_cast<R_xlen_t>(cursor[code[i] - 1]++));
    }
    for (; i < n; ++i) {
      if (keep(i)) place(i, static_cast<R_xlen_t>(cursor[code[i] - 1]++));
    }
  }

  const GroupCodes groups_;
  std::vector<R_xlen_t> sizes_;
  R_xlen_t kept_ = 0;
};
