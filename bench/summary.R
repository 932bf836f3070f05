# Group summaries against the fastest R peers: 1,000,000 double values in
# 10,000 groups, rows assigned to groups at random, for the full request, the
# median alone, five percentiles alone and the mean alone; then one group of
# 10,000,000 values, which takes the radix sort.  Location lists and
# collapse's GRP object are built before timing; data.table groups inside
# the timed call, as its users do.  The collapse entry of the full request
# is the sum of the calls that produce the same statistics.
#
# Where a peer is faster, bare loops compiled on the spot give the floor:
# - mean alone: gathering the values through location lists costs a random
#   read per value, which a peer walking the rows in storage order does not
#   pay, and R's two-pass mean adds two dependent chains of extended adds
#   per group;
# - one group of 10,000,000 values: the radix sort's eight passes each read
#   and write every value once.
source("bench/common.R")
need("collapse", "data.table", "cpp11")
library(brisvane)
suppressPackageStartupMessages(library(data.table))
summarise <- brisvane:::group_summary_dbl

cpp11::cpp_source(code = '
#include <cpp11.hpp>
#include <cstring>
#include <vector>

// Gather through the location lists and a plain double sum per group: the
// memory traffic of the kernel without its extended arithmetic.
[[cpp11::register]] cpp11::writable::doubles floor_gather(cpp11::doubles values, cpp11::list locations) {
  const double* x = REAL(values);
  const R_xlen_t k = locations.size();
  cpp11::writable::doubles out(k);
  for (R_xlen_t g = 0; g < k; ++g) {
    SEXP e = VECTOR_ELT(locations, g);
    const int* p = INTEGER(e);
    const R_xlen_t c = Rf_xlength(e);
    double s0 = 0, s1 = 0;
    R_xlen_t i = 0;
    for (; i + 1 < c; i += 2) { s0 += x[p[i] - 1]; s1 += x[p[i + 1] - 1]; }
    if (i < c) s0 += x[p[i] - 1];
    out[g] = (s0 + s1) / c;
  }
  return out;
}

// The same gather with the two dependent extended chains of the two-pass
// mean (sum, then deviations from sum / c), from a scratch copy.
[[cpp11::register]] cpp11::writable::doubles floor_two_pass(cpp11::doubles values, cpp11::list locations) {
  const double* x = REAL(values);
  const R_xlen_t k = locations.size();
  cpp11::writable::doubles out(k);
  std::vector<double> v;
  for (R_xlen_t g = 0; g < k; ++g) {
    SEXP e = VECTOR_ELT(locations, g);
    const int* p = INTEGER(e);
    const R_xlen_t c = Rf_xlength(e);
    v.resize(c);
    long double s = 0;
    for (R_xlen_t i = 0; i < c; ++i) { v[i] = x[p[i] - 1]; s += v[i]; }
    long double m = s / c, t = 0;
    for (R_xlen_t i = 0; i < c; ++i) t += v[i] - m;
    out[g] = static_cast<double>(m + t / c);
  }
  return out;
}

// Eight passes that each read and write every value once, in order: the
// memory traffic of an eight-pass radix sort without its scatter.
[[cpp11::register]] double floor_eight_copies(cpp11::doubles values) {
  const R_xlen_t n = values.size();
  std::vector<double> a(REAL(values), REAL(values) + n), b(n);
  for (int pass = 0; pass < 8; ++pass) {
    if (pass % 2 == 0) std::memcpy(b.data(), a.data(), n * sizeof(double));
    else std::memcpy(a.data(), b.data(), n * sizeof(double));
  }
  return a[n / 2];
}
')


set.seed(42)
n <- 1e6
k <- 1e4
g <- sample.int(k, n, replace = TRUE)
x <- rnorm(n)
locations <- unname(split(seq_len(n), factor(g, levels = seq_len(k))))
grp <- collapse::GRP(g)
dt <- data.table(g = g, x = x)

probs <- c(0.1, 0.25, 0.5, 0.75, 0.9)
named <- c("mean", "sd", "se", "min", "max", "sum", "median", "mad", "iqr", "skew", "kurtosis")
full_stats <- c(named, "p10", "p25", "p50", "p75", "p90")
full_index <- c(integer(length(named)), seq_along(probs))

# collapse has no grouped mad, skewness or kurtosis: they are built from its
# grouped medians, within-group deviations and sums.
collapse_full <- function() {
  m <- collapse::fmean(x, grp, use.g.names = FALSE)
  s <- collapse::fsd(x, grp, use.g.names = FALSE)
  nobs <- collapse::fnobs(x, grp, use.g.names = FALSE)
  se <- s / sqrt(nobs)
  lo <- collapse::fmin(x, grp, use.g.names = FALSE)
  hi <- collapse::fmax(x, grp, use.g.names = FALSE)
  total <- collapse::fsum(x, grp, use.g.names = FALSE)
  med <- collapse::fmedian(x, grp, use.g.names = FALSE)
  centred <- abs(x - collapse::fmedian(x, grp, TRA = "replace_fill"))
  mad <- 1.4826 * collapse::fmedian(centred, grp, use.g.names = FALSE)
  d <- collapse::fwithin(x, grp)
  sp <- s * sqrt((nobs - 1) / nobs)
  skew <- collapse::fsum(d^3, grp, use.g.names = FALSE) / (sp^3 * nobs)
  kurt <- collapse::fsum(d^4, grp, use.g.names = FALSE) / (sp^4 * nobs)
  q <- lapply(probs, function(p) collapse::fnth(x, p, grp, use.g.names = FALSE, ties = "mean"))
  iqr <- q[[4]] - q[[2]]
  invisible(list(m, s, se, lo, hi, total, med, mad, iqr, skew, kurt, q))
}


compare(
  "full request: 11 statistics and 5 percentiles, 10,000 groups",
  ours = list(group_summary_dbl = quote(summarise(x, locations, full_stats, probs, full_index, TRUE))),
  peers = list(
    `collapse calls (sum)` = quote(collapse_full()),
    `data.table by g` = quote(dt_full_summary(dt, probs))
  ),
  iterations = 5
)
compare(
  "median alone",
  ours = list(group_summary_dbl = quote(summarise(x, locations, "median", numeric(0), 0L, TRUE))),
  peers = list(
    `collapse::fmedian(GRP)` = quote(collapse::fmedian(x, grp, use.g.names = FALSE)),
    `data.table median by g` = quote(dt[, median(x), by = g])
  )
)
compare(
  "five percentiles alone",
  ours = list(group_summary_dbl = quote(summarise(x, locations, rep("p", 5), probs, 1:5, TRUE))),
  peers = list(
    `collapse::fnth x 5 (GRP)` = quote(lapply(probs, function(p) {
      collapse::fnth(x, p, grp, use.g.names = FALSE, ties = "mean")
    })),
    `data.table quantile by g` = quote(dt[, as.list(quantile(x, probs, type = 2, names = FALSE)), by = g])
  ),
  iterations = 5
)
compare(
  "mean alone, with its floors",
  ours = list(group_summary_dbl = quote(summarise(x, locations, "mean", numeric(0), 0L, TRUE))),
  peers = list(
    `collapse::fmean(GRP)` = quote(collapse::fmean(x, grp, use.g.names = FALSE)),
    `data.table mean by g` = quote(dt[, mean(x), by = g]),
    `floor: gather + double sum` = quote(floor_gather(x, locations)),
    `floor: gather + two-pass mean` = quote(floor_two_pass(x, locations))
  )
)

# One group of 10,000,000 values in random order: the radix path.
rm(dt, locations, grp, g, x)
big <- rnorm(1e7)
one_group <- list(seq_along(big))
compare(
  "five percentiles of one group of 10,000,000 values",
  ours = list(group_summary_dbl = quote(summarise(big, one_group, rep("p", 5), probs, 1:5, TRUE))),
  peers = list(
    `collapse::fquantile` = quote(collapse::fquantile(big, probs, names = FALSE)),
    `quantile(type = 2)` = quote(quantile(big, probs, type = 2, names = FALSE))
  ),
  iterations = 5
)
compare(
  "the same against its floor",
  ours = list(group_summary_dbl = quote(summarise(big, one_group, rep("p", 5), probs, 1:5, TRUE))),
  peers = list(`floor: eight copies` = quote(floor_eight_copies(big))),
  iterations = 5
)
