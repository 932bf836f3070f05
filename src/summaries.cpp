#include "summaries.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "columns.h"
#include "group_walk.h"
#include "groups.h"
#include "memory.h"
#include "numeric.h"
#include "rmath.h"
#include "sorts.h"
#include "sums.h"
#include "text.h"
#include "threads.h"

// ===========================================================================
// Statistic requests

namespace {

// Exact, case-sensitive: a label such as "Mean" or "p50" is no statistic.
Statistic statistic_kind(const std::string& name) {
  static const struct {
    const char* name;
    Statistic kind;
  } vocabulary[] = {
      {"mean", Statistic::mean},     {"sd", Statistic::sd},
      {"se", Statistic::se},         {"min", Statistic::min},
      {"max", Statistic::max},       {"sum", Statistic::sum},
      {"median", Statistic::median}, {"mad", Statistic::mad},
      {"iqr", Statistic::iqr},       {"skew", Statistic::skew},
      {"kurtosis", Statistic::kurtosis}, {"n", Statistic::n},
  };
  for (const auto& entry : vocabulary) {
    if (name == entry.name) return entry.kind;
  }
  return Statistic::unknown;
}

// The flags follow the name whatever the index: a percentile labelled "mad"
// computes a median absolute deviation that nothing reports, which costs
// time but changes no result.
void set_flags(StatisticRequest& request, Statistic kind) {
  switch (kind) {
    case Statistic::mean:
      request.needs_mean = true;
      break;
    case Statistic::skew:
    case Statistic::kurtosis:
      request.needs_mean = true;
      request.needs_sd = true;
      break;
    case Statistic::sd:
    case Statistic::se:
      request.needs_sd = true;
      break;
    case Statistic::median:
      request.needs_median = true;
      break;
    case Statistic::mad:
      request.needs_mad = true;
      request.needs_median = true;
      break;
    case Statistic::iqr:
      request.needs_iqr = true;
      break;
    case Statistic::sum:
      request.needs_sum = true;
      break;
    case Statistic::min:
      request.needs_min = true;
      break;
    case Statistic::max:
      request.needs_max = true;
      break;
    default:
      break;
  }
}

// The name in UTF-8; an NA name reads as "NA", which names no statistic.
std::string utf8_name(SEXP name) { return name == NA_STRING ? "NA" : utf8_text(name); }

}  // namespace

void parse_statistic_request(StatisticRequest& request, const cpp11::strings& stats,
                             const cpp11::doubles& probs, const cpp11::integers& prob_index) {
  const R_xlen_t s = stats.size();
  if (prob_index.size() != s) cpp11::stop("Statistic indices must match.");
  const SEXP* name = read_only_strings(stats);
  const int* index = read_only_ints(prob_index);
  const R_xlen_t m = probs.size();
  request.names.reserve(s);
  request.kinds.reserve(s);
  for (R_xlen_t i = 0; i < s; ++i) {
    request.names.push_back(utf8_name(name[i]));
    const int k = index[i];
    if (k == NA_INTEGER || k < 0 || k > m) cpp11::stop("Invalid percentile index.");
    const Statistic kind = statistic_kind(request.names.back());
    request.kinds.push_back(kind);
    set_flags(request, kind);
    if (k >= 1 || kind == Statistic::median || kind == Statistic::mad ||
        kind == Statistic::iqr) {
      request.needs_sorted = true;
    }
  }
  // Every probability, referred to or not: a bad one is a bad request.
  const double* p = read_only_doubles(probs);
  for (R_xlen_t j = 0; j < m; ++j) {
    if (!R_FINITE(p[j]) || p[j] < 0 || p[j] > 1) cpp11::stop("Invalid percentile probability.");
  }
}

// ===========================================================================
// Group summaries

