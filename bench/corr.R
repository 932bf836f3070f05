# Pairwise correlation kernels against the R peers that also drop missing
# values pair by pair.  Pearson: 20 double columns of 1,000,000 rows with 5%
# missing values per column, plain and weighted; Spearman: 20 columns of
# 100,000 rows, complete and with 5% missing values per column; Kendall's
# tau; and every method within groups against data.table calling cor() per
# group.  Every peer
# returns a full matrix; the kernels return the upper triangle only.
#
# Hmisc::rcorr's Pearson coefficient comes from one-pass sums of squares and
# is not exact (two columns around 1e8 with unit spread give NaN where cor
# gives 0.7077), so the exact peers to beat are cor(use =
# "pairwise.complete.obs") and collapse::pwcor, which takes as long.
#
# The kernels and collapse run on BRISVANE_BENCH_THREADS threads (1 by
# default; cor and Hmisc have one): run it at 1 and at 2.
source("bench/common.R")
need("collapse", "Hmisc", "data.table")
library(brisvane)
bench_threads <- as.integer(Sys.getenv("BRISVANE_BENCH_THREADS", "1"))
options(brisvane.threads = bench_threads)
collapse::set_collapse(nthreads = bench_threads)
cat(sprintf("threads: %d\n", bench_threads))
pwcorr_pearson <- get("pwcorr_pearson", asNamespace("brisvane"))
pwcorr_spearman <- get("pwcorr_spearman", asNamespace("brisvane"))

with_missing <- function(n, k, share, seed) {
  set.seed(seed)
  m <- matrix(rnorm(n * k), n, k)
  m[, 2:k] <- m[, 2:k] + 0.3 * m[, 1]  # some correlation
  for (j in seq_len(k)) m[sample.int(n, share * n), j] <- NA
  m
}

m <- with_missing(1e6, 20, 0.05, 1)
columns <- as.data.frame(m)
w <- runif(nrow(m))

compare(
  "Pearson, 20 x 1e6, 5% missing per column",
  ours = list(pwcorr_pearson = quote(pwcorr_pearson(columns, NULL, FALSE))),
  peers = list(
    `cor(pairwise)` = quote(cor(m, use = "pairwise.complete.obs")),
    `Hmisc::rcorr` = quote(Hmisc::rcorr(m)),
    `collapse::pwcor` = quote(collapse::pwcor(m))
  ),
  iterations = 3
)
# collapse computes weighted pairwise correlations through the 'weights'
# package; without it the peer is R's own weighted covariance, pair by pair
# on the complete rows.
weighted_peers <- list(`cov.wt per pair` = quote({
  k <- ncol(m)
  r <- diag(k)
  for (i in seq_len(k - 1)) for (j in (i + 1):k) {
    ok <- !is.na(m[, i]) & !is.na(m[, j])
    r[i, j] <- r[j, i] <- cov.wt(m[ok, c(i, j)], w[ok], cor = TRUE)$cor[1, 2]
  }
  r
}))
if (requireNamespace("weights", quietly = TRUE)) {
  weighted_peers <- c(list(`collapse::pwcor(w =)` = quote(collapse::pwcor(m, w = w))), weighted_peers)
}
compare(
  "weighted Pearson, 20 x 1e6, 5% missing per column",
  ours = list(pwcorr_pearson = quote(pwcorr_pearson(columns, w, TRUE))),
  peers = weighted_peers,
  iterations = 3
)
rm(m, columns, w)

for (share in c(0, 0.05)) {
  m <- with_missing(1e5, 20, share, 2)
  columns <- as.data.frame(m)
  compare(
    sprintf("Spearman with p-values, 20 x 1e5, %g%% missing per column", 100 * share),
    ours = list(pwcorr_spearman = quote(pwcorr_spearman(columns))),
    peers = list(
      `cor(spearman, pairwise)` = quote(cor(m, method = "spearman", use = "pairwise.complete.obs")),
      `Hmisc::rcorr(spearman)` = quote(Hmisc::rcorr(m, type = "spearman"))
    ),
    iterations = 3
  )
}

