// Kendall's tau-b of a pair of columns and its p-value as cor.test() gives
// it.  The tau counts concordant and discordant pairs of rows in
// O(m log m) (Knight 1966): sort the rows by x (then y), count the ties in
// x and in both, then merge-sort by y, counting the exchanges, which are
// the discordant pairs; every count is a whole number in 64 bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "corr.h"
#include "rmath.h"

namespace {

bool by_x_then_y(const RowPair& a, const RowPair& b) {
  return a.x < b.x || (!(b.x < a.x) && a.y < b.y);
}

// Adds a run of t equal values to the sums of cor.test()'s variance: each
// term in double, as R computes them, the totals in extended precision, as
// R's sum() keeps them.
void add_run(TieSums& ties, std::int64_t t) {
  if (t < 2) return;
  const double v = static_cast<double>(t);
  ties.pairs += v * (v - 1);
  ties.spread += v * (v - 1) * (2 * v + 5);
  ties.triples += v * (v - 1) * (v - 2);
  ties.tied_pairs += t * (t - 1) / 2;
}

// The runs of equal values of `value` along rows[0 .. m - 1], which are in
// its order.
template <class Value>
TieSums runs_of(const RowPair* rows, R_xlen_t m, Value value) {
  TieSums ties;
  R_xlen_t s = 0;
  while (s < m) {
    R_xlen_t e = s + 1;
    while (e < m && value(rows[e]) == value(rows[s])) ++e;
    add_run(ties, e - s);
    s = e;
  }
  return ties;
}

// Sorts rows[0 .. m - 1] by y, stably, returning the number of exchanges:
// the pairs with the larger y first, which after the sort by x are the
// discordant pairs.
std::int64_t sort_by_y_counting(RowPair* rows, RowPair* work, R_xlen_t m) {
  std::int64_t exchanges = 0;
  for (R_xlen_t width = 1; width < m; width *= 2) {
    for (R_xlen_t lo = 0; lo < m; lo += 2 * width) {
      const R_xlen_t mid = std::min(lo + width, m), hi = std::min(lo + 2 * width, m);
      R_xlen_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) {
        if (rows[b].y < rows[a].y) {
          exchanges += mid - a;
          work[out++] = rows[b++];
        } else {
          work[out++] = rows[a++];
        }
      }
      while (a < mid) work[out++] = rows[a++];
      while (b < hi) work[out++] = rows[b++];
    }
    std::swap_ranges(work, work + m, rows);
  }
  return exchanges;
}

}  // namespace

KendallPair kendall_tau(RowPair* rows, RowPair* work, R_xlen_t m) {
  KendallPair out;
  out.count = m;
  if (m < 2) return out;
  std::sort(rows, rows + m, by_x_then_y);
  out.x = runs_of(rows, m, [](const RowPair& p) { return p.x; });
  // Pairs tied in both: runs of equal y within the runs of equal x.
  std::int64_t joint = 0;
  for (R_xlen_t s = 0; s < m;) {
    R_xlen_t e = s + 1;
    while (e < m && rows[e].x == rows[s].x && rows[e].y == rows[s].y) ++e;
    joint += static_cast<std::int64_t>(e - s) * (e - s - 1) / 2;
    s = e;
  }
  const std::int64_t discordant = sort_by_y_counting(rows, work, m);
  out.y = runs_of(rows, m, [](const RowPair& p) { return p.y; });
  const std::int64_t all = static_cast<std::int64_t>(m) * (m - 1) / 2;
  const std::int64_t untied_x = all - out.x.tied_pairs, untied_y = all - out.y.tied_pairs;
  out.tied = out.x.tied_pairs > 0 || out.y.tied_pairs > 0;
  if (untied_x == 0 || untied_y == 0) return out;
  // As cor() sums sign(x_i - x_j) sign(y_i - y_j) over the ordered pairs
  // i != j (twice each unordered pair) and divides by the products of the
  // square roots of its two counts of untied pairs, rounded to double.
  const std::int64_t s = all - out.x.tied_pairs - out.y.tied_pairs + joint - 2 * discordant;
  const double root_x = static_cast<double>(std::sqrt(static_cast<long double>(2 * untied_x)));
  const double root_y = static_cast<double>(std::sqrt(static_cast<long double>(2 * untied_y)));
  const long double tau = static_cast<long double>(2 * s) / (root_x * root_y);
  out.tau = tau > 1 ? 1.0 : tau < -1 ? -1.0 : static_cast<double>(tau);
  return out;
}

// cor.test()'s exact distribution: the number of orderings of m rows with
// k discordant pairs, counts[m][k] = sum_{i < m} counts[m - 1][k - i], each
// total added up in double in that order, as R's ckendall does.
const std::vector<double>& KendallCounts::of(int m) {
  if (static_cast<int>(counts_.size()) <= m) counts_.resize(m + 1);
  if (counts_[1].empty()) counts_[1] = {1.0};
  for (int r = 2; r <= m; ++r) {
    if (!counts_[r].empty()) continue;
    const std::vector<double>& below = counts_[r - 1];
    const int top = r * (r - 1) / 2;
    std::vector<double> row(top + 1);
    for (int k = 0; k <= top; ++k) {
      double s = 0;
      for (int i = 0; i < r; ++i) {
        const int at = k - i;
        if (at >= 0 && at < static_cast<int>(below.size())) s += below[at];
      }
      row[k] = s;
    }
    counts_[r] = std::move(row);
  }
  return counts_[m];
}

// cor.test()'s lower tail P(T <= q) of the concordant pairs of m rows.
double KendallCounts::lower_tail(double q, int m) {
  q = std::floor(q + 1e-7);
  if (q < 0) return 0;
  const int top = m * (m - 1) / 2;
  if (q > top) return 1;
  const std::vector<double>& row = of(m);
  double p = 0;
  for (int j = 0; j <= q; ++j) p += row[j];
  return p / Rf_gammafn(m + 1.0);
}

double kendall_p_value(const KendallPair& pair, KendallCounts& counts) {
  const double r = pair.tau;
  if (!std::isfinite(r)) return NA_REAL;
  const double n = static_cast<double>(pair.count);
  if (pair.count < kendall_exact_rows && !pair.tied) {
    const double q = std::nearbyint((r + 1) * n * (n - 1) / 4);
    const int m = static_cast<int>(pair.count);
    const double p = q > n * (n - 1) / 4 ? 1 - counts.lower_tail(q - 1, m)
                                          : counts.lower_tail(q, m);
    return std::min(2 * p, 1.0);
  }
  const double x_pairs = static_cast<double>(pair.x.pairs);
  const double y_pairs = static_cast<double>(pair.y.pairs);
  const double all = n * (n - 1) / 2;
  const double S = r * std::sqrt((all - x_pairs / 2) * (all - y_pairs / 2));
  const double v0 = n * (n - 1) * (2 * n + 5);
  const double v1 = x_pairs * y_pairs;
  const double v2 = static_cast<double>(pair.x.triples) * static_cast<double>(pair.y.triples);
  const double var_S = (v0 - static_cast<double>(pair.x.spread) -
                        static_cast<double>(pair.y.spread)) / 18 +
                       v1 / (2 * n * (n - 1)) + v2 / (9 * n * (n - 1) * (n - 2));
  const double z = S / std::sqrt(var_S);
  const double lower = Rf_pnorm5(z, 0, 1, 1, 0), upper = Rf_pnorm5(z, 0, 1, 0, 0);
  return 2 * (ISNAN(lower) || ISNAN(upper) ? lower + upper : std::min(lower, upper));
}
