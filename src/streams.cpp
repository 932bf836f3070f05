// The grouped verbs' fast paths over (values, dense group codes); see
// streams.h.  Every routine here is internal: it gives what a registered
// kernel gives on the location lists of the same grouping (group_sum_dbl,
// group_mean_dbl, group_min_dbl, group_max_dbl, group_var_dbl,
// group_unique_id, group_summary_dbl, group_weighted_summary_dbl), with the
// option `na_rm` standing for location lists from which the rows of missing
// values were dropped, except where the verbs follow base R instead: the
// running sums repeat the first missing value as cumsum() does, a weighted
// mean of no positive weight is NaN as in weighted.mean(), a summary's
// sums, means and extremes of a group holding a missing value are those of
// sum(), mean(), min() and max() (see missing_statistic()), and a weighted
// summary leaves out rows of weight 0 and counts its rows exactly.
#include "streams.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "brisvane_types.h"
#include "columns.h"
#include "grouping.h"
#include "memory.h"
#include "numeric.h"
#include "summaries.h"
#include "sums.h"
#include "threads.h"

GroupCodes checked_codes(const cpp11::integers& codes, int k, R_xlen_t n) {
  if (codes.size() != n) cpp11::stop("Group codes must match the values.");
  if (k < 0) cpp11::stop("The number of groups must be nonnegative.");  // NA too
  const int* code = read_only_ints(codes);
  // 1 <= c <= k as bit operations on unsigned words, which the compiler
  // vectorises: x = c - 1 wraps to 2^31 or more for c <= 0 except NA, and
  // k - 1 - x wraps to 2^31 or more for NA and for x >= k.
  const std::uint32_t limit = static_cast<std::uint32_t>(k);
  std::uint32_t outside = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::uint32_t x = static_cast<std::uint32_t>(code[i]) - 1u;
    outside |= x | (limit - 1u - x);
  }
  if (outside & (std::uint32_t(1) << 31)) {
    cpp11::stop("Group codes must be whole numbers from 1 to the number of groups.");
  }
  return {code, n, k};
}

namespace {

const double* checked_weights(const cpp11::doubles& weights, R_xlen_t n) {
  if (weights.size() != n) cpp11::stop("Numeric values must match weights.");
  return read_only_doubles(weights);
}

// The inputs of a weighted pass, checked as the weighted kernels check them:
// weights first, then codes.
struct WeightedInput {
  NumericColumn x;
  const double* w;
  GroupCodes groups;
};

WeightedInput checked_weighted_input(SEXP values, const cpp11::doubles& weights,
                                     const cpp11::integers& codes, int k) {
  const NumericColumn x(values);
  const R_xlen_t n = Rf_xlength(values);
  const double* w = checked_weights(weights, n);
  return {x, w, checked_codes(codes, k, n)};
}

inline bool valid_weight(double w) { return w >= 0 && w <= largest_double; }  // NaN fails

// A pass that meets an invalid weight, on whichever thread, notes it and
// refuses the weights once the threads have joined.
class WeightCheck {
 public:
  bool valid(double w) {
    if (valid_weight(w)) return true;
    invalid_.store(true, std::memory_order_relaxed);
    return false;
  }
  void refuse_invalid() const {
    if (invalid_.load()) cpp11::stop("Weights must be finite and nonnegative.");
  }

 private:
  std::atomic<bool> invalid_{false};
};

// R's NA after arithmetic (a quiet NaN), as opposed to R's NA as stored in
// data (a signalling one).
inline bool is_quiet_na(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return is_na_real(v) && (bits & (std::uint64_t(1) << 51)) != 0;
}

// The total of a sum once it meets a missing value, as R's sum() reports
// it: NA wins over any other NaN, whichever came first (see sum_as_r).
// Later values leave a NaN total as it is.
inline long double with_missing(long double s, double v) {
  return is_na_real(v) || is_na_real(static_cast<double>(s)) ? static_cast<long double>(NA_REAL)
                                                             : static_cast<long double>(R_NaN);
}

// Passes that announce nothing: the rare second passes of a few groups.
inline void no_announcement(R_xlen_t) {}

// What the first pass over a group's kept rows finds: their count and
// extended-precision sum, and whether one is missing, or NA; in a
// TotalAndExtremes, also the extremes (a missing value replaces either extreme,
// so the last one met stays, as the summary's scan gives).  One record per
// group, so that a row touches one place in memory, and no larger than the
// statistics need: with 1e5 groups the records no longer fit the second-level
// cache, and 64-byte records made the pass half as slow again as 32-byte
// ones.
struct Total {
  long double sum = 0;
  R_xlen_t count = 0;
  bool missing = false, na = false;
  bool below = false, above = false;  // a value below 0, above 0
  // No two values of opposite signs: the magnitudes then add up to |sum|.
  bool same_sign() const { return !(below && above); }
};

struct TotalAndExtremes : Total {
  double lo = R_PosInf, hi = R_NegInf;
};

inline void add_value(Total& a, double v) {
  ++a.count;
  a.sum += v;
  a.missing |= v != v;
  a.na |= is_na_real(v);
  a.below |= v < 0;
  a.above |= v > 0;
}

inline void add_value(TotalAndExtremes& a, double v) {
  add_value(static_cast<Total&>(a), v);
  if (v < a.lo || v != v) a.lo = v;
  if (v > a.hi || v != v) a.hi = v;
}

template <class Record>
GroupRecords<Record> first_pass(const GroupCodes& groups, const NumericColumn& x, bool na_rm) {
  GroupRecords<Record> first(groups.k);
  Record* f = first.data();
  stream_rows(
      groups, x, na_rm, [f](R_xlen_t g) { prefetch_write(f + g); },
      [f](R_xlen_t g, double v, R_xlen_t) { add_value(f[g], v); });
  return first;
}

// A group's sum that is neither finite nor NaN (it left the double range, or
// met an infinity): its mean is taken from the values each divided by the
// count, and its spread is refined around another centre than its mean.
inline bool out_of_range(long double sum) { return !finite_as_double(sum) && sum == sum; }

// A later pass: total += term(v, centre) over each group's kept rows, in
// row order, the centre set per group beforehand.
struct Centred {
  long double centre = 0, total = 0;
};

template <class Term>
void add_centred(const GroupCodes& groups, const NumericColumn& x, bool na_rm,
                 GroupRecords<Centred>& acc, Term term) {
  Centred* a = acc.data();
  stream_rows(
      groups, x, na_rm, [a](R_xlen_t g) { prefetch_write(a + g); },
      [a, &term](R_xlen_t g, double v, R_xlen_t) { a[g].total += term(v, a[g].centre); });
}

// The first estimate of R's two-pass mean of a group, as two_pass_mean
// forms it: the sum over the count, or NA or NaN for a sum that is NaN.  An
// empty group gives 0 / 0.
inline long double rough_group_mean(const Total& f) {
  if (f.sum != f.sum) return f.na ? NA_REAL : R_NaN;
  return f.sum / static_cast<long double>(f.count);
}

// R's two-pass mean of every group into out[0 .. k), as two_pass_mean
// computes it on the group's values: the sum over the count, or the sum of
// the values each divided by the count where the plain sum leaves the
// double range, then corrected by the mean deviation when finite.
//
// A sum that is NaN (a missing value, or infinities of both signs) makes the
// values divided by the count add up to NaN too, and as they are quiet NaNs
// by then, the x87 unit gives NA whenever one of them is NA; so such groups
// need no second pass.  The extra passes, and their records, are made only
// when some group needs them: with millions of groups, records of every
// group for every pass cost more than the pass over the rows.
template <class Firsts>
void group_means(const GroupCodes& groups, const NumericColumn& x, bool na_rm,
                 const Firsts& first, double* out) {
  const R_xlen_t k = groups.k;
  bool any_scaled = false;
  for (R_xlen_t g = 0; g < k; ++g) any_scaled |= out_of_range(first[g].sum);
  std::vector<long double> scaled;
  if (any_scaled) {
    GroupRecords<Centred> acc(k);
    for (R_xlen_t g = 0; g < k; ++g) acc[g].centre = static_cast<long double>(first[g].count);
    add_centred(groups, x, na_rm, acc,
                [](double v, long double count) { return v / static_cast<double>(count); });
    scaled.resize(k);
    for (R_xlen_t g = 0; g < k; ++g) scaled[g] = acc[g].total;
  }
  auto estimate = [&](R_xlen_t g) {
    return any_scaled && out_of_range(first[g].sum) ? scaled[g] : rough_group_mean(first[g]);
  };
  // R's mean of integers is the exact sum over the count, uncorrected.  The
  // correction pass is spared where it cannot change the result, and visits
  // only the groups it can change while they are few; a test per row that
  // goes either way at random would cost more than the additions.
  std::vector<char> correct(k, 0);
  R_xlen_t corrections = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    const long double mean = estimate(g);
    out[g] = static_cast<double>(mean);
    correct[g] = x.is_double() && mean_needs_correction(mean) &&
                 !(first[g].same_sign() && !out_of_range(first[g].sum) &&
                   correction_keeps_rounding(mean, first[g].sum, first[g].count));
    corrections += correct[g];
  }
  if (corrections == 0) return;
  GroupRecords<Centred> acc(k);
  for (R_xlen_t g = 0; g < k; ++g) {
    if (correct[g]) acc[g].centre = estimate(g);
  }
  Centred* a = acc.data();
  if (corrections <= k / 16) {
    const char* c = correct.data();
    stream_rows(groups, x, na_rm, no_announcement, [a, c](R_xlen_t g, double v, R_xlen_t) {
      if (c[g]) a[g].total += v - a[g].centre;
    });
  } else {
    add_centred(groups, x, na_rm, acc, [](double v, long double centre) { return v - centre; });
  }
  for (R_xlen_t g = 0; g < k; ++g) {
    if (correct[g]) out[g] = static_cast<double>(corrected_mean(acc[g].centre, acc[g].total, first[g].count));
  }
}

