// The walk over a location list that every kernel over group locations
// runs: each group checked as the walk enters it, its rows visited as runs
// or one by one, and its reads announced ahead of time.
#pragma once

#include <cpp11.hpp>

#include <cstdint>

#include "memory.h"

// One checked group of a location list: positions into a vector of length n.
struct GroupRows {
  const int* positions;
  R_xlen_t size;
};

// How the positions of a group line up.  Data stored group after group
// gives groups whose positions are one run of consecutive rows, read as a
// contiguous slice; rows in random order give groups in which no position
// follows its neighbour, read one by one as a gather; anything else is cut
// into its stretches.  A group of at most one position is one run.
enum class RowPattern { one_run, scattered, mixed };

// A group after its check, with the pattern of its positions.
struct CheckedGroup {
  GroupRows rows;
  RowPattern pattern;
};

// As location_indices, also telling the pattern of the positions; the
// pattern is found in the same pass over the entries as the check.
CheckedGroup checked_group(SEXP element, R_xlen_t n);

// Location lists in random order make every read a random gather, so reads
// are announced well ahead to keep many cache misses in flight; a prefetch
// is never issued for an unchecked position.  A run of consecutive rows is
// announced by its first row only: the processor's own prefetcher follows a
// sequential stream once it has started, and an announcement per row would
// cost as much as the additions themselves.

// Walks the positions of all groups in list order, a fixed number of entries
// ahead of the kernel that reads them, so that reads can be announced across
// group boundaries too (most groups are short).  The walk checks each group
// as it enters it, in list order, so a malformed group is reported before
// any of its values is read and the first malformed group decides the
// message, as if each group were checked just before its use.  When asked,
// it polls for a user interrupt before entering groups 0, 256, 512, ...
class RowLookahead {
 public:
  // Far enough ahead to cover the latency of a miss to main memory at the
  // pace of an x87 add per value; measured best among 16 to 128 with
  // bench/groups.R (rows in random order).
  static constexpr R_xlen_t distance = 64;

  // The elements are read through the list's data pointer, taken once: one
  // call into R per group (VECTOR_ELT) costs as much as the additions of a
  // short group.
  RowLookahead(const cpp11::list& locations, R_xlen_t n, bool poll_interrupts)
      : elements_(static_cast<const SEXP*>(DATAPTR_RO(locations))),
        n_(n),
        k_(locations.size()),
        poll_(poll_interrupts) {}

  // Group g, checked; groups are requested in order 0, 1, 2, ...
  CheckedGroup group(R_xlen_t g) {
    walked_ = g;
    while (group_ < g) enter_next_group();
    return entered_[g % remembered];
  }

  // Calls announce(r) for each of the next `count` 0-based rows of the walk
  // (fewer once the last group is passed), and only for the first row of a
  // group that is one run.  The walk's position lives in locals meanwhile,
  // so the loop carries no dependency through memory.
  template <class Announce>
  void advance(R_xlen_t count, Announce announce) {
    const int* p = positions_;
    R_xlen_t offset = offset_, size = size_;
    bool one_run = pattern_ == RowPattern::one_run;
    while (count > 0) {
      if (offset == size) {
        if (!enter_next_group()) break;
        p = positions_;
        offset = 0;
        size = size_;
        one_run = pattern_ == RowPattern::one_run;
        continue;
      }
      const R_xlen_t take = size - offset < count ? size - offset : count;
      if (one_run) {
        if (offset == 0) announce(static_cast<R_xlen_t>(p[0]) - 1);
      } else {
        for (R_xlen_t i = 0; i < take; ++i) announce(static_cast<R_xlen_t>(p[offset + i]) - 1);
      }
      offset += take;
      count -= take;
    }
    offset_ = offset;
  }

 private:
  // Enters the next group, checking it; false past the last group, or when
  // the walk is so far behind (after a long stretch of empty groups) that
  // the check of the group it is in would be forgotten.
  bool enter_next_group() {
    if (group_ + 1 >= k_ || group_ + 1 - walked_ >= remembered) return false;
    ++group_;
    if (poll_ && group_ % 256 == 0) cpp11::check_user_interrupt();
    // The location vectors lie all over the heap: the first lines of one a
    // few groups on are fetched now, so that its check does not wait for
    // memory.  The vector's own storage, not a row it lists.  Not after a
    // group that is one run: on data stored group after group the vectors
    // are read in a stream that the processor follows by itself, and these
    // announcements (a page walk each when they cross into a new page)
    // cost more than they save.
    if (pattern_ != RowPattern::one_run && group_ + soon < k_) {
      const char* later = reinterpret_cast<const char*>(elements_[group_ + soon]);
      for (int line = 0; line < 4; ++line) prefetch_read(later + 64 * line);
    }
    const CheckedGroup checked = checked_group(elements_[group_], n_);
    entered_[group_ % remembered] = checked;
    positions_ = checked.rows.positions;
    size_ = checked.rows.size;
    pattern_ = checked.pattern;
    offset_ = 0;
    return true;
  }

