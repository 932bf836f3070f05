# The verbs end to end against the fastest peers' end-to-end calls: every
# timed expression starts from the user's data frame and builds its grouping
# (or whatever layout it needs) inside the call.
source("bench/common.R")
need("collapse", "data.table")
suppressPackageStartupMessages({
  library(brisvane)
  library(data.table)
})

# ---------------------------------------------------------------------------
# Grouped summaries: 1,000,000 values in 10,000 groups, rows in random order,
# 11 statistics and 5 percentiles.  The collapse entry is the chain of calls
# that gives the same table (collapse has no grouped mad, skewness or
# kurtosis: they come from its medians, within-group deviations and sums).

set.seed(42)
n <- 1e6
k <- 1e4
summary_data <- data.frame(g = sample.int(k, n, replace = TRUE), x = rnorm(n))
summary_dt <- as.data.table(summary_data)
probs <- c(0.1, 0.25, 0.5, 0.75, 0.9)
full_stats <- c("mean", "sd", "se", "min", "max", "sum", "median", "mad", "iqr",
                "skew", "kurtosis", "p10", "p25", "p50", "p75", "p90")

collapse_full <- function(data) {
  x <- data$x
  grp <- collapse::GRP(data$g)
  m <- collapse::fmean(x, grp, use.g.names = FALSE)
  s <- collapse::fsd(x, grp, use.g.names = FALSE)
  nobs <- collapse::fnobs(x, grp, use.g.names = FALSE)
  med <- collapse::fmedian(x, grp, use.g.names = FALSE)
  centred <- abs(x - collapse::fmedian(x, grp, TRA = "replace_fill"))
  d <- collapse::fwithin(x, grp)
  sp <- s * sqrt((nobs - 1) / nobs)
  q <- lapply(probs, function(p) collapse::fnth(x, p, grp, use.g.names = FALSE, ties = "mean"))
  data.frame(
    g = grp$groups[[1L]], x_mean = m, x_sd = s, x_se = s / sqrt(nobs),
    x_min = collapse::fmin(x, grp, use.g.names = FALSE),
    x_max = collapse::fmax(x, grp, use.g.names = FALSE),
    x_sum = collapse::fsum(x, grp, use.g.names = FALSE), x_median = med,
    x_mad = 1.4826 * collapse::fmedian(centred, grp, use.g.names = FALSE),
    x_iqr = q[[4]] - q[[2]],
    x_skew = collapse::fsum(d^3, grp, use.g.names = FALSE) / (sp^3 * nobs),
    x_kurtosis = collapse::fsum(d^4, grp, use.g.names = FALSE) / (sp^4 * nobs),
    x_p10 = q[[1]], x_p25 = q[[2]], x_p50 = q[[3]], x_p75 = q[[4]], x_p90 = q[[5]]
  )
}

dt_full <- function(dt) {
  dt[, {
    q <- quantile(x, probs, type = 2, names = FALSE)
    s <- sd(x)
    nx <- length(x)
    sp <- s * sqrt((nx - 1) / nx)
    d <- x - mean(x)
    list(x_mean = mean(x), x_sd = s, x_se = s / sqrt(nx), x_min = min(x),
         x_max = max(x), x_sum = sum(x), x_median = median(x), x_mad = mad(x),
         x_iqr = q[4] - q[2], x_skew = sum(d^3) / (sp^3 * nx),
         x_kurtosis = sum(d^4) / (sp^4 * nx), x_p10 = q[1], x_p25 = q[2],
         x_p50 = q[3], x_p75 = q[4], x_p90 = q[5])
  }, keyby = g]
}

# The three give one table, checked once, untimed.  collapse's fnth() has no
# rule equal to quantile(type = 2): its "mean" ties differ from ours in the
# percentiles and the iqr only, at the same cost.
ours <- group_summary(summary_data, "x", by = "g", stats = full_stats)
same_rule <- setdiff(names(ours), c("x_iqr", "x_p10", "x_p25", "x_p75", "x_p90"))
stopifnot(
  isTRUE(all.equal(ours[same_rule], collapse_full(summary_data)[same_rule],
                   check.attributes = FALSE)),
  isTRUE(all.equal(ours, as.data.frame(dt_full(summary_dt)), check.attributes = FALSE))
)

compare(
  "group_summary(): 11 statistics + 5 percentiles, 1e6 values in 1e4 groups",
  ours = list(group_summary = quote(group_summary(summary_data, "x", by = "g", stats = full_stats))),
  peers = list(
    `collapse GRP + calls` = quote(collapse_full(summary_data)),
    `data.table keyby g` = quote(dt_full(summary_dt))
  ),
  iterations = 10
)

# Weighted quantiles at the five probabilities, the same data and groups.
summary_data$w <- runif(n)
compare(
  "group_quantiles(): 5 weighted quantiles, 1e6 values in 1e4 groups",
  ours = list(group_quantiles = quote(group_quantiles(summary_data, "x", by = "g", probs = probs, w = "w"))),
  peers = list(
    `collapse GRP + fnth x 5` = quote({
      grp <- collapse::GRP(summary_data$g)
      lapply(probs, function(p) collapse::fnth(summary_data$x, p, grp, w = summary_data$w,
                                               use.g.names = FALSE, ties = "mean"))
    })
  ),
  iterations = 10
)
rm(summary_data, summary_dt, ours)