// A sample variance needs two values that are not missing.
inline bool has_variance(const Total& f) { return f.count >= 2 && !f.missing; }

// Squared deviations from each group's centre: squares[g] += (v - centre)^2
// in extended precision over the kept rows of the groups that `take`, in row
// order.
void add_squares(const GroupCodes& groups, const NumericColumn& x, bool na_rm,
                 const std::vector<double>& centre, const std::vector<char>& take,
                 GroupRecords<long double>& squares) {
  const double* c = centre.data();
  const char* t = take.data();
  long double* s = squares.data();
  stream_rows(groups, x, na_rm, no_announcement, [c, t, s](R_xlen_t g, double v, R_xlen_t) {
    if (!t[g]) return;
    const long double d = v - static_cast<long double>(c[g]);
    s[g] += d * d;
  });
}

// The means and sample variances of every group as group_mean_dbl and
// group_var_dbl give them, where no group's sum is out of range.  The
// variance is the mean squared deviation from the two-pass mean rounded to
// double, so the plain way takes three passes: the sums, the deviations
// from the rough mean that correct it, then the squared deviations from the
// corrected mean.  Here the last two are one: the squared deviations are
// taken around the rough mean rounded to double, which the correction, a few
// units in the last place of extended precision, leaves unchanged in all but
// a few groups in a thousand.  Only those groups have their squares taken
// again, around the corrected mean, in a pass that skips the rows of the
// others.
struct alignas(64) Spread {
  long double rough = 0, deviations = 0, squares = 0;
  long double centre = 0;  // the rough mean rounded to double
};

struct MeansAndVariances {
  std::vector<double> mean;
  std::vector<double> variance;
};

template <class Firsts>
MeansAndVariances group_means_and_variances(const GroupCodes& groups,
                                            const NumericColumn& x, bool na_rm, const Firsts& first) {
  const R_xlen_t k = groups.k;
  GroupRecords<Spread> acc(k);
  for (R_xlen_t g = 0; g < k; ++g) {
    acc[g].rough = rough_group_mean(first[g]);
    acc[g].centre = static_cast<double>(acc[g].rough);
  }
  Spread* a = acc.data();
  stream_rows(
      groups, x, na_rm, [a](R_xlen_t g) { prefetch_write(a + g); },
      [a](R_xlen_t g, double v, R_xlen_t) {
        Spread& b = a[g];
        b.deviations += v - b.rough;
        const long double d = v - b.centre;
        b.squares += d * d;
      });
  MeansAndVariances out{std::vector<double>(k), std::vector<double>(k, NA_REAL)};
  std::vector<double> centre(k);
  std::vector<char> again(k, 0);
  GroupRecords<long double> squares(k);
  bool any_again = false;
  for (R_xlen_t g = 0; g < k; ++g) {
    const long double corrected = corrected_mean(acc[g].rough, acc[g].deviations, first[g].count);
    // R's mean of integers is the exact sum over the count, uncorrected;
    // var() takes them as doubles.
    out.mean[g] = static_cast<double>(x.is_double() ? corrected : acc[g].rough);
    // A NaN sum leaves the rough mean as the centre, NaN and uncorrected.
    centre[g] = static_cast<double>(corrected);
    squares[g] = acc[g].squares;
    if (has_variance(first[g]) && centre[g] != static_cast<double>(acc[g].centre)) {
      again[g] = 1;
      squares[g] = 0;
      any_again = true;
    }
  }
  if (any_again) add_squares(groups, x, na_rm, centre, again, squares);
  for (R_xlen_t g = 0; g < k; ++g) {
    if (has_variance(first[g])) {
      out.variance[g] = static_cast<double>(squares[g] / static_cast<long double>(first[g].count - 1));
    }
  }
  return out;
}

// The sample variance of every group as group_var_dbl computes it where a
// group's sum is out of range: squared deviations from the sum over the
// count, refined by the mean deviation when finite and rounded to double,
// over count - 1; NA for fewer than two values or a missing one.
template <class Firsts>
std::vector<double> refined_variances(const GroupCodes& groups, const NumericColumn& x, bool na_rm,
                                      const Firsts& first) {
  const R_xlen_t k = groups.k;
  GroupRecords<Centred> acc(k);
  std::vector<char> refine(k, 0);
  for (R_xlen_t g = 0; g < k; ++g) {
    acc[g].centre = first[g].sum / static_cast<long double>(first[g].count);
    refine[g] = has_variance(first[g]) && finite_as_double(acc[g].centre);
  }
  add_centred(groups, x, na_rm, acc, [](double v, long double centre) { return v - centre; });
  std::vector<double> centre(k);
  std::vector<char> defined(k, 0);
  for (R_xlen_t g = 0; g < k; ++g) {
    if (refine[g]) acc[g].centre += acc[g].total / static_cast<long double>(first[g].count);
    centre[g] = static_cast<double>(acc[g].centre);
    defined[g] = has_variance(first[g]);
  }
  GroupRecords<long double> squares(k, 0.0L);
  add_squares(groups, x, na_rm, centre, defined, squares);
  std::vector<double> variance(k, NA_REAL);
  for (R_xlen_t g = 0; g < k; ++g) {
    if (defined[g]) variance[g] = static_cast<double>(squares[g] / static_cast<long double>(first[g].count - 1));
  }
  return variance;
}

// The variances of every group, and with `means` the two-pass means, as
// the registered kernels give them.  The refined centre of a group whose sum
// is out of range is not its mean, so then the plain passes run.
template <class Firsts>
MeansAndVariances group_spreads(const GroupCodes& groups, const NumericColumn& x, bool na_rm,
                                const Firsts& first, bool means) {
  bool any_out_of_range = false;
  for (R_xlen_t g = 0; g < groups.k; ++g) any_out_of_range |= out_of_range(first[g].sum);
  if (!any_out_of_range) return group_means_and_variances(groups, x, na_rm, first);
  MeansAndVariances out;
  if (means) {
    out.mean.resize(groups.k);
    group_means(groups, x, na_rm, first, out.mean.data());
  }
  out.variance = refined_variances(groups, x, na_rm, first);
  return out;
}

// Extremes by the rules of group_min_dbl and group_max_dbl: an NA stays once
// met, a NaN gives way to any later NaN or NA, a number never replaces a NaN,
// and on a tie the value met first stays.  Starting from +Inf (-Inf), the
// first value always takes over or, being +Inf itself, leaves the same bits.
template <bool is_max>
inline double extreme_step(double s, double v) {
  if (v != v) return is_na_real(s) ? s : v;
  if (s == s && (is_max ? v > s : v < s)) return v;
  return s;
}

template <bool is_max>
cpp11::writable::doubles stream_extreme(SEXP values, const cpp11::integers& codes, int k,
                                        bool na_rm) {
  const NumericColumn x(values);
  const GroupCodes groups = checked_codes(codes, k, Rf_xlength(values));
  struct Extreme {
    double value = is_max ? R_NegInf : R_PosInf;
    R_xlen_t count = 0;
  };
  GroupRecords<Extreme> extreme(groups.k);
  Extreme* e = extreme.data();
  stream_rows(
      groups, x, na_rm, [e](R_xlen_t g) { prefetch_write(e + g); },
      [e](R_xlen_t g, double v, R_xlen_t) {
        ++e[g].count;
        e[g].value = extreme_step<is_max>(e[g].value, v);
      });
  cpp11::writable::doubles result(groups.k);
  double* out = REAL(result);
  // An empty group has no extreme: NA, as group_min_dbl gives.
  for (R_xlen_t g = 0; g < groups.k; ++g) out[g] = e[g].count == 0 ? NA_REAL : e[g].value;
  return result;
}