namespace {

// A value of the summarised vector as a double: integer and logical NA
// become NA_real_.
inline double as_double(double v) { return v; }
inline double as_double(int v) { return v == NA_INTEGER ? NA_REAL : static_cast<double>(v); }

// Copies the values at 1-based positions p[0..len) to `to`; the second form
// also adds them to an extended total on the way.
template <class T>
GROUP_RUN_LOOP void gather_values(const T* data, const int* p, R_xlen_t len, double* to) {
  for (R_xlen_t i = 0; i < len; ++i) to[i] = as_double(data[p[i] - 1]);
}

template <class T>
GROUP_RUN_LOOP long double gather_adding(long double s, const T* data, const int* p,
                                         R_xlen_t len, double* to) {
  for (R_xlen_t i = 0; i < len; ++i) {
    const double v = as_double(data[p[i] - 1]);
    to[i] = v;
    s += v;
  }
  return s;
}

// As gather_adding, over the consecutive rows from `data`.  (Which NaN the
// total ends with may differ between the two; the summary settles it.)
template <class T>
GROUP_RUN_LOOP long double copy_adding(long double s, const T* data, R_xlen_t len, double* to) {
  for (R_xlen_t i = 0; i < len; ++i) {
    const double v = as_double(data[i]);
    to[i] = v;
    s += v;
  }
  return s;
}

// R_pow(d, 3) and R_pow(d, 4), R's own power function, mostly without its
// call: a call of the C library's pow costs more than all else that a
// summary does with a value.
//
// glibc's pow (2.28 on) is documented to be within 0.54 ulp of the exact
// power.  Wherever the exact power lies within 0.45 ulp of a double, every
// other double is more than 0.54 ulp away, so that double is what pow
// returns.  The exact power is formed as hi + r by error-free products
// (to within 2^-100 of it, far below the margin), and pow itself is called
// only near a midpoint, for hi a power of two (the ulp below it is
// smaller), outside magnitudes whose powers stay well inside the normal
// range, and for zero and non-finite values.  With another C library
// every power comes from R_pow.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
#define BRISVANE_SETTLED_POWERS 1
#endif

struct TwoProduct {
  double p, e;  // a * b = p + e exactly
};

inline TwoProduct two_product(double a, double b) {
  const double p = a * b;
#if defined(__FMA__)
  return {p, std::fma(a, b, -p)};
#else
  // Dekker's product: each factor split into halves of 26 bits, whose
  // products are exact.
  constexpr double split = 134217729.0;  // 2^27 + 1
  const double ca = split * a, ah = ca - (ca - a), al = a - ah;
  const double cb = split * b, bh = cb - (cb - b), bl = b - bh;
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
#endif
}

// The double nearest q + t when the exact sum is clearly nearer to it than
// half an ulp; false otherwise.
inline bool settled(double q, double t, double* out) {
  const double hi = q + t;
  const double r = (q - hi) + t;
  std::uint64_t bits;
  std::memcpy(&bits, &hi, sizeof bits);
  if ((bits & 0x000FFFFFFFFFFFFFull) == 0) return false;
  const std::uint64_t ulp_bits = (((bits >> 52) & 0x7FF) - 52) << 52;
  double ulp;
  std::memcpy(&ulp, &ulp_bits, sizeof ulp);
  if (!(std::fabs(r) < 0.45 * ulp)) return false;
  *out = hi;
  return true;
}

// Magnitudes whose cubes and fourth powers are normal doubles far from
// overflow, and whose ulp arithmetic above stays in range.
inline bool power_in_range(double d) {
  const double a = std::fabs(d);
  return a >= 1e-36 && a <= 1e36;
}

inline double cube(double d) {
#ifdef BRISVANE_SETTLED_POWERS
  if (power_in_range(d)) {
    const TwoProduct square = two_product(d, d);
    const TwoProduct cube = two_product(d, square.p);
    double out;
    if (settled(cube.p, cube.e + d * square.e, &out)) return out;
  }
#endif
  return R_pow(d, 3);
}

inline double fourth_power(double d) {
#ifdef BRISVANE_SETTLED_POWERS
  if (power_in_range(d)) {
    const TwoProduct square = two_product(d, d);
    const TwoProduct fourth = two_product(square.p, square.p);
    double out;
    if (settled(fourth.p, fourth.e + 2 * (square.p * square.e), &out)) return out;
  }
#endif
  return R_pow(d, 4);
}

// Sums of R_pow(x - centre, 3) and R_pow(x - centre, 4).  The powers of a
// block of values are taken first and then added: a call in the middle of
// the extended sums would make the accumulators go through memory around
// every call.  The block size was tuned with bench/summary.R (the full
// request reports skew and kurtosis).
struct PowerSums {
  long double cubes = 0, fourths = 0;
};

PowerSums add_powers(const double* x, R_xlen_t c, double centre, bool cubes, bool fourths) {
  constexpr R_xlen_t block = 256;
  double p3[block], p4[block];
  PowerSums t;
  for (R_xlen_t start = 0; start < c; start += block) {
    const R_xlen_t m = std::min(block, c - start);
    for (R_xlen_t i = 0; i < m; ++i) {
      const double d = x[start + i] - centre;
      if (cubes) p3[i] = cube(d);
      if (fourths) p4[i] = fourth_power(d);
    }
    if (cubes) t.cubes = add_values(t.cubes, Contiguous{p3}, m);
    if (fourths) t.fourths = add_values(t.fourths, Contiguous{p4}, m);
  }
  return t;
}

// Sample standard deviation of x[0..c) whose plain extended sum is s: NA
// for fewer than two values or any missing one.  Only a NaN value or
// infinities of both signs make s NaN, so the scan for a missing value is
// needed only then.  The centre is var()'s centring mean rounded to
// double; where s is within the double range it equals the two-pass mean,
// and `mean` (NaN when not computed) saves the pass.
double sample_sd(const double* x, R_xlen_t c, long double s, double mean) {
  if (c < 2) return NA_REAL;
  if (s != s) {
    for (R_xlen_t i = 0; i < c; ++i) {
      if (is_missing(x[i])) return NA_REAL;
    }
  }
  double centre = mean;
  if (!R_FINITE(static_cast<double>(s)) || is_missing(mean)) {
    centre = static_cast<double>(centring_mean(s, Contiguous{x}, c));
  }
  const long double q = add_squared_deviations(Contiguous{x}, c, centre);
  return std::sqrt(static_cast<double>(q / (static_cast<long double>(c) - 1)));
}

// R's two-pass mean of two values.
double mean_of_two(double a, double b) {
  const double pair[2] = {a, b};
  const long double s = static_cast<long double>(a) + b;
  return static_cast<double>(two_pass_mean(s, Contiguous{pair}, 2));
}

// Median of sorted values, missing values last: NA if any is missing, else
// the middle value or the mean of the middle two.
double sorted_median(const double* v, R_xlen_t c) {
  if (is_missing(v[c - 1])) return NA_REAL;
  if (c % 2 == 1) return v[(c - 1) / 2];
  return mean_of_two(v[c / 2 - 1], v[c / 2]);
}

// A zero at 0-based position q of the stable order of x[0..c) (no missing
// values): the zeros fill the positions after the negative values in
// location order, so the one at q is the (q - negatives)-th zero met in x.
// Only its sign is at stake.
double zero_at(const double* x, R_xlen_t c, R_xlen_t q) {
  R_xlen_t rank = q;
  for (R_xlen_t i = 0; i < c; ++i) rank -= x[i] < 0;
  for (R_xlen_t i = 0; i < c; ++i) {
    if (x[i] == 0 && rank-- == 0) return x[i];
  }
  return 0;
}

// The median that sorted_median gives after the stable sort of x[0..c),
// found by selection on a copy in `tmp`: the selected numbers are the same;
// only a zero can be either -0 or +0, and zero_at tells which.
double median_by_selection(const double* x, R_xlen_t c, double* tmp) {
  bool missing = false;
  for (R_xlen_t i = 0; i < c; ++i) {
    tmp[i] = x[i];
    missing |= is_missing(x[i]);
  }
  if (missing) return NA_REAL;
  const R_xlen_t half = c / 2;
  const MiddleValues middle = select_middle(tmp, c);
  const double upper = middle.upper == 0 ? zero_at(x, c, half) : middle.upper;
  if (c % 2 == 1) return upper;
  const double lower = middle.lower == 0 ? zero_at(x, c, half - 1) : middle.lower;
  return mean_of_two(lower, upper);
}

// Median absolute deviation around `median` of the c values in d, in any
// order, which it overwrites.  An infinite median leaves a NaN deviation
// for every infinity of its sign, and a NaN sorts last: the median of the
// deviations is then NA, as for a missing value.  Deviations have no NaN
// and no -0, so values are equal exactly when they are the same number, and
// selecting the middle ones gives the same result as sorting, in linear time.
double mad_in_place(double* d, R_xlen_t c, double median) {
  bool undefined = false;
  for (R_xlen_t i = 0; i < c; ++i) {
    d[i] = std::fabs(d[i] - median);
    undefined |= is_missing(d[i]);
  }
  return undefined ? NA_REAL : 1.4826 * selected_median(d, c, mean_of_two);
}

// The smallest and largest of x[0..c), R's way: a missing value replaces
// either extreme, so the last one met stays.
struct ValueRange {
  double min, max;
};

ValueRange value_range(const double* x, R_xlen_t c) {
  double lo = R_PosInf, hi = R_NegInf;
  for (R_xlen_t i = 0; i < c; ++i) {
    const double v = x[i];
    if (v < lo || v != v) lo = v;
    if (v > hi || v != v) hi = v;
  }
  return {lo, hi};
}

// What one group computed for the named statistics, plain or weighted; NA
// where the request did not ask for it.
struct GroupResults {
  double mean = NA_REAL, sd = NA_REAL, se = NA_REAL, sum = NA_REAL, min = NA_REAL,
         max = NA_REAL;
  double median = NA_REAL, mad = NA_REAL, iqr = NA_REAL, skew = NA_REAL, kurtosis = NA_REAL;
};

// The named statistic `kind` of a group; NA for "n" (the weighted kernel
// reports its count itself) and for names outside the vocabulary.
double named_statistic(Statistic kind, const GroupResults& r) {
  switch (kind) {
    case Statistic::mean:
      return r.mean;
    case Statistic::sd:
      return r.sd;
    case Statistic::se:
      return r.se;
    case Statistic::min:
      return r.min;
    case Statistic::max:
      return r.max;
    case Statistic::sum:
      return r.sum;
    case Statistic::median:
      return r.median;
    case Statistic::mad:
      return r.mad;
    case Statistic::iqr:
      return r.iqr;
    case Statistic::skew:
      return r.skew;
    case Statistic::kurtosis:
      return r.kurtosis;
    default:
      return NA_REAL;
  }
}

// One double vector of k entries per element of `result` (one per
// statistic), set into it at once so that it is protected; the pointers to
// fill.
std::vector<double*> statistic_columns(cpp11::writable::list& result, R_xlen_t k) {
  const R_xlen_t s = result.size();
  std::vector<double*> out(s);
  for (R_xlen_t i = 0; i < s; ++i) {
    SEXP column = cpp11::safe[Rf_allocVector](REALSXP, k);
    SET_VECTOR_ELT(result, i, column);
    out[i] = REAL(column);
  }
  return out;
}

// One summary call: the request and where the statistics go.
struct SummaryCall {
  const StatisticRequest& request;
  const int* prob_index;
  const double* probs;
  bool rank_to_nearest;
  const std::vector<double*>& out;
};

// The reducer of group_summary_dbl over values of type T (double, or int
// for integers and logicals): gathers each group's values into scratch,
// summing them on the way when a statistic needs the sum, then computes
// what the request needs and writes every statistic of the group.
template <class T>
class GroupSummary {
 public:
  GroupSummary(const T* data, const SummaryCall& call)
      : data_(data),
        call_(call),
        request_(call.request),
        needs_total_(request_.needs_mean || request_.needs_sd || request_.needs_sum) {
    bool percentiles = request_.needs_iqr;
    for (std::size_t i = 0; i < request_.kinds.size(); ++i) {
      if (call.prob_index[i] != 0) {
        percentiles = true;
        continue;
      }
      // The third and fourth powers cost a call of R_pow per value and
      // serve nothing else: only when reported.
      reports_skew_ |= request_.kinds[i] == Statistic::skew;
      reports_kurtosis_ |= request_.kinds[i] == Statistic::kurtosis;
    }
    // Without percentiles the sorted values serve only the median (and the
    // mad around it), which selection finds in linear time.
    selects_median_ = request_.needs_sorted && !percentiles;
  }

