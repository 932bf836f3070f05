#include "corr.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "columns.h"
#include "numeric.h"
#include "rmath.h"
#include "sums.h"
#include "threads.h"

R_xlen_t correlation_rows(const cpp11::list& columns) {
  const R_xlen_t k = columns.size();
  if (k == 0) return 0;
  const R_xlen_t n = Rf_xlength(columns[0]);
  for (R_xlen_t j = 1; j < k; ++j) {
    if (Rf_xlength(columns[j]) != n) cpp11::stop("Correlation columns must have equal length.");
  }
  return n;
}

namespace {

long double plain_sum(const double* values, R_xlen_t count) {
  return add_values(0, Contiguous{values}, count);
}

inline bool is_normal_double(double v) {
  const double a = std::fabs(v);
  return a >= DBL_MIN && a <= largest_double;
}

}  // namespace

double refined_mean(const double* values, R_xlen_t count, long double sum) {
  return static_cast<double>(centring_mean(sum, Contiguous{values}, count));
}

double refined_mean(const double* values, R_xlen_t count) {
  return refined_mean(values, count, plain_sum(values, count));
}

double correlation_from_sums(long double sxy, long double sxx, long double syy, R_xlen_t count) {
  const long double divisor = static_cast<long double>(count - 1);
  const double sx = static_cast<double>(std::sqrt(sxx / divisor));
  const double sy = static_cast<double>(std::sqrt(syy / divisor));
  const double cov = static_cast<double>(sxy / divisor);
  double r;
  // The covariance and the standard deviations are rounded to double before
  // they meet, so data near 1e200 would give Inf / Inf and data near 1e-200
  // 0 / 0 although the correlation is well defined: the extended sums have
  // room for both.  Where the double quotient would overflow or lose its
  // precision to underflow, r comes from the extended sums instead; every
  // other case keeps the double quotient.
  const double scale = sx * sy;
  const bool ordinary = is_normal_double(sx) && is_normal_double(sy) &&
                        is_normal_double(scale) && (is_normal_double(cov) || sxy == 0);
  if (!ordinary && sxx > 0 && syy > 0 && std::isfinite(sxx) && std::isfinite(syy) &&
      std::isfinite(sxy)) {
    r = static_cast<double>(sxy / std::sqrt(sxx) / std::sqrt(syy));
  } else {
    if (sx == 0 || sy == 0) return NA_REAL;
    r = cov / scale;
  }
  if (r >= 1) return 1.0;
  if (r <= -1) return -1.0;
  return r != r ? NA_REAL : r;
}

