// Two-sided p-values of Spearman correlations between untied ranks, for
// cor_pairs(): exact from the permutation distribution where it is quickly
// counted, from the Edgeworth series of Best and Roberts (1975, algorithm
// AS 89) above.  Without ties the null distribution depends on the number
// of rows alone, so it is counted once per call and serves every pair of
// that many rows.

#include <cpp11.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "columns.h"
#include "rmath.h"

namespace {

// Up to this many rows the permutation distribution is counted: 2^15 subsets
// of some dozens of sums each, a few hundredths of a second.  The count
// grows as 2^n, while beyond it the Edgeworth series is within 1e-4 of the
// exact p-value (about 1% of it near 0.05).
constexpr int exact_untied_rows = 15;

// The subsets of k of the values 1..n in colexicographic order (the
// combinatorial number system, the order in which Gosper's step visits
// them), each with the counts of the sums T_k = sum(i * pi(i)) over the
// positions i = 1..k that its values can take there: from `low` (the values
// in descending order) to the ascending arrangement, stored from `start`.
struct SubsetLayer {
  std::vector<std::int64_t> low, start;
  std::vector<std::uint64_t> counts;
};

template <class F>
void each_subset(int n, int k, F f) {
  const std::uint32_t last = k == 0 ? 0 : ((1u << k) - 1) << (n - k);
  std::uint32_t mask = (1u << k) - 1;
  for (std::uint64_t rank = 0;; ++rank) {
    f(mask, rank);
    if (mask == last) return;
    const std::uint32_t lowest = mask & (0u - mask), ripple = mask + lowest;
    mask = (((ripple ^ mask) >> 2) / lowest) | ripple;
  }
}

SubsetLayer subset_layer(int n, int k) {
  SubsetLayer layer;
  std::int64_t at = 0;
  layer.start.push_back(0);
  each_subset(n, k, [&](std::uint32_t mask, std::uint64_t) {
    std::int64_t low = 0, high = 0;
    for (int b = 0, place = 0; b < n; ++b) {
      if (!(mask >> b & 1u)) continue;
      ++place;
      high += static_cast<std::int64_t>(place) * (b + 1);
      low += static_cast<std::int64_t>(k + 1 - place) * (b + 1);
    }
    layer.low.push_back(low);
    at += high - low + 1;
    layer.start.push_back(at);
  });
  layer.counts.assign(static_cast<std::size_t>(at), 0);
  return layer;
}

// The number of permutations pi of 1..n for each value of
// T = sum(i * pi(i)), indexed from 0: position k + 1 takes each value that
// the first k positions left, one layer of subsets after the other, two
// layers held at a time.  Counts are exact: n! < 2^64.
std::vector<std::uint64_t> untied_counts(int n) {
  std::vector<std::vector<std::uint64_t>> choose(n + 1, std::vector<std::uint64_t>(n + 2, 0));
  for (int a = 0; a <= n; ++a) {
    choose[a][0] = 1;
    for (int b = 1; b <= a; ++b) choose[a][b] = choose[a - 1][b - 1] + choose[a - 1][b];
  }
  auto rank_of = [&](std::uint32_t mask) {
    std::uint64_t rank = 0;
    int j = 0;
    for (int b = 0; b < n; ++b) {
      if (mask >> b & 1u) rank += choose[b][++j];
    }
    return rank;
  };
  SubsetLayer from = subset_layer(n, 0);
  from.counts[0] = 1;
  for (int k = 0; k < n; ++k) {
    SubsetLayer to = subset_layer(n, k + 1);
    each_subset(n, k, [&](std::uint32_t mask, std::uint64_t rank) {
      const std::uint64_t* counts = from.counts.data() + from.start[rank];
      const std::int64_t size = from.start[rank + 1] - from.start[rank];
      for (int v = 0; v < n; ++v) {
        if (mask >> v & 1u) continue;
        const std::uint64_t next = rank_of(mask | 1u << v);
        const std::int64_t shift =
            from.low[rank] + static_cast<std::int64_t>(k + 1) * (v + 1) - to.low[next];
        std::uint64_t* out = to.counts.data() + to.start[next] + shift;
        for (std::int64_t t = 0; t < size; ++t) out[t] += counts[t];
      }
    });
    from = std::move(to);
    cpp11::check_user_interrupt();
  }
  // The one subset of all n values: T from its low end.
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(from.low[0]), 0);
  counts.insert(counts.end(), from.counts.begin(), from.counts.end());
  return counts;
}

// The share of permutations whose T lies at least as far from its mean
// n (n + 1)^2 / 4 as the observed one, which is r (n^3 - n) / 12 away:
// distances in quarters are whole numbers.
double exact_untied_p(const std::vector<std::uint64_t>& counts, int n, double r) {
  const double cube = static_cast<double>(n) * n * n - n;
  const std::int64_t observed = std::llround(std::fabs(r) * cube / 3);
  const std::int64_t centre = static_cast<std::int64_t>(n) * (n + 1) * (n + 1);
  std::uint64_t at_least = 0, all = 0;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    all += counts[t];
    const std::int64_t distance = 4 * static_cast<std::int64_t>(t) - centre;
    if (std::llabs(distance) >= observed) at_least += counts[t];
  }
  return static_cast<double>(at_least) / static_cast<double>(all);
}