  void announce(R_xlen_t r) { prefetch_read(data_ + r); }

  void begin(R_xlen_t, GroupRows rows) {
    x_ = values_.at_least(rows.size);
    seen_ = 0;
    total_ = 0;
  }

  void visit(const int* p, R_xlen_t len) {
    double* to = x_ + seen_;
    if (needs_total_) {
      total_ = gather_adding(total_, data_, p, len, to);
    } else {
      gather_values(data_, p, len, to);
    }
    seen_ += len;
  }

  void visit_run(R_xlen_t row, R_xlen_t len) {
    double* to = x_ + seen_;
    if (needs_total_) {
      total_ = copy_adding(total_, data_ + row, len, to);
    } else {
      for (R_xlen_t i = 0; i < len; ++i) to[i] = as_double(data_[row + i]);
    }
    seen_ += len;
  }

  void end(R_xlen_t g, GroupRows rows) {
    const R_xlen_t c = rows.size;
    const std::size_t s = call_.out.size();
    if (c == 0) {
      for (std::size_t i = 0; i < s; ++i) call_.out[i][g] = NA_REAL;
      return;
    }
    const GroupResults r = describe(c);
    for (std::size_t i = 0; i < s; ++i) call_.out[i][g] = report(i, r, c);
  }

 private:
  // Everything that reads the values in location order comes first; then
  // the values are sorted in place for the order statistics.
  GroupResults describe(R_xlen_t c) {
    GroupResults r;
    double* x = x_;
    if (request_.needs_mean) r.mean = static_cast<double>(two_pass_mean(total_, Contiguous{x}, c));
    if (request_.needs_sd) {
      r.sd = sample_sd(x, c, total_, r.mean);
      r.se = r.sd / std::sqrt(static_cast<double>(c));
    }
    // Which NaN the x87 additions keep depends on the instructions the
    // compiler picks, so NA over NaN is settled by a look at the values.
    if (request_.needs_sum) r.sum = sum_as_r(total_, Contiguous{x}, c);
    if (request_.needs_min || request_.needs_max) {
      const ValueRange range = value_range(x, c);
      r.min = range.min;
      r.max = range.max;
    }
    if (reports_skew_ || reports_kurtosis_) {
      // Central moments over powers of the population sd sp; NA where sp is
      // (fewer than two values, a missing one, all values equal).
      const double n = static_cast<double>(c);
      double sp = std::sqrt((n - 1) / n) * r.sd;
      if (sp == 0) sp = NA_REAL;
      if (!is_na_real(sp)) {
        const PowerSums t = add_powers(x, c, r.mean, reports_skew_, reports_kurtosis_);
        if (reports_skew_) r.skew = clamped_to_double(t.cubes) / (R_pow(sp, 3) * n);
        if (reports_kurtosis_) r.kurtosis = clamped_to_double(t.fourths) / (R_pow(sp, 4) * n);
      }
    }
    if (!request_.needs_sorted) return r;
    double* tmp = scratch_.at_least(c);
    if (selects_median_) {
      r.median = median_by_selection(x, c, tmp);
      // The copy in tmp is no longer needed in any order.
      if (request_.needs_mad && !is_missing(r.median)) r.mad = mad_in_place(tmp, c, r.median);
      return r;
    }
    stable_sort_missing_last(x, tmp, c);
    if (request_.needs_median) r.median = sorted_median(x, c);
    if (request_.needs_iqr) {
      const bool nearest = call_.rank_to_nearest;
      r.iqr = percentile(x, c, 0.75, nearest) - percentile(x, c, 0.25, nearest);
    }
    if (request_.needs_mad && !is_missing(r.median)) {
      // The deviations are taken in sorted order: their median does not
      // depend on the order they are listed in.
      std::copy(x, x + c, tmp);
      r.mad = mad_in_place(tmp, c, r.median);
    }
    return r;
  }