  const SEXP* const elements_;
  const R_xlen_t n_, k_;
  const bool poll_;
  R_xlen_t group_ = -1;
  const int* positions_ = nullptr;
  R_xlen_t size_ = 0, offset_ = 0;
  RowPattern pattern_ = RowPattern::one_run;
  // The checks of the groups entered ahead of the walk, so that the walk
  // need not fetch and scan a group again once the lookahead has passed it;
  // and how many groups ahead a location vector is fetched (bench/groups.R).
  static constexpr R_xlen_t remembered = 128, soon = 4;
  R_xlen_t walked_ = 0;
  CheckedGroup entered_[remembered];
};

// Positions read one by one are handed to the reducer this many at a time:
// the runs are short and the announcements happen between them, so a
// reducer's visit loop makes no call and keeps its extended-precision
// accumulator in a register.  Both sizes here were tuned with
// bench/groups.R.
constexpr R_xlen_t walk_piece = 32;

// Inside a mixed group, a stretch of consecutive rows this long or longer is
// visited as a run; a shorter one is read with the positions around it.
constexpr R_xlen_t walk_min_stretch = 4;

// True when position b is the row right after position a; unsigned, so
// that a position of INT_MAX does not overflow.
inline bool follows(int a, int b) {
  return static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a) == 1u;
}

// One past the end of the stretch of consecutive rows that starts at i.
inline R_xlen_t stretch_end(const int* p, R_xlen_t i, R_xlen_t m) {
  R_xlen_t j = i + 1;
  while (j < m && follows(p[j - 1], p[j])) ++j;
  return j;
}

template <class Reducer, class Announce>
void visit_scattered(RowLookahead& ahead, Announce announce, Reducer& reducer,
                     GroupRows rows) {
  for (R_xlen_t i = 0; i < rows.size; i += walk_piece) {
    const R_xlen_t len = rows.size - i < walk_piece ? rows.size - i : walk_piece;
    ahead.advance(len, announce);
    reducer.visit(rows.positions + i, len);
  }
}

// Visits a mixed group in position order: its long stretches as runs, the
// positions between them one by one in pieces of about walk_piece.
template <class Reducer, class Announce>
void visit_mixed(RowLookahead& ahead, Announce announce, Reducer& reducer, GroupRows rows) {
  const int* p = rows.positions;
  const R_xlen_t m = rows.size;
  R_xlen_t i = 0;
  while (i < m) {
    R_xlen_t j = stretch_end(p, i, m);
    if (j - i >= walk_min_stretch) {
      ahead.advance(j - i, announce);
      reducer.visit_run(static_cast<R_xlen_t>(p[i]) - 1, j - i);
    } else {
      while (j < m && j - i < walk_piece) {
        const R_xlen_t next = stretch_end(p, j, m);
        if (next - j >= walk_min_stretch) break;
        j = next;
      }
      ahead.advance(j - i, announce);
      reducer.visit(p + i, j - i);
    }
    i = j;
  }
}

// Drives a reducer over every group in list order:
//   reducer.begin(g, rows), then, in the order of the group's positions,
//   reducer.visit_run(row, len) for a stretch of len consecutive rows from
//   the 0-based `row`, and reducer.visit(p, len) for len positions read one
//   by one, then reducer.end(g, rows);
// reducer.announce(r) is called for a 0-based row some `distance` positions
// before it is visited (for a run, for its first row only).
template <class Reducer>
void walk_groups(const cpp11::list& locations, R_xlen_t n, bool poll_interrupts,
                 Reducer& reducer) {
  RowLookahead ahead(locations, n, poll_interrupts);
  auto announce = [&reducer](R_xlen_t r) { reducer.announce(r); };
  ahead.advance(RowLookahead::distance, announce);
  const R_xlen_t k = locations.size();
  for (R_xlen_t g = 0; g < k; ++g) {
    const CheckedGroup group = ahead.group(g);
    const GroupRows rows = group.rows;
    reducer.begin(g, rows);
    if (group.pattern == RowPattern::one_run) {
      if (rows.size > 0) {
        ahead.advance(rows.size, announce);
        reducer.visit_run(static_cast<R_xlen_t>(rows.positions[0]) - 1, rows.size);
      }
    } else if (group.pattern == RowPattern::scattered) {
      visit_scattered(ahead, announce, reducer, rows);
    } else {
      visit_mixed(ahead, announce, reducer, rows);
    }
    reducer.end(g, rows);
  }
}
