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
#include <memory>
#include <vector>

#include "columns.h"
#include "memory.h"
#include "threads.h"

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

// A pass over the rows shares the groups between threads: each thread owns
// a contiguous range of group codes, reads every row's code in order and
// visits only the rows of its own groups.  So each group meets its rows in
// the order one thread alone takes, and every accumulator is written by one
// thread.  A thread is worth starting for this many rows.
constexpr R_xlen_t stream_rows_per_thread = R_xlen_t(1) << 17;

inline int threads_for_rows(const GroupCodes& groups) {
  return threads_for(groups.n, stream_rows_per_thread);
}

// Threads own whole runs of this many groups, so that no cache line of the
// per-group records (GroupRecords, 64-byte aligned, 4 to 64 bytes a group)
// is written by two threads: a line that two cores write in turn moves
// between them at every row, which made two threads five times slower than
// one on 100 groups.
constexpr R_xlen_t groups_per_run = 64;

// The rows are read in batches of this many, which also bounds a thread's
// list of its own rows (a quarter of a megabyte, in the second-level cache).
constexpr R_xlen_t rows_per_batch = R_xlen_t(1) << 16;

// The rows of a batch that a pass visits: all of them (one thread), or the
// ascending list of those whose group a thread owns.
struct AllRows {
  R_xlen_t start, count;
  R_xlen_t operator[](R_xlen_t j) const { return start + j; }
  R_xlen_t size() const { return count; }
};

struct OwnedRows {
  R_xlen_t start, count;
  const std::uint32_t* offset;
  R_xlen_t operator[](R_xlen_t j) const { return start + offset[j]; }
  R_xlen_t size() const { return count; }
};

// Calls batch(rows) for the rows of every batch in order, polling for an
// interrupt between batches, on every thread worth starting, each owning a
// range of groups.  A thread lists its rows of a batch without a branch per
// row (taken at random, half of them mispredicted with two threads, such a
// branch cost more than the visit itself).
template <class Batch>
void split_groups_by_batches(const GroupCodes& groups, Batch batch) {
  const R_xlen_t n = groups.n, k = groups.k;
  const R_xlen_t runs = (k + groups_per_run - 1) / groups_per_run;
  split_work(runs, threads_for_rows(groups), [&](ItemRange share, SharedWork& shared) {
    const R_xlen_t first = share.begin * groups_per_run;
    const R_xlen_t end = share.end * groups_per_run < k ? share.end * groups_per_run : k;
    const bool all = first == 0 && end == k;
    std::unique_ptr<std::uint32_t[]> list(all ? nullptr : new std::uint32_t[rows_per_batch]);
    const std::uint32_t from = static_cast<std::uint32_t>(first);
    const std::uint32_t span = static_cast<std::uint32_t>(end - first);
    const int* code = groups.code;
    for (R_xlen_t start = 0; start < n; start += rows_per_batch) {
      if (!shared.keep_going()) return;
      const R_xlen_t count = n - start < rows_per_batch ? n - start : rows_per_batch;
      if (all) {
        batch(AllRows{start, count});
        continue;
      }
      std::uint32_t* offset = list.get();
      R_xlen_t m = 0;
      for (R_xlen_t j = 0; j < count; ++j) {
        offset[m] = static_cast<std::uint32_t>(j);
        m += static_cast<std::uint32_t>(code[start + j]) - 1u - from < span;
      }
      batch(OwnedRows{start, m, offset});
    }
  });
}

// Calls visit(g, v, i) for every row i, in row order within each group,
// with g its 0-based group and v = x[i]; with na_rm, rows whose value is
// missing (NA or NaN) are left out, as if they belonged to no group.
// announce(g) is called for the group of the row rows_ahead rows later,
// kept or not.  visit and announce run on several threads at once, each
// for its own groups: they touch only their group's records (or the row's
// own place in a result) and never call R.
template <class Values, class Announce, class Visit>
void stream_values(const GroupCodes& groups, Values x, bool na_rm, Announce announce,
                   Visit visit) {
  const int* code = groups.code;
  split_groups_by_batches(groups, [&](auto rows) {
    const R_xlen_t m = rows.size();
    auto one = [&](R_xlen_t i) {
      const double v = x[i];
      if (!na_rm || v == v) visit(static_cast<R_xlen_t>(code[i]) - 1, v, i);
    };
    const R_xlen_t announced = m - rows_ahead;
    R_xlen_t j = 0;
    for (; j < announced; ++j) {
      announce(static_cast<R_xlen_t>(code[rows[j + rows_ahead]]) - 1);
      one(rows[j]);
    }
    for (; j < m; ++j) one(rows[j]);
  });
}

template <class Announce, class Visit>
void stream_rows(const GroupCodes& groups, const NumericColumn& x, bool na_rm,
                 Announce announce, Visit visit) {
  with_values(x, [&](auto values) { stream_values(groups, values, na_rm, announce, visit); });
}

// A counting sort of the kept rows by group: sizes[g] rows of group g, which
// occupy positions start(g) .. start(g) + sizes[g] - 1 of the sorted layout,
// in ascending row order (the order of the group's location list).  Both
// the count and the scatter share the groups between threads as
// stream_values() does.
class GroupSegments {
 public:
  // keep(i) tells whether row i takes part; it may run on several threads
  // at once.
  template <class Keep>
  GroupSegments(const GroupCodes& groups, Keep keep) : groups_(groups), sizes_(groups.k, 0) {
    const int* code = groups.code;
    R_xlen_t* size = sizes_.data();
    split_groups_by_batches(groups, [&](auto rows) {
      const R_xlen_t m = rows.size();
      for (R_xlen_t j = 0; j < m; ++j) {
        if (j + rows_ahead < m) prefetch_write(size + code[rows[j + rows_ahead]] - 1);
        const R_xlen_t i = rows[j];
        if (keep(i)) ++size[code[i] - 1];
      }
    });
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
    GroupRecords<Cursor> next(groups_.k);
    R_xlen_t start = 0;
    for (R_xlen_t g = 0; g < groups_.k; ++g) {
      next[g] = static_cast<Cursor>(start);
      start += sizes_[g];
    }
    const int* code = groups_.code;
    Cursor* cursor = next.data();
    split_groups_by_batches(groups_, [&](auto rows) {
      const R_xlen_t m = rows.size();
      auto one = [&](R_xlen_t i) {
        if (keep(i)) place(i, static_cast<R_xlen_t>(cursor[code[i] - 1]++));
      };
      R_xlen_t j = 0;
      for (; j + 2 * rows_ahead < m; ++j) {
        prefetch_write(cursor + code[rows[j + 2 * rows_ahead]] - 1);
        announce(static_cast<R_xlen_t>(cursor[code[rows[j + rows_ahead]] - 1]));
        one(rows[j]);
      }
      for (; j < m; ++j) one(rows[j]);
    });
  }

  const GroupCodes groups_;
  GroupRecords<R_xlen_t> sizes_;
  R_xlen_t kept_ = 0;
};