  double report(std::size_t i, const GroupResults& r, R_xlen_t c) const {
    const int k = call_.prob_index[i];
    if (k >= 1) return percentile(x_, c, call_.probs[k - 1], call_.rank_to_nearest);
    return named_statistic(request_.kinds[i], r);
  }

  const T* data_;
  const SummaryCall& call_;
  const StatisticRequest& request_;
  const bool needs_total_;
  bool reports_skew_ = false, reports_kurtosis_ = false, selects_median_ = false;

  Scratch<double> values_, scratch_;
  double* x_ = nullptr;
  R_xlen_t seen_ = 0;
  long double total_ = 0;
};

// The location entries below which a thread of the summaries is not worth
// starting (bench/summary.R).
constexpr R_xlen_t summary_entries_per_thread = R_xlen_t(1) << 14;

// Each thread summarises a span of the groups with scratch of its own.
template <class T>
void summarise_groups(const T* data, R_xlen_t n, const cpp11::list& locations,
                      const SummaryCall& call) {
  const LocationList list(locations);
  walk_location_list(list, list.threads_for_entries(summary_entries_per_thread), true,
                     [&](R_xlen_t, GroupSpan span, SharedWork* poll) {
                       GroupSummary<T> summary(data, call);
                       return walk_groups(list, span, n, poll, summary);
                     });
}

}  // namespace

[[cpp11::register]] cpp11::writable::list group_summary_dbl(SEXP values, cpp11::list locations,
                                                            cpp11::strings stats,
                                                            cpp11::doubles probs,
                                                            cpp11::integers prob_index,
                                                            bool rank_to_nearest) {
  StatisticRequest request;
  parse_statistic_request(request, stats, probs, prob_index);

  cpp11::writable::list result(stats.size());
  const std::vector<double*> out = statistic_columns(result, locations.size());

  const NumericColumn column(values);
  const R_xlen_t n = Rf_xlength(values);
  const SummaryCall call{request, read_only_ints(prob_index), read_only_doubles(probs),
                         rank_to_nearest, out};
  if (column.is_double()) {
    summarise_groups(column.double_data, n, locations, call);
  } else {
    summarise_groups(column.int_data, n, locations, call);
  }
  return result;
}

// ===========================================================================
// Weighted summaries and weighted quantiles
//
// Both weighted kernels read a quantile off records sorted by value and the
// running totals of their weights: the inverse of the weighted distribution
// function, averaging the two neighbours where a running total meets the
// target.  The tolerance of that test scales with the total weight, so that
// totals of tenths or thirds that miss the target by a rounding error still
// count as a jump.  With all weights 1 it is the unweighted percentile rule.