cpp11::writable::doubles as_result(const GroupRecords<long double>& totals) {
  const R_xlen_t k = totals.size();
  cpp11::writable::doubles result(k);
  double* out = REAL(result);
  for (R_xlen_t g = 0; g < k; ++g) out[g] = clamped_to_double(totals[g]);
  return result;
}

// ---------------------------------------------------------------------------
// Weighted totals

// The rows a weighted total reads: kept by na_rm, and of positive weight (a
// weight of 0 adds nothing to any total, and a missing value of weight 0
// must not make its group's total missing).
template <class Announce, class Visit>
void stream_weighted_rows(const GroupCodes& groups, const NumericColumn& x, const double* w,
                          bool na_rm, Announce announce, Visit visit) {
  WeightCheck check;
  stream_rows(groups, x, na_rm, announce, [w, &visit, &check](R_xlen_t g, double v, R_xlen_t i) {
    const double weight = w[i];
    if (check.valid(weight) && weight > 0) visit(g, v, weight);
  });
  check.refuse_invalid();
}

// ---------------------------------------------------------------------------
// Summaries

// Statistics that a streaming pass gives; any other (order statistics,
// skewness and kurtosis, which need each group's values side by side) sends
// the whole request through the group-contiguous layout.
bool streams(const StatisticRequest& request) {
  if (request.needs_sorted) return false;
  for (const Statistic kind : request.kinds) {
    if (kind == Statistic::skew || kind == Statistic::kurtosis) return false;
  }
  return true;
}

// Per group, whether no observation enters its statistics (`empty`) and
// whether a missing value does (`missing`): the verbs' rules on empty groups
// and on the order statistics of groups with a missing value need them.  An
// observation enters when it is kept (with na_rm a missing value is not) and
// its weight is positive (every one without weights).  The summary's own
// passes find both, so they come with its result, as its attribute
// "observations", when asked for and when some group is empty or holds a
// missing value (no rule applies otherwise, and with millions of groups the
// two columns cost a fifth of a summary).
struct Observed {
  bool empty, missing;
  bool any() const { return empty || missing; }
};

template <class Observe>
void attach_observations(cpp11::writable::list& result, R_xlen_t k, Observe observe) {
  bool any = false;
  for (R_xlen_t g = 0; g < k && !any; ++g) any = observe(g).any();
  if (!any) return;
  cpp11::writable::logicals none(k), some_missing(k);
  int* empty = LOGICAL(none);
  int* missing = LOGICAL(some_missing);
  for (R_xlen_t g = 0; g < k; ++g) {
    const Observed o = observe(g);
    empty[g] = o.empty;
    missing[g] = o.missing;
  }
  cpp11::writable::list flags({none, some_missing});
  flags.names() = {"empty", "missing"};
  result.attr("observations") = flags;
}

// The result list of a summary: for statistic i of the request, the
// column of value(kind, g) over the groups g, filled group by group, so
// that each group's records are read once (with millions of groups, once
// per statistic cost several times the pass over the rows); with
// `observations`, their observe(g) as attach_observations() gives them.
template <class Value, class Observe>
cpp11::writable::list summary_columns(const StatisticRequest& request, R_xlen_t k,
                                      bool observations, Value value, Observe observe) {
  const std::size_t s = request.kinds.size();
  cpp11::writable::list result(static_cast<R_xlen_t>(s));
  std::vector<double*> out(s);
  for (std::size_t i = 0; i < s; ++i) {
    SEXP column = cpp11::safe[Rf_allocVector](REALSXP, k);
    SET_VECTOR_ELT(result, static_cast<R_xlen_t>(i), column);
    out[i] = REAL(column);
    advise_huge_pages(out[i], static_cast<std::size_t>(k) * sizeof(double));
  }
  const Statistic* kind = request.kinds.data();
  bool any = false;
  for (R_xlen_t g = 0; g < k; ++g) {
    for (std::size_t i = 0; i < s; ++i) out[i][g] = value(kind[i], g);
    any |= observations && observe(g).any();
  }
  if (any) attach_observations(result, k, observe);
  return result;
}

// A group's sum, mean and extremes once a missing value enters them, as
// sum(), mean(), min() and max() give it: NA where an NA does, else NaN.
inline double missing_as_r(bool na) { return na ? NA_REAL : R_NaN; }

// Any statistic of a group but its count, once a missing value enters it:
// missing_as_r() for the sum, mean and extremes, NA for the others, as
// var(), sd() and median() give.  Set by rule rather than left to the
// arithmetic: the registered kernels keep the last missing value as an
// extreme, the weighted spreads of a NaN are NaN, and which NaN survives
// x87 additions depends on the instructions the compiler picks.
inline double missing_statistic(Statistic kind, bool na) {
  const bool as_r = kind == Statistic::sum || kind == Statistic::mean ||
                    kind == Statistic::min || kind == Statistic::max;
  return as_r ? missing_as_r(na) : NA_REAL;
}

// missing_statistic() in the groups that hold a missing value, for groups
// stored side by side, `sizes` values each (percentiles are the verbs'
// concern).
void settle_segment_missing(cpp11::writable::list& result, const StatisticRequest& request,
                            const int* index, const double* x, const R_xlen_t* sizes,
                            R_xlen_t k) {
  std::vector<char> missing(k, 0), na(k, 0);
  R_xlen_t start = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    for (R_xlen_t j = start; j < start + sizes[g]; ++j) {
      missing[g] |= x[j] != x[j];
      na[g] |= is_na_real(x[j]);
    }
    start += sizes[g];
  }
  for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(request.kinds.size()); ++i) {
    const Statistic kind = request.kinds[i];
    if (index[i] != 0 || kind == Statistic::n) continue;
    double* out = REAL(VECTOR_ELT(result, i));
    for (R_xlen_t g = 0; g < k; ++g) {
      if (missing[g]) out[g] = missing_statistic(kind, na[g]);
    }
  }
}

// The "mean" of groups of integers stored side by side as R's mean() of an
// integer vector gives it: the exact sum over the count, uncorrected (the
// reducers of the stored groups take every value as a double).  Groups
// with a missing value or none are settled by the verbs' rules after.
void take_integer_means(cpp11::writable::list& result, const StatisticRequest& request,
                        const int* index, const double* x, const R_xlen_t* sizes, R_xlen_t k) {
  for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(request.kinds.size()); ++i) {
    if (index[i] != 0 || request.kinds[i] != Statistic::mean) continue;
    double* out = REAL(VECTOR_ELT(result, i));
    R_xlen_t start = 0;
    for (R_xlen_t g = 0; g < k; ++g) {
      const long double s = add_values(0.0L, Contiguous{x + start}, sizes[g]);
      if (sizes[g] > 0) out[g] = static_cast<double>(s / static_cast<long double>(sizes[g]));
      start += sizes[g];
    }
  }
}

// The extremes of a group, from records that hold them; the smaller records
// serve requests without "min" and "max".
inline double lowest(const Total&) { return NA_REAL; }
inline double highest(const Total&) { return NA_REAL; }
inline double lowest(const TotalAndExtremes& f) { return f.lo; }
inline double highest(const TotalAndExtremes& f) { return f.hi; }

// The statistics of group_summary_dbl that need no sorting, by streaming
// passes: count, sum and extremes, then the mean and the spread.
template <class Record>
cpp11::writable::list streamed_summary(const GroupCodes& groups, const NumericColumn& x, bool na_rm,
                                       const StatisticRequest& request, bool observations) {
  const R_xlen_t k = groups.k;
  const GroupRecords<Record> first = first_pass<Record>(groups, x, na_rm);
  MeansAndVariances spread;
  if (request.needs_sd) {
    spread = group_spreads(groups, x, na_rm, first, request.needs_mean);
  } else if (request.needs_mean) {
    spread.mean.resize(k);
    group_means(groups, x, na_rm, first, spread.mean.data());
  }
  const std::vector<double>& mean = spread.mean;
  const std::vector<double>& variance = spread.variance;
  auto observe = [&first](R_xlen_t g) { return Observed{first[g].count == 0, first[g].missing}; };
  return summary_columns(request, k, observations, [&](Statistic kind, R_xlen_t g) {
    const Record& f = first[g];
    if (kind == Statistic::n) return static_cast<double>(f.count);
    if (f.count == 0) return NA_REAL;
    if (f.missing) return missing_statistic(kind, f.na);
    switch (kind) {
      case Statistic::mean:
        return mean[g];
      case Statistic::sd:
        return std::sqrt(variance[g]);
      case Statistic::se:
        return std::sqrt(variance[g]) / std::sqrt(static_cast<double>(f.count));
      case Statistic::sum:
        return clamped_to_double(f.sum);
      case Statistic::min:
        return lowest(f);
      case Statistic::max:
        return highest(f);
      default:
        return NA_REAL;
    }
  }, observe);
}