double correlation_from_deviations(const double* x, const double* y, R_xlen_t count,
                                   long double sum_x, long double sum_y) {
  // Both refinements in one pass: x87 additions wait for the previous one of
  // their own total only, so two totals take the time of one.
  const long double c = static_cast<long double>(count);
  const long double first_x = sum_x / c, first_y = sum_y / c;
  long double dev_x = 0, dev_y = 0;
  for (R_xlen_t t = 0; t < count; ++t) {
    dev_x += x[t] - first_x;
    dev_y += y[t] - first_y;
  }
  const long double mx = static_cast<double>(corrected_mean(first_x, dev_x, count));
  const long double my = static_cast<double>(corrected_mean(first_y, dev_y, count));
  long double sxy = 0, sxx = 0, syy = 0;
  for (R_xlen_t t = 0; t < count; ++t) {
    const long double dx = x[t] - mx, dy = y[t] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  return correlation_from_sums(sxy, sxx, syy, count);
}

double correlation_from_deviations(const double* x, const double* y, R_xlen_t count) {
  return correlation_from_deviations(x, y, count, plain_sum(x, count), plain_sum(y, count));
}

namespace {

// ---------------------------------------------------------------------------
// Reading the columns

// Calls f with the readers of both columns (columns.h), so that the loops
// over a pair are compiled once per combination of storage types.
template <class F>
auto with_pair(const NumericColumn& x, const NumericColumn& y, F f)
    -> decltype(f(DoubleValues{nullptr}, DoubleValues{nullptr})) {
  return with_values(x, [&](auto xv) {
    return with_values(y, [&](auto yv) { return f(xv, yv); });
  });
}

// The column views, in list order, each checked as it is built.
std::vector<NumericColumn> correlation_columns(const cpp11::list& columns) {
  std::vector<NumericColumn> views;
  views.reserve(columns.size());
  for (R_xlen_t j = 0; j < columns.size(); ++j) views.emplace_back(columns[j]);
  return views;
}

R_xlen_t pair_count(R_xlen_t k) { return k < 2 ? 0 : k * (k - 1) / 2; }

// The rows of pair work below which a thread is not worth starting
// (bench/corr.R): a pair's passes take about a nanosecond a row.
constexpr R_xlen_t pair_rows_per_thread = R_xlen_t(1) << 17;

// A pair (i, j) of columns, i < j, and its place in pair order: (0, 1),
// (0, 2), ..., (1, 2), ...
struct ColumnPair {
  R_xlen_t i, j, at;
};

// The threads worth starting for `pairs` pairs of n rows.
int pair_threads(R_xlen_t pairs, R_xlen_t n) {
  return threads_for(pairs * std::max<R_xlen_t>(n, 1), pair_rows_per_thread);
}

// The pair at place `at` among the pairs of k columns (column i has
// k - 1 - i pairs); past the last column for at = pair_count(k).
ColumnPair pair_at(R_xlen_t at, R_xlen_t k) {
  R_xlen_t i = 0, first = 0;
  while (i < k - 1 && first + (k - 1 - i) <= at) {
    first += k - 1 - i;
    ++i;
  }
  return {i, i + 1 + (at - first), at};
}

void next_pair(ColumnPair& pair, R_xlen_t k) {
  ++pair.at;
  if (++pair.j == k) {
    ++pair.i;
    pair.j = pair.i + 1;
  }
}

// Calls visit(pair) for the pairs at places range.begin .. range.end - 1 of
// a split, in pair order, polling the split before each.
template <class Visit>
void for_pairs_in(ItemRange range, R_xlen_t k, SharedWork& shared, Visit visit) {
  for (ColumnPair pair = pair_at(range.begin, k); pair.at < range.end; next_pair(pair, k)) {
    if (!shared.keep_going()) return;
    visit(pair);
  }
}

cpp11::writable::list named_result(std::initializer_list<SEXP> parts,
                                   std::initializer_list<const char*> names) {
  cpp11::writable::list out(static_cast<R_xlen_t>(parts.size()));
  R_xlen_t i = 0;
  for (SEXP part : parts) out[i++] = part;
  cpp11::writable::strings labels(static_cast<R_xlen_t>(names.size()));
  i = 0;
  for (const char* name : names) labels[i++] = name;
  out.attr("names") = labels;
  return out;
}

// Unweighted Pearson reads the columns in place.  A row outside the pair (a
// missing value in x or in y) is visited by every pass but adds an exact
// zero, so every total runs through the pair's complete rows in row order,
// exactly as over the rows gathered first, without writing them anywhere:
// the passes are bound by the latency of x87 additions, not by memory, and
// the zeros replace mispredicted jumps for the 5 or 10 per cent of rows that
// scattered missing values remove.  Adding +0 leaves a total as it is (the
// totals start at +0 and can never become -0).

// The complete-row test and the selections below work on the bits, so that
// the compiler emits no conditional jump for them: a jump on the NaN test
// is mispredicted for every scattered missing value.
inline std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline double double_of(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// All ones when neither value is NaN (missing), else all zeros.
inline std::uint64_t complete_mask(double x, double y) {
  const std::uint64_t nan_above = 0xffe0000000000000u;  // |v| bits shifted left, Inf's
  const bool keep = (bits_of(x) << 1) <= nan_above && (bits_of(y) << 1) <= nan_above;
  return 0 - static_cast<std::uint64_t>(keep);
}

// v where the mask is set, else 0 (+0).
inline double kept_or_zero(double v, std::uint64_t mask) { return double_of(bits_of(v) & mask); }

// v where the mask is set, else otherwise.
inline double kept_or(double v, double otherwise, std::uint64_t mask) {
  return double_of((bits_of(v) & mask) | (bits_of(otherwise) & ~mask));
}

// A pair's complete-row count and the plain extended sums of its x and y
// values: the first pass of both means.
struct PairSums {
  R_xlen_t count;
  long double sum_x, sum_y;
};

template <class X, class Y>
PairSums plain_sums(X x, Y y, R_xlen_t n) {
  R_xlen_t c = 0;
  long double sx = 0, sy = 0;
  for (R_xlen_t t = 0; t < n; ++t) {
    const double xv = x[t], yv = y[t];
    const std::uint64_t keep = complete_mask(xv, yv);
    sx += kept_or_zero(xv, keep);
    sy += kept_or_zero(yv, keep);
    c += keep & 1;
  }
  return {c, sx, sy};
}

// The first pass of two pairs that share their x column: four independent
// totals take the time of two, and x is read once (bench/corr.R, Pearson).
template <class X, class Y1, class Y2>
void plain_sums_two(X x, Y1 y1, Y2 y2, R_xlen_t n, PairSums& a, PairSums& b) {
  R_xlen_t c1 = 0, c2 = 0;
  long double sx1 = 0, sy1 = 0, sx2 = 0, sy2 = 0;
  for (R_xlen_t t = 0; t < n; ++t) {
    const double xv = x[t], v1 = y1[t], v2 = y2[t];
    const std::uint64_t k1 = complete_mask(xv, v1), k2 = complete_mask(xv, v2);
    sx1 += kept_or_zero(xv, k1);
    sy1 += kept_or_zero(v1, k1);
    sx2 += kept_or_zero(xv, k2);
    sy2 += kept_or_zero(v2, k2);
    c1 += k1 & 1;
    c2 += k2 & 1;
  }
  a = {c1, sx1, sy1};
  b = {c2, sx2, sy2};
}

// correlation_from_deviations over the pair's complete rows, in place.
template <class X, class Y>
double pearson_in_place(X x, Y y, R_xlen_t n, const PairSums& sums) {
  const long double c = static_cast<long double>(sums.count);
  const long double first_x = sums.sum_x / c, first_y = sums.sum_y / c;
  long double dev_x = 0, dev_y = 0;
  for (R_xlen_t t = 0; t < n; ++t) {
    const double xv = x[t], yv = y[t];
    const std::uint64_t keep = complete_mask(xv, yv);
    // (0 - m) * 0 is a zero; m is finite whenever the total is used.
    const double on = kept_or_zero(1.0, keep);
    dev_x += (kept_or_zero(xv, keep) - first_x) * on;
    dev_y += (kept_or_zero(yv, keep) - first_y) * on;
  }
  const double mx = static_cast<double>(corrected_mean(first_x, dev_x, sums.count));
  const double my = static_cast<double>(corrected_mean(first_y, dev_y, sums.count));
  long double sxy = 0, sxx = 0, syy = 0;
  for (R_xlen_t t = 0; t < n; ++t) {
    const double xv = x[t], yv = y[t];
    const std::uint64_t keep = complete_mask(xv, yv);
    // A skipped row stands at the mean: zero deviations.  (A mean that is
    // not finite comes from an infinite value in a complete row, which makes
    // the totals NaN anyway.)
    const long double dx = static_cast<long double>(kept_or(xv, mx, keep)) - mx;
    const long double dy = static_cast<long double>(kept_or(yv, my, keep)) - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  return correlation_from_sums(sxy, sxx, syy, sums.count);
}

// ---------------------------------------------------------------------------
// Weighted Pearson correlation

// Brings a series to within [-1, 1] around its first value, so that the
// weighted products and their sums can neither overflow nor underflow.
// Correlation does not change under a shift and a positive scale, so this
// changes r only by rounding.
void rescale_series(double* v, R_xlen_t m) {
  bool all_finite = true, overflow = false;
  double first = v[0];
  for (R_xlen_t t = 0; t < m; ++t) {
    all_finite &= std::fabs(v[t]) <= largest_double;
    overflow |= !R_FINITE(v[t] - first);
  }
  if (overflow && all_finite) {
    // The spread exceeds the double range: scale down before the shift.
    double largest = 0;
    for (R_xlen_t t = 0; t < m; ++t) largest = std::max(largest, std::fabs(v[t]));
    for (R_xlen_t t = 0; t < m; ++t) v[t] /= largest;
    first = v[0];
  }
  bool nan_seen = false;
  double d = 0;
  for (R_xlen_t t = 0; t < m; ++t) {
    const double shifted = v[t] - first;
    v[t] = shifted;
    if (shifted != shifted) {
      nan_seen = true;
    } else {
      d = std::max(d, std::fabs(shifted));
    }
  }
  if (!nan_seen && d > 0 && d <= largest_double) {
    for (R_xlen_t t = 0; t < m; ++t) v[t] /= d;
  }
}

// The weighted correlation of the m rows with a positive weight, in the
// buffers w, x, y (which it rescales in place); wmax is the largest weight.
double weighted_correlation(double* w, double* x, double* y, R_xlen_t m, double wmax) {
  if (m == 0) return NA_REAL;
  for (R_xlen_t t = 0; t < m; ++t) w[t] /= wmax;
  rescale_series(x, m);
  rescale_series(y, m);
  long double sw = 0, swx = 0, swy = 0;
  for (R_xlen_t t = 0; t < m; ++t) {
    sw += w[t];
    swx += w[t] * x[t];
    swy += w[t] * y[t];
  }
  const double total = clamped_to_double(sw);
  const double mx = clamped_to_double(swx) / total, my = clamped_to_double(swy) / total;
  long double sxy = 0, sxx = 0, syy = 0;
  for (R_xlen_t t = 0; t < m; ++t) {
    const double dx = x[t] - mx, dy = y[t] - my;
    sxy += (dx * w[t]) * dy;
    sxx += (dx * dx) * w[t];
    syy += (dy * dy) * w[t];
  }
  const double r = (clamped_to_double(sxy) / std::sqrt(clamped_to_double(sxx))) /
                   std::sqrt(clamped_to_double(syy));
  return R_FINITE(r) ? r : NA_REAL;
}

// One pair's complete rows for the weighted correlation: the count and the
// extended sum of their weights (all of them, for "n"), and the rows with a
// positive weight in the three buffers.
struct WeightedRows {
  R_xlen_t count;
  long double weight_sum;
  R_xlen_t kept;
  double wmax;
};

template <class X, class Y>
WeightedRows gather_weighted(X x, Y y, const double* w, R_xlen_t n, double* bw, double* bx,
                             double* by) {
  WeightedRows rows{0, 0, 0, 0};
  for (R_xlen_t t = 0; t < n; ++t) {
    const double xv = x[t];
    if (is_missing(xv)) continue;
    const double yv = y[t];
    if (is_missing(yv)) continue;
    ++rows.count;
    const double wt = w[t];
    rows.weight_sum += wt;
    if (wt > 0) {  // also drops NA and NaN weights
      bw[rows.kept] = wt;
      bx[rows.kept] = xv;
      by[rows.kept] = yv;
      ++rows.kept;
      rows.wmax = std::max(rows.wmax, wt);
    }
  }
  return rows;
}

// The weighted correlations of every pair.  Each thread has scratch of its
// own, sized for the longest possible pair and reused: the weights, x and y
// values of the rows that enter the correlation.
void weighted_pearson_pairs(const std::vector<NumericColumn>& cols, const double* w, R_xlen_t n,
                            bool weighted_n, double* r, double* counts) {
  const R_xlen_t k = static_cast<R_xlen_t>(cols.size());
  const R_xlen_t pairs = pair_count(k);
  split_work(pairs, pair_threads(pairs, n), [&](ItemRange range, SharedWork& shared) {
    std::vector<double> bw(n), bx(n), by(n);
    for_pairs_in(range, k, shared, [&](ColumnPair pair) {
      const WeightedRows rows = with_pair(cols[pair.i], cols[pair.j], [&](auto x, auto y) {
        return gather_weighted(x, y, w, n, bw.data(), bx.data(), by.data());
      });
      counts[pair.at] =
          weighted_n ? clamped_to_double(rows.weight_sum) : static_cast<double>(rows.count);
      r[pair.at] = weighted_correlation(bw.data(), bx.data(), by.data(), rows.kept, rows.wmax);
    });
  });
}

// The first pass of one pair, and of two pairs that share their x column.
PairSums first_pass(const NumericColumn& x, const NumericColumn& y, R_xlen_t n) {
  return with_pair(x, y, [n](auto xv, auto yv) { return plain_sums(xv, yv, n); });
}

void first_passes(const NumericColumn& x, const NumericColumn& y1, const NumericColumn& y2,
                  R_xlen_t n, PairSums& a, PairSums& b) {
  with_values(x, [&](auto xv) {
    return with_pair(y1, y2, [&](auto v1, auto v2) {
      plain_sums_two(xv, v1, v2, n, a, b);
      return 0;
    });
  });
}

double pair_pearson(const NumericColumn& x, const NumericColumn& y, R_xlen_t n,
                    const PairSums& sums) {
  if (sums.count < 2) return NA_REAL;
  return with_pair(x, y, [&](auto xv, auto yv) { return pearson_in_place(xv, yv, n, sums); });
}

// The unweighted correlations of every pair: within each thread's range,
// the pairs of a column two at a time, their first passes together.
void pearson_pairs(const std::vector<NumericColumn>& cols, R_xlen_t n, double* r,
                   double* counts) {
  const R_xlen_t k = static_cast<R_xlen_t>(cols.size());
  const R_xlen_t pairs = pair_count(k);
  split_work(pairs, pair_threads(pairs, n), [&](ItemRange range, SharedWork& shared) {
    ColumnPair pair = pair_at(range.begin, k);
    while (pair.at < range.end) {
      if (!shared.keep_going()) return;
      const R_xlen_t together = pair.j + 1 < k && pair.at + 1 < range.end ? 2 : 1;
      PairSums sums[2];
      if (together == 2) {
        first_passes(cols[pair.i], cols[pair.j], cols[pair.j + 1], n, sums[0], sums[1]);
      } else {
        sums[0] = first_pass(cols[pair.i], cols[pair.j], n);
      }
      for (R_xlen_t q = 0; q < together; ++q, next_pair(pair, k)) {
        counts[pair.at] = static_cast<double>(sums[q].count);
        r[pair.at] = pair_pearson(cols[pair.i], cols[pair.j], n, sums[q]);
      }
    }
  });
}

}  // namespace

[[cpp11::register]] cpp11::writable::list pwcorr_pearson(cpp11::list columns, SEXP weights,
                                                         bool weighted_n) {
  const R_xlen_t n = correlation_rows(columns);
  const std::vector<NumericColumn> cols = correlation_columns(columns);
  const bool weighted = weights != R_NilValue;
  if (weighted && (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n)) {
    cpp11::stop("Weights must be a double vector with one value per row.");
  }
  const R_xlen_t pairs = pair_count(columns.size());
  cpp11::writable::doubles r_out(pairs), n_out(pairs);
  if (weighted) {
    weighted_pearson_pairs(cols, read_only_doubles(weights), n, weighted_n, REAL(r_out),
                           REAL(n_out));
  } else {
    pearson_pairs(cols, n, REAL(r_out), REAL(n_out));
  }
  return named_result({r_out, n_out}, {"r", "n"});
}

namespace {

// ---------------------------------------------------------------------------
// Spearman correlation

// Sums of the scores a_0 .. a_{m-1} that the exact permutation moments of
// sum(a * b) need.
struct ScoreMoments {
  double mean = 0, var = 0, sum3 = 0, sum4 = 0, s21 = 0, e3 = 0, s31 = 0, s22 = 0, s211 = 0,
         e4 = 0;
};

// A value with its position.  Ordering by value, then by position, is the
// order of a stable sort by value; -0 and +0 compare equal.
struct Keyed {
  double value;
  R_xlen_t position;
};

inline bool keyed_less(const Keyed& a, const Keyed& b) {
  return a.value < b.value || (!(b.value < a.value) && a.position < b.position);
}

// Average ranks of m values given in stably sorted order: each run of equal
// values shares the mean of its 1-based places.  The ranks go to out at the
// values' positions, and in ascending order to sorted.
void average_ranks(const Keyed* keyed, R_xlen_t m, double* out, double* sorted) {
  R_xlen_t s = 0;
  while (s < m) {
    R_xlen_t e = s;
    while (e + 1 < m && keyed[e + 1].value == keyed[s].value) ++e;
    const double rank = static_cast<double>(s + e + 2) * 0.5;
    for (R_xlen_t u = s; u <= e; ++u) {
      out[keyed[u].position] = rank;
      sorted[u] = rank;
    }
    s = e + 1;
  }
}

// Whether average ranks in ascending order hold a tie: untied ranks are
// 1, 2, ..., m, and a run of equal values shares a rank off that sequence.
bool ranks_tied(const double* sorted, R_xlen_t m) {
  for (R_xlen_t u = 0; u < m; ++u) {
    if (sorted[u] != static_cast<double>(u + 1)) return true;
  }
  return false;
}

// The whole-number shift that centres ranks: the integer part of their
// mean, which keeps the scores exactly representable; a mean below 1 or too
// large for whole numbers to matter is used as it is.
double centred_scores(const double* ranks, R_xlen_t m, double* out) {
  const double mean = refined_mean(ranks, m);
  const double size = std::fabs(mean);
  const double shift = size < 1 || size >= 4503599627370496.0 ? mean : std::trunc(mean);  // 2^52
  for (R_xlen_t t = 0; t < m; ++t) out[t] = ranks[t] - shift;
  return shift;
}

// Cubes and fourth powers of scores exactly as R_pow gives them, without a
// library call per score.  Where the power of a half-integer is itself a
// double, R_pow returns it exactly and so do two products; otherwise R_pow
// decides, once per distinct score of the call (scores are half-integers of
// at most n + 1 in size, so a table indexed by twice the score holds them).
class ScorePowers {
 public:
  explicit ScorePowers(R_xlen_t n) : limit_(static_cast<double>(n) + 1), size_(2 * (n + 1) + 1) {}

  double cube(double a) { return power(a, 3, cubes_); }
  double fourth(double a) { return power(a, 4, fourths_); }

 private:
  double power(double a, int k, std::vector<double>& known) {
    const double twice = 2 * a;
    if (!(std::fabs(twice) <= limit_) || twice != std::trunc(twice)) return R_pow(a, k);
    // a^k has as many significant bits as the k-th power of the odd part
    // of |2a|: a double when that is at most 2^53.
    std::uint64_t odd = static_cast<std::uint64_t>(std::fabs(twice));
    if (odd == 0) return 0;
    while ((odd & 1u) == 0) odd >>= 1;
    long double bits = static_cast<long double>(odd) * odd * odd;
    if (k == 4) bits *= odd;
    if (bits <= 9007199254740992.0L) return k == 3 ? (a * a) * a : (a * a) * (a * a);
    if (known.empty()) known.assign(size_, R_NaN);  // only for scores beyond some thousands
    double& value = known[static_cast<std::size_t>(twice + limit_)];
    if (ISNAN(value)) value = R_pow(a, k);
    return value;
  }

  const double limit_;
  const std::size_t size_;
  std::vector<double> cubes_, fourths_;
};

// Work area of score_moments, sized once per call: the six prefix sums
// (each at t - 1, that is the sum over positions before t) and the cubes
// and fourth powers of the scores.
struct MomentWork {
  std::vector<double> c1, c2, c3, d2, d21, d3, cubes, fourths;

  explicit MomentWork(R_xlen_t n)
      : c1(n), c2(n), c3(n), d2(n), d21(n), d3(n), cubes(n), fourths(n) {}
};

// The ten sums of the scores a (sorted ascending) in linear time, through
// prefix sums instead of the nested sums of their definitions: the sums
// over pairs and triples of earlier positions are built up from the prefix
// sums of the values, squares and cubes.  Every prefix sum is an extended
// running total kept as its rounded double.  The work is split into loops
// of at most four running totals each: x87 has eight registers, and with
// more totals live at once the compiler keeps them in memory, which makes
// every addition wait for a store.
ScoreMoments score_moments(const double* a, R_xlen_t m, ScorePowers& powers, MomentWork& w) {
  ScoreMoments moments;
  moments.mean = refined_mean(a, m);
  const long double squares = add_squared_deviations(Contiguous{a}, m, moments.mean);
  moments.var = static_cast<double>(squares / static_cast<long double>(m - 1));

  double *C1 = w.c1.data(), *C2 = w.c2.data(), *C3 = w.c3.data(), *D2 = w.d2.data(),
         *D21 = w.d21.data(), *D3 = w.d3.data(), *cubes = w.cubes.data(),
         *fourths = w.fourths.data();
  for (R_xlen_t t = 0; t < m; ++t) {
    cubes[t] = powers.cube(a[t]);
    fourths[t] = powers.fourth(a[t]);
  }
  {
    long double c1 = 0, c2 = 0, c3 = 0;
    for (R_xlen_t t = 0; t < m; ++t) {
      C1[t] = static_cast<double>(c1);
      C2[t] = static_cast<double>(c2);
      C3[t] = static_cast<double>(c3);
      const double v = a[t];
      c1 += v;
      c2 += v * v;
      c3 += cubes[t];
    }
  }
  double e3, s21;
  {
    long double d2 = 0, d21 = 0;
    for (R_xlen_t t = 0; t < m; ++t) {
      D2[t] = static_cast<double>(d2);
      D21[t] = static_cast<double>(d21);
      const double v = a[t];
      d2 += C1[t] * v;
      d21 += (C1[t] * v + C2[t]) * v;
    }
    s21 = static_cast<double>(d21);
  }
  long double s211 = 0, e4 = 0;
  {
    long double d3 = 0;
    for (R_xlen_t t = 0; t < m; ++t) {
      D3[t] = static_cast<double>(d3);
      const double v = a[t];
      d3 += D2[t] * v;
      s211 += (D2[t] * v + D21[t]) * v;
      e4 += D3[t] * v;
    }
    e3 = static_cast<double>(d3);
  }
  long double sum3 = 0, sum4 = 0, s31 = 0, s22 = 0;
  for (R_xlen_t t = 0; t < m; ++t) {
    const double v = a[t], v2 = v * v;
    sum3 += cubes[t];
    sum4 += fourths[t];
    s31 += (C1[t] * v2 + C3[t]) * v;
    s22 += v2 * C2[t];
  }
  moments.sum3 = clamped_to_double(sum3);
  moments.sum4 = clamped_to_double(sum4);
  moments.s21 = s21;
  moments.e3 = e3;
  moments.s31 = clamped_to_double(s31);
  moments.s22 = clamped_to_double(s22);
  moments.s211 = clamped_to_double(s211);
  moments.e4 = clamped_to_double(e4);
  return moments;
}

// sum(a * b): products in double, the total in extended precision.
double score_product(const double* a, const double* b, R_xlen_t m) {
  long double s = 0;
  for (R_xlen_t t = 0; t < m; ++t) s += a[t] * b[t];
  return clamped_to_double(s);
}

// The curve whose two tails give the two-sided p-value of a Spearman
// correlation: the beta distribution of parameters alpha and beta at z when
// `fitted`, else the standard normal at z.
struct TailCurve {
  bool fitted;
  double z, alpha, beta;
};

// The curve of a Spearman correlation r between scores of length m whose
// product sum is S: a beta (Pearson type I) curve with the exact first four
// permutation moments of S; the normal approximation of sqrt(m - 1) r where
// the curve cannot be fitted.  No R call, so that threads can find it.
TailCurve spearman_tail_curve(R_xlen_t m, const ScoreMoments& A, const ScoreMoments& B,
                              double r, double S) {
  const double N = static_cast<double>(m);
  if (m > 3) {
    const double mu = (A.mean * N) * B.mean;
    const double V = (A.var * (N - 1)) * B.var;
    const double E3 =
        (((36 * A.e3 * B.e3) / (N - 2) + (3 * A.s21) * B.s21) / (N - 1) + A.sum3 * B.sum3) / N;
    const double mu3 = E3 - (mu * 3) * V - R_pow(mu, 3);
    const double E4 = ((((576 * A.e4 * B.e4) / (N - 3) + (A.s211 * 24) * B.s211) / (N - 2) +
                        ((A.s31 * 4) * B.s31 + (12 * A.s22) * B.s22)) /
                           (N - 1) +
                       A.sum4 * B.sum4) /
                      N;
    const double mu4 = E4 - (mu * 4) * mu3 - ((mu * mu) * 6) * V - R_pow(mu, 4);
    const double g1 = mu3 / R_pow(std::sqrt(V), 3);
    const double b2 = mu4 / (V * V);
    const double b1 = g1 * g1;
    const double rho = 6 * (b2 - b1 - 1) / ((3 * b1 + 6) - 2 * b2);
    double eps = 1 - 24 * (rho + 1) / ((2 + rho) * (rho + 3) * b2 - (rho - 6) * 3 * (rho + 1));
    if (!ISNAN(eps) && eps < 0) eps = 0;
    const double h = rho * 0.5;
    double alpha, beta;
    if (g1 > 0) {
      alpha = (1 - std::sqrt(eps)) * h;
      beta = (1 + std::sqrt(eps)) * h;
    } else {
      alpha = (1 + std::sqrt(eps)) * h;
      beta = (1 - std::sqrt(eps)) * h;
    }
    if (!ISNAN(alpha) && !ISNAN(beta) && alpha > 0 && beta > 0) {
      const double s = clamped_to_double(static_cast<long double>(alpha) + beta);
      const double q = clamped_to_double(static_cast<long double>(alpha) * beta);
      const double width = std::sqrt((s + 1) * V / q);
      const double L = mu - width * alpha;
      const double U = width * beta + mu;
      if (R_FINITE(L) && R_FINITE(U) && U > L) return {true, (S - L) / (U - L), alpha, beta};
    }
  }
  return {false, std::sqrt(N - 1) * r, 0, 0};
}

// The two-sided p-value from its curve.  pbeta can warn about its
// precision, and a warning may be turned into an error: called under unwind
// protection so that the error unwinds through this kernel's scratch, and
// on the main thread only.
double spearman_p_value(const TailCurve& curve) {
  double lower, upper;
  if (curve.fitted) {
    lower = cpp11::safe[Rf_pbeta](curve.z, curve.alpha, curve.beta, 1, 0);
    upper = cpp11::safe[Rf_pbeta](curve.z, curve.alpha, curve.beta, 0, 0);
  } else {
    lower = Rf_pnorm5(curve.z, 0, 1, 1, 0);
    upper = Rf_pnorm5(-curve.z, 0, 1, 1, 0);
  }
  const double t = ISNAN(lower) || ISNAN(upper) ? lower + upper : std::min(lower, upper);
  const double p = 2 * t;
  return ISNAN(p) ? p + 1 : std::min(p, 1.0);
}

// Scratch of one call, sized once: the values of a column or a pair in
// sorted order, the pair's row map, and its ranks, scores and sorted ranks.
struct SpearmanScratch {
  std::vector<Keyed> keyed;
  std::vector<R_xlen_t> place;  // row -> position among the pair's complete rows, or -1
  std::vector<double> rank_x, rank_y, score_x, score_y, sorted_x, sorted_y;
  ScorePowers powers;
  MomentWork moments;

  explicit SpearmanScratch(R_xlen_t n)
      : place(n), rank_x(n), rank_y(n), score_x(n), score_y(n), sorted_x(n), sorted_y(n),
        powers(n), moments(n) {
    keyed.reserve(n);
  }
};

// What a column keeps for the whole call.  Every column with pairs that
// have missing values is sorted once: the stable order of its non-missing
// rows, from which the order of any subset of them follows by skipping.  A
// column without missing values is also ranked once over all n rows; its
// mean rank, the sum of its squared rank deviations and its score moments
// are the same in every pair of two such columns, so they are kept too.
struct RankedColumn {
  bool complete = false;
  bool sorted = false;
  bool tied = false;  // of the ranked column: whether its values hold a tie
  std::vector<R_xlen_t> order;
  std::vector<double> ranks, scores;
  ScoreMoments moments;
  double mean = 0;
  long double squares = 0;
  // Twice the scores as integers, and twice (mean - shift), when both are
  // whole numbers (see exact_rank_sums).
  bool doubled_ready = false;
  std::vector<std::int32_t> doubled;
  std::int64_t doubled_total = 0, doubled_offset = 0;
};

// Leaves the column's non-missing values, stably sorted, in keyed.
void sort_column(RankedColumn& column, const NumericColumn& view, R_xlen_t n,
                 std::vector<Keyed>& keyed) {
  keyed.resize(n);
  const R_xlen_t m = with_values(view, [&](auto x) {
    Keyed* out = keyed.data();
    R_xlen_t u = 0;
    for (R_xlen_t t = 0; t < n; ++t) {
      const double v = x[t];
      out[u] = {v, t};
      u += !is_missing(v);
    }
    return u;
  });
  keyed.resize(m);
  std::sort(keyed.begin(), keyed.end(), keyed_less);
  column.order.resize(keyed.size());
  for (std::size_t u = 0; u < keyed.size(); ++u) column.order[u] = keyed[u].position;
  column.sorted = true;
}

// Above this many rows the integer sums of exact_rank_sums could overflow.
constexpr R_xlen_t exact_rows_max = 2000000;

// The ranks of a column without missing values; with_moments adds the
// score moments that p-values from the fitted curve need.
void rank_column(RankedColumn& column, const NumericColumn& view, R_xlen_t n,
                 SpearmanScratch& s, bool with_moments) {
  sort_column(column, view, n, s.keyed);
  column.ranks.resize(n);
  column.scores.resize(n);
  double* sorted = s.sorted_x.data();
  average_ranks(s.keyed.data(), n, column.ranks.data(), sorted);
  column.tied = ranks_tied(sorted, n);
  const double shift = centred_scores(column.ranks.data(), n, column.scores.data());

  column.mean = refined_mean(column.ranks.data(), n);
  const long double squares =
      add_squared_deviations(Contiguous{column.ranks.data()}, n, column.mean);
  column.squares = squares;

  // Every p-value of the column's pairs needs the moments, and the ranks are
  // at hand in ascending order now; a constant column has no p-values.
  if (with_moments && n >= 4 && squares > 0) {
    for (R_xlen_t t = 0; t < n; ++t) sorted[t] -= shift;
    column.moments = score_moments(sorted, n, s.powers, s.moments);
  }

  const double offset = 2 * (column.mean - shift);
  if (n <= exact_rows_max && offset == std::trunc(offset) && std::fabs(offset) <= 2) {
    column.doubled.resize(n);
    std::int64_t total = 0;
    for (R_xlen_t t = 0; t < n; ++t) {
      // Ranks are whole or half numbers and the shift is whole.
      column.doubled[t] = static_cast<std::int32_t>(2 * column.scores[t]);
      total += column.doubled[t];
    }
    column.doubled_total = total;
    column.doubled_offset = static_cast<std::int64_t>(offset);
    column.doubled_ready = true;
  }
}

// For two ranked columns: sum(a * b) of their scores and the sum of the
// products of their rank deviations, exactly.  Twice a score is a whole
// number of at most n + 1 in size, and so is twice a rank deviation, so with
// n <= 2e6 every product and every partial sum is a whole number of fewer
// than 63 bits in quarters: the extended-precision sums in row order have
// no rounding at all and equal these integer sums.  The deviation products
// follow from the score products:
//   4 sum(dx dy) = sum((qx - ox)(qy - oy))
//                = sum(qx qy) - oy sum(qx) - ox sum(qy) + n ox oy.
struct ExactSums {
  long double score_products, deviation_products;
};

ExactSums exact_rank_sums(const RankedColumn& x, const RankedColumn& y, R_xlen_t n) {
  const std::int32_t* qx = x.doubled.data();
  const std::int32_t* qy = y.doubled.data();
  std::int64_t products = 0;
  for (R_xlen_t t = 0; t < n; ++t) products += static_cast<std::int64_t>(qx[t]) * qy[t];
  const std::int64_t deviations = products - y.doubled_offset * x.doubled_total -
                                  x.doubled_offset * y.doubled_total +
                                  static_cast<std::int64_t>(n) * x.doubled_offset * y.doubled_offset;
  return {static_cast<long double>(products) / 4, static_cast<long double>(deviations) / 4};
}

// A pair's correlation and, where it has a p-value, the curve that gives
// it.
struct SpearmanResult {
  double r;
  bool has_p;
  TailCurve curve;
};

const SpearmanResult no_correlation = {NA_REAL, false, {}};

// The correlation of two complete columns from their cached ranks, and
// sum(a * b) of their scores where the exact sums give it on the way (else
// NaN).
struct CompleteCorrelation {
  double r, S;
};

CompleteCorrelation complete_pair_r(const RankedColumn& x, const RankedColumn& y, R_xlen_t n) {
  if (x.doubled_ready && y.doubled_ready) {
    const ExactSums sums = exact_rank_sums(x, y, n);
    return {correlation_from_sums(sums.deviation_products, x.squares, y.squares, n),
            clamped_to_double(sums.score_products)};
  }
  long double sxy = 0;
  const long double mx = x.mean, my = y.mean;
  for (R_xlen_t t = 0; t < n; ++t) sxy += (x.ranks[t] - mx) * (y.ranks[t] - my);
  return {correlation_from_sums(sxy, x.squares, y.squares, n), R_NaN};
}

// A pair of two complete columns, from their cached ranks.
SpearmanResult complete_pair(const RankedColumn& x, const RankedColumn& y, R_xlen_t n) {
  const CompleteCorrelation c = complete_pair_r(x, y, n);
  if (ISNAN(c.r) || n == 2) return {c.r, false, {}};
  const double S = ISNAN(c.S) ? score_product(x.scores.data(), y.scores.data(), n) : c.S;
  return {c.r, true, spearman_tail_curve(n, x.moments, y.moments, c.r, S)};
}

// The pair's complete rows: place[t] is the position of row t among them,
// or -1.  x is tested first; NA and NaN are missing, infinities are not.
template <class X, class Y>
R_xlen_t place_complete_rows(X x, Y y, R_xlen_t n, R_xlen_t* place) {
  R_xlen_t c = 0;
  for (R_xlen_t t = 0; t < n; ++t) {
    const bool keep = !is_missing(x[t]) && !is_missing(y[t]);
    place[t] = keep ? c : -1;
    c += keep;
  }
  return c;
}

// Ranks of a column's values on the pair's complete rows, from the column's
// sorted order: skipping the rows outside the pair leaves the stable order
// of the pair's values, so no sort per pair is needed.
void pair_ranks(const RankedColumn& column, const NumericColumn& view, const R_xlen_t* place,
                R_xlen_t c, std::vector<Keyed>& keyed, double* ranks, double* sorted) {
  keyed.resize(column.order.size());
  with_values(view, [&](auto x) {
    Keyed* out = keyed.data();
    R_xlen_t u = 0;
    for (const R_xlen_t row : column.order) {
      const R_xlen_t at = place[row];
      out[u] = {x[row], at};
      u += at >= 0;
    }
    return 0;
  });
  average_ranks(keyed.data(), c, ranks, sorted);
}

// A pair with missing values in either column, ranked within its c
// complete rows (ranks and sorted ranks in the scratch).
SpearmanResult ranked_pair(R_xlen_t c, SpearmanScratch& s) {
  const double r = correlation_from_deviations(s.rank_x.data(), s.rank_y.data(), c);
  if (ISNAN(r) || c == 2) return {r, false, {}};
  const double shift_x = centred_scores(s.rank_x.data(), c, s.score_x.data());
  const double shift_y = centred_scores(s.rank_y.data(), c, s.score_y.data());
  ScoreMoments mx, my;  // not used below four rows
  if (c > 3) {
    for (R_xlen_t t = 0; t < c; ++t) s.sorted_x[t] -= shift_x;
    for (R_xlen_t t = 0; t < c; ++t) s.sorted_y[t] -= shift_y;
    mx = score_moments(s.sorted_x.data(), c, s.powers, s.moments);
    my = score_moments(s.sorted_y.data(), c, s.powers, s.moments);
  }
  const double S = score_product(s.score_x.data(), s.score_y.data(), c);
  return {r, true, spearman_tail_curve(c, mx, my, r, S)};
}

bool column_complete(const NumericColumn& view, R_xlen_t n) {
  return with_values(view, [&](auto x) {
    for (R_xlen_t t = 0; t < n; ++t) {
      if (is_missing(x[t])) return false;
    }
    return true;
  });
}

}  // namespace

namespace {

// A thread's Spearman scratch takes about this many bytes a row (the
// SpearmanScratch vectors), and the scratch of all threads is kept within
// the budget (or one thread's, when that is more).
constexpr double spearman_scratch_per_row = 160;
constexpr double spearman_scratch_budget = 1 << 30;

// The threads worth starting for `work` rows of ranking or pairs over
// columns of n rows, within the scratch budget.
int spearman_threads(R_xlen_t work, R_xlen_t n) {
  const int threads = threads_for(work, pair_rows_per_thread);
  const double fit = spearman_scratch_budget / (spearman_scratch_per_row * std::max<R_xlen_t>(n, 1));
  return fit >= threads ? threads : std::max(1, static_cast<int>(fit));
}

// The one-time work on the columns, before any pair, each column on one
// thread: a complete column that meets another complete one is ranked, and
// every column of a pair with missing values is sorted.  On one thread the
// work would be done when the first pair needs it; its results are the
// same whenever it is done.
void prepare_columns(const std::vector<NumericColumn>& cols, std::vector<RankedColumn>& ranked,
                     R_xlen_t n) {
  const R_xlen_t k = static_cast<R_xlen_t>(cols.size());
  R_xlen_t complete = 0;
  for (const RankedColumn& c : ranked) complete += c.complete;
  // A column with missing values makes every column meet one.
  const bool sorts = complete < k;
  auto ranks = [&](R_xlen_t c) { return ranked[c].complete && complete >= 2; };
  std::vector<R_xlen_t> todo;
  for (R_xlen_t c = 0; c < k && k >= 2 && n >= 2; ++c) {
    if (ranks(c) || sorts) todo.push_back(c);
  }
  const R_xlen_t columns = static_cast<R_xlen_t>(todo.size());
  split_work(columns, spearman_threads(columns * n, n), [&](ItemRange r, SharedWork& shared) {
    SpearmanScratch scratch(n);
    for (R_xlen_t t = r.begin; t < r.end; ++t) {
      if (!shared.keep_going()) return;
      const R_xlen_t c = todo[t];
      if (ranks(c)) rank_column(ranked[c], cols[c], n, scratch, true);  // sorts it too
      if (sorts && !ranked[c].sorted) sort_column(ranked[c], cols[c], n, scratch.keyed);
    }
  });
}

// The pair's correlation and p-value, from the prepared columns.
SpearmanResult spearman_pair(const std::vector<NumericColumn>& cols,
                             const std::vector<RankedColumn>& ranked, ColumnPair pair,
                             R_xlen_t n, std::unique_ptr<SpearmanScratch>& scratch,
                             double* count) {
  const R_xlen_t i = pair.i, j = pair.j;
  if (ranked[i].complete && ranked[j].complete) {
    *count = static_cast<double>(n);
    if (n < 2) return no_correlation;
    return complete_pair(ranked[i], ranked[j], n);
  }
  if (!scratch) scratch.reset(new SpearmanScratch(n));
  SpearmanScratch& s = *scratch;
  R_xlen_t* place = s.place.data();
  const R_xlen_t c = with_pair(cols[i], cols[j], [&](auto x, auto y) {
    return place_complete_rows(x, y, n, place);
  });
  *count = static_cast<double>(c);
  if (c < 2) return no_correlation;
  pair_ranks(ranked[i], cols[i], place, c, s.keyed, s.rank_x.data(), s.sorted_x.data());
  pair_ranks(ranked[j], cols[j], place, c, s.keyed, s.rank_y.data(), s.sorted_y.data());
  return ranked_pair(c, s);
}

}  // namespace

[[cpp11::register]] cpp11::writable::list pwcorr_spearman(cpp11::list columns) {
  const R_xlen_t n = correlation_rows(columns);
  const R_xlen_t k = columns.size();
  std::vector<NumericColumn> cols;
  std::vector<RankedColumn> ranked(k);
  cols.reserve(k);
  for (R_xlen_t j = 0; j < k; ++j) {
    cols.emplace_back(columns[j]);
    ranked[j].complete = column_complete(cols[j], n);
  }
  const R_xlen_t pairs = pair_count(k);
  cpp11::writable::doubles r_out(pairs), n_out(pairs), p_out(pairs);
  double* r = REAL(r_out);
  double* counts = REAL(n_out);
  double* p = REAL(p_out);

  prepare_columns(cols, ranked, n);
  // Each thread has scratch of its own, made when a pair with missing
  // values first needs it.  The p-values are read off their curves on the
  // main thread.
  std::vector<SpearmanResult> results(pairs);
  split_work(pairs, spearman_threads(pairs * n, n), [&](ItemRange range, SharedWork& shared) {
    std::unique_ptr<SpearmanScratch> scratch;
    for_pairs_in(range, k, shared, [&](ColumnPair pair) {
      results[pair.at] = spearman_pair(cols, ranked, pair, n, scratch, counts + pair.at);
    });
  });
  for (R_xlen_t at = 0; at < pairs; ++at) {
    r[at] = results[at].r;
    p[at] = results[at].has_p ? spearman_p_value(results[at].curve) : NA_REAL;
  }
  return named_result({r_out, n_out, p_out}, {"r", "n", "p"});
}

// ---------------------------------------------------------------------------
// Exact Spearman p-value for small pairs: the fast path of cor_pairs() for
// pairs of at most 9 complete rows, where the statistic takes a few dozen
// values and the beta curve of pwcorr_spearman, fitted to its moments, is a
// poor stand-in for that discrete distribution.  Every ordering of the y
// ranks against the x ranks is enumerated (9! = 362880 at most).

namespace {

// Beyond 9 rows enumeration is slow (10! orderings and growing fast), and the
// fitted curve is good enough there.
constexpr R_xlen_t exact_rank_rows = 9;

// Ranks are averages of 1-based places, so twice a rank is a whole number
// from 2 to 2m; false for anything else, NA included.
bool doubled_ranks(const double* ranks, R_xlen_t m, int* out) {
  for (R_xlen_t t = 0; t < m; ++t) {
    const double twice = 2 * ranks[t];
    if (!(twice >= 2 && twice <= 2 * static_cast<double>(m))) return false;
    out[t] = static_cast<int>(twice);
    if (out[t] != twice) return false;
  }
  return true;
}

// The orderings of v[0 .. len - 1] (the rest of v left in place) whose
// distance |rows * S - mean_scaled| is at least `observed`, where S is
// sum u_t v_t, `s` for v as given.  Orderings are visited by Heap's method,
// one swap apart, so S moves by one product each.
long orderings_at_least(const int* u, int* v, int len, int rows, int s, int mean_scaled,
                        int observed) {
  long at_least = std::abs(rows * s - mean_scaled) >= observed;
  int counter[exact_rank_rows] = {0};
  for (int i = 1; i < len;) {
    if (counter[i] < i) {
      const int j = i % 2 == 0 ? 0 : counter[i];
      s += (u[j] - u[i]) * (v[i] - v[j]);
      std::swap(v[i], v[j]);
      if (std::abs(rows * s - mean_scaled) >= observed) ++at_least;
      ++counter[i];
      i = 1;
    } else {
      counter[i] = 0;
      ++i;
    }
  }
  return at_least;
}

// Orderings below which a thread is not worth starting (bench/corr.R): an
// ordering takes a few nanoseconds.
constexpr R_xlen_t orderings_per_thread = R_xlen_t(1) << 16;

// The share of orderings of the y ranks whose statistic lies at least as far
// from its permutation mean as the observed pairing does.  With u and v the
// doubled ranks, S = sum u_t v_t and the mean of S is sum(u) sum(v) / m, so
// m S - sum(u) sum(v) is the distance from the mean in whole numbers (below
// 9 * 2916), and ties in distance are decided exactly.  On threads, part q
// counts the orderings that put v[q] last: the counts are whole numbers, so
// their total is the one of a single enumeration.
double exact_orderings_share(const int* u, const int* v, int rows, int threads) {
  int sum_u = 0, sum_v = 0, s = 0;
  for (int t = 0; t < rows; ++t) {
    sum_u += u[t];
    sum_v += v[t];
    s += u[t] * v[t];
  }
  const int mean_scaled = sum_u * sum_v;
  const int observed = std::abs(rows * s - mean_scaled);
  long orderings = 1;
  for (int t = 2; t <= rows; ++t) orderings *= t;
  if (threads == 1) {
    int w[exact_rank_rows];
    std::copy(v, v + rows, w);
    const long at_least = orderings_at_least(u, w, rows, rows, s, mean_scaled, observed);
    return static_cast<double>(at_least) / static_cast<double>(orderings);
  }
  long part_at_least[exact_rank_rows] = {0};
  split_work(rows, threads, [&](ItemRange r, SharedWork&) {
    for (R_xlen_t q = r.begin; q < r.end; ++q) {
      int w[exact_rank_rows];
      std::copy(v, v + rows, w);
      const int last = rows - 1;
      // S after swapping v[q] and v[last].
      const int moved = s + (u[q] - u[last]) * (w[last] - w[q]);
      std::swap(w[q], w[last]);
      part_at_least[q] = orderings_at_least(u, w, last, rows, moved, mean_scaled, observed);
    }
  });
  long at_least = 0;
  for (int q = 0; q < rows; ++q) at_least += part_at_least[q];
  return static_cast<double>(at_least) / static_cast<double>(orderings);
}

long factorial(int m) {
  long f = 1;
  for (int t = 2; t <= m; ++t) f *= t;
  return f;
}

}  // namespace

[[cpp11::register]] double spearman_exact_p(cpp11::doubles x_ranks, cpp11::doubles y_ranks) {
  const R_xlen_t m = x_ranks.size();
  if (y_ranks.size() != m || m > exact_rank_rows) {
    cpp11::stop("Exact p-values need two rank vectors of one length, at most 9.");
  }
  int u[exact_rank_rows], v[exact_rank_rows];
  if (!doubled_ranks(read_only_doubles(x_ranks), m, u) ||
      !doubled_ranks(read_only_doubles(y_ranks), m, v)) {
    cpp11::stop("Ranks must be multiples of 1/2 from 1 to the number of rows.");
  }
  const int rows = static_cast<int>(m);
  return exact_orderings_share(u, v, rows, threads_for(factorial(rows), orderings_per_thread));
}

// ---------------------------------------------------------------------------
// Correlations within groups: one pass over the groups, each group's rows
// gathered once per thread and every pair of the group correlated on them
// by the steps of the ungrouped kernels, so that a group's results are
// those of its rows alone.

namespace {

enum class Method { pearson, spearman, kendall };

Method method_named(const cpp11::strings& method) {
  if (method.size() == 1 && method[0] != NA_STRING) {
    const std::string name = method[0];
    if (name == "pearson") return Method::pearson;
    if (name == "spearman") return Method::spearman;
    if (name == "kendall") return Method::kendall;
  }
  cpp11::stop("The correlation method must be \"pearson\", \"spearman\" or \"kendall\".");
}

// Where each group's results go, and what they are.
struct GroupedOut {
  double *r, *counts, *p;
  int* tied;
  KendallPair* kendall;  // Kendall: what the p-value needs, finished on the main thread
};

// One thread's copy of a group's rows (those that enter: rows of weight 0
// take no part in r, so none in n either) and the work areas of its pairs,
// each sized for the largest group when first needed.
struct GroupScratch {
  std::vector<R_xlen_t> rows;
  std::vector<std::vector<double>> values;
  std::vector<double> weights;
  std::vector<NumericColumn> views;
  std::vector<double> bw, bx, by;
  std::unique_ptr<SpearmanScratch> spearman;
  std::vector<RankedColumn> ranked;
  std::vector<RowPair> pairs, merge;
};

// Copies the group's rows of every column (and the weights) into the
// scratch, in row order; returns their number.
R_xlen_t gather_group(const std::vector<NumericColumn>& cols, const int* order, R_xlen_t begin,
                      R_xlen_t size, const double* w, GroupScratch& g) {
  g.rows.clear();
  for (R_xlen_t t = begin; t < begin + size; ++t) {
    const R_xlen_t row = order != nullptr ? order[t] - 1 : t;
    if (w == nullptr || w[row] > 0) g.rows.push_back(row);
  }
  const R_xlen_t m = static_cast<R_xlen_t>(g.rows.size());
  const R_xlen_t* rows = g.rows.data();
  g.values.resize(cols.size());
  g.views.clear();
  for (std::size_t j = 0; j < cols.size(); ++j) {
    std::vector<double>& out = g.values[j];
    out.resize(m);
    with_values(cols[j], [&](auto x) {
      for (R_xlen_t u = 0; u < m; ++u) out[u] = x[rows[u]];
      return 0;
    });
    g.views.emplace_back(out.data());
  }
  if (w != nullptr) {
    g.weights.resize(m);
    for (R_xlen_t u = 0; u < m; ++u) g.weights[u] = w[rows[u]];
  }
  return m;
}

void pearson_group(GroupScratch& g, R_xlen_t m, bool weighted, bool weighted_n,
                   R_xlen_t largest, const GroupedOut& out, R_xlen_t at) {
  const R_xlen_t k = static_cast<R_xlen_t>(g.views.size());
  if (weighted && g.bw.empty()) {
    g.bw.resize(largest);
    g.bx.resize(largest);
    g.by.resize(largest);
  }
  for (ColumnPair pair = pair_at(0, k); pair.at < pair_count(k); next_pair(pair, k)) {
    const DoubleValues x{g.values[pair.i].data()}, y{g.values[pair.j].data()};
    double& r = out.r[at + pair.at];
    double& count = out.counts[at + pair.at];
    if (weighted) {
      const WeightedRows rows =
          gather_weighted(x, y, g.weights.data(), m, g.bw.data(), g.bx.data(), g.by.data());
      count = weighted_n ? clamped_to_double(rows.weight_sum) : static_cast<double>(rows.count);
      r = weighted_correlation(g.bw.data(), g.bx.data(), g.by.data(), rows.kept, rows.wmax);
    } else {
      const PairSums sums = plain_sums(x, y, m);
      count = static_cast<double>(sums.count);
      r = sums.count < 2 ? NA_REAL : pearson_in_place(x, y, m, sums);
    }
  }
}

// The exact p-value of a tied pair of at most 9 rows from its ranks.
double tied_exact_p(const double* x_ranks, const double* y_ranks, R_xlen_t c) {
  int u[exact_rank_rows], v[exact_rank_rows];
  doubled_ranks(x_ranks, c, u);
  doubled_ranks(y_ranks, c, v);
  return exact_orderings_share(u, v, static_cast<int>(c), 1);
}

// Spearman pairs of a group: r, n, whether the pair's rows hold ties, and
// the exact p-value of tied pairs of at most 9 rows (the other p-values
// follow from r and n, for all groups at once).  Columns are ranked or
// sorted when a pair first needs them.
void spearman_group(GroupScratch& g, R_xlen_t m, R_xlen_t largest, const GroupedOut& out,
                    R_xlen_t at) {
  const R_xlen_t k = static_cast<R_xlen_t>(g.views.size());
  if (!g.spearman) g.spearman.reset(new SpearmanScratch(largest));
  SpearmanScratch& s = *g.spearman;
  g.ranked.resize(k);
  std::vector<char> ranked(k, 0);
  for (R_xlen_t j = 0; j < k; ++j) {
    g.ranked[j] = RankedColumn();
    g.ranked[j].complete = column_complete(g.views[j], m);
  }
  auto ranks_of = [&](R_xlen_t j) -> const RankedColumn& {
    if (!ranked[j]) rank_column(g.ranked[j], g.views[j], m, s, false);
    ranked[j] = 1;
    return g.ranked[j];
  };
  auto order_of = [&](R_xlen_t j) -> const RankedColumn& {
    if (!g.ranked[j].sorted) sort_column(g.ranked[j], g.views[j], m, s.keyed);
    return g.ranked[j];
  };
  for (ColumnPair pair = pair_at(0, k); pair.at < pair_count(k); next_pair(pair, k)) {
    const R_xlen_t place_at = at + pair.at;
    double r = NA_REAL, p = NA_REAL;
    R_xlen_t c;
    bool tied = false;
    const double *x_ranks = nullptr, *y_ranks = nullptr;
    if (g.ranked[pair.i].complete && g.ranked[pair.j].complete) {
      c = m;
      if (c >= 2) {
        const RankedColumn& x = ranks_of(pair.i);
        const RankedColumn& y = ranks_of(pair.j);
        r = complete_pair_r(x, y, c).r;
        tied = x.tied || y.tied;
        x_ranks = x.ranks.data();
        y_ranks = y.ranks.data();
      }
    } else {
      c = place_complete_rows(DoubleValues{g.values[pair.i].data()},
                              DoubleValues{g.values[pair.j].data()}, m, s.place.data());
      if (c >= 2) {
        pair_ranks(order_of(pair.i), g.views[pair.i], s.place.data(), c, s.keyed,
                   s.rank_x.data(), s.sorted_x.data());
        pair_ranks(order_of(pair.j), g.views[pair.j], s.place.data(), c, s.keyed,
                   s.rank_y.data(), s.sorted_y.data());
        tied = ranks_tied(s.sorted_x.data(), c) || ranks_tied(s.sorted_y.data(), c);
        r = correlation_from_deviations(s.rank_x.data(), s.rank_y.data(), c);
        x_ranks = s.rank_x.data();
        y_ranks = s.rank_y.data();
      }
    }
    if (tied && c <= exact_rank_rows && !ISNAN(r)) p = tied_exact_p(x_ranks, y_ranks, c);
    out.r[place_at] = r;
    out.counts[place_at] = static_cast<double>(c);
    out.p[place_at] = p;
    out.tied[place_at] = tied;
  }
}

// Kendall's tau of a pair on its complete rows among rows 0 .. m - 1, into
// the cell at `at` (rows and work hold at least m rows each).
template <class X, class Y>
void kendall_cell(X x, Y y, R_xlen_t m, RowPair* rows, RowPair* work, const GroupedOut& out,
                  R_xlen_t at) {
  R_xlen_t c = 0;
  for (R_xlen_t t = 0; t < m; ++t) {
    const double xv = x[t], yv = y[t];
    rows[c] = {xv, yv};
    c += !is_missing(xv) && !is_missing(yv);
  }
  const KendallPair tau = kendall_tau(rows, work, c);
  out.kendall[at] = tau;
  out.r[at] = tau.tau;
  out.counts[at] = static_cast<double>(c);
  out.tied[at] = tau.tied;
}

void kendall_group(GroupScratch& g, R_xlen_t m, R_xlen_t largest, const GroupedOut& out,
                   R_xlen_t at) {
  const R_xlen_t k = static_cast<R_xlen_t>(g.views.size());
  if (g.pairs.empty()) {
    g.pairs.resize(std::max<R_xlen_t>(largest, 1));
    g.merge.resize(std::max<R_xlen_t>(largest, 1));
  }
  for (ColumnPair pair = pair_at(0, k); pair.at < pair_count(k); next_pair(pair, k)) {
    kendall_cell(DoubleValues{g.values[pair.i].data()}, DoubleValues{g.values[pair.j].data()}, m,
                 g.pairs.data(), g.merge.data(), out, at + pair.at);
  }
}

// Kendall's tau of the pairs of columns read in place, all rows one group:
// threads over the pairs, each pair on one thread.
void kendall_pairs(const std::vector<NumericColumn>& cols, R_xlen_t n, const GroupedOut& out) {
  const R_xlen_t k = static_cast<R_xlen_t>(cols.size()), pairs = pair_count(k);
  split_work(pairs, pair_threads(pairs, n), [&](ItemRange range, SharedWork& shared) {
    std::vector<RowPair> rows(std::max<R_xlen_t>(n, 1)), work(std::max<R_xlen_t>(n, 1));
    for_pairs_in(range, k, shared, [&](ColumnPair pair) {
      with_pair(cols[pair.i], cols[pair.j], [&](auto x, auto y) {
        kendall_cell(x, y, n, rows.data(), work.data(), out, pair.at);
        return 0;
      });
    });
  });
}

// The row numbers in group order (1-based), checked, or NULL for rows
// stored group after group.
const int* checked_order(SEXP order, R_xlen_t n) {
  if (order == R_NilValue) return nullptr;
  if (TYPEOF(order) != INTSXP || Rf_xlength(order) != n) {
    cpp11::stop("The row order must be NULL or one row number per row.");
  }
  const int* rows = read_only_ints(order);
  for (R_xlen_t t = 0; t < n; ++t) {
    if (!(rows[t] >= 1 && rows[t] <= n)) {
      cpp11::stop("The row order must be NULL or one row number per row.");
    }
  }
  return rows;
}

// Rows of pair work (a group's rows times its pairs) between polls.
constexpr R_xlen_t group_rows_per_poll = R_xlen_t(1) << 16;

// Rows of pair work below which a thread over groups is not worth starting:
// gathering a row and its Pearson passes take about 10 ns, its ranks or its
// share of tau some tens, and at 4096 rows of Pearson pairs in groups of 64
// a second thread already takes the time from 47 to 32 microseconds.
constexpr R_xlen_t group_rows_per_thread = R_xlen_t(1) << 12;

// Threads over the groups, each thread gathering its groups' rows in turn.
void correlate_groups(const std::vector<NumericColumn>& cols, const int* rows,
                      const std::vector<R_xlen_t>& begin, const double* w, Method kind,
                      bool weighted_n, R_xlen_t largest, const GroupedOut& out) {
  const R_xlen_t groups = static_cast<R_xlen_t>(begin.size()) - 1;
  const R_xlen_t pairs = pair_count(static_cast<R_xlen_t>(cols.size()));
  const bool weighted = w != nullptr;
  const int threads = threads_for(begin[groups] * pairs, group_rows_per_thread);
  split_work(pairs == 0 ? 0 : groups, threads, [&](ItemRange range, SharedWork& shared) {
    GroupScratch scratch;
    R_xlen_t since_poll = group_rows_per_poll;
    for (R_xlen_t g = range.begin; g < range.end; ++g) {
      if (since_poll >= group_rows_per_poll) {
        if (!shared.keep_going()) return;
        since_poll = 0;
      }
      const R_xlen_t m = gather_group(cols, rows, begin[g], begin[g + 1] - begin[g], w, scratch);
      since_poll += (m + 1) * pairs;
      switch (kind) {
        case Method::pearson:
          pearson_group(scratch, m, weighted, weighted_n, largest, out, g * pairs);
          break;
        case Method::spearman:
          spearman_group(scratch, m, largest, out, g * pairs);
          break;
        case Method::kendall:
          kendall_group(scratch, m, largest, out, g * pairs);
          break;
      }
    }
  });
}

}  // namespace

// Every pair of the columns within each group: the groups' rows come in
// `order` (NULL: as stored) group after group, `sizes` of them each.  r, n
// and, for Spearman, whether each pair's rows hold ties and the exact
// p-value of tied pairs of at most 9 rows (NA otherwise); for Kendall every
// p-value.  Results are group after group, the pairs in pair order.
[[cpp11::register]] cpp11::writable::list grouped_correlations(cpp11::list columns,
                                                               SEXP weights, bool weighted_n,
                                                               cpp11::strings method, SEXP order,
                                                               cpp11::integers sizes) {
  const Method kind = method_named(method);
  const R_xlen_t n = correlation_rows(columns);
  const std::vector<NumericColumn> cols = correlation_columns(columns);
  const bool weighted = weights != R_NilValue;
  if (weighted && (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n)) {
    cpp11::stop("Weights must be a double vector with one value per row.");
  }
  if (weighted && kind != Method::pearson) {
    cpp11::stop("Weights are taken by Pearson correlations only.");
  }
  const int* rows = checked_order(order, n);
  const R_xlen_t groups = sizes.size();
  const int* size = read_only_ints(sizes);
  std::vector<R_xlen_t> begin(groups + 1, 0);
  R_xlen_t largest = 0;
  for (R_xlen_t g = 0; g < groups; ++g) {
    if (size[g] == NA_INTEGER || size[g] < 0) begin[groups] = -1;
    if (begin[groups] < 0) break;
    begin[g + 1] = begin[g] + size[g];
    largest = std::max<R_xlen_t>(largest, size[g]);
  }
  if (begin[groups] != n) {
    cpp11::stop("Group sizes must be counts of rows that add up to the number of rows.");
  }
  const double* w = weighted ? read_only_doubles(weights) : nullptr;
  const R_xlen_t k = static_cast<R_xlen_t>(cols.size()), pairs = pair_count(k);
  const R_xlen_t cells = groups * pairs;
  cpp11::writable::doubles r_out(cells), n_out(cells), p_out(cells);
  cpp11::writable::logicals tied_out(cells);
  std::vector<KendallPair> kendall(kind == Method::kendall ? cells : 0);
  const GroupedOut out{REAL(r_out), REAL(n_out), REAL(p_out), LOGICAL(tied_out),
                       kendall.data()};
  std::fill(out.p, out.p + cells, NA_REAL);
  std::fill(out.tied, out.tied + cells, 0);

  // One group of the rows as stored (an ungrouped call): threads over the
  // pairs, on the columns in place.
  if (kind == Method::kendall && groups == 1 && rows == nullptr) {
    kendall_pairs(cols, n, out);
  } else {
    correlate_groups(cols, rows, begin, w, kind, weighted_n, largest, out);
  }
  if (kind == Method::kendall) {
    KendallCounts counts;
    for (R_xlen_t c = 0; c < cells; ++c) out.p[c] = kendall_p_value(kendall[c], counts);
  }
  return named_result({r_out, n_out, p_out, tied_out}, {"r", "n", "p", "tied"});
}