namespace {

// One observation of positive weight, as the quantiles see it.
struct WeightedValue {
  double value;
  double weight;
};

// Totals outside [1e-300, largest double] are formed again from the weights
// divided by the largest one.  Above, the running totals overflow; below,
// the tolerance is no longer a usable share of the total: with a subnormal
// total p * total rounds onto the total itself and the tolerance to 0, so a
// probability below 1 finds no total beyond its target.  The quantiles
// depend only on the ratios of the weights, not on their scale.
constexpr double smallest_plain_total = 1e-300;

// Running totals of the weights of rec[0..r) into `total` (doubles, +Inf
// beyond the double range).  The weights are positive, or +Inf in the
// unvalidated quantile kernel, whose totals then turn NaN for good.
void running_totals(const WeightedValue* rec, R_xlen_t r, double* total) {
  long double s = 0;
  double largest = 0;
  for (R_xlen_t i = 0; i < r; ++i) {
    s += rec[i].weight;
    total[i] = clamped_to_double(s);
    largest = rec[i].weight > largest ? rec[i].weight : largest;
  }
  if (s <= largest_double && s >= smallest_plain_total) return;
  s = 0;
  for (R_xlen_t i = 0; i < r; ++i) {
    s += rec[i].weight / largest;
    total[i] = clamped_to_double(s);
  }
}

// The quantile at p of the r >= 1 records rec, sorted by value, whose
// running totals of weight are `total`.  One linear scan finds both the
// first total within the tolerance of the target and the first total beyond
// it: the totals never decrease (or are NaN from some point on, which no
// test passes), so once a total lies beyond the target and outside the
// tolerance no later one can tie.
double weighted_quantile(const WeightedValue* rec, const double* total, R_xlen_t r, double p) {
  if (p <= 0) return rec[0].value;
  if (p >= 1) return rec[r - 1].value;
  const double t = total[r - 1];
  const double target = p * t;
  const double tol = std::sqrt(2.220446049250313e-16) * t;
  for (R_xlen_t i = 0; i < r; ++i) {
    const double c = total[i];
    if (std::fabs(c - target) <= tol) {
      if (i < r - 1) return midpoint(rec[i].value, rec[i + 1].value);
      // A tie on the last record: every earlier total was at most the
      // target, so the first one beyond it is this one or none.
      if (c > target) return rec[i].value;
      break;
    }
    if (c > target) return rec[i].value;
  }
  // As R's error; a C++ exception, so that a thread may raise it too.
  throw std::out_of_range("subscript out of bounds");
}

inline bool valid_weight(double w) { return w >= 0 && w <= largest_double; }  // NaN fails

// Weights are checked before the walk rather than as it reads them: its
// read-ahead checks the locations of the next groups before the current
// group's weights are read, so a malformed later group would speak before a
// bad weight earlier in the list.  One streaming pass over all weights
// almost always finds nothing wrong; only if it does are the groups checked
// one by one in list order, each one's locations and then the weights it
// refers to, so that the first bad group decides the message and a bad
// weight that no group refers to is no error.
void check_referred_weights(const double* w, R_xlen_t n, const cpp11::list& locations) {
  bool valid = true;
  for (R_xlen_t i = 0; i < n; ++i) valid &= valid_weight(w[i]);
  if (valid) return;
  const R_xlen_t k = locations.size();
  for (R_xlen_t g = 0; g < k; ++g) {
    if (g % 256 == 0) cpp11::check_user_interrupt();
    SEXP element = group_locations(locations, g);
    const int* p = location_indices(element, n);
    const R_xlen_t c = Rf_xlength(element);
    for (R_xlen_t j = 0; j < c; ++j) {
      if (!valid_weight(w[p[j] - 1])) cpp11::stop("Weights must be finite and nonnegative.");
    }
  }
}

// The largest of the (checked) weights w[0..len) just gathered, and how many
// are above 0.
GROUP_RUN_LOOP void add_weight_extent(const double* w, R_xlen_t len, double& largest,
                                      R_xlen_t& positive) {
  double top = largest;
  R_xlen_t count = positive;
  for (R_xlen_t i = 0; i < len; ++i) {
    top = w[i] > top ? w[i] : top;
    count += w[i] > 0;
  }
  largest = top;
  positive = count;
}

// What a weighted group computed: the named statistics and the weighted
// count.
struct WeightedResults : GroupResults {
  double n = 0;
};

// How the kept weights of one group count: their largest value wmax (1 when
// none is positive), their total after division by it, and whether they are
// rescaled to add up to the group's c observations.
struct WeightScaling {
  double wmax = 1, total_scaled = 0, factor = 0;  // factor = c / total_scaled
  bool rescaled = false;

  // The weight an observation counts with: c / W * (w / wmax) when
  // rescaled, else w.
  double count_weight(double w) const { return rescaled ? factor * (w / wmax) : w; }