// ---------------------------------------------------------------------------
// Weighted summaries by streaming passes, as WeightedSummary computes them
// on the rows of positive weight: a row of weight 0 is no observation, for
// any statistic (zeroing the weights outside a domain is how survey users
// pick one).  Over the kept rows of positive weight, the raw total weight,
// the weighted sum, the extremes and the count of rows in one pass; the
// scaled total weight (the weights over their group's largest, whose total
// never overflows) only where a moment falls back on it; then the weighted
// squared deviations from the mean.  So the weighted mean is sum(w * x) /
// sum(w) when the sum of products is a normal finite double and the total
// weight finite; otherwise each value weighted by its share w / wmax / W of
// the scaled total weight W = sum(w / wmax), an infinite value added
// unscaled.  A group without positive weight is not summarised.
//
// The count N of the spread is, for sampling weights, the number of rows c
// itself, exactly (the registered kernel sums the rescaled weights, which
// add up to c only up to rounding); for frequency weights the total weight.

struct alignas(64) WeightedFirst {
  long double raw = 0, products = 0;
  double largest = 0, lo = R_PosInf, hi = R_NegInf;
  R_xlen_t count = 0;  // kept rows of positive weight
  bool missing = false, na = false;  // among them
};

class WeightedMoments {
 public:
  WeightedMoments(const GroupCodes& groups, const NumericColumn& x, const double* w, bool na_rm,
                  bool count_rows)
      : groups_(groups),
        x_(x),
        w_(w),
        na_rm_(na_rm),
        count_rows_(count_rows),
        k_(groups.k),
        first_(groups.k) {
    WeightedFirst* f = first_.data();
    stream_weighted_rows(
        groups, x, w, na_rm, [f](R_xlen_t g) { prefetch_write(f + g); },
        [f](R_xlen_t g, double v, double weight) {
          WeightedFirst& a = f[g];
          ++a.count;
          a.raw += weight;
          a.products += weight * v;
          a.largest = weight > a.largest ? weight : a.largest;
          if (v < a.lo || v != v) a.lo = v;
          if (v > a.hi || v != v) a.hi = v;
          a.missing |= v != v;
          a.na |= is_na_real(v);
        });
    total_.resize(k_);
    for (R_xlen_t g = 0; g < k_; ++g) total_[g] = clamped_to_double(first_[g].raw);
  }

  const WeightedFirst& first(R_xlen_t g) const { return first_[g]; }

  // A group is summarised when some weight is positive.
  bool summarised(R_xlen_t g) const { return total_[g] > 0; }

  // The weighted means: M(sum of w * x) over the raw total weight.
  std::vector<double> means() {
    std::vector<long double> products(k_);
    for (R_xlen_t g = 0; g < k_; ++g) products[g] = first_[g].products;
    return moments(products, [](double v, R_xlen_t) { return v; });
  }

  // The counts N: the rows c (sampling weights) or the total weight
  // (frequency weights).
  std::vector<double> counts() const {
    if (!count_rows_) return total_;
    std::vector<double> n(k_);
    for (R_xlen_t g = 0; g < k_; ++g) n[g] = static_cast<double>(first_[g].count);
    return n;
  }

  // The sums of weighted squared deviations from `mean`.
  std::vector<long double> squares(const std::vector<double>& mean) const {
    struct Centre {
      long double squares = 0;
      double centre = 0;
    };
    GroupRecords<Centre> acc(k_);
    for (R_xlen_t g = 0; g < k_; ++g) acc[g].centre = mean[g];
    Centre* a = acc.data();
    stream_positive([a](R_xlen_t g) { prefetch_write(a + g); },
                    [a](R_xlen_t g, double v, double weight) {
                      a[g].squares += weight * ((v - a[g].centre) * (v - a[g].centre));
                    });
    std::vector<long double> out(k_);
    for (R_xlen_t g = 0; g < k_; ++g) out[g] = acc[g].squares;
    return out;
  }

  // Standard deviations from the weighted means `mean`, the counts `n` and
  // the sums of weighted squared deviations: 0 where all values of positive
  // weight are one finite number; else the square root of the weighted mean
  // squared deviation, scaled by sqrt(N / (N - 1)); NA for a count N of at
  // most 1.
  std::vector<double> sds(const std::vector<double>& mean, const std::vector<double>& n,
                          const std::vector<long double>& squares) {
    const double* m = mean.data();
    const std::vector<double> variance =
        moments(squares, [m](double v, R_xlen_t g) { return (v - m[g]) * (v - m[g]); });
    std::vector<double> sd(k_, NA_REAL);
    for (R_xlen_t g = 0; g < k_; ++g) {
      const WeightedFirst& f = first_[g];
      if (R_FINITE(f.lo) && f.lo == f.hi) {
        if (n[g] > 1) sd[g] = 0;
        continue;
      }
      const double sigma = std::sqrt(variance[g]);
      if (n[g] > 1) sd[g] = n[g] == R_PosInf ? sigma : sigma / std::sqrt((n[g] - 1) / n[g]);
    }
    return sd;
  }

 private:
  // Visits the kept rows of positive weight (their weights already checked).
  template <class Announce, class Visit>
  void stream_positive(Announce announce, Visit visit) const {
    const double* w = w_;
    stream_rows(groups_, x_, na_rm_, announce, [w, &visit](R_xlen_t g, double v, R_xlen_t i) {
      if (w[i] > 0) visit(g, v, w[i]);
    });
  }

  // W = sum of w / wmax per group, formed on first use.
  const std::vector<double>& scaled_totals() {
    if (!scaled_.empty() || k_ == 0) return scaled_;
    largest_.resize(k_);
    // The sum and the divisor side by side, so that a row touches one line.
    struct Scaled {
      long double sum = 0;
      double largest = 1;
    };
    GroupRecords<Scaled> acc(k_);
    for (R_xlen_t g = 0; g < k_; ++g) {
      largest_[g] = first_[g].largest > 0 ? first_[g].largest : 1;
      acc[g].largest = largest_[g];
    }
    Scaled* a = acc.data();
    stream_positive([a](R_xlen_t g) { prefetch_write(a + g); },
                    [a](R_xlen_t g, double, double weight) { a[g].sum += weight / a[g].largest; });
    scaled_.resize(k_);
    for (R_xlen_t g = 0; g < k_; ++g) scaled_[g] = clamped_to_double(a[g].sum);
    return scaled_;
  }

  // M(s) per group from the direct sums s of w * y: s / (total weight) when
  // s is a normal finite double and the total finite; otherwise the sum of
  // y weighted by the shares w / wmax / W, an infinite y added unscaled.
  template <class Term>
  std::vector<double> moments(const std::vector<long double>& sums, Term term) {
    std::vector<double> m(k_, NA_REAL);
    std::vector<char> by_shares(k_, 0);
    bool any = false;
    for (R_xlen_t g = 0; g < k_; ++g) {
      if (!summarised(g)) continue;
      const double direct = clamped_to_double(sums[g]);
      if (R_FINITE(direct) && R_FINITE(total_[g]) && std::fabs(direct) >= DBL_MIN) {
        m[g] = direct / total_[g];
      } else {
        by_shares[g] = 1;
        any = true;
      }
    }
    if (!any) return m;
    const double* scaled = scaled_totals().data();
    const double* largest = largest_.data();
    GroupRecords<long double> shares(k_, 0.0L);
    long double* sh = shares.data();
    stream_positive(no_announcement, [&](R_xlen_t g, double v, double weight) {
      const double y = term(v, g);
      sh[g] += std::isinf(y) ? y : weight / largest[g] / scaled[g] * y;
    });
    for (R_xlen_t g = 0; g < k_; ++g) {
      if (by_shares[g]) m[g] = clamped_to_double(shares[g]);
    }
    return m;
  }

