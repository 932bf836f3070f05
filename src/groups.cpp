#include "groups.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "group_walk.h"
#include "memory.h"
#include "numeric.h"
#include "sums.h"

namespace {

// 1 <= v <= n as one unsigned comparison: v - 1 wraps to a huge value for
// 0, negatives and NA (the most negative int).  Every positive int is below
// a limit of INT_MAX, so a longer input needs no upper bound.  Branch-free,
// so the common valid input streams through.
inline std::uint32_t one_to_n_limit(R_xlen_t n) {
  return n < INT_MAX ? static_cast<std::uint32_t>(n) : INT_MAX;
}

inline bool outside_one_to_n(int v, std::uint32_t limit) {
  return static_cast<std::uint32_t>(v) - 1u >= limit;
}

// What one pass over the entries of a group finds: whether some entry is
// outside 1..limit, whether some neighbours are consecutive rows (stepped)
// and whether some are not (broken).
struct EntryScan {
  bool outside, stepped, broken;

  RowPattern pattern() const {
    if (!broken) return RowPattern::one_run;
    return stepped ? RowPattern::mixed : RowPattern::scattered;
  }
};

// The tests are written as bit operations on unsigned words in four
// independent lanes, which the compiler turns into vector instructions at
// the default optimisation level (comparisons, a bool accumulator or a
// single lane keep the loop scalar); the pass then costs a fraction of the
// additions over the same rows.  The answers are in the top bits:
// - outside: x = v - 1 wraps to 2^31 or more for v <= 0 except NA, and
//   limit - 1 - x wraps to 2^31 or more for NA and for x >= limit;
// - stepped: y = (v - previous) ^ 1 is zero exactly for a step, and ~y &
//   (y - 1) has its top bit set exactly when y is zero;
// - broken: any nonzero y.
EntryScan scan_entries(const int* v, R_xlen_t m, std::uint32_t limit) {
  if (m == 0) return {false, false, false};
  std::uint32_t outside[4] = {}, stepped[4] = {}, broken[4] = {};
  auto look = [&](int lane, R_xlen_t i) {
    const std::uint32_t b = static_cast<std::uint32_t>(v[i]);
    const std::uint32_t x = b - 1u;
    outside[lane] |= x | (limit - 1u - x);
    if (i == 0) return;
    const std::uint32_t y = (b - static_cast<std::uint32_t>(v[i - 1])) ^ 1u;
    broken[lane] |= y;
    stepped[lane] |= ~y & (y - 1u);
  };
  look(0, 0);
  R_xlen_t i = 1;
  for (; i + 4 <= m; i += 4) {
    for (int lane = 0; lane < 4; ++lane) look(lane, i + lane);
  }
  for (; i < m; ++i) look(0, i);
  const std::uint32_t top = 1u << 31;
  return {((outside[0] | outside[1] | outside[2] | outside[3]) & top) != 0,
          ((stepped[0] | stepped[1] | stepped[2] | stepped[3]) & top) != 0,
          (broken[0] | broken[1] | broken[2] | broken[3]) != 0};
}

// The rows of a piece of a group, 0-based: listed by 1-based positions, or
// a run of consecutive rows (which the compiler reads as a contiguous slice).
struct ListedRows {
  const int* p;
  R_xlen_t operator[](R_xlen_t i) const { return p[i] - 1; }
};

struct RunRows {
  R_xlen_t first;
  R_xlen_t operator[](R_xlen_t i) const { return first + i; }
};

// As add_values, also copying the values read to `kept`.
template <class Values>
GROUP_RUN_LOOP long double add_values_keeping(long double s, Values x, R_xlen_t m,
                                              double* kept) {
  for (R_xlen_t i = 0; i < m; ++i) {
    const double v = x[i];
    s += v;
    kept[i] = v;
  }
  return s;
}

// Groups that are one run of rows, reduced side by side.
//
// A group's sum is a chain of x87 adds, each waiting for the one before
// (about four times slower than four independent chains on the machines we
// measured), and the order of each group's adds is fixed, since results must
// not change by a bit.  So the overlap has to come from several groups:
// groups that are one run are held back, then reduced in `lanes` lanes side
// by side, each lane taking the next held group as soon as its own ends.
// Once fewer groups than lanes are left, each finishes alone.  The lanes and
// the limits of the held runs below were tuned with bench/groups_floor.R,
// which times the kernels against the bare loop on such groups.
constexpr int lanes = 4;

struct HeldRun {
  R_xlen_t group, first, size;  // size >= 1
};

// Enough groups for the lanes to stay busy, and few enough values that a
// second pass over them finds them in cache.
class HeldRuns {
 public:
  static constexpr R_xlen_t max_runs = 128, max_values = R_xlen_t(1) << 14;

