#include "groups.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "entry.h"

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

// The pattern of a group from whether some neighbours are consecutive
// (stepped) and whether some are not (broken).
inline RowPattern pattern_of(bool stepped, bool broken) {
  if (!broken) return RowPattern::one_run;
  return stepped ? RowPattern::mixed : RowPattern::scattered;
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

struct GroupSum {
  const double* values;
  double* out;
  long double s = 0;

  void announce(R_xlen_t r) { prefetch_read(values + r); }
  void begin(R_xlen_t, GroupRows) { s = 0; }
  void visit(const int* p, R_xlen_t len) { s = add_values(s, Gathered{values, p}, len); }
  void visit_run(R_xlen_t row, R_xlen_t len) { s = add_values(s, Contiguous{values + row}, len); }
  void end(R_xlen_t g, GroupRows) { out[g] = clamped_to_double(s); }
};

// R's two-pass mean of each group.
//
// The values of a short group are kept on the stack while they are summed,
// so the later passes read them from there rather than gathering them again
// from all over memory; a longer group is gathered again.  A group that is
// one run of rows is read in place by every pass.
struct GroupMean {
  static constexpr R_xlen_t kept_max = 256;

  const double* values;
  double* out;
  long double s = 0;
  R_xlen_t seen = 0, size = 0;
  const double* whole = nullptr;  // the group's values when it is one run
  double kept[kept_max];

  GroupMean(const double* values_, double* out_) : values(values_), out(out_) {}

  void announce(R_xlen_t r) { prefetch_read(values + r); }
  void begin(R_xlen_t, GroupRows rows) {
    s = 0;
    seen = 0;
    size = rows.size;
    whole = nullptr;
  }
  void visit(const int* p, R_xlen_t len) { add(Gathered{values, p}, len); }
  void visit_run(R_xlen_t row, R_xlen_t len) {
    if (len == size) {
      whole = values + row;
      s = add_values(s, Contiguous{whole}, len);
      seen = len;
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

  void end(R_xlen_t g, GroupRows rows) {
    if (whole != nullptr) {
      out[g] = mean_of(Contiguous{whole}, rows.size);
    } else {
      out[g] = rows.size <= kept_max ? mean_of(Contiguous{kept}, rows.size)
                                     : mean_of(Gathered{values, rows.positions}, rows.size);
    }
  }

  // An empty group keeps s = 0 and gives 0 / 0, NaN.
  template <class Values>
  double mean_of(Values x, R_xlen_t m) const {
    return static_cast<double>(two_pass_mean(s, x, m));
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

struct GroupRunningSum {
  const double* values;
  double* out;
  RunningSum state = {};

  void announce(R_xlen_t r) {
    prefetch_read(values + r);
    prefetch_write(out + r);
  }
  void begin(R_xlen_t, GroupRows) { state = RunningSum(); }
  void visit(const int* p, R_xlen_t len) {
    state = running_sum_run(state, values, ListedRows{p}, len, out);
  }
  void visit_run(R_xlen_t row, R_xlen_t len) {
    state = running_sum_run(state, values, RunRows{row}, len, out);
  }
  void end(R_xlen_t, GroupRows) {}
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

struct Value {
  long double operator()(double x, long double) const { return x; }
};

struct Deviation {
  long double operator()(double x, long double centre) const { return x - centre; }
};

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
// R's two-pass mean (the mean over the count, refined by the mean deviation
// from it when finite, then rounded to double) over m - 1; NA where the
// variance is not defined.  The later passes also run for a segment whose
// variance is NA; their results are simply not used.
void pair_variances(SegmentPair p, double* out_a, double* out_b) {
  const long double count_a = static_cast<long double>(p.size_a);
  const long double count_b = static_cast<long double>(p.size_b);
  const PairSums sum = add_pair_terms(p, 0, 0, Value());
  long double mean_a = sum.a / count_a, mean_b = sum.b / count_b;
  const PairSums deviation = add_pair_terms(p, mean_a, mean_b, Deviation());
  if (R_FINITE(static_cast<double>(mean_a))) mean_a += deviation.a / count_a;
  if (R_FINITE(static_cast<double>(mean_b))) mean_b += deviation.b / count_b;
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

template <class Reduce>
cpp11::writable::doubles reduce_segments(const cpp11::doubles& values,
                                         const cpp11::integers& sizes, Reduce reduce) {
  const int* size = segment_sizes(values, sizes);
  const double* x = read_only_doubles(values);
  const R_xlen_t k = sizes.size();
  cpp11::writable::doubles result(k);
  double* out = REAL(result);
  R_xlen_t start = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    out[g] = reduce(x + start, static_cast<R_xlen_t>(size[g]));
    start += size[g];
  }
  return result;
}

}  // namespace

SEXP group_locations(const cpp11::list& locations, R_xlen_t g) {
  SEXP element = locations[g];
  if (TYPEOF(element) != INTSXP) cpp11::stop("Group locations must be integer vectors.");
  return element;
}

const int* location_indices(SEXP element, R_xlen_t n) {
  return checked_group(element, n).rows.positions;
}

// One pass over the entries both checks them and finds their pattern: the
// entries are read anyway, and the pattern costs two more branch-free
// comparisons per entry.
CheckedGroup checked_group(SEXP element, R_xlen_t n) {
  if (TYPEOF(element) != INTSXP) cpp11::stop("Group locations must be integer vectors.");
  const int* v = read_only_ints(element);
  const R_xlen_t m = Rf_xlength(element);
  const std::uint32_t limit = one_to_n_limit(n);
  bool outside = m > 0 && outside_one_to_n(v[0], limit);
  bool stepped = false, broken = false;
  for (R_xlen_t i = 1; i < m; ++i) {
    outside |= outside_one_to_n(v[i], limit);
    const bool step = follows(v[i - 1], v[i]);
    stepped |= step;
    broken |= !step;
  }
  if (outside) cpp11::stop("Group locations must index the input.");
  return {{v, m}, pattern_of(stepped, broken)};
}

RowPattern row_pattern(const int* positions, R_xlen_t size) {
  bool stepped = false, broken = false;
  for (R_xlen_t i = 1; i < size; ++i) {
    const bool step = follows(positions[i - 1], positions[i]);
    stepped |= step;
    broken |= !step;
  }
  return pattern_of(stepped, broken);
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

[[cpp11::register]] cpp11::writable::doubles group_sum_dbl(cpp11::doubles values,
                                                           cpp11::list locations) {
  cpp11::writable::doubles result(locations.size());
  GroupSum sum{read_only_doubles(values), REAL(result)};
  walk_groups(locations, values.size(), false, sum);
  return result;
}

[[cpp11::register]] cpp11::writable::doubles group_mean_dbl(cpp11::doubles values,
                                                            cpp11::list locations) {
  cpp11::writable::doubles result(locations.size());
  GroupMean mean{read_only_doubles(values), REAL(result)};
  walk_groups(locations, values.size(), false, mean);
  return result;
}

[[cpp11::register]] cpp11::writable::doubles group_cumsum_dbl(cpp11::doubles values,
                                                              cpp11::list locations) {
  const R_xlen_t n = values.size();
  cpp11::writable::doubles result(n);
  double* out = REAL(result);
  std::fill(out, out + n, NA_REAL);  // rows in no group stay NA
  GroupRunningSum running{read_only_doubles(values), out};
  walk_groups(locations, n, false, running);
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
  R_xlen_t g = 0, start = 0;
  for (; g + 1 < k; g += 2) {
    const SegmentPair pair = {x + start, size[g], x + start + size[g], size[g + 1]};
    pair_variances(pair, out + g, out + g + 1);
    start += static_cast<R_xlen_t>(size[g]) + size[g + 1];
  }
  if (g < k) {
    double unused;
    pair_variances({x + start, size[g], x + start, 0}, out + g, &unused);
  }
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
  // A vector, so that an interrupt unwinding through the loop frees it.
  std::vector<std::int64_t> mark(largest + 1, -1);
  cpp11::writable::integers result(locations.size());
  GroupDistinct distinct{id, mark.data(), INTEGER(result)};
  walk_groups(locations, n, true, distinct);
  return result;
}
