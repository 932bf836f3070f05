# Floors for the group summaries where a peer is faster: bare loops compiled
# on the spot that do only the memory traffic, or only the required
# arithmetic, of the kernel, on the data of bench/summary.R.
#
# - mean alone: gathering 1,000,000 values through location lists costs a
#   random read per value, which a peer walking the rows in storage order
#   does not pay; R's two-pass mean adds two dependent chains of extended
#   adds per group.
# - one group of 10,000,000 values: the radix sort's eight passes each read
#   and write every value once.
source("bench/common.R")
need("collapse", "cpp11")
library(brisvane)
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
compare(
  "mean alone against its floors",
  ours = list(group_summary_dbl = quote(summarise(x, locations, "mean", numeric(0), 0L, TRUE))),
  peers = list(
    `collapse::fmean(GRP)` = quote(collapse::fmean(x, grp, use.g.names = FALSE)),
    `floor: gather + double sum` = quote(floor_gather(x, locations)),
    `floor: gather + two-pass mean` = quote(floor_two_pass(x, locations))
  )
)

rm(x, locations, grp, g)
big <- rnorm(1e7)
one_group <- list(seq_along(big))
probs <- c(0.1, 0.25, 0.5, 0.75, 0.9)
compare(
  "one group of 10,000,000 values against its floor",
  ours = list(group_summary_dbl = quote(summarise(big, one_group, rep("p", 5), probs, 1:5, TRUE))),
  peers = list(
    `collapse::fquantile` = quote(collapse::fquantile(big, probs, names = FALSE)),
    `floor: eight copies` = quote(floor_eight_copies(big))
  ),
  iterations = 5
)