  const GroupCodes groups_;
  const NumericColumn x_;
  const double* w_;
  const bool na_rm_, count_rows_;
  const R_xlen_t k_;
  GroupRecords<WeightedFirst> first_;
  std::vector<double> total_, largest_, scaled_;
};

cpp11::writable::list streamed_weighted_summary(const GroupCodes& groups, const NumericColumn& x,
                                                const double* w, bool na_rm, bool count_rows,
                                                const StatisticRequest& request,
                                                bool observations) {
  WeightedMoments moments(groups, x, w, na_rm, count_rows);
  std::vector<double> mean, sd;
  if (request.needs_mean || request.needs_sd) mean = moments.means();
  const std::vector<double> n = moments.counts();
  if (request.needs_sd) sd = moments.sds(mean, n, moments.squares(mean));
  // A missing value of positive weight makes the extremes missing.
  auto observe = [&moments](R_xlen_t g) {
    return Observed{!moments.summarised(g), moments.first(g).lo != moments.first(g).lo};
  };
  return summary_columns(request, groups.k, observations, [&](Statistic kind, R_xlen_t g) {
    if (kind == Statistic::n) return n[g];
    if (!moments.summarised(g)) return NA_REAL;
    const WeightedFirst& f = moments.first(g);
    if (f.missing) return missing_statistic(kind, f.na);
    switch (kind) {
      case Statistic::mean:
        return mean[g];
      case Statistic::sd:
        return sd[g];
      case Statistic::se:
        return sd[g] / std::sqrt(n[g]);
      case Statistic::sum:
        return clamped_to_double(moments.first(g).products);
      case Statistic::min:
        return moments.first(g).lo;
      case Statistic::max:
        return moments.first(g).hi;
      default:
        return NA_REAL;
    }
  }, observe);
}

}  // namespace

// ===========================================================================
// Routines

// ---------------------------------------------------------------------------
// Sums of integers

namespace {

// A group's sum of integers in 64-bit integer arithmetic, which is exact
// below 2^32 rows (each value is below 2^31 in magnitude), and whether an
// NA entered it.
struct IntegerTotal {
  std::int64_t sum = 0;
  bool na = false;
};

// Integer sums add up exactly in any order, so the rows are split between
// the threads rather than the groups: each thread sums its range of rows
// into totals of its own, which are then added group by group.  A thread's
// totals are worth their making and adding up while they take at most half
// the bytes of its rows' codes (on 1e7 rows in 1e5 groups, two or three
// threads gain, four lose).
int threads_for_integer_sums(const GroupCodes& groups) {
  const double most = static_cast<double>(groups.n) / (32.0 * static_cast<double>(groups.k));
  const int threads = threads_for_rows(groups);
  return most < 1 ? 1 : most < threads ? static_cast<int>(most) : threads;
}

cpp11::writable::doubles integer_sums(const GroupCodes& groups, const int* x, bool na_rm,
                                      int threads) {
  const R_xlen_t n = groups.n, k = groups.k;
  std::vector<GroupRecords<IntegerTotal>> parts;
  for (int p = 0; p < threads; ++p) parts.emplace_back(k);
  const int* code = groups.code;
  split_work(n, threads, [&](ItemRange rows, SharedWork& shared) {
    // The part of the split whose range this is.
    int part = 0;
    while (share_of(n, part, threads).begin != rows.begin) ++part;
    IntegerTotal* t = parts[part].data();
    for (R_xlen_t start = rows.begin; start < rows.end; start += rows_per_batch) {
      if (!shared.keep_going()) return;
      const R_xlen_t end = rows.end - start < rows_per_batch ? rows.end : start + rows_per_batch;
      for (R_xlen_t i = start; i < end; ++i) {
        if (i + rows_ahead < end) prefetch_write(t + code[i + rows_ahead] - 1);
        IntegerTotal& a = t[code[i] - 1];
        if (x[i] == NA_INTEGER) {
          a.na |= !na_rm;
        } else {
          a.sum += x[i];
        }
      }
    }
  });
  cpp11::writable::doubles result(k);
  double* out = REAL(result);
  for (R_xlen_t g = 0; g < k; ++g) {
    IntegerTotal total;
    for (const GroupRecords<IntegerTotal>& p : parts) {
      total.sum += p[g].sum;
      total.na |= p[g].na;
    }
    out[g] = total.na ? NA_REAL : static_cast<double>(total.sum);
  }
  return result;
}

}  // namespace

// Sums of each group's values, as sum() and group_sum_dbl give them:
// extended-precision totals, NA over any other NaN, an empty group 0.  The
// sums of integers are exact either way.
[[cpp11::register]] cpp11::writable::doubles stream_sum_dbl(SEXP values,
                                                            cpp11::integers codes, int_or_na k,
                                                            bool na_rm) {
  const NumericColumn x(values);
  const GroupCodes groups = checked_codes(codes, k, Rf_xlength(values));
  if (!x.is_double() && groups.n < (R_xlen_t(1) << 32)) {
    return integer_sums(groups, x.int_data, na_rm, threads_for_integer_sums(groups));
  }
  GroupRecords<long double> totals(groups.k, 0.0L);
  long double* t = totals.data();
  stream_rows(
      groups, x, na_rm, [t](R_xlen_t g) { prefetch_write(t + g); },
      [t](R_xlen_t g, double v, R_xlen_t) { t[g] = v == v ? t[g] + v : with_missing(t[g], v); });
  return as_result(totals);
}

// Weighted totals sum(w * x) over the rows of nonzero weight (a missing value
// of weight 0 adds nothing), as the statistic "sum" of
// group_weighted_summary_dbl; an empty group, or one of zero weights, 0.
[[cpp11::register]] cpp11::writable::doubles stream_weighted_sum_dbl(SEXP values,
                                                                     cpp11::doubles weights,
                                                                     cpp11::integers codes,
                                                                     int_or_na k, bool na_rm) {
  const WeightedInput in = checked_weighted_input(values, weights, codes, k);
  GroupRecords<long double> totals(in.groups.k, 0.0L);
  long double* t = totals.data();
  stream_weighted_rows(
      in.groups, in.x, in.w, na_rm, [t](R_xlen_t g) { prefetch_write(t + g); },
      [t](R_xlen_t g, double v, double weight) { t[g] += weight * v; });
  return as_result(totals);
}

// R's two-pass means, as group_mean_dbl: an empty group gives NaN.
[[cpp11::register]] cpp11::writable::doubles stream_mean_dbl(SEXP values,
                                                             cpp11::integers codes, int_or_na k,
                                                             bool na_rm) {
  const NumericColumn x(values);
  const GroupCodes groups = checked_codes(codes, k, Rf_xlength(values));
  cpp11::writable::doubles result(groups.k);
  group_means(groups, x, na_rm, first_pass<Total>(groups, x, na_rm), REAL(result));
  return result;
}

// Weighted means, as group_weighted_summary_dbl gives "mean" (see
// WeightedMoments), and NaN for a group without positive weight, as
// weighted.mean() gives 0 / 0 there; a missing value of positive weight
// makes the mean missing_as_r().
[[cpp11::register]] cpp11::writable::doubles stream_weighted_mean_dbl(SEXP values,
                                                                      cpp11::doubles weights,
                                                                      cpp11::integers codes,
                                                                      int_or_na k, bool na_rm) {
  const WeightedInput in = checked_weighted_input(values, weights, codes, k);
  WeightedMoments moments(in.groups, in.x, in.w, na_rm, false);
  const std::vector<double> mean = moments.means();
  cpp11::writable::doubles result(in.groups.k);
  double* out = REAL(result);
  for (R_xlen_t g = 0; g < in.groups.k; ++g) {
    const WeightedFirst& f = moments.first(g);
    out[g] = !moments.summarised(g) ? R_NaN : f.missing ? missing_as_r(f.na) : mean[g];
  }
  return result;
}

