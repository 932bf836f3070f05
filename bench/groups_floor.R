# The floor of the location-list kernels on data stored group after group:
# a bare loop that walks the same R list of integer vectors, checks every
# position, and does the required arithmetic (one extended-precision add per
# value in each group's own order, four groups' chains interleaved; for the
# running sums also a write per value).  Prints each kernel's median, the
# floor's, and kernel / floor.  Then the same for the verbs' streaming
# kernels over dense group codes in random order, on one thread, against a
# bare loop that adds each row's value to its group's total.
#   Rscript bench/groups_floor.R
source("bench/common.R")
attach_kernels()

cpp11::cpp_source(code = '
#include <cpp11.hpp>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace {
// Checks group g (every position in 1..n, and that it is one run of rows)
// and returns its first 0-based row and size.
inline void enter(const SEXP* el, R_xlen_t g, std::uint32_t limit, R_xlen_t& first,
                  R_xlen_t& m) {
  SEXP e = el[g];
  if (TYPEOF(e) != INTSXP) Rf_error("Group locations must be integer vectors.");
  const int* p = INTEGER(e);
  m = XLENGTH(e);
  const std::uint32_t f = m ? (std::uint32_t) p[0] : 1u;
  std::uint32_t bad = 0, broken = 0;
  for (R_xlen_t i = 0; i < m; ++i) {
    const std::uint32_t v = (std::uint32_t) p[i] - 1u;
    bad |= v | (limit - 1u - v);
    broken |= (std::uint32_t) p[i] ^ (f + (std::uint32_t) i);
  }
  if (bad >> 31) Rf_error("Group locations must index the input.");
  if (broken) Rf_error("this floor handles runs only");
  first = (R_xlen_t) f - 1;
}
}

// kind: 0 sum, 1 mean (sum, then the deviations from sum / m), 2 running
// sum.  Four lanes, each taking the next group as soon as its own ends;
// groups are checked as a lane enters them, in list order.
[[cpp11::register]] SEXP floor_walk(cpp11::doubles values, cpp11::list locations, int kind) {
  const double* x = REAL_RO(values);
  const R_xlen_t n = values.size(), k = locations.size();
  const SEXP* el = (const SEXP*) DATAPTR_RO(locations);
  SEXP res = PROTECT(Rf_allocVector(REALSXP, kind == 2 ? n : k));
  double* out = REAL(res);
  const std::uint32_t limit = n < INT_MAX ? (std::uint32_t) n : INT_MAX;
  R_xlen_t group[4], first[4], size[4], at[4];
  long double s[4], mu[4];
  int pass[4];
  R_xlen_t next = 0;
  auto start = [&](int l) {
    while (next < k) {
      group[l] = next++;
      enter(el, group[l], limit, first[l], size[l]);
      at[l] = 0; s[l] = 0; pass[l] = 0;
      if (size[l] > 0) return true;
      if (kind != 2) out[group[l]] = kind == 1 ? R_NaN : 0;
    }
    group[l] = -1;
    return false;
  };
  // Ends the pass of a lane; true when the lane goes on with its group.
  auto end = [&](int l) {
    if (kind == 1 && pass[l] == 0) {
      mu[l] = s[l] / size[l]; s[l] = 0; at[l] = 0; pass[l] = 1;
      return true;
    }
    if (kind == 0) out[group[l]] = (double) s[l];
    if (kind == 1) out[group[l]] = (double) (mu[l] + s[l] / size[l]);
    return false;
  };
  bool busy = true;
  for (int l = 0; l < 4; ++l) busy &= start(l);
  while (busy) {
    R_xlen_t len = size[0] - at[0];
    for (int l = 1; l < 4; ++l) len = std::min(len, size[l] - at[l]);
    const double *x0 = x + first[0] + at[0], *x1 = x + first[1] + at[1],
                 *x2 = x + first[2] + at[2], *x3 = x + first[3] + at[3];
    long double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
    if (kind == 2) {
      double *o0 = out + (x0 - x), *o1 = out + (x1 - x), *o2 = out + (x2 - x), *o3 = out + (x3 - x);
      for (R_xlen_t i = 0; i < len; ++i) {
        s0 += x0[i]; o0[i] = (double) s0; s1 += x1[i]; o1[i] = (double) s1;
        s2 += x2[i]; o2[i] = (double) s2; s3 += x3[i]; o3[i] = (double) s3;
      }
    } else {
      const long double c0 = pass[0] ? mu[0] : 0, c1 = pass[1] ? mu[1] : 0,
                        c2 = pass[2] ? mu[2] : 0, c3 = pass[3] ? mu[3] : 0;
      for (R_xlen_t i = 0; i < len; ++i) {
        s0 += x0[i] - c0; s1 += x1[i] - c1; s2 += x2[i] - c2; s3 += x3[i] - c3;
      }
    }
    s[0] = s0; s[1] = s1; s[2] = s2; s[3] = s3;
    for (int l = 0; l < 4; ++l) {
      at[l] += len;
      if (at[l] < size[l] || end(l)) continue;
      if (!start(l)) busy = false;
    }
  }
  // Past the last group (start fails only then): the lanes still busy
  // finish their groups alone.
  for (int l = 0; l < 4; ++l) {
    while (group[l] >= 0) {
      for (; at[l] < size[l]; ++at[l]) {
        const R_xlen_t r = first[l] + at[l];
        s[l] += x[r] - (pass[l] ? mu[l] : 0);
        if (kind == 2) out[r] = (double) s[l];
      }
      if (!end(l)) group[l] = -1;
    }
  }
  UNPROTECT(1);
  return res;
}