  // An observation's share of the group's total weight, formed from the
  // scaled weights, which neither overflow nor underflow.
  double share(double w) const { return w / wmax / total_scaled; }
};

// The reducer of group_weighted_summary_dbl.  It gathers each group's values
// and (already checked) weights and keeps only the observations of positive
// weight: positive as given, since a tiny weight that rescaling rounds to 0
// is still an observation (a missing value of weight 1e-300 beside one of
// 1e300 must not vanish on rescaling).  A weight of 0 adds exactly 0 to
// every total and enters no statistic but the count of observations, so
// whether zero-weight observations are kept in a working list can change
// nothing: they are simply never stored.
template <class T>
class WeightedSummary {
 public:
  // `data` is null when no values are given.
  WeightedSummary(const T* data, const double* weights, bool rescale_weights,
                  const StatisticRequest& request, const int* prob_index, const double* probs,
                  R_xlen_t m, const std::vector<double*>& out)
      : data_(data),
        has_values_(data != nullptr),
        weights_(weights),
        rescale_weights_(rescale_weights),
        request_(request),
        prob_index_(prob_index),
        probs_(probs),
        out_(out),
        needs_total_(has_values_ &&
                     (request.needs_mean || request.needs_sd || request.needs_sum)),
        referred_(m, 0),
        percentiles_(m, NA_REAL) {
    for (std::size_t i = 0; i < request.kinds.size(); ++i) {
      if (request.kinds[i] == Statistic::n) continue;
      if (prob_index[i] != 0) {
        referred_[prob_index[i] - 1] = 1;
        continue;
      }
      reports_skew_ |= request.kinds[i] == Statistic::skew;
      reports_kurtosis_ |= request.kinds[i] == Statistic::kurtosis;
    }
  }

  void announce(R_xlen_t r) {
    prefetch_read(weights_ + r);
    if (has_values_) prefetch_read(data_ + r);
  }

  void begin(R_xlen_t, GroupRows rows) {
    x_ = values_.at_least(rows.size);
    w_ = weight_values_.at_least(rows.size);
    seen_ = 0;
    positive_ = 0;
    largest_ = 0;
  }

  void visit(const int* p, R_xlen_t len) {
    if (has_values_) gather_values(data_, p, len, x_ + seen_);
    gather_values(weights_, p, len, w_ + seen_);
    add_weights(len);
  }

  void visit_run(R_xlen_t row, R_xlen_t len) {
    if (has_values_) {
      double* to = x_ + seen_;
      for (R_xlen_t i = 0; i < len; ++i) to[i] = as_double(data_[row + i]);
    }
    std::copy(weights_ + row, weights_ + row + len, w_ + seen_);
    add_weights(len);
  }

  void end(R_xlen_t g, GroupRows rows) {
    keep_positive();
    const WeightedResults r = describe(rows.size);
    const bool summarised = has_values_ && r.n > 0;
    for (std::size_t i = 0; i < out_.size(); ++i) {
      out_[i][g] = request_.kinds[i] == Statistic::n ? r.n
                   : summarised                      ? report(i, r)
                                                     : NA_REAL;
    }
  }

 private:
  void add_weights(R_xlen_t len) {
    add_weight_extent(w_ + seen_, len, largest_, positive_);
    seen_ += len;
  }

  // Moves the observations of positive weight to the front, in location
  // order; usually all of them are, and nothing moves.
  void keep_positive() {
    if (positive_ == seen_) return;
    R_xlen_t r = 0;
    for (R_xlen_t j = 0; j < seen_; ++j) {
      if (has_values_) x_[r] = x_[j];
      w_[r] = w_[j];
      r += w_[j] > 0;
    }
  }

  // M(d, b, q): the weighted mean of y = R_pow(value - b, q) (the value for
  // q = 0), from the direct sum s of w * y over the total raw weight d.
  // When the sum is not a normal nonzero double (it overflowed, the products
  // underflowed, or it cancelled to 0) the terms are weighted by the shares
  // of the scaled weights instead, which neither overflow nor underflow; an
  // infinite term is added unscaled, as a share of 0 would turn it into NaN.
  template <class Term>
  double moment(long double s, double d, const WeightScaling& scaling, Term term) const {
    const double direct = clamped_to_double(s);
    if (R_FINITE(direct) && R_FINITE(d) && std::fabs(direct) >= DBL_MIN) return direct / d;
    long double t = 0;
    for (R_xlen_t j = 0; j < positive_; ++j) {
      const double y = term(x_[j]);
      t += std::isinf(y) ? y : scaling.share(w_[j]) * y;
    }
    return clamped_to_double(t);
  }

  template <class Term>
  double central_moment(double d, const WeightScaling& scaling, Term term) const {
    long double s = 0;
    for (R_xlen_t j = 0; j < positive_; ++j) s += w_[j] * term(x_[j]);
    return moment(s, d, scaling, term);
  }

  // The scaling of the group's kept weights and, in the same pass, their
  // raw total.
  WeightScaling scale_weights(R_xlen_t c, double& total_raw) const {
    WeightScaling scaling;
    scaling.wmax = largest_ > 0 ? largest_ : 1;
    long double scaled = 0, raw = 0;
    for (R_xlen_t j = 0; j < positive_; ++j) {
      scaled += w_[j] / scaling.wmax;
      raw += w_[j];
    }
    scaling.total_scaled = clamped_to_double(scaled);
    scaling.rescaled = rescale_weights_ && scaling.total_scaled > 0;
    scaling.factor = static_cast<double>(c) / scaling.total_scaled;
    total_raw = clamped_to_double(raw);
    return scaling;
  }

  // The weighted count: unscaled, the raw total already formed.
  double weighted_count(const WeightScaling& scaling, double total_raw) const {
    if (!scaling.rescaled) return total_raw;
    long double n = 0;
    for (R_xlen_t j = 0; j < positive_; ++j) n += scaling.count_weight(w_[j]);
    return clamped_to_double(n);
  }

  WeightedResults describe(R_xlen_t c) {
    WeightedResults res;
    double total_raw;
    const WeightScaling scaling = scale_weights(c, total_raw);
    res.n = weighted_count(scaling, total_raw);
    if (!has_values_ || !(res.n > 0)) return res;

    const ValueRange range = value_range(x_, positive_);
    res.min = range.min;
    res.max = range.max;
    long double s = 0;
    if (needs_total_) {
      for (R_xlen_t j = 0; j < positive_; ++j) s += w_[j] * x_[j];
    }
    if (request_.needs_sum) res.sum = clamped_to_double(s);
    if (request_.needs_mean || request_.needs_sd) {
      res.mean = moment(s, total_raw, scaling, [](double v) { return v; });
    }
    if (request_.needs_sd) dispersion(res, total_raw, scaling);
    if (request_.needs_sorted) order_statistics(res, scaling);
    return res;
  }