// Running sums inside each group, as cumsum() gives them: from the first
// missing value on, whether met in the data or made by adding infinities of
// both signs, the rest of the group repeats it (NA or NaN).  cumsum() adds
// each value straight from memory, and the x87 unit then keeps its NaN
// total, except that a quiet NaN of larger payload takes over: an NA as
// stored in data (a signalling NaN) leaves a NaN total as it is, an NA that
// went through arithmetic (a quiet one) makes it NA.  With na_rm a missing
// value is skipped and its row is NA.
[[cpp11::register]] cpp11::writable::doubles stream_cumsum_dbl(SEXP values,
                                                               cpp11::integers codes, int_or_na k,
                                                               bool na_rm) {
  const NumericColumn x(values);
  const R_xlen_t n = Rf_xlength(values);
  const GroupCodes groups = checked_codes(codes, k, n);
  struct Running {
    long double s = 0;
    double missing = 0;  // once a NaN, the missing value the group repeats
  };
  GroupRecords<Running> state(groups.k);
  Running* st = state.data();
  cpp11::writable::doubles result(n);
  double* out = REAL(result);
  advise_huge_pages(out, static_cast<std::size_t>(n) * sizeof(double));
  stream_rows(
      groups, x, false, [st](R_xlen_t g) { prefetch_write(st + g); },
      [st, out, na_rm](R_xlen_t g, double v, R_xlen_t i) {
        Running& r = st[g];
        if (v == v && r.missing == r.missing) {
          r.s += v;
          const double total = static_cast<double>(r.s);
          out[i] = total;
          if (total != total) r.missing = R_NaN;
        } else if (v != v && na_rm) {
          out[i] = NA_REAL;
        } else if (r.missing != r.missing) {
          if (is_quiet_na(v)) r.missing = NA_REAL;
          out[i] = r.missing;
        } else {
          r.missing = is_na_real(v) ? NA_REAL : R_NaN;
          out[i] = r.missing;
        }
      });
  return result;
}

// Minima and maxima, as group_min_dbl and group_max_dbl; an empty group NA.
[[cpp11::register]] cpp11::writable::doubles stream_min_dbl(SEXP values,
                                                            cpp11::integers codes, int_or_na k,
                                                            bool na_rm) {
  return stream_extreme<false>(values, codes, k, na_rm);
}

[[cpp11::register]] cpp11::writable::doubles stream_max_dbl(SEXP values,
                                                            cpp11::integers codes, int_or_na k,
                                                            bool na_rm) {
  return stream_extreme<true>(values, codes, k, na_rm);
}

// Sample variances, as group_var_dbl.
[[cpp11::register]] cpp11::writable::doubles stream_var_dbl(SEXP values,
                                                            cpp11::integers codes, int_or_na k,
                                                            bool na_rm) {
  const NumericColumn x(values);
  const GroupCodes groups = checked_codes(codes, k, Rf_xlength(values));
  const std::vector<double> variance =
      group_spreads(groups, x, na_rm, first_pass<Total>(groups, x, na_rm), false).variance;
  cpp11::writable::doubles result(groups.k);
  std::copy(variance.begin(), variance.end(), REAL(result));
  return result;
}

namespace {

// Rows per thread below which the distinct counts' passes are not split.
constexpr R_xlen_t rows_per_distinct_thread = R_xlen_t(1) << 17;

// Whether one bit per (group, identity) pair, for `identities` identities,
// takes no more memory than two bytes per row.
bool pairs_fit(const GroupCodes& groups, double identities) {
  return static_cast<double>(groups.k) * identities <= 16.0 * static_cast<double>(groups.n);
}

// Distinct identities per group into `out` (zeroed) by one bit per (group,
// identity) pair, id_of(i) in 0 .. width - 1 being row i's identity; rows
// that skip(i) are left out.  A row counts when it sets its pair's bit, so
// the rows are read once, in any order (on 1e7 rows in 1e5 groups of 1,000
// identities, bench/api.R, section grouped_verbs, this is under half the
// time of the scatters below).
template <class IdOf, class Skip>
void count_distinct_pairs(const GroupCodes& groups, std::uint64_t width, IdOf id_of, Skip skip,
                          int* out) {
  std::vector<std::uint64_t> seen((static_cast<std::uint64_t>(groups.k) * width + 63) / 64, 0);
  std::uint64_t* bits = seen.data();
  const int* code = groups.code;
  const R_xlen_t n = groups.n;
  auto pair = [code, width, &id_of](R_xlen_t i) {
    return static_cast<std::uint64_t>(code[i] - 1) * width + id_of(i);
  };
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i % rows_per_poll == 0) cpp11::check_user_interrupt();
    if (i + rows_ahead < n) prefetch_write(bits + pair(i + rows_ahead) / 64);
    if (skip(i)) continue;
    const std::uint64_t p = pair(i);
    const std::uint64_t mask = std::uint64_t(1) << (p % 64);
    out[code[i] - 1] += (bits[p / 64] & mask) == 0;
    bits[p / 64] |= mask;
  }
}

// The items item(i) (integers) of the kept rows, group after group, each group's in
// row order: group g's at item[start[g]] .. item[start[g + 1] - 1].
struct ItemsByGroup {
  std::unique_ptr<int[]> item;
  std::vector<R_xlen_t> start;
};

// A counting sort split over threads: the rows in fixed blocks, each
// block's items of a group placed after those of the blocks before it (the
// layout one thread makes).  A block's counts per group are worth their
// table while it takes no more than half the bytes of the block's codes.
// The scatter announces its writes further ahead than the streaming passes
// do (16 to 128 rows tried on the distinct counts of bench/groups.R: 64
// best).
constexpr R_xlen_t scatter_ahead = 64;

template <class Kept, class Item>
ItemsByGroup items_by_group(const GroupCodes& groups, Kept kept, Item item) {
  const int* code = groups.code;
  const R_xlen_t n = groups.n, k = groups.k;
  auto poll = [](R_xlen_t i, SharedWork& shared) {
    return (i & (rows_per_poll - 1)) != 0 || shared.keep_going();
  };
  const R_xlen_t worth = std::max<R_xlen_t>(1, n / (4 * std::max<R_xlen_t>(k, 1)));
  const int blocks = static_cast<int>(std::min<R_xlen_t>(threads_for(n, rows_per_distinct_thread), worth));
  // Per block, the kept rows of each group; then where they start.
  std::vector<R_xlen_t> next(static_cast<std::size_t>(blocks) * k, 0);
  for_each_block(n, blocks, blocks, [&](int b, ItemRange r, SharedWork& shared) {
    R_xlen_t* count = next.data() + b * k;
    for (R_xlen_t i = r.begin; i < r.end; ++i) {
      if (!poll(i, shared)) return;
      if (i + rows_ahead < r.end) prefetch_write(count + code[i + rows_ahead] - 1);
      if (kept(i)) ++count[code[i] - 1];
    }
  });
  ItemsByGroup out;
  out.start.assign(k + 1, 0);
  for (R_xlen_t g = 0; g < k; ++g) {
    R_xlen_t at = out.start[g];
    for (int b = 0; b < blocks; ++b) {
      R_xlen_t& c = next[b * k + g];
      const R_xlen_t here = c;
      c = at;
      at += here;
    }
    out.start[g + 1] = at;
  }
  // Not value-initialised: every slot is written by the scatter.
  out.item.reset(new int[out.start[k]]);
  int* to = out.item.get();
  advise_huge_pages(to, out.start[k] * sizeof(int));
  for_each_block(n, blocks, blocks, [&](int b, ItemRange r, SharedWork& shared) {
    R_xlen_t* cursor = next.data() + b * k;
    for (R_xlen_t i = r.begin; i < r.end; ++i) {
      if (!poll(i, shared)) return;
      if (i + 2 * scatter_ahead < r.end) prefetch_write(cursor + code[i + 2 * scatter_ahead] - 1);
      if (i + scatter_ahead < r.end) prefetch_write(to + cursor[code[i + scatter_ahead] - 1]);
      if (kept(i)) to[cursor[code[i] - 1]++] = item(i);
    }
  });
  return out;
}

// Distinct identities per group from their scatter, group after group,
// with a mark table that holds the last group to have counted an identity,
// so it is never cleared.  A mark table per thread costs `width` ints:
// threads are started only while the tables take no more than the rows.
template <class IdOf, class Skip>
void count_distinct_scattered(const GroupCodes& groups, std::uint64_t width, IdOf id_of,
                              Skip skip, int* out) {
  const ItemsByGroup ids = items_by_group(
      groups, [&skip](R_xlen_t i) { return !skip(i); },
      [&id_of](R_xlen_t i) { return static_cast<int>(id_of(i)); });
  const int* to = ids.item.get();
  const int threads = std::min(threads_for(groups.n, rows_per_distinct_thread),
                               std::max(1, static_cast<int>(groups.n / width)));
  split_work(groups.k, threads, [&](ItemRange r, SharedWork& shared) {
    std::vector<int> mark(width, -1);
    for (R_xlen_t g = r.begin; g < r.end; ++g) {
      if ((g & 255) == 0 && !shared.keep_going()) return;
      int count = 0;
      const int group = static_cast<int>(g);
      for (R_xlen_t j = ids.start[g]; j < ids.start[g + 1]; ++j) {
        const int c = to[j];
        count += mark[c] != group;
        mark[c] = group;
      }
      out[g] = count;
    }
  });
}

