#include "summaries.h"

// R's power function; the remapping of the other Rmath names is not wanted.
#define R_NO_REMAP_RMATH
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "entry.h"
#include "groups.h"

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

// The name in UTF-8; translation may allocate on R's transient stack, which
// is reset at once so that many names do not pile up there.
std::string utf8_name(SEXP name) {
  if (name == NA_STRING) return "NA";
  const void* top = vmaxget();
  std::string text = cpp11::safe[Rf_translateCharUTF8](name);
  vmaxset(top);
  return text;
}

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

GROUP_RUN_LOOP long double add_squared_deviations(const double* x, R_xlen_t c, double centre) {
  long double q = 0;
  for (R_xlen_t i = 0; i < c; ++i) {
    const long double d = x[i] - static_cast<long double>(centre);
    q += d * d;
  }
  return q;
}

// Sum of R_pow(x - centre, q), R's own power function (a long double power
// on x86-64, which plain multiplication would not reproduce bit for bit).
long double add_powers(const double* x, R_xlen_t c, double centre, double q) {
  long double t = 0;
  for (R_xlen_t i = 0; i < c; ++i) t += R_pow(x[i] - centre, q);
  return t;
}

// Sample standard deviation of x[0..c) whose plain extended sum is s: NA
// for fewer than two values or any missing one.  Only a NaN value or
// infinities of both signs make s NaN, so the scan for a missing value is
// needed only then.  The centre is R's two-pass mean rounded to double,
// without the pre-divided sum that a mean uses when s overflows.
double sample_sd(const double* x, R_xlen_t c, long double s) {
  if (c < 2) return NA_REAL;
  if (s != s) {
    for (R_xlen_t i = 0; i < c; ++i) {
      if (is_missing(x[i])) return NA_REAL;
    }
  }
  const long double count = static_cast<long double>(c);
  long double m = s / count;
  if (R_FINITE(static_cast<double>(m))) m += add_deviations(Contiguous{x}, c, m) / count;
  const long double q = add_squared_deviations(x, c, static_cast<double>(m));
  return std::sqrt(static_cast<double>(q / (count - 1)));
}

// Median of sorted values, missing values last: NA if any is missing, else
// the middle value or R's two-pass mean of the middle two.
double mean_of_two(double a, double b) {
  const double pair[2] = {a, b};
  const long double s = static_cast<long double>(a) + b;
  return static_cast<double>(two_pass_mean(s, Contiguous{pair}, 2));
}

double sorted_median(const double* v, R_xlen_t c) {
  if (is_missing(v[c - 1])) return NA_REAL;
  if (c % 2 == 1) return v[(c - 1) / 2];
  return mean_of_two(v[c / 2 - 1], v[c / 2]);
}

// Median of d[0..c), c >= 1, values without NaN and without -0 (absolute
// deviations): such values are equal exactly when they are the same number,
// so selecting the middle ones gives the same result as sorting, in linear
// time.  The order of d changes, which nothing else reads.
double selected_median(double* d, R_xlen_t c) {
  const R_xlen_t half = c / 2;
  std::nth_element(d, d + half, d + c);
  if (c % 2 == 1) return d[half];
  return mean_of_two(*std::max_element(d, d + half), d[half]);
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
  std::nth_element(tmp, tmp + half, tmp + c);
  double upper = tmp[half];
  if (upper == 0) upper = zero_at(x, c, half);
  if (c % 2 == 1) return upper;
  double lower = *std::max_element(tmp, tmp + half);
  if (lower == 0) lower = zero_at(x, c, half - 1);
  return mean_of_two(lower, upper);
}

// Median absolute deviation around `median` of the c values in d, in any
// order, which it overwrites.
double mad_in_place(double* d, R_xlen_t c, double median) {
  for (R_xlen_t i = 0; i < c; ++i) d[i] = std::fabs(d[i] - median);
  return 1.4826 * selected_median(d, c);
}

// What one group computed; NA where the request did not ask for it.
struct GroupResults {
  double mean = NA_REAL, sd = NA_REAL, sum = NA_REAL, min = NA_REAL, max = NA_REAL;
  double median = NA_REAL, mad = NA_REAL, skew = NA_REAL, kurtosis = NA_REAL;
};

// Standardised central moment q of a group: T / (R_pow(sp, q) * c) with
// T = sum of R_pow(x - mean, q) clamped to the double range; NA where the
// population sd sp is (fewer than two values, a missing one, all equal).
double standardised_moment(const double* x, R_xlen_t c, double mean, double sp, double q) {
  if (is_na_real(sp)) return NA_REAL;
  const double t = clamped_to_double(add_powers(x, c, mean, q));
  return t / (R_pow(sp, q) * static_cast<double>(c));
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
    for (R_xlen_t i = 0; i < len; ++i) to[i] = as_double(data_[row + i]);
    if (needs_total_) total_ = add_values(total_, Contiguous{to}, len);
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
    if (request_.needs_sd) r.sd = sample_sd(x, c, total_);
    if (request_.needs_sum) r.sum = clamped_to_double(total_);
    if (request_.needs_min || request_.needs_max) {
      // A missing value replaces either extreme, so the last one met stays.
      double lo = R_PosInf, hi = R_NegInf;
      for (R_xlen_t i = 0; i < c; ++i) {
        const double v = x[i];
        if (v < lo || v != v) lo = v;
        if (v > hi || v != v) hi = v;
      }
      r.min = lo;
      r.max = hi;
    }
    if (reports_skew_ || reports_kurtosis_) {
      const double n = static_cast<double>(c);
      double sp = std::sqrt((n - 1) / n) * r.sd;
      if (sp == 0) sp = NA_REAL;
      if (reports_skew_) r.skew = standardised_moment(x, c, r.mean, sp, 3);
      if (reports_kurtosis_) r.kurtosis = standardised_moment(x, c, r.mean, sp, 4);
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
    const bool nearest = call_.rank_to_nearest;
    if (k >= 1) return percentile(x_, c, call_.probs[k - 1], nearest);
    switch (request_.kinds[i]) {
      case Statistic::mean:
        return r.mean;
      case Statistic::sd:
        return r.sd;
      case Statistic::se:
        return r.sd / std::sqrt(static_cast<double>(c));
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
        return percentile(x_, c, 0.75, nearest) - percentile(x_, c, 0.25, nearest);
      case Statistic::skew:
        return r.skew;
      case Statistic::kurtosis:
        return r.kurtosis;
      default:
        return NA_REAL;  // "n" and names outside the vocabulary
    }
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

template <class T>
void summarise_groups(const T* data, R_xlen_t n, const cpp11::list& locations,
                      const SummaryCall& call) {
  GroupSummary<T> summary(data, call);
  walk_groups(locations, n, true, summary);
}

}  // namespace

[[cpp11::register]] cpp11::writable::list group_summary_dbl(SEXP values, cpp11::list locations,
                                                            cpp11::strings stats,
                                                            cpp11::doubles probs,
                                                            cpp11::integers prob_index,
                                                            bool rank_to_nearest) {
  StatisticRequest request;
  parse_statistic_request(request, stats, probs, prob_index);

  const R_xlen_t s = stats.size(), k = locations.size();
  cpp11::writable::list result(s);
  std::vector<double*> out(s);
  for (R_xlen_t i = 0; i < s; ++i) {
    SEXP column = cpp11::safe[Rf_allocVector](REALSXP, k);
    SET_VECTOR_ELT(result, i, column);  // protected from here on
    out[i] = REAL(column);
  }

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