  void dispersion(WeightedResults& res, double total_raw, const WeightScaling& scaling) const {
    const double n = res.n;
    if (R_FINITE(res.min) && res.min == res.max) {
      if (n > 1) res.sd = 0;
      res.se = res.sd / std::sqrt(n);
      return;
    }
    // R_pow(d, 2) is d * d for every d, infinities and NaN included.
    const double mean = res.mean;
    const double sigma = std::sqrt(
        central_moment(total_raw, scaling, [mean](double v) { return (v - mean) * (v - mean); }));
    // (N - 1) / N is NaN for an infinite count, whose factor is 1.
    if (n > 1) res.sd = n == R_PosInf ? sigma : sigma / std::sqrt((n - 1) / n);
    res.se = res.sd / std::sqrt(n);
    // The population sd scales the standardised moments, which are NA where
    // it is 0 and otherwise follow the arithmetic (NaN data gives NaN).
    if (sigma == 0 || is_na_real(sigma)) return;
    if (reports_skew_) {
      res.skew =
          central_moment(total_raw, scaling, [mean](double v) { return R_pow(v - mean, 3); }) /
          R_pow(sigma, 3);
    }
    if (reports_kurtosis_) {
      res.kurtosis =
          central_moment(total_raw, scaling, [mean](double v) { return R_pow(v - mean, 4); }) /
          R_pow(sigma, 4);
    }
  }

  // Sorts the records {y(j), count weight} of the kept observations, taken
  // in location order, and forms their running totals.
  template <class ValueOf>
  void sort_records(const WeightScaling& scaling, ValueOf y) {
    const R_xlen_t r = positive_;
    rec_ = records_.at_least(r);
    for (R_xlen_t j = 0; j < r; ++j) rec_[j] = {y(j), scaling.count_weight(w_[j])};
    stable_sort_missing_last(rec_, record_scratch_.at_least(r), r,
                             [](const WeightedValue& a) { return a.value; });
    total_ = totals_.at_least(r);
    running_totals(rec_, r, total_);
  }

  double quantile(double p) const { return weighted_quantile(rec_, total_, positive_, p); }

  void order_statistics(WeightedResults& res, const WeightScaling& scaling) {
    const double* x = x_;
    sort_records(scaling, [x](R_xlen_t j) { return x[j]; });
    // Every probability a statistic refers to, once per group.
    for (std::size_t i = 0; i < referred_.size(); ++i) {
      if (referred_[i]) percentiles_[i] = quantile(probs_[i]);
    }
    if (request_.needs_median) res.median = quantile(0.5);
    if (request_.needs_iqr) res.iqr = quantile(0.75) - quantile(0.25);
    if (request_.needs_mad) {
      // Deviations taken in location order, so that equal ones are sorted
      // by position.
      const double median = res.median;
      sort_records(scaling, [x, median](R_xlen_t j) { return std::fabs(x[j] - median); });
      res.mad = 1.4826 * quantile(0.5);
    }
  }

  double report(std::size_t i, const WeightedResults& r) const {
    const int k = prob_index_[i];
    if (k >= 1) return percentiles_[k - 1];
    return named_statistic(request_.kinds[i], r);
  }

  const T* data_;
  const bool has_values_;
  const double* weights_;
  const bool rescale_weights_;
  const StatisticRequest& request_;
  const int* prob_index_;
  const double* probs_;
  const std::vector<double*>& out_;
  const bool needs_total_;
  bool reports_skew_ = false, reports_kurtosis_ = false;
  std::vector<char> referred_;     // probabilities some statistic refers to
  std::vector<double> percentiles_;  // their quantiles in the current group

  Scratch<double> values_, weight_values_, totals_;
  Scratch<WeightedValue> records_, record_scratch_;
  double *x_ = nullptr, *w_ = nullptr, *total_ = nullptr;
  WeightedValue* rec_ = nullptr;
  R_xlen_t seen_ = 0, positive_ = 0;
  double largest_ = 0;
};

template <class T>
void summarise_weighted(const T* data, const double* weights, R_xlen_t n,
                        const cpp11::list& locations, bool rescale_weights,
                        const StatisticRequest& request, const int* prob_index,
                        const double* probs, R_xlen_t m, const std::vector<double*>& out) {
  const LocationList list(locations);
  walk_location_list(list, list.threads_for_entries(summary_entries_per_thread), true,
                     [&](R_xlen_t, GroupSpan span, SharedWork* poll) {
                       WeightedSummary<T> summary(data, weights, rescale_weights, request,
                                                  prob_index, probs, m, out);
                       return walk_groups(list, span, n, poll, summary);
                     });
}

}  // namespace

