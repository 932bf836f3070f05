# Weighted summaries and weighted quantiles against the fastest R peers:
# 1,000,000 double values in 10,000 groups, rows assigned to groups at
# random, each row with a positive survey weight.
#
# - group_weighted_summary_dbl for n, mean, sd, se, median, p10 and p90,
#   against the collapse calls that give the same statistics with the same
#   weights and a precomputed GRP (the collapse entry is their sum);
# - group_weighted_quantile_dbl at 9 probabilities on the same data sorted
#   by group and value, against collapse::fnth (one call per probability,
#   ties averaged, given the same order) and Hmisc::wtd.quantile per group.
source("bench/common.R")
need("collapse", "Hmisc")
library(brisvane)
summarise <- brisvane:::group_weighted_summary_dbl
quantiles <- brisvane:::group_weighted_quantile_dbl

set.seed(42)
n <- 1e6
k <- 1e4
g <- sample.int(k, n, replace = TRUE)
x <- rnorm(n, mean = 50, sd = 10)
w <- rlnorm(n, sdlog = 0.5)  # design weights: positive, skewed
locations <- unname(split(seq_len(n), factor(g, levels = seq_len(k))))
grp <- collapse::GRP(g)

stats <- c("n", "mean", "sd", "se", "median", "p10", "p90")
index <- c(0L, 0L, 0L, 0L, 0L, 1L, 2L)

collapse_summary <- function() {
  total <- collapse::fsum(w, grp, use.g.names = FALSE)
  m <- collapse::fmean(x, grp, w, use.g.names = FALSE)
  s <- collapse::fsd(x, grp, w, use.g.names = FALSE)
  se <- s / sqrt(total)
  med <- collapse::fmedian(x, grp, w, use.g.names = FALSE)
  p10 <- collapse::fnth(x, 0.1, grp, w, use.g.names = FALSE, ties = "mean")
  p90 <- collapse::fnth(x, 0.9, grp, w, use.g.names = FALSE, ties = "mean")
  invisible(list(total, m, s, se, med, p10, p90))
}

compare(
  "weighted summary: n, mean, sd, se, median, p10, p90",
  ours = list(group_weighted_summary_dbl = quote(
    summarise(x, w, locations, FALSE, FALSE, stats, c(0.1, 0.9), index)
  )),
  peers = list(`collapse fsum+fmean+fsd+fmedian+2 fnth` = quote(collapse_summary()))
)

# The same data stored group after group, each group sorted by value.
o <- order(g, x)
xs <- x[o]
ws <- w[o]
gs <- g[o]
sizes <- tabulate(g, k)
sorted_grp <- collapse::GRP(gs)
in_order <- seq_len(n)
nine <- seq(0.1, 0.9, by = 0.1)
starts <- cumsum(c(1L, sizes))[seq_len(k)]

collapse_nine <- function() {
  lapply(nine, function(p) {
    collapse::fnth(xs, p, sorted_grp, ws, use.g.names = FALSE, ties = "mean",
                   o = in_order, check.o = FALSE)
  })
}

hmisc_nine <- function() {
  lapply(seq_len(k), function(i) {
    rows <- starts[i] - 1L + seq_len(sizes[i])
    Hmisc::wtd.quantile(xs[rows], ws[rows], probs = nine, type = "i/n")
  })
}

compare(
  "weighted quantiles at 9 probabilities, data sorted by group and value",
  ours = list(group_weighted_quantile_dbl = quote(quantiles(xs, ws, sizes, nine))),
  peers = list(
    `collapse::fnth x 9 (same order)` = quote(collapse_nine()),
    `Hmisc::wtd.quantile per group` = quote(hmisc_nine())
  ),
  iterations = 5
)
