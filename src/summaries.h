// Pieces shared by the summary kernels (plain and weighted): the statistic
// request and the percentile rule.  The stable sort with missing values last
// is in sorts.h.
#pragma once

#include <cpp11.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "entry.h"
#include "sorts.h"

// The statistics a name can ask for.  Kernels compare names once, while the
// request is parsed, and then switch on the kind for every group.
enum class Statistic {
  mean,
  sd,
  se,
  min,
  max,
  sum,
  median,
  mad,
  iqr,
  skew,
  kurtosis,
  n,  // the weighted count: only the weighted kernel reports it
  unknown
};

// What a summary call asks for.  The kernel reads the percentile indices and
// probabilities from its own arguments; the request only says which
// intermediate results some statistic uses, so that a group never computes
// one that nothing reports.
struct StatisticRequest {
  std::vector<std::string> names;  // UTF-8
  std::vector<Statistic> kinds;    // kinds[i] is the kind of names[i]
  bool needs_mean = false;
  bool needs_sd = false;
  bool needs_sorted = false;
  bool needs_mad = false;
  bool needs_sum = false;
  bool needs_min = false;
  bool needs_max = false;
  bool needs_median = false;
  bool needs_iqr = false;
};

// Fills `request` (empty on entry) from the three request arguments, or
// raises the message of the first malformed entry: lengths, then every
// index in order, then every probability in order.
void parse_statistic_request(StatisticRequest& request, const cpp11::strings& stats,
                             const cpp11::doubles& probs, const cpp11::integers& prob_index);

// ---------------------------------------------------------------------------
// Percentiles.

// The percentile at p in [0, 1] of the sorted values v[0..c), c >= 1: the
// inverse of the empirical distribution function, averaging at its jumps
// (quantile type 2).  p * c counts as a whole rank r when it lies within
// sqrt(eps) * c of it; `rank_to_nearest` takes r as the nearest integer
// (halfway cases to even), otherwise as the ceiling of p * c - tol.  The
// two agree up to 2^24 values, where the tolerance stays below 1/4.
inline double percentile(const double* v, R_xlen_t c, double p, bool rank_to_nearest) {
  if (p <= 0) return v[0];
  if (p >= 1) return v[c - 1];
  const double n = static_cast<double>(c);
  const double x = p * n;
  const double tol = std::sqrt(2.220446049250313e-16) * n;
  double r;
  bool whole;
  if (rank_to_nearest) {
    r = std::nearbyint(x);
    whole = std::fabs(x - r) <= tol && r >= 1 && r < n;
  } else {
    r = std::max(std::ceil(x - tol), 1.0);
    whole = r < n && std::fabs(r - x) <= tol;
  }
  if (whole) {
    const R_xlen_t i = static_cast<R_xlen_t>(r);
    return midpoint(v[i - 1], v[i]);
  }
  const double i = std::floor(x);
  if (!(i < n)) cpp11::stop("subscript out of bounds");
  return v[static_cast<R_xlen_t>(i)];
}

// ---------------------------------------------------------------------------
// Summaries of values already stored group after group: x holds sizes[0]
// values of the first group, then sizes[1] of the second, and so on (w, when
// given, the weights beside them, already checked).  The reducers of
// group_summary_dbl and group_weighted_summary_dbl are fed one run per
// group, so the results are those of the registered kernels on the groups'
// location lists; the verbs' fast path (src/streams.cpp) scatters each
// group's rows together once and then comes here.
cpp11::writable::list summarise_stored_groups(const double* x, const R_xlen_t* sizes,
                                              R_xlen_t k, const cpp11::strings& stats,
                                              const cpp11::doubles& probs,
                                              const cpp11::integers& prob_index,
                                              bool rank_to_nearest);

cpp11::writable::list summarise_stored_weighted(const double* x, const double* w,
                                                const R_xlen_t* sizes, R_xlen_t k,
                                                bool rescale_weights,
                                                const cpp11::strings& stats,
                                                const cpp11::doubles& probs,
                                                const cpp11::integers& prob_index);