// The floor of the streaming kernels: one read of the rows in order, each
// value added to the extended-precision total of its group, the totals
// announced 16 rows ahead as the kernels do.
[[cpp11::register]] SEXP floor_stream(cpp11::doubles values, cpp11::integers codes, int k) {
  const double* x = REAL_RO(values);
  const int* code = INTEGER_RO(codes);
  const R_xlen_t n = values.size();
  std::vector<long double> total(k);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + 16 < n) __builtin_prefetch(&total[code[i + 16] - 1], 1);
    total[code[i] - 1] += x[i];
  }
  SEXP res = PROTECT(Rf_allocVector(REALSXP, k));
  for (int g = 0; g < k; ++g) REAL(res)[g] = (double) total[g];
  UNPROTECT(1);
  return res;
}
')

set.seed(42)
n <- 1e7
k <- 1e5
g <- sample.int(k, n, replace = TRUE, prob = runif(k))
x <- rnorm(n)
sizes <- tabulate(g, k)
xs <- x[order(g)]
runs <- unname(split(seq_len(n), rep(factor(seq_len(k)), sizes)))
stopifnot(identical(floor_walk(xs, runs, 0L), group_sum_dbl(xs, runs)),
          identical(floor_walk(xs, runs, 2L), group_cumsum_dbl(xs, runs)))

for (kind in 0:2) {
  kernel <- switch(kind + 1, group_sum_dbl, group_mean_dbl, group_cumsum_dbl)
  t <- bench::mark(kernel = kernel(xs, runs), floor = floor_walk(xs, runs, kind),
                   iterations = 20, check = FALSE, filter_gc = FALSE, memory = FALSE)
  med <- as.numeric(t$median)
  cat(sprintf("%-18s kernel %7.2f ms  floor %7.2f ms  kernel/floor %.2f\n",
              c("group_sum_dbl", "group_mean_dbl", "group_cumsum_dbl")[kind + 1],
              1e3 * med[1], 1e3 * med[2], med[1] / med[2]))
}

# The streaming kernels over the codes in random order, on one thread: the
# sum reads the rows once as the floor does, the mean twice where its
# correction can change a group's double.
brisvane_threads(1)
for (groups in c(100L, 1e5L)) {
  codes <- sample.int(groups, n, replace = TRUE)
  v <- round(stats::runif(n, 0, 100), 6)
  stopifnot(identical(floor_stream(v, codes, groups), brisvane:::stream_sum_dbl(v, codes, groups, FALSE)))
  for (kernel in c("stream_sum_dbl", "stream_mean_dbl")) {
    f <- get(kernel, asNamespace("brisvane"))
    t <- bench::mark(kernel = f(v, codes, groups, FALSE), floor = floor_stream(v, codes, groups),
                     iterations = 10, check = FALSE, filter_gc = FALSE, memory = FALSE)
    med <- as.numeric(t$median)
    cat(sprintf("%-16s k = %-6d kernel %7.2f ms  floor %7.2f ms  kernel/floor %.2f\n",
                kernel, groups, 1e3 * med[1], 1e3 * med[2], med[1] / med[2]))
  }
}