// Distinct identities id_of(i) in 0 .. width - 1 per group into `out`
// (zeroed), rows that skip(i) left out: through a bit per (group, identity)
// pair where those take no more than two bytes a row, else by their
// scatter.
template <class IdOf, class Skip>
void count_distinct(const GroupCodes& groups, std::uint64_t width, IdOf id_of, Skip skip,
                    int* out) {
  if (pairs_fit(groups, static_cast<double>(width))) {
    count_distinct_pairs(groups, width, id_of, skip, out);
  } else {
    count_distinct_scattered(groups, width, id_of, skip, out);
  }
}

// Distinct identities 1..largest of `id` per group, those from
// `missing_from` up left out (0 leaves out none).
void count_distinct_ids(const GroupCodes& groups, const int* id, int largest, int missing_from,
                        int* out) {
  count_distinct(
      groups, static_cast<std::uint64_t>(largest) + 1,
      [id](R_xlen_t i) { return static_cast<std::uint64_t>(id[i]); },
      [id, missing_from](R_xlen_t i) { return missing_from >= 1 && id[i] >= missing_from; }, out);
}

// The distinct 64-bit keys of one group after another: open addressing with
// linear probing, each slot stamped with the group that filled it, so that
// the table is never cleared.  A group's table starts at twice its rows
// (within a bound) and doubles as its keys fill half of it, so that a
// group of a few hundred rows probes a table in the first-level cache.
class GroupKeySet {
 public:
  // Starts the next group, of `rows` rows.
  void start(R_xlen_t rows) {
    count_ = 0;
    bits_ = 4;
    const R_xlen_t wanted = rows < initial_keys ? rows : initial_keys;
    while ((R_xlen_t(1) << bits_) < 2 * wanted) ++bits_;
    new_stamp();
  }

  // Adds `key`; true when the group had not met it yet.
  bool add(std::uint64_t key) {
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      if (stamps_[i] != stamp_) {
        stamps_[i] = stamp_;
        keys_[i] = key;
        if (2 * ++count_ > mask() + 1) grow();
        return true;
      }
      if (keys_[i] == key) return false;
    }
  }

 private:
  static constexpr R_xlen_t initial_keys = R_xlen_t(1) << 15;

  std::size_t mask() const { return (std::size_t(1) << bits_) - 1; }

  // Fibonacci hashing: the high bits of the product spread keys that differ
  // only in their low bits (consecutive integers, doubles of few digits).
  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - bits_));
  }

  // A stamp no slot of the table in use holds.
  void new_stamp() {
    const std::size_t size = mask() + 1;
    if (size > stamps_.size()) {
      stamps_.assign(size, 0);
      keys_.resize(size);
      stamp_ = 0;
    }
    ++stamp_;
  }

  // The group's keys, placed again in a table twice as large.
  void grow() {
    std::vector<std::uint64_t> kept;
    kept.reserve(count_);
    for (std::size_t i = 0; i <= mask(); ++i) {
      if (stamps_[i] == stamp_) kept.push_back(keys_[i]);
    }
    ++bits_;
    new_stamp();
    count_ = 0;
    for (const std::uint64_t key : kept) add(key);
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t stamp_ = 0;
  std::size_t count_ = 0;
  int bits_ = 4;
};

// What a row leaves in the scatter of count_distinct_hashed(), the key
// read from it, and whether the row's value is missing: integers (and
// logicals) leave their value, doubles their position, through which
// their key is read as double_key() tells doubles apart (their eight bytes
// would double the scatter's memory).
struct IntegerKeys {
  const int* x;
  int item(R_xlen_t i) const { return x[i]; }
  std::uint64_t key(int item) const { return static_cast<std::uint32_t>(item); }
  void announce(int) const {}
  bool missing(R_xlen_t i) const { return x[i] == NA_INTEGER; }
};

struct DoubleKeys {
  const double* x;
  int item(R_xlen_t i) const { return static_cast<int>(i); }
  std::uint64_t key(int row) const { return double_key(x[row]); }
  void announce(int row) const { prefetch_read(x + row); }
  bool missing(R_xlen_t i) const { return x[i] != x[i]; }
};

// Distinct keys per group into `out` where the values are not numbered
// first: the kept rows' items are sorted by group, and each group's keys
// counted in a table of its own.  That takes four bytes a row and no table
// of all distinct values (numbering the values first took eight bytes a
// row and, on 1e7 rows of 1e5 distinct doubles in 1e5 groups,
// bench/groups.R, a quarter more time).  A double's position is read 64
// items ahead: each read is a miss.
template <class Keys>
void count_distinct_hashed(const GroupCodes& groups, Keys keys, bool na_rm, int* out) {
  const ItemsByGroup grouped = items_by_group(
      groups, [keys, na_rm](R_xlen_t i) { return !na_rm || !keys.missing(i); },
      [keys](R_xlen_t i) { return keys.item(i); });
  const int* item = grouped.item.get();
  const R_xlen_t announced = grouped.start.back() - scatter_ahead;
  split_work(groups.k, threads_for(groups.n, rows_per_distinct_thread),
             [&](ItemRange r, SharedWork& shared) {
    GroupKeySet set;
    for (R_xlen_t g = r.begin; g < r.end; ++g) {
      const R_xlen_t begin = grouped.start[g], end = grouped.start[g + 1];
      set.start(end - begin);
      int count = 0;
      for (R_xlen_t j = begin; j < end; ++j) {
        if ((j & (rows_per_poll - 1)) == 0 && !shared.keep_going()) return;
        if (j < announced) keys.announce(item[j + scatter_ahead]);
        count += set.add(keys.key(item[j]));
      }
      out[g] = count;
    }
  });
}

// Distinct integers per group: identified by their offset in the values'
// range (NA after it) where a mark table of the range takes no more than
// the rows, else as count_distinct_hashed() counts them.
void count_distinct_integers(const GroupCodes& groups, const int* x, bool na_rm, int* out) {
  const R_xlen_t n = groups.n;
  // NA is INT_MIN, below every value: it never raises `hi`.
  int lo = INT_MAX, hi = INT_MIN;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int v = x[i];
    lo = std::min(lo, v == NA_INTEGER ? INT_MAX : v);
    hi = std::max(hi, v);
  }
  const double range = lo <= hi ? static_cast<double>(hi) - lo + 1 : 0;
  if (range + 1 > static_cast<double>(n)) {
    count_distinct_hashed(groups, IntegerKeys{x}, na_rm, out);
    return;
  }
  const std::uint64_t na_id = static_cast<std::uint64_t>(range);
  count_distinct(
      groups, na_id + 1,
      [x, lo, na_id](R_xlen_t i) {
        return x[i] == NA_INTEGER ? na_id
                                  : static_cast<std::uint64_t>(static_cast<std::int64_t>(x[i]) - lo);
      },
      [x, na_rm](R_xlen_t i) { return na_rm && x[i] == NA_INTEGER; }, out);
}

}  // namespace

// Distinct category identities (1..n, as group_unique_id takes them) per
// group.  Identities from `missing_from` up stand for missing values and are
// left out (0 leaves out none).
[[cpp11::register]] cpp11::writable::integers stream_distinct(cpp11::integers ids,
                                                              cpp11::integers codes, int_or_na k,
                                                              int_or_na missing_from) {
  const R_xlen_t n = ids.size();
  const GroupCodes groups = checked_codes(codes, k, n);
  const int* id = read_only_ints(ids);
  int largest = 0;
  bool outside = false;
  for (R_xlen_t i = 0; i < n; ++i) {
    outside |= id[i] < 1 || id[i] > n;  // NA too
    largest = id[i] > largest ? id[i] : largest;
  }
  if (outside) cpp11::stop("Invalid category identity.");
  cpp11::writable::integers result(groups.k);
  std::fill(INTEGER(result), INTEGER(result) + groups.k, 0);
  count_distinct_ids(groups, id, largest, missing_from, INTEGER(result));
  return result;
}

// Rows per group from which doubles are numbered rather than hashed group by
// group (on 1e7 rows of 1e5 distinct doubles, bench/groups.R: in 100 groups
// numbering took 0.7 of the time of hashing, in 1e5 groups hashing 0.8 of
// the time of numbering).
constexpr R_xlen_t large_group = R_xlen_t(1) << 14;

