// The walk over a location list that every kernel over group locations
// runs: each group checked as the walk enters it, its rows visited as runs
// or one by one, and its reads announced ahead of time.
#pragma once

#include <cpp11.hpp>

#include <cstdint>
#include <vector>

#include "memory.h"
#include "threads.h"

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

// The check of checked_group on entries already read: false when some entry
// is outside 1..n, else true with the pattern in *pattern.  No R API, so a
// thread may call it.
bool check_group_rows(GroupRows rows, R_xlen_t n, RowPattern* pattern);

// Groups begin .. end - 1 of a location list.
struct GroupSpan {
  R_xlen_t begin, end;
};

// Up to `parts` spans that together cover groups 0 .. k - 1, each with
// about the same work: group g costs size_of(g) + 1 (the one for the costs of
// the group itself), `work` is the cost of all.  Fewer spans when there are
// fewer groups.
template <class SizeOf>
std::vector<GroupSpan> balanced_spans(R_xlen_t k, R_xlen_t work, int parts, SizeOf size_of) {
  std::vector<GroupSpan> spans;
  if (parts <= 1 || k <= 1) {
    spans.push_back({0, k});
    return spans;
  }
  // Group g ends span p once the work up to it reaches (p + 1) / parts of all.
  const double share = static_cast<double>(work) / parts;
  R_xlen_t begin = 0, done = 0;
  for (R_xlen_t g = 0; g < k && static_cast<int>(spans.size()) < parts - 1; ++g) {
    done += size_of(g) + 1;
    if (static_cast<double>(done) >= share * static_cast<double>(spans.size() + 1)) {
      spans.push_back({begin, g + 1});
      begin = g + 1;
    }
  }
  if (begin < k) spans.push_back({begin, k});
  return spans;
}

// A location list as the walk reads it: the entries and length of each
// element, taken on the main thread (reading an element goes through R, and
// expanding a compact one allocates), so that threads can walk spans of
// groups through plain pointers.  Only the elements before the first one
// that is not an integer vector are taken: the groups after it are never
// walked, as the walk on one thread stops at the first malformed group.
class LocationList {
 public:
  explicit LocationList(const cpp11::list& locations);

  R_xlen_t size() const { return size_; }
  const GroupRows* rows() const { return rows_.data(); }

  // Up to `parts` spans that together cover the groups before the first one
  // that is not an integer vector, each with about the same number of
  // entries (each group counting one entry more, for its own costs).
  std::vector<GroupSpan> spans(int parts) const;

  // The threads worth starting when a thread should have at least
  // `per_thread` entries to walk.
  int threads_for_entries(R_xlen_t per_thread) const;

  // After the walk of every span, on the main thread: raises the error of
  // the first malformed group, as the walk on one thread would.  bad[i] is
  // the first group of span i found outside the input, -1 if none.
  void raise_first_fault(const std::vector<R_xlen_t>& bad) const;

 private:
  std::vector<GroupRows> rows_;  // the integer elements before any other
  R_xlen_t size_, entries_ = 0;
};

// Location lists in random order make every read a random gather, so reads
// are announced well ahead to keep many cache misses in flight; a prefetch
// is never issued for an unchecked position.  A run of consecutive rows is
// announced by its first row only: the processor's own prefetcher follows a
// sequential stream once it has started, and an announcement per row would
// cost as much as the additions themselves.

// Walks the positions of the groups of a span in list order, a fixed number
// of entries ahead of the kernel that reads them, so that reads can be
// announced across group boundaries too (most groups are short).  The walk
// checks each group as it enters it, in list order, so a malformed group is
// found before any of its values is read; the walk then ends before it, and
// the first malformed group decides the message, as if each group were
// checked just before its use.  When given the shared state of a split, it
// polls it before entering groups 0, 256, 512, ... and ends once it says
// stop.
class RowLookahead {
 public:
  // Far enough ahead to cover the latency of a miss to main memory at the
  // pace of an x87 add per value; measured best among 16 to 128 with
  // bench/groups.R (rows in random order).
  static constexpr R_xlen_t distance = 64;

  RowLookahead(const LocationList& list, GroupSpan span, R_xlen_t n, SharedWork* poll)
      : rows_(list.rows()), n_(n), end_(span.end), poll_(poll), group_(span.begin - 1),
        walked_(span.begin) {}

  // One past the last group the walk may enter: the span's end, or the
  // first malformed group (or where the split stopped) once found.
  R_xlen_t end() const { return end_; }
  // The malformed group found, -1 if none.
  R_xlen_t bad_group() const { return bad_; }