// P(D >= d) for D = sum((i - pi(i))^2) over permutations of n, by the
// Edgeworth series of AS 89 in the standardised statistic x of D (with a
// continuity correction of half the lattice step of 2): the normal tail
// and a correction for the exact fourth and sixth cumulants of D to order
// n^-3, whose coefficients are those published with the algorithm.
double standardised_d(double n, double d) {
  return (6 * (d - 1) / (n * (n * n - 1)) - 1) * std::sqrt(n - 1);
}

double edgeworth_upper(double n, double x) {
  const double b = 1 / n;
  const double y = x * x;
  const double u =
      x * b *
      (0.2274 + b * (0.2531 + 0.1745 * b) +
       y * (-0.0758 + b * (0.1033 + 0.3932 * b) -
            y * b *
                (0.0879 + 0.0151 * b -
                 y * (0.0072 - 0.0831 * b + y * b * (0.0131 - 4.6e-4 * y)))));
  return Rf_pnorm5(x, 0, 1, 0, 0) + u / std::exp(y / 2);
}

// Far out in the tail the series breaks down: its correction outgrows the
// normal tail it corrects, the sum turns negative, and further out it
// rises again (to 3e-6 at r = 0.997 of 16 rows, where the exact p-value is
// 1.5e-12).  It is taken only up to where it stops falling: the first of
// 4096 steps from the centre, x = 0, to the end of the range, a perfect
// correlation at x = sqrt(n - 1), where it does not fall.
double series_turning_point(double n) {
  constexpr int steps = 4096;
  const double end = std::sqrt(n - 1), step = end / steps;
  double last = edgeworth_upper(n, 0);
  for (int i = 1; i <= steps; ++i) {
    const double next = edgeworth_upper(n, i * step);
    if (next >= last) return (i - 1) * step;
    last = next;
  }
  return end;
}

// Two-sided: twice the tail on the side of the observed D (as cor.test()
// takes it), the lower tail P(D <= d) as the upper tail of the statistic
// reflected about its mean, where the series is symmetric.  In the tail
// the series falls short of the exact p-value; the t approximation,
// P(|t| >= r sqrt((n - 2) / (1 - r^2))) on n - 2 degrees of freedom (a beta
// tail in 1 - r^2), falls short too, but less so far out.  Below a p of
// 0.05 the larger of the two is taken, and beyond the series' turning point
// the t approximation alone.  Against the exact counts of 10 to 18 rows
// this is never farther from the exact p-value than the series alone, which
// is what cor.test() reports (near the centre the t approximation
// overshoots, and the series alone is taken); and it falls as |r| grows.
double approximate_untied_p(double n, double r, double turning_point) {
  const double mean = (n * n * n - n) / 6;
  const double d = std::nearbyint(mean * (1 - r));
  const double x = standardised_d(n, d > mean ? d : 2 * mean - d);
  const double t = std::fabs(r) < 1 ? Rf_pbeta((1 - r) * (1 + r), (n - 2) / 2, 0.5, 1, 0) : 0;
  if (x > turning_point) return t;
  const double series = 2 * edgeworth_upper(n, x);
  return series >= 0.05 ? std::min(series, 1.0) : std::max(series, t);
}

}  // namespace

// The p-values of Spearman correlations r between untied ranks of n rows
// each (NA stays NA).
[[cpp11::register]] cpp11::writable::doubles spearman_untied_p(cpp11::doubles r, int n) {
  if (n < 2) cpp11::stop("Untied p-values need at least two rows.");
  const R_xlen_t m = r.size();
  const double* values = read_only_doubles(r);
  for (R_xlen_t i = 0; i < m; ++i) {
    if (!(std::fabs(values[i]) <= 1) && !ISNAN(values[i])) {
      cpp11::stop("Correlations must lie between -1 and 1.");
    }
  }
  cpp11::writable::doubles out(m);
  double* p = REAL(out);
  std::vector<std::uint64_t> counts;
  const bool exact = n <= exact_untied_rows;
  if (exact && m > 0) counts = untied_counts(n);
  const double turning_point = exact ? 0 : series_turning_point(n);
  for (R_xlen_t i = 0; i < m; ++i) {
    if (ISNAN(values[i])) {
      p[i] = NA_REAL;
    } else if (exact) {
      p[i] = exact_untied_p(counts, n, values[i]);
    } else {
      // The two orderings of a perfect correlation are always at least as
      // extreme, which both approximations undercut (to 0 at r = 1).
      p[i] = std::max(approximate_untied_p(n, values[i], turning_point), 2 / std::tgamma(n + 1.0));
    }
  }
  return out;
}