[[cpp11::register]] cpp11::writable::list group_weighted_summary_dbl(
    SEXP values, cpp11::doubles weights, cpp11::list locations, bool rescale_weights,
    bool keep_zero_weights, cpp11::strings stats, cpp11::doubles probs,
    cpp11::integers prob_index) {
  (void)keep_zero_weights;  // no result depends on it (WeightedSummary)
  const R_xlen_t n = weights.size();
  const bool has_values = values != R_NilValue;
  if (has_values && Rf_xlength(values) != n) cpp11::stop("Numeric values must match weights.");
  // The type check of the values; without values the weights stand in.
  const NumericColumn column(has_values ? values : SEXP(weights));
  StatisticRequest request;
  parse_statistic_request(request, stats, probs, prob_index);

  cpp11::writable::list result(stats.size());
  const std::vector<double*> out = statistic_columns(result, locations.size());
  const double* w = read_only_doubles(weights);
  check_referred_weights(w, n, locations);
  const int* index = read_only_ints(prob_index);
  const double* p = read_only_doubles(probs);
  const R_xlen_t m = probs.size();
  if (!has_values) {
    summarise_weighted<double>(nullptr, w, n, locations, rescale_weights, request, index, p, m,
                               out);
  } else if (column.is_double()) {
    summarise_weighted(column.double_data, w, n, locations, rescale_weights, request, index, p,
                       m, out);
  } else {
    summarise_weighted(column.int_data, w, n, locations, rescale_weights, request, index, p, m,
                       out);
  }
  return result;
}

// Weighted quantiles of segments whose values the caller stores sorted
// ascending: the kernel never sorts.  It keeps the values of positive
// weight (a weight of 0, below 0 or NaN drops its value without complaint)
// and reads every probability off their running totals.  The result is the
// groups-by-probabilities table, column by column.
[[cpp11::register]] cpp11::writable::doubles group_weighted_quantile_dbl(
    cpp11::doubles values, cpp11::doubles weights, cpp11::integers sizes,
    cpp11::doubles probs) {
  const int* size = segment_sizes(values, sizes);
  if (weights.size() != values.size()) cpp11::stop("Weights must match the values.");
  const R_xlen_t k = sizes.size(), m = probs.size();
  cpp11::writable::doubles result(k * m);
  if (k == 0 || m == 0) return result;
  double* out = REAL(result);
  const double* x = read_only_doubles(values);
  const double* w = read_only_doubles(weights);
  const double* p = read_only_doubles(probs);
  // Each thread reads a span of the groups, with scratch of its own.
  split_segments(
      size, k, threads_for(values.size() + k, summary_entries_per_thread),
      [&](GroupSpan span, R_xlen_t start) {
        Scratch<WeightedValue> records;
        Scratch<double> totals;
        for (R_xlen_t g = span.begin; g < span.end; ++g) {
          const R_xlen_t c = size[g];
          WeightedValue* rec = records.at_least(c);
          R_xlen_t r = 0;
          for (R_xlen_t i = start; i < start + c; ++i) {
            rec[r] = {x[i], w[i]};
            r += w[i] > 0;
          }
          start += c;
          if (r == 0) {
            for (R_xlen_t i = 0; i < m; ++i) out[g + i * k] = NA_REAL;
            continue;
          }
          double* total = totals.at_least(r);
          running_totals(rec, r, total);
          for (R_xlen_t i = 0; i < m; ++i) out[g + i * k] = weighted_quantile(rec, total, r, p[i]);
        }
      });
  return result;
}

// ===========================================================================
// Summaries of values stored group after group

namespace {

// Feeds reducers each group as one run of the stored values.  The groups
// are shared between threads, each with a reducer of its own from make();
// a reducer writes only its own groups' results, and every thread polls
// for an interrupt before its groups 0, 256, 512, ... as the location walk
// does.  A thread is worth starting for this many stored values.
constexpr R_xlen_t stored_values_per_thread = R_xlen_t(1) << 16;

template <class Make>
void walk_stored_groups(Make make, const R_xlen_t* sizes, R_xlen_t k) {
  R_xlen_t stored = 0;
  for (R_xlen_t g = 0; g < k; ++g) stored += sizes[g];
  split_work(k, threads_for(stored, stored_values_per_thread),
             [&](ItemRange groups, SharedWork& shared) {
               auto reducer = make();
               R_xlen_t start = 0;
               for (R_xlen_t g = 0; g < groups.begin; ++g) start += sizes[g];
               for (R_xlen_t g = groups.begin; g < groups.end; ++g) {
                 if ((g - groups.begin) % 256 == 0 && !shared.keep_going()) return;
                 const GroupRows rows = {nullptr, sizes[g]};
                 reducer.begin(g, rows);
                 if (rows.size > 0) reducer.visit_run(start, rows.size);
                 reducer.end(g, rows);
                 start += rows.size;
               }
             });
}

}  // namespace

cpp11::writable::list summarise_stored_groups(const double* x, const R_xlen_t* sizes,
                                              R_xlen_t k, const cpp11::strings& stats,
                                              const cpp11::doubles& probs,
                                              const cpp11::integers& prob_index,
                                              bool rank_to_nearest) {
  StatisticRequest request;
  parse_statistic_request(request, stats, probs, prob_index);
  cpp11::writable::list result(stats.size());
  const std::vector<double*> out = statistic_columns(result, k);
  const SummaryCall call{request, read_only_ints(prob_index), read_only_doubles(probs),
                         rank_to_nearest, out};
  walk_stored_groups([x, &call] { return GroupSummary<double>(x, call); }, sizes, k);
  return result;
}

cpp11::writable::list summarise_stored_weighted(const double* x, const double* w,
                                                const R_xlen_t* sizes, R_xlen_t k,
                                                bool rescale_weights,
                                                const cpp11::strings& stats,
                                                const cpp11::doubles& probs,
                                                const cpp11::integers& prob_index) {
  StatisticRequest request;
  parse_statistic_request(request, stats, probs, prob_index);
  cpp11::writable::list result(stats.size());
  const std::vector<double*> out = statistic_columns(result, k);
  const int* index = read_only_ints(prob_index);
  const double* p = read_only_doubles(probs);
  const R_xlen_t m = probs.size();
  walk_stored_groups(
      [&] { return WeightedSummary<double>(x, w, rescale_weights, request, index, p, m, out); },
      sizes, k);
  return result;
}