  // Group g, checked; groups are requested in order from the span's first,
  // each below end().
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
  // Enters the next group, checking it; false past the last group, at a
  // malformed group, or when the walk is so far behind (after a long
  // stretch of empty groups) that the check of the group it is in would be
  // forgotten.
  bool enter_next_group() {
    if (group_ + 1 >= end_ || group_ + 1 - walked_ >= remembered) return false;
    if (poll_ != nullptr && (group_ + 1) % 256 == 0 && !poll_->keep_going()) {
      end_ = group_ + 1;
      return false;
    }
    // The location vectors lie all over the heap: the first lines of one a
    // few groups on are fetched now, so that its check does not wait for
    // memory.  The vector's own storage, not a row it lists.  Not after a
    // group that is one run: on data stored group after group the vectors
    // are read in a stream that the processor follows by itself, and these
    // announcements (a page walk each when they cross into a new page)
    // cost more than they save.
    if (pattern_ != RowPattern::one_run && group_ + 1 + soon < end_) {
      const char* later = reinterpret_cast<const char*>(rows_[group_ + 1 + soon].positions);
      for (int line = 0; line < 4; ++line) prefetch_read(later + 64 * line);
    }
    CheckedGroup checked = {rows_[group_ + 1], RowPattern::one_run};
    if (!check_group_rows(checked.rows, n_, &checked.pattern)) {
      bad_ = end_ = group_ + 1;
      return false;
    }
    ++group_;
    entered_[group_ % remembered] = checked;
    positions_ = checked.rows.positions;
    size_ = checked.rows.size;
    pattern_ = checked.pattern;
    offset_ = 0;
    return true;
  }

  const GroupRows* const rows_;
  const R_xlen_t n_;
  R_xlen_t end_, bad_ = -1;
  SharedWork* const poll_;
  R_xlen_t group_;
  const int* positions_ = nullptr;
  R_xlen_t size_ = 0, offset_ = 0;
  RowPattern pattern_ = RowPattern::one_run;
  // The checks of the groups entered ahead of the walk, so that the walk
  // need not fetch and scan a group again once the lookahead has passed it;
  // and how many groups ahead a location vector is fetched (bench/groups.R).
  static constexpr R_xlen_t remembered = 128, soon = 4;
  R_xlen_t walked_;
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

// Drives a reducer over the groups of a span in list order:
//   reducer.begin(g, rows), then, in the order of the group's positions,
//   reducer.visit_run(row, len) for a stretch of len consecutive rows from
//   the 0-based `row`, and reducer.visit(p, len) for len positions read one
//   by one, then reducer.end(g, rows);
// reducer.announce(r) is called for a 0-based row some `distance` positions
// before it is visited (for a run, for its first row only).  The walk ends
// before a malformed group, whose index it returns (-1 if none), or where a
// split polled through `poll` stopped.
template <class Reducer>
R_xlen_t walk_groups(const LocationList& list, GroupSpan span, R_xlen_t n, SharedWork* poll,
                     Reducer& reducer) {
  RowLookahead ahead(list, span, n, poll);
  auto announce = [&reducer](R_xlen_t r) { reducer.announce(r); };
  ahead.advance(RowLookahead::distance, announce);
  for (R_xlen_t g = span.begin; g < ahead.end(); ++g) {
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
  return ahead.bad_group();
}

// Walks a location list on up to `threads` threads, each walking a span of
// groups with a reducer of its own: walk_span(part, span, poll) builds one
// for the span numbered `part` (0, 1, ... in list order), walks
// the span with walk_groups(list, span, n, poll, reducer), finishes what
// the reducer holds back and returns what walk_groups returned.  Each group
// is reduced as on one thread, by one thread.  `poll` is the split's shared
// state when `polls` is set, else null.  The error of the first malformed
// group, and an interrupt, reach R after the threads have joined.
template <class WalkSpan>
void walk_location_list(const LocationList& list, int threads, bool polls, WalkSpan walk_span) {
  const std::vector<GroupSpan> spans = list.spans(threads);
  std::vector<R_xlen_t> bad(spans.size(), -1);
  const R_xlen_t parts = static_cast<R_xlen_t>(spans.size());
  split_work(parts, static_cast<int>(parts), [&](ItemRange r, SharedWork& shared) {
    for (R_xlen_t part = r.begin; part < r.end; ++part) {
      bad[part] = walk_span(part, spans[part], polls ? &shared : nullptr);
    }
  });
  list.raise_first_fault(bad);
}