# Kendall's tau by counting exchanges in a merge sort, O(n log n), against
# cor()'s sum over all pairs of rows, O(n^2): 2 columns of 20,000 rows with
# ties.
set.seed(3)
kx <- round(rnorm(2e4), 2)
ky <- round(kx + rnorm(2e4), 2)
kendall_pair <- data.frame(x = kx, y = ky)
compare(
  "Kendall's tau with its p-value, 2 x 2e4, with ties",
  ours = list(`cor_pairs(kendall)` = quote(cor_pairs(kendall_pair, method = "kendall"))),
  peers = list(`cor(kendall)` = quote(cor(kx, ky, method = "kendall"))),
  iterations = 3
)
rm(kx, ky, kendall_pair)

# Correlations within groups, the grouping built in the call: 3 columns of
# 2,000,000 rows with 5% missing values in 20,000 groups; the peers
# correlate each group's complete rows with cor().
gm <- with_missing(2e6, 3, 0.05, 4)
grouped <- data.frame(g = sample.int(2e4, 2e6, TRUE), a = gm[, 1], b = gm[, 2], c = gm[, 3])
rm(gm)
grouped_dt <- data.table::as.data.table(grouped)
data.table::setDTthreads(bench_threads)
for (method in c("pearson", "spearman", "kendall")) {
  compare(
    sprintf("%s by group, 3 columns x 2e6 rows, 20,000 groups", method),
    ours = list(`cor_pairs(by =)` = bquote(cor_pairs(grouped, c("a", "b", "c"), by = "g",
                                                      method = .(method)))),
    peers = list(`data.table + cor()` = bquote(grouped_dt[, {
      r <- cor(cbind(a, b, c), use = "pairwise.complete.obs", method = .(method))
      list(ab = r[1, 2], ac = r[1, 3], bc = r[2, 3])
    }, keyby = g])),
    iterations = 3
  )
}
rm(grouped, grouped_dt)

# The floor of the Pearson kernel: what the exact computation needs at the
# least, for every pair, three dependent passes over the rows with totals in
# extended precision (the plain sums of both means, their refinements, then
# the three sums of deviation products), here without any missing-value
# handling and on columns without missing values.  Each pass waits for the
# latency of its x87 additions, whatever the memory does.
cpp11::cpp_source(code = '
#include <cpp11.hpp>
[[cpp11::register]] double pearson_floor(cpp11::list columns) {
  const R_xlen_t k = columns.size(), n = Rf_xlength(columns[0]);
  double check = 0;
  for (R_xlen_t i = 0; i < k; ++i) {
    const double* x = REAL_RO(columns[i]);
    for (R_xlen_t j = i + 1; j < k; ++j) {
      const double* y = REAL_RO(columns[j]);
      long double sx = 0, sy = 0;
      for (R_xlen_t t = 0; t < n; ++t) { sx += x[t]; sy += y[t]; }
      const long double fx = sx / n, fy = sy / n;
      long double dx = 0, dy = 0;
      for (R_xlen_t t = 0; t < n; ++t) { dx += x[t] - fx; dy += y[t] - fy; }
      const long double mx = (double)(fx + dx / n), my = (double)(fy + dy / n);
      long double sxy = 0, sxx = 0, syy = 0;
      for (R_xlen_t t = 0; t < n; ++t) {
        const long double a = x[t] - mx, b = y[t] - my;
        sxy += a * b; sxx += a * a; syy += b * b;
      }
      check += (double)(sxy / sqrtl(sxx * syy));
    }
  }
  return check;
}')
full <- as.data.frame(with_missing(1e6, 20, 0, 1))
compare(
  "Pearson floor: three extended passes per pair, 20 x 1e6, no missing values",
  ours = list(
    pwcorr_pearson = quote(pwcorr_pearson(full, NULL, FALSE)),
    floor = quote(pearson_floor(full))
  ),
  peers = list(`cor(pairwise)` = quote(cor(as.matrix(full), use = "pairwise.complete.obs"))),
  iterations = 3
)