// Distinct values of a key column per group, as stream_distinct() counts the
// identities of its values: missing values (NA and NaN two values) count
// unless `na_rm`.  Integers, logicals and doubles are counted as they are
// (see count_distinct_integers() and count_distinct_hashed()); other values
// are numbered first, in order of first appearance, which needs no sorting,
// and the numbers never leave the native layer.
[[cpp11::register]] cpp11::writable::integers stream_n_distinct(SEXP x, cpp11::integers codes,
                                                                int_or_na k, bool na_rm) {
  const R_xlen_t n = Rf_xlength(x);
  const GroupCodes groups = checked_codes(codes, k, n);
  cpp11::writable::integers result(groups.k);
  int* out = INTEGER(result);
  std::fill(out, out + groups.k, 0);
  const bool positions_fit = n <= INT_MAX;
  if ((TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) && positions_fit) {
    count_distinct_integers(groups, TYPEOF(x) == INTSXP ? read_only_ints(x) : read_only_logicals(x),
                            na_rm, out);
    return result;
  }
  // Groups of many rows each would count in tables beyond the cache, where
  // the one table of numbering the values serves them all.
  const bool small_groups = groups.n < groups.k * large_group;
  if (TYPEOF(x) == REALSXP && !Rf_inherits(x, "integer64") && positions_fit && small_groups) {
    count_distinct_hashed(groups, DoubleKeys{read_only_doubles(x)}, na_rm, out);
    return result;
  }
  std::unique_ptr<int[]> ids(new int[n]);
  advise_huge_pages(ids.get(), n * sizeof(int));
  const ValueIds values = value_ids(x, ids.get());
  const int missing_from = na_rm && values.missing > 0 ? values.distinct - values.missing + 1 : 0;
  count_distinct_ids(groups, ids.get(), values.distinct, missing_from, out);
  return result;
}

namespace {

// The observations (see attach_observations()) of groups stored side by
// side, `sizes` values each, with their weights `w` or none: a group is
// empty without a value (of positive weight), and holds a missing value of
// positive weight only without na_rm, which kept none.
void attach_segment_observations(cpp11::writable::list& result, const double* x,
                                 const double* w, const R_xlen_t* sizes, R_xlen_t k,
                                 bool na_rm) {
  std::vector<char> empty(k), missing(k, 0);
  auto enters = [w](R_xlen_t j) { return w == nullptr || w[j] > 0; };
  R_xlen_t start = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    const R_xlen_t end = start + sizes[g];
    empty[g] = 1;
    for (R_xlen_t j = start; j < end && empty[g]; ++j) empty[g] = !enters(j);
    for (R_xlen_t j = start; j < end && !na_rm && !missing[g]; ++j) {
      missing[g] = x[j] != x[j] && enters(j);
    }
    start = end;
  }
  attach_observations(result, k, [&empty, &missing](R_xlen_t g) {
    return Observed{empty[g] != 0, missing[g] != 0};
  });
}

// The statistics of a weighted request that depend on the count N ("n",
// "sd" and "se") from the streaming passes, so that they are the same
// whatever else the request holds.
void take_counted_statistics(cpp11::writable::list& result, const cpp11::list& streamed,
                             const StatisticRequest& request, const int* index, R_xlen_t k) {
  for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(request.kinds.size()); ++i) {
    const Statistic kind = request.kinds[i];
    if (index[i] != 0 || (kind != Statistic::n && kind != Statistic::sd && kind != Statistic::se)) {
      continue;
    }
    const double* from = REAL(VECTOR_ELT(streamed, i));
    std::copy(from, from + k, REAL(VECTOR_ELT(result, i)));
  }
}

}  // namespace

// The summary of group_summary_dbl (weights NULL) or
// group_weighted_summary_dbl (weights given), every statistic of the request
// for every group, as the verbs report it.  Without weights "n" is the
// number of (kept) rows of each group, where group_summary_dbl, which does
// not count, has NA.  With weights a row of weight 0 is no observation (the
// registered kernel keeps it in its count); `count_rows` chooses the count
// N of "n", "sd" and "se": the rows of positive weight, exactly (sampling
// weights), or the total weight (frequency weights).  Requests of counts,
// sums, extremes, means and spreads stream; any other scatters each group's
// values (and weights) together once and runs the registered kernels'
// reducers on them, with the weights as they are (order statistics depend
// only on each weight's share of its group).  With `observations` the
// result carries which groups are empty and which hold a missing value (see
// attach_observations()).
[[cpp11::register]] cpp11::writable::list stream_summary_dbl(
    SEXP values, SEXP weights, cpp11::integers codes, int_or_na k, bool na_rm,
    bool count_rows, cpp11::strings stats, cpp11::doubles probs,
    cpp11::integers prob_index, bool rank_to_nearest, bool observations) {
  const NumericColumn x(values);
  const R_xlen_t n = Rf_xlength(values);
  const bool weighted = weights != R_NilValue;
  const double* w = weighted ? checked_weights(cpp11::doubles(weights), n) : nullptr;
  const GroupCodes groups = checked_codes(codes, k, n);
  StatisticRequest request;
  parse_statistic_request(request, stats, probs, prob_index);
  if (streams(request)) {
    return weighted ? streamed_weighted_summary(groups, x, w, na_rm, count_rows, request,
                                                observations)
                    : request.needs_min || request.needs_max
                        ? streamed_summary<TotalAndExtremes>(groups, x, na_rm, request, observations)
                        : streamed_summary<Total>(groups, x, na_rm, request, observations);
  }

  // The kept rows' values, and with weights their weights, group after
  // group.  Not value-initialised: every slot is written by the scatter.
  std::unique_ptr<GroupSegments> segments;
  std::unique_ptr<double[]> grouped_values, grouped_weights;
  WeightCheck check;
  with_values(x, [&](auto xv) {
    auto keep = [xv, w, na_rm, &check](R_xlen_t i) {
      if (na_rm && is_missing(xv[i])) return false;
      return w == nullptr || (check.valid(w[i]) && w[i] > 0);
    };
    segments.reset(new GroupSegments(groups, keep));
    check.refuse_invalid();
    const std::size_t bytes = static_cast<std::size_t>(segments->kept()) * sizeof(double);
    grouped_values.reset(new double[segments->kept()]);
    double* gx = grouped_values.get();
    advise_huge_pages(gx, bytes);
    if (!weighted) {
      segments->scatter(
          keep, [xv, gx](R_xlen_t i, R_xlen_t slot) { gx[slot] = xv[i]; },
          [gx](R_xlen_t slot) { prefetch_write(gx + slot); });
      return;
    }
    grouped_weights.reset(new double[segments->kept()]);
    double* gw = grouped_weights.get();
    advise_huge_pages(gw, bytes);
    segments->scatter(
        keep,
        [xv, w, gx, gw](R_xlen_t i, R_xlen_t slot) {
          gx[slot] = xv[i];
          gw[slot] = w[i];
        },
        [gx, gw](R_xlen_t slot) {
          prefetch_write(gx + slot);
          prefetch_write(gw + slot);
        });
  });
  const R_xlen_t* sizes = segments->sizes();
  const double* gx = grouped_values.get();
  const double* gw = grouped_weights.get();
  const int* index = read_only_ints(prob_index);
  if (!weighted) {
    cpp11::writable::list result =
        summarise_stored_groups(gx, sizes, groups.k, stats, probs, prob_index, rank_to_nearest);
    if (!x.is_double()) take_integer_means(result, request, index, gx, sizes, groups.k);
    settle_segment_missing(result, request, index, gx, sizes, groups.k);
    for (R_xlen_t i = 0; i < stats.size(); ++i) {
      if (request.kinds[i] != Statistic::n || index[i] != 0) continue;
      double* out = REAL(VECTOR_ELT(result, i));
      for (R_xlen_t g = 0; g < groups.k; ++g) out[g] = static_cast<double>(sizes[g]);
    }
    if (observations) {
      attach_segment_observations(result, gx, nullptr, sizes, groups.k, na_rm);
    }
    return result;
  }
  cpp11::writable::list result =
      summarise_stored_weighted(gx, gw, sizes, groups.k, false, stats, probs, prob_index);
  settle_segment_missing(result, request, index, gx, sizes, groups.k);
  if (request.needs_sd || std::find(request.kinds.begin(), request.kinds.end(), Statistic::n) !=
                              request.kinds.end()) {
    const cpp11::list streamed =
        streamed_weighted_summary(groups, x, w, na_rm, count_rows, request, false);
    take_counted_statistics(result, streamed, request, index, groups.k);
  }
  if (observations) attach_segment_observations(result, gx, gw, sizes, groups.k, na_rm);
  return result;
}