  // Also starts fetching the run's values: by the time the lanes read them
  // they are in cache, where the processor's own prefetcher, which stops at
  // every page boundary, would leave a miss at the start of each page.
  void hold(R_xlen_t g, R_xlen_t first, R_xlen_t size, const double* values) {
    runs_[count_++] = {g, first, size};
    values_ += size;
    for (R_xlen_t i = 0; i < size; i += 8) prefetch_read(values + first + i);
  }
  bool full() const { return count_ == max_runs || values_ >= max_values; }
  bool empty() const { return count_ == 0; }
  const HeldRun* runs() const { return runs_; }
  R_xlen_t count() const { return count_; }
  // One past the last row held.
  R_xlen_t end_row() const { return runs_[count_ - 1].first + runs_[count_ - 1].size; }
  void clear() {
    count_ = 0;
    values_ = 0;
  }

 private:
  HeldRun runs_[max_runs];
  R_xlen_t count_ = 0, values_ = 0;
};

// The group and position of each lane, and its running total.
struct LaneSet {
  R_xlen_t run[lanes], offset[lanes];
  long double s[lanes];
};

// Reduces the held runs: step(set, len) reads the next len values of every
// lane's group; finish(run, s) ends a group whose last value a lane has
// read; alone(run, offset, s) finishes a group from `offset` on by itself.
template <class Step, class Finish, class Alone>
void reduce_side_by_side(const HeldRuns& held, Step step, Finish finish, Alone alone) {
  const HeldRun* runs = held.runs();
  const R_xlen_t count = held.count();
  R_xlen_t next = 0;
  if (count >= lanes) {
    LaneSet set;
    for (int l = 0; l < lanes; ++l) {
      set.run[l] = next++;
      set.offset[l] = 0;
      set.s[l] = 0;
    }
    bool all_busy = true;
    while (all_busy) {
      R_xlen_t len = runs[set.run[0]].size - set.offset[0];
      for (int l = 1; l < lanes; ++l) len = std::min(len, runs[set.run[l]].size - set.offset[l]);
      step(set, len);
      for (int l = 0; l < lanes; ++l) {
        set.offset[l] += len;
        if (set.offset[l] < runs[set.run[l]].size) continue;
        finish(set.run[l], set.s[l]);
        if (next < count) {
          set.run[l] = next++;
          set.offset[l] = 0;
          set.s[l] = 0;
        } else {
          set.run[l] = -1;
          all_busy = false;
        }
      }
    }
    for (int l = 0; l < lanes; ++l) {
      if (set.run[l] >= 0) alone(set.run[l], set.offset[l], set.s[l]);
    }
  }
  for (; next < count; ++next) alone(next, 0, 0);
}

// The values each lane reads next.
inline void lane_values(const HeldRuns& held, const LaneSet& set, const double* values,
                        const double* x[lanes]) {
  for (int l = 0; l < lanes; ++l) {
    x[l] = values + held.runs()[set.run[l]].first + set.offset[l];
  }
}

// One step of the lanes: s[l] += term(x[l][i], centre[l]) for i < len, the
// four chains interleaved.
template <class Term>
GROUP_RUN_LOOP void add_lane_terms(const double* const* x, R_xlen_t len,
                                   const long double* centre, long double* s, Term term) {
  const double *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
  const long double c0 = centre[0], c1 = centre[1], c2 = centre[2], c3 = centre[3];
  long double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
  for (R_xlen_t i = 0; i < len; ++i) {
    s0 += term(x0[i], c0);
    s1 += term(x1[i], c1);
    s2 += term(x2[i], c2);
    s3 += term(x3[i], c3);
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
}

struct Value {
  long double operator()(double x, long double) const { return x; }
};

struct Deviation {
  long double operator()(double x, long double centre) const { return x - centre; }
};

// totals[r] = the sum of term(x, centres[r]) over held run r, in row order;
// no centres stand for zeros.
template <class Term>
void held_totals(const HeldRuns& held, const double* values, const long double* centres,
                 long double* totals, Term term) {
  const HeldRun* runs = held.runs();
  reduce_side_by_side(
      held,
      [&](LaneSet& set, R_xlen_t len) {
        const double* x[lanes];
        lane_values(held, set, values, x);
        long double centre[lanes];
        for (int l = 0; l < lanes; ++l) centre[l] = centres ? centres[set.run[l]] : 0;
        add_lane_terms(x, len, centre, set.s, term);
      },
      [&](R_xlen_t r, long double s) { totals[r] = s; },
      [&](R_xlen_t r, R_xlen_t offset, long double s) {
        const double* x = values + runs[r].first + offset;
        const R_xlen_t m = runs[r].size - offset;
        const long double centre = centres ? centres[r] : 0;
        for (R_xlen_t i = 0; i < m; ++i) s += term(x[i], centre);
        totals[r] = s;
      });
}

struct GroupSum {
  const double* values;
  double* out;
  long double s = 0;
  R_xlen_t group = 0, size = 0;
  bool held_back = false;
  HeldRuns held;
  long double totals[HeldRuns::max_runs];

  GroupSum(const double* values_, double* out_) : values(values_), out(out_) {}

  void announce(R_xlen_t r) { prefetch_read(values + r); }
  void begin(R_xlen_t g, GroupRows rows) {
    s = 0;
    group = g;
    size = rows.size;
    held_back = false;
  }
  void visit(const int* p, R_xlen_t len) { s = add_values(s, Gathered{values, p}, len); }
  void visit_run(R_xlen_t row, R_xlen_t len) {
    if (len == size) {
      held.hold(group, row, len, values);
      held_back = true;
    } else {
      s = add_values(s, Contiguous{values + row}, len);
    }
  }
  void end(R_xlen_t g, GroupRows rows) {
    if (!held_back) out[g] = sum_as_r(s, Gathered{values, rows.positions}, rows.size);
    if (held.full()) flush();
  }
  void flush() {
    held_totals(held, values, nullptr, totals, Value());
    for (R_xlen_t r = 0; r < held.count(); ++r) {
      const HeldRun& run = held.runs()[r];
      out[run.group] = sum_as_r(totals[r], Contiguous{values + run.first}, run.size);
    }
    held.clear();
  }
};

// R's two-pass mean of each group.
//
// The values of a short group are kept on the stack while they are summed,
// so the later passes read them from there rather than gathering them again
// from all over memory; a longer group is gathered again.  Groups that are
// one run are held back and their passes run side by side.  The size kept on
// the stack was tuned with bench/groups.R.
struct GroupMean {
  static constexpr R_xlen_t kept_max = 256;

  const double* values;
  double* out;
  long double s = 0;
  R_xlen_t group = 0, seen = 0, size = 0;
  bool held_back = false;
  double kept[kept_max];
  HeldRuns held;
  long double sums[HeldRuns::max_runs], means[HeldRuns::max_runs],
      deviations[HeldRuns::max_runs];

  GroupMean(const double* values_, double* out_) : values(values_), out(out_) {}

  void announce(R_xlen_t r) { prefetch_read(values + r); }
  void begin(R_xlen_t g, GroupRows rows) {
    s = 0;
    group = g;
    seen = 0;
    size = rows.size;
    held_back = false;
  }
  void visit(const int* p, R_xlen_t len) { add(Gathered{values, p}, len); }
  void visit_run(R_xlen_t row, R_xlen_t len) {
    if (len == size) {
      held.hold(group, row, len, values);
      held_back = true;
    } else {
      add(Contiguous{values + row}, len);
    }
  }

  template <class Values>
  void add(Values x, R_xlen_t len) {
    if (seen + len <= kept_max) {
      s = add_values_keeping(s, x, len, kept + seen);
    } else {
      s = add_values(s, x, len);
    }
    seen += len;
  }

  // An empty group keeps s = 0 and gives 0 / 0, NaN.
  void end(R_xlen_t g, GroupRows rows) {
    if (!held_back) {
      out[g] = rows.size <= kept_max
                   ? static_cast<double>(two_pass_mean(s, Contiguous{kept}, rows.size))
                   : static_cast<double>(two_pass_mean(s, Gathered{values, rows.positions}, rows.size));
    }
    if (held.full()) flush();
  }

  void flush() {
    const HeldRun* runs = held.runs();
    held_totals(held, values, nullptr, sums, Value());
    for (R_xlen_t r = 0; r < held.count(); ++r) {
      means[r] = rough_mean(sums[r], Contiguous{values + runs[r].first}, runs[r].size);
    }
    // Deviations from a mean that is not finite are found but not used.
    held_totals(held, values, means, deviations, Deviation());
    for (R_xlen_t r = 0; r < held.count(); ++r) {
      out[runs[r].group] =
          static_cast<double>(corrected_mean(means[r], deviations[r], runs[r].size));
    }
    held.clear();
  }
};

// State of one group's running sum.  Once an NA is met the rest of the group
// is NA; a NaN makes the rest NaN until an NA arrives.
struct RunningSum {
  long double s = 0;
  bool na_seen = false, nan_seen = false;
};

// The flags only change on a NaN, so the common path is one add.
template <class Rows>
GROUP_RUN_LOOP RunningSum running_sum_run(RunningSum state, const double* values, Rows rows,
                                          R_xlen_t len, double* out) {
  long double s = state.s;
  for (R_xlen_t i = 0; i < len; ++i) {
    const R_xlen_t r = rows[i];
    const double x = values[r];
    if (x == x && !state.nan_seen && !state.na_seen) {
      s += x;
      out[r] = static_cast<double>(s);
    } else if (state.na_seen || is_na_real(x)) {
      state.na_seen = true;
      out[r] = NA_REAL;
    } else {
      state.nan_seen = true;
      out[r] = R_NaN;
    }
  }
  state.s = s;
  return state;
}

// One step of the lanes of running sums, without the missing-value rules: a
// NaN among the values leaves its lane's total NaN, and the step of that
// lane is then done again by running_sum_run.
GROUP_RUN_LOOP void add_lane_running(const double* const* x, double* const* out, R_xlen_t len,
                                     long double* s) {
  const double *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
  double *o0 = out[0], *o1 = out[1], *o2 = out[2], *o3 = out[3];
  long double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
  for (R_xlen_t i = 0; i < len; ++i) {
    s0 += x0[i];
    o0[i] = static_cast<double>(s0);
    s1 += x1[i];
    o1[i] = static_cast<double>(s1);
    s2 += x2[i];
    o2[i] = static_cast<double>(s2);
    s3 += x3[i];
    o3[i] = static_cast<double>(s3);
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
}

// Groups that are one run are held back while each starts past the end of
// the last one held, so the held groups share no row and the order in which
// their rows are written does not matter; any other write first finishes
// the held groups, so a row in several groups keeps its last visit.
//
// Rows in no group stay NA.  While the groups are runs in storage order,
// only the rows between them are set to NA, rather than the whole result
// before the walk: on data stored group after group every row is written
// anyway, and the second pass over the result would cost a third of the
// kernel.  The first group of any other kind sets every row not reached yet.
//
// On one thread the reducer takes any list.  The threads each walk a span
// of the list with a reducer that takes only groups that are runs in
// storage order (`ordered_only`), so that the spans write disjoint
// stretches of rows: such a reducer starts at the first row of its first
// group, sets only the rows between its groups to NA, and at a group of any
// other kind stops writing and reports the span out of order; the list is
// then summed again on one thread.
struct GroupRunningSum {
  const double* values;
  double* out;
  const R_xlen_t n;
  const bool ordered_only;
  RunningSum state = {};
  R_xlen_t group = 0, size = 0;
  R_xlen_t unset = 0;  // rows from here on are neither written nor NA yet
  R_xlen_t first = -1;  // the first row written (ordered_only), -1 before
  bool out_of_order = false;
  HeldRuns held;

  GroupRunningSum(const double* values_, double* out_, R_xlen_t n_, bool ordered_only_)
      : values(values_), out(out_), n(n_), ordered_only(ordered_only_) {}

  void set_na_to(R_xlen_t row) {
    if (row <= unset) return;
    std::fill(out + unset, out + row, NA_REAL);
    unset = row;
  }

  void announce(R_xlen_t r) {
    if (out_of_order) return;
    prefetch_read(values + r);
    prefetch_write(out + r);
  }
  void begin(R_xlen_t g, GroupRows rows) {
    state = RunningSum();
    group = g;
    size = rows.size;
  }
  void visit(const int* p, R_xlen_t len) {
    if (ordered_only) {
      out_of_order = true;
      return;
    }
    finish();
    state = running_sum_run(state, values, ListedRows{p}, len, out);
  }
  void visit_run(R_xlen_t row, R_xlen_t len) {
    if (out_of_order) return;
    if (ordered_only && first < 0) first = unset = row;
    if (len == size) {
      if (row >= unset) {
        set_na_to(row);
        unset = row + len;  // written when the run is
      } else if (ordered_only) {
        out_of_order = true;
        return;
      } else {
        set_na_to(n);
      }
      if (!held.empty() && row < held.end_row()) flush();
      held.hold(group, row, len, values);
      for (R_xlen_t i = 0; i < len; i += 8) prefetch_write(out + row + i);
    } else if (ordered_only) {
      out_of_order = true;
    } else {
      finish();
      state = running_sum_run(state, values, RunRows{row}, len, out);
    }
  }
  void end(R_xlen_t, GroupRows) {
    if (held.full()) flush();
  }

  // Writes everything held back and sets every row not reached to NA.
  void finish() {
    flush();
    set_na_to(n);
  }

  void flush() {
    if (held.empty()) return;
    const HeldRun* runs = held.runs();
    // Until a lane meets a NaN its state has no flag set: only the total.
    auto alone = [&](R_xlen_t r, R_xlen_t offset, long double s) {
      const RunningSum from = {s, false, false};
      running_sum_run(from, values, RunRows{runs[r].first + offset}, runs[r].size - offset, out);
    };
    reduce_side_by_side(
        held,
        [&](LaneSet& set, R_xlen_t len) {
          const double* x[lanes];
          lane_values(held, set, values, x);
          double* o[lanes];
          long double before[lanes];
          for (int l = 0; l < lanes; ++l) {
            o[l] = out + (x[l] - values);
            before[l] = set.s[l];
          }
          add_lane_running(x, o, len, set.s);
          for (int l = 0; l < lanes; ++l) {
            if (set.s[l] == set.s[l]) continue;
            // The group is finished by itself from this step on, and the
            // lane moves on after the step.
            alone(set.run[l], set.offset[l], before[l]);
            set.offset[l] = runs[set.run[l]].size - len;
          }
        },
        [](R_xlen_t, long double) {}, alone);
    held.clear();
  }
};

// Distinct identities among a group's rows.  mark[c] holds the last group
// that counted identity c, so the table never needs clearing between groups.
struct GroupDistinct {
  const int* ids;
  std::int64_t* mark;
  int* out;
  std::int64_t group = 0;
  int count = 0;

  void announce(R_xlen_t r) { prefetch_read(ids + r); }
  void begin(R_xlen_t g, GroupRows) {
    group = g;
    count = 0;
  }
  void visit(const int* p, R_xlen_t len) { count_new(ListedRows{p}, len); }
  void visit_run(R_xlen_t row, R_xlen_t len) { count_new(RunRows{row}, len); }

  template <class Rows>
  void count_new(Rows rows, R_xlen_t len) {
    for (R_xlen_t i = 0; i < len; ++i) {
      const int c = ids[rows[i]];
      if (mark[c] != group) {
        mark[c] = group;
        ++count;
      }
    }
  }
  void end(R_xlen_t g, GroupRows) { out[g] = count; }
};

// Exact extreme of a nonempty segment, R's rules: an NA stays once met, a
// NaN gives way to any later NaN or NA, and a number never replaces a NaN.
// On a tie the value met first stays.
template <bool is_max>
double segment_extreme_exact(const double* x, R_xlen_t m) {
  double s = x[0];
  for (R_xlen_t i = 1; i < m; ++i) {
    const double v = x[i];
    if (v != v) {
      if (!is_na_real(s)) s = v;
    } else if (s == s && (is_max ? v > s : v < s)) {
      s = v;
    }
  }
  return s;
}

// The common segment holds no NaN and its extreme is not a zero: then the
// extreme is one value whatever the order of comparison, so four
// independent running extremes give the exact result without a dependency
// chain through every element.  Otherwise the exact scan decides.
template <bool is_max>
double segment_extreme(const double* x, R_xlen_t m) {
  auto better = [](double v, double s) { return is_max ? (v > s ? v : s) : (v < s ? v : s); };
  double s0 = x[0], s1 = x[0], s2 = x[0], s3 = x[0];
  bool unordered = false;
  R_xlen_t i = 0;
  for (; i + 4 <= m; i += 4) {
    s0 = better(x[i], s0);
    s1 = better(x[i + 1], s1);
    s2 = better(x[i + 2], s2);
    s3 = better(x[i + 3], s3);
    unordered |= (x[i] != x[i]) | (x[i + 1] != x[i + 1]) | (x[i + 2] != x[i + 2]) |
                 (x[i + 3] != x[i + 3]);
  }
  for (; i < m; ++i) {
    s0 = better(x[i], s0);
    unordered |= x[i] != x[i];
  }
  const double s = better(better(s0, s1), better(s2, s3));
  if (unordered || s == 0) return segment_extreme_exact<is_max>(x, m);
  return s;
}

// Two neighbouring segments, reduced side by side: each sum still runs over
// its own segment in order, so the results are those of one segment at a
// time, but the two independent chains of x87 adds overlap, which nearly
// halves the time of these latency-bound loops.
struct SegmentPair {
  const double* a;
  R_xlen_t size_a;
  const double* b;
  R_xlen_t size_b;
};

struct PairSums {
  long double a, b;
};

// Sums of term(x, centre) over each segment of the pair.
template <class Term>
GROUP_RUN_LOOP PairSums add_pair_terms(SegmentPair p, long double centre_a,
                                       long double centre_b, Term term) {
  long double sa = 0, sb = 0;
  const R_xlen_t common = p.size_a < p.size_b ? p.size_a : p.size_b;
  for (R_xlen_t i = 0; i < common; ++i) {
    sa += term(p.a[i], centre_a);
    sb += term(p.b[i], centre_b);
  }
  for (R_xlen_t i = common; i < p.size_a; ++i) sa += term(p.a[i], centre_a);
  for (R_xlen_t i = common; i < p.size_b; ++i) sb += term(p.b[i], centre_b);
  return {sa, sb};
}

struct SquaredDeviation {
  long double operator()(double x, long double centre) const {
    const long double d = x - centre;
    return d * d;
  }
};

// A sample variance needs two values and no missing one.  A NaN anywhere
// makes the plain sum NaN, so the scan for one is only needed when the sum
// is NaN (which +Inf and -Inf together also give).
bool variance_defined(const double* x, R_xlen_t m, long double sum) {
  if (m < 2) return false;
  if (sum == sum) return true;
  for (R_xlen_t i = 0; i < m; ++i) {
    if (x[i] != x[i]) return false;
  }
  return true;
}

// Sample variances of both segments as R's var: the squared deviations from
// var()'s centring mean (centring_mean, its passes run for both segments side
// by side, then rounded to double) over m - 1; NA where the
// variance is not defined.  The later passes also run for a segment whose
// variance is NA; their results are simply not used.
void pair_variances(SegmentPair p, double* out_a, double* out_b) {
  const long double count_a = static_cast<long double>(p.size_a);
  const long double count_b = static_cast<long double>(p.size_b);
  const PairSums sum = add_pair_terms(p, 0, 0, Value());
  long double mean_a = sum.a / count_a, mean_b = sum.b / count_b;
  const PairSums deviation = add_pair_terms(p, mean_a, mean_b, Deviation());
  mean_a = corrected_mean(mean_a, deviation.a, p.size_a);
  mean_b = corrected_mean(mean_b, deviation.b, p.size_b);
  const PairSums squares =
      add_pair_terms(p, static_cast<double>(mean_a), static_cast<double>(mean_b),
                     SquaredDeviation());
  *out_a = variance_defined(p.a, p.size_a, sum.a)
               ? static_cast<double>(squares.a / (count_a - 1))
               : NA_REAL;
  *out_b = variance_defined(p.b, p.size_b, sum.b)
               ? static_cast<double>(squares.b / (count_b - 1))
               : NA_REAL;
}

// The values (or location entries) below which a thread of the group
// kernels is not worth starting (bench/groups.R): a thread costs some tens
// of microseconds to start and join, a sum takes about a nanosecond a
// value.
constexpr R_xlen_t values_per_thread = R_xlen_t(1) << 16;

template <class Reduce>
cpp11::writable::doubles reduce_segments(const cpp11::doubles& values,
                                         const cpp11::integers& sizes, Reduce reduce) {
  const int* size = segment_sizes(values, sizes);
  const double* x = read_only_doubles(values);
  const R_xlen_t k = sizes.size();
  cpp11::writable::doubles result(k);
  double* out = REAL(result);
  split_segments(size, k, threads_for(values.size() + k, values_per_thread),
                 [&](GroupSpan span, R_xlen_t start) {
                   for (R_xlen_t g = span.begin; g < span.end; ++g) {
                     out[g] = reduce(x + start, static_cast<R_xlen_t>(size[g]));
                     start += size[g];
                   }
                 });
  return result;
}

}  // namespace

namespace {

const char* const not_integer_locations = "Group locations must be integer vectors.";
const char* const locations_outside = "Group locations must index the input.";

}  // namespace

SEXP group_locations(const cpp11::list& locations, R_xlen_t g) {
  SEXP element = locations[g];
  if (TYPEOF(element) != INTSXP) cpp11::stop(not_integer_locations);
  return element;
}

const int* location_indices(SEXP element, R_xlen_t n) {
  return checked_group(element, n).rows.positions;
}

// One pass over the entries both checks them and finds their pattern: the
// entries are read anyway.
bool check_group_rows(GroupRows rows, R_xlen_t n, RowPattern* pattern) {
  const EntryScan scan = scan_entries(rows.positions, rows.size, one_to_n_limit(n));
  *pattern = scan.pattern();
  return !scan.outside;
}

CheckedGroup checked_group(SEXP element, R_xlen_t n) {
  if (TYPEOF(element) != INTSXP) cpp11::stop(not_integer_locations);
  CheckedGroup checked = {{read_only_ints(element), Rf_xlength(element)}, RowPattern::one_run};
  if (!check_group_rows(checked.rows, n, &checked.pattern)) cpp11::stop(locations_outside);
  return checked;
}

// The elements are read through the list's data pointer, taken once: one
// call into R per group (VECTOR_ELT) costs as much as the additions of a
// short group.  Their headers lie all over the heap, so each is fetched a
// few elements ahead.
LocationList::LocationList(const cpp11::list& locations) : size_(locations.size()) {
  const SEXP* element = static_cast<const SEXP*>(DATAPTR_RO(locations));
  rows_.reserve(size_);
  constexpr R_xlen_t ahead = 8;
  for (R_xlen_t g = 0; g < size_; ++g) {
    if (g + ahead < size_) prefetch_read(element[g + ahead]);
    SEXP x = element[g];
    if (TYPEOF(x) != INTSXP) break;
    const R_xlen_t m = Rf_xlength(x);
    rows_.push_back({read_only_ints(x), m});
    entries_ += m;
  }
}

std::vector<GroupSpan> LocationList::spans(int parts) const {
  const GroupRows* rows = rows_.data();
  return balanced_spans(static_cast<R_xlen_t>(rows_.size()),
                        entries_ + static_cast<R_xlen_t>(rows_.size()), parts,
                        [rows](R_xlen_t g) { return rows[g].size; });
}

int LocationList::threads_for_entries(R_xlen_t per_thread) const {
  return threads_for(entries_ + static_cast<R_xlen_t>(rows_.size()), per_thread);
}

void LocationList::raise_first_fault(const std::vector<R_xlen_t>& bad) const {
  for (R_xlen_t g : bad) {
    if (g >= 0) cpp11::stop(locations_outside);
  }
  if (static_cast<R_xlen_t>(rows_.size()) < size_) cpp11::stop(not_integer_locations);
}

const int* segment_sizes(const cpp11::doubles& values, const cpp11::integers& sizes) {
  const int* size = read_only_ints(sizes);
  const R_xlen_t k = sizes.size();
  // 64-bit total: many large groups overflow 32 bits, and a wrapped total
  // could falsely match the number of values.
  std::int64_t total = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    if (size[g] < 0) cpp11::stop("Group sizes must be nonnegative.");  // NA too
    total += size[g];
  }
  if (total != values.size()) cpp11::stop("Group sizes must add up to the number of values.");
  return size;
}

namespace {

// One value per group from a reducer that holds groups back: the walk of
// each span, then the groups still held.
template <class Reducer>
cpp11::writable::doubles per_group(const cpp11::doubles& values, const cpp11::list& locations) {
  const LocationList list(locations);
  cpp11::writable::doubles result(locations.size());
  const double* x = read_only_doubles(values);
  double* out = REAL(result);
  const R_xlen_t n = values.size();
  walk_location_list(list, list.threads_for_entries(values_per_thread), false,
                     [&](R_xlen_t, GroupSpan span, SharedWork* poll) {
                       Reducer reducer{x, out};
                       const R_xlen_t bad = walk_groups(list, span, n, poll, reducer);
                       reducer.flush();
                       return bad;
                     });
  return result;
}

}  // namespace

[[cpp11::register]] cpp11::writable::doubles group_sum_dbl(cpp11::doubles values,
                                                           cpp11::list locations) {
  return per_group<GroupSum>(values, locations);
}

[[cpp11::register]] cpp11::writable::doubles group_mean_dbl(cpp11::doubles values,
                                                            cpp11::list locations) {
  return per_group<GroupMean>(values, locations);
}

namespace {

// The rows a span of runs in storage order wrote: first .. end - 1, the rows
// between its groups set to NA; first = -1 when it wrote none.
struct WrittenRows {
  R_xlen_t first, end;
  bool ordered;
};

// A look at the first group of each span finds most lists that are not
// runs in storage order (rows in random order) before any thread starts:
// each must be one run, past the one before.
bool spans_start_in_order(const LocationList& list, const std::vector<GroupSpan>& spans,
                          R_xlen_t n) {
  const GroupRows* rows = list.rows();
  R_xlen_t after = 0;
  for (const GroupSpan& span : spans) {
    R_xlen_t g = span.begin;
    while (g < span.end && rows[g].size == 0) ++g;
    if (g == span.end) continue;
    RowPattern pattern;
    if (!check_group_rows(rows[g], n, &pattern) || pattern != RowPattern::one_run) return false;
    if (rows[g].positions[0] <= after) return false;
    after = rows[g].positions[rows[g].size - 1];
  }
  return true;
}

// The running sums of a list whose groups are runs in storage order, span by
// span on `threads` threads; false, with the result to be written again,
// when the groups are of any other kind.  The rows before, between and
// after the spans are set to NA here.
bool running_sums_in_spans(const LocationList& list, const double* x, double* out, R_xlen_t n,
                           int threads) {
  const std::vector<GroupSpan> spans = list.spans(threads);
  if (!spans_start_in_order(list, spans, n)) return false;
  std::vector<WrittenRows> written(spans.size());
  walk_location_list(list, threads, false,
                     [&](R_xlen_t part, GroupSpan span, SharedWork* poll) {
                       GroupRunningSum running{x, out, n, true};
                       const R_xlen_t bad = walk_groups(list, span, n, poll, running);
                       running.flush();
                       written[part] = {running.first, running.unset, !running.out_of_order};
                       return bad;
                     });
  R_xlen_t end = 0;
  for (const WrittenRows& w : written) {
    if (!w.ordered || (w.first >= 0 && w.first < end)) return false;
    if (w.first >= 0) end = w.end;
  }
  end = 0;
  for (const WrittenRows& w : written) {
    if (w.first < 0) continue;
    std::fill(out + end, out + w.first, NA_REAL);
    end = w.end;
  }
  std::fill(out + end, out + n, NA_REAL);
  return true;
}

}  // namespace

[[cpp11::register]] cpp11::writable::doubles group_cumsum_dbl(cpp11::doubles values,
                                                              cpp11::list locations) {
  const LocationList list(locations);
  const R_xlen_t n = values.size();
  cpp11::writable::doubles result(n);
  const double* x = read_only_doubles(values);
  double* out = REAL(result);
  const int threads = list.threads_for_entries(values_per_thread);
  if (threads > 1 && running_sums_in_spans(list, x, out, n, threads)) return result;
  walk_location_list(list, 1, false, [&](R_xlen_t, GroupSpan span, SharedWork* poll) {
    GroupRunningSum running{x, out, n, false};
    const R_xlen_t bad = walk_groups(list, span, n, poll, running);
    running.finish();
    return bad;
  });
  return result;
}

cpp11::writable::doubles group_extreme(cpp11::doubles values, cpp11::integers sizes,
                                       bool is_max) {
  // An empty group has no extreme; NA rather than R's +-Inf with a warning.
  if (is_max) {
    return reduce_segments(values, sizes, [](const double* x, R_xlen_t m) {
      return m == 0 ? NA_REAL : segment_extreme<true>(x, m);
    });
  }
  return reduce_segments(values, sizes, [](const double* x, R_xlen_t m) {
    return m == 0 ? NA_REAL : segment_extreme<false>(x, m);
  });
}

[[cpp11::register]] cpp11::writable::doubles group_min_dbl(cpp11::doubles values,
                                                           cpp11::integers sizes) {
  return group_extreme(values, sizes, false);
}

[[cpp11::register]] cpp11::writable::doubles group_max_dbl(cpp11::doubles values,
                                                           cpp11::integers sizes) {
  return group_extreme(values, sizes, true);
}

[[cpp11::register]] cpp11::writable::doubles group_var_dbl(cpp11::doubles values,
                                                           cpp11::integers sizes) {
  const int* size = segment_sizes(values, sizes);
  const double* x = read_only_doubles(values);
  const R_xlen_t k = sizes.size();
  cpp11::writable::doubles result(k);
  double* out = REAL(result);
  // Each variance is its own chain of sums, so how the segments pair up
  // does not change a bit of it.
  split_segments(size, k, threads_for(values.size() + k, values_per_thread),
                 [&](GroupSpan span, R_xlen_t start) {
                   R_xlen_t g = span.begin;
                   for (; g + 1 < span.end; g += 2) {
                     const SegmentPair pair = {x + start, size[g], x + start + size[g],
                                               size[g + 1]};
                     pair_variances(pair, out + g, out + g + 1);
                     start += static_cast<R_xlen_t>(size[g]) + size[g + 1];
                   }
                   if (g < span.end) {
                     double unused;
                     pair_variances({x + start, size[g], x + start, 0}, out + g, &unused);
                   }
                 });
  return result;
}

namespace {

// Largest identity, after checking that each lies in 1..n: dense codes
// never exceed the number of rows, so the mark table stays within n + 1.
R_xlen_t largest_identity(const int* id, R_xlen_t n) {
  const std::uint32_t limit = one_to_n_limit(n);
  bool outside = false;
  int largest = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    outside |= outside_one_to_n(id[i], limit);
    largest = id[i] > largest ? id[i] : largest;
  }
  if (outside) cpp11::stop("Invalid category identity.");
  return largest;
}

}  // namespace

[[cpp11::register]] cpp11::writable::integers group_unique_id(cpp11::integers ids,
                                                              cpp11::list locations) {
  const int* id = read_only_ints(ids);
  const R_xlen_t n = ids.size();
  const R_xlen_t largest = largest_identity(id, n);
  const LocationList list(locations);
  // Each thread marks identities in a table of its own, which it fills
  // first: a thread is worth starting only with at least as many entries to
  // walk as its table has identities.
  const int threads =
      list.threads_for_entries(std::max(values_per_thread, largest + 1));
  const R_xlen_t parts = static_cast<R_xlen_t>(list.spans(threads).size());
  // Vectors, so that an interrupt unwinding through the walk frees them.
  std::vector<std::int64_t> mark(parts * (largest + 1), -1);
  cpp11::writable::integers result(locations.size());
  int* out = INTEGER(result);
  walk_location_list(list, threads, true, [&](R_xlen_t part, GroupSpan span, SharedWork* poll) {
    GroupDistinct distinct{id, mark.data() + part * (largest + 1), out};
    return walk_groups(list, span, n, poll, distinct);
  });
  return result;
}
