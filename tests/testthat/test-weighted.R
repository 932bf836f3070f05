# Weighted group summaries (location lists) and weighted quantiles of
# pre-sorted segments.

all_stats <- c("n", "mean", "sd", "se", "min", "max", "sum", "median", "mad", "iqr",
               "skew", "kurtosis")

# The named statistics plus one percentile per probability, as a named list
# of vectors (one entry per group).
wsummary <- function(values, weights, locations, probs = numeric(0), rescale = FALSE,
                     keep = FALSE, stats = all_stats) {
  index <- c(integer(length(stats)), seq_along(probs))
  names <- c(stats, sprintf("p%d", seq_along(probs)))
  out <- group_weighted_summary_dbl(values, weights, locations, rescale, keep, names,
                                    as.double(probs), index)
  setNames(out, names)
}

unweighted <- function(values, locations, probs = numeric(0),
                       stats = setdiff(all_stats, "n")) {
  index <- c(integer(length(stats)), seq_along(probs))
  names <- c(stats, sprintf("p%d", seq_along(probs)))
  setNames(group_summary_dbl(values, locations, names, as.double(probs), index, FALSE), names)
}

random_groups <- function(n, k, seed) {
  set.seed(seed)
  g <- sample.int(k, n, replace = TRUE)
  locations <- unname(split(seq_len(n), factor(g, levels = seq_len(k))))
  # plus an empty group, repeated rows and a group long enough for the radix sort
  c(lapply(locations, function(p) p[sample.int(length(p))]),
    list(integer(0), c(3L, 3L, 1L), sample.int(n, 2500, replace = TRUE)))
}

probs <- c(0, 0.1, 0.25, 0.5, 0.75, 0.9, 1, 1 / 3)

test_that("the worked example gives the stated values, raw and rescaled", {
  raw <- wsummary(c(1, 2, 3), c(2, 1, 1), list(1:3), c(0.25, 0.75))
  expect_same(raw$n, 4)
  expect_same(raw$mean, 1.75)
  expect_equal(raw$sd, sd(c(1, 1, 2, 3)))
  expect_equal(raw$se, raw$sd / 2)
  expect_same(c(raw$sum, raw$median, raw$p1, raw$p2, raw$iqr), c(7, 1.5, 1, 2.5, 1.5))
  expect_equal(raw$mad, 0.7413)
  expect_same(c(raw$min, raw$max), c(1, 3))

  scaled <- wsummary(c(1, 2, 3), c(2, 1, 1), list(1:3), c(0.25, 0.75), rescale = TRUE)
  expect_same(scaled$n, 3)
  expect_same(scaled$mean, 1.75)
  expect_equal(scaled$sd, 1.015504800579495, tolerance = 1e-15)
  expect_same(scaled$se, scaled$sd / sqrt(3))
  same <- c("mean", "sum", "median", "mad", "iqr", "p1", "p2", "min", "max", "skew", "kurtosis")
  expect_same(scaled[same], raw[same])

  # rescaling counts every location, those of weight 0 too
  zero <- wsummary(c(1, 2, 3, 99), c(1, 1, 1, 0), list(1:4), rescale = TRUE)
  expect_same(c(zero$n, zero$mean, zero$max), c(4, 2, 3))
  expect_equal(zero$sd, sqrt(8 / 9))
  # the plain summary does not know "n"
  expect_same(group_summary_dbl(c(1, 2), list(1:2), "n", numeric(0), 0L, FALSE), list(NA_real_))
})

test_that("whole-number weights give what the rows repeated that many times give", {
  n <- 3000
  locations <- random_groups(n, 60, 1)
  set.seed(2)
  x <- round(rnorm(n, sd = 10), 1)  # ties, so averages at the jumps occur
  w <- sample(0:4, n, replace = TRUE)
  repeated <- lapply(locations, function(p) rep(p, w[p]))
  got <- wsummary(x, as.double(w), locations, probs)
  want <- unweighted(x, repeated, probs)
  for (i in seq_along(probs)) expect_same(got[[paste0("p", i)]], want[[paste0("p", i)]])
  expect_same(got$n, vapply(repeated, length, 1))
  expect_equal(got$mean, want$mean)
  expect_equal(got$median, want$median)
  expect_equal(got$sum, want$sum)
  expect_equal(got$sd, want$sd)
  expect_same(got$min, want$min)
  expect_same(got$max, want$max)
  # the same values as integers
  expect_same(wsummary(as.integer(x * 10), as.double(w), locations, probs)$p3,
                   unweighted(as.integer(x * 10), repeated, probs)$p3)
})

test_that("all weights 1 give the unweighted summary", {
  n <- 4000
  locations <- random_groups(n, 50, 3)
  set.seed(4)
  x <- rnorm(n, mean = 100)
  x[c(5, 77, 400)] <- c(-0, 0, 100)
  got <- wsummary(x, rep(1, n), locations, probs)
  want <- unweighted(x, locations, probs)
  for (i in seq_along(probs)) expect_same(got[[paste0("p", i)]], want[[paste0("p", i)]])
  for (s in c("min", "max", "sum", "iqr")) expect_same(got[[s]], want[[s]])
  for (s in c("mean", "sd", "se", "median", "mad", "skew", "kurtosis")) {
    expect_equal(got[[s]], want[[s]])
  }
  expect_same(got$n, vapply(locations, length, 1))

  # Missing values sort last and count, for the percentiles as for the rule.
  x[sample.int(n, 60)] <- NA
  got <- wsummary(x, rep(1, n), locations, probs)
  want <- unweighted(x, locations, probs)
  for (i in seq_along(probs)) expect_same(got[[paste0("p", i)]], want[[paste0("p", i)]])
  for (s in c("min", "max", "sum", "iqr")) expect_same(got[[s]], want[[s]])
  expect_equal(got$mean, want$mean)
})

test_that("random weights agree with weighted.mean and the definitions", {
  n <- 3000
  locations <- random_groups(n, 40, 5)
  set.seed(6)
  x <- rexp(n)
  w <- runif(n, 0.2, 5)
  got <- wsummary(x, w, locations, stats = c("n", "mean", "sd", "skew", "kurtosis", "sum"))
  per <- function(f) vapply(locations, function(p) if (length(p)) f(x[p], w[p]) else NA_real_, 1)
  expect_equal(got$mean, per(weighted.mean))
  expect_equal(got$sum, per(function(v, u) sum(v * u)))
  expect_equal(got$n, vapply(locations, function(p) sum(w[p]), 1))
  moment <- function(v, u, q) sum(u * (v - weighted.mean(v, u))^q) / sum(u)
  expect_equal(got$sd, per(function(v, u) sqrt(moment(v, u, 2) * sum(u) / (sum(u) - 1))))
  expect_equal(got$skew, per(function(v, u) moment(v, u, 3) / moment(v, u, 2)^1.5))
  expect_equal(got$kurtosis, per(function(v, u) moment(v, u, 4) / moment(v, u, 2)^2))

  scaled <- wsummary(x, w, locations, stats = c("n", "mean", "sd"), rescale = TRUE)
  counts <- vapply(locations, length, 1)
  expect_equal(scaled$n, counts)
  expect_same(scaled$mean, got$mean)
  expect_equal(scaled$sd, per(function(v, u) {
    sqrt(moment(v, u, 2) * length(v) / (length(v) - 1))
  }))
})

test_that("keep_zero_weights never changes a result", {
  n <- 2000
  locations <- random_groups(n, 30, 7)
  set.seed(8)
  x <- rnorm(n)
  x[sample.int(n, 40)] <- NA
  w <- sample(c(0, 0, 1, 2.5), n, replace = TRUE)
  for (rescale in c(FALSE, TRUE)) {
    expect_same(wsummary(x, w, locations, probs, rescale, keep = TRUE),
                     wsummary(x, w, locations, probs, rescale, keep = FALSE))
  }
  expect_same(wsummary(x, w, locations, probs, keep = NA),
                   wsummary(x, w, locations, probs, keep = FALSE))
})

test_that("zero weights and missing values follow the weighting", {
  # A missing value of weight 0 is dropped everywhere ...
  zero <- wsummary(c(1, NA, 3), c(1, 0, 1), list(1:3), 0.9)
  expect_same(c(zero$n, zero$mean, zero$sum, zero$min, zero$max, zero$median, zero$p1),
                   c(2, 2, 4, 1, 3, 2, 3))
  # ... while one of positive weight reaches the moments and extremes and
  # sorts last for the quantiles.
  missing <- wsummary(c(1, NA, 3), c(1, 1, 1), list(1:3), c(0.5, 0.9))
  for (s in c("mean", "sd", "min", "max", "sum")) expect_true(is.na(missing[[s]]))
  expect_same(c(missing$p1, missing$p2), c(3, NA))
  # all weights 0 or no observation at all: only the count is reported
  for (group in list(list(1:2), list(integer(0)))) {
    none <- wsummary(c(4, 5), c(0, 0), group, 0.5)
    expect_same(none$n, 0)
    expect_true(all(is.na(unlist(none[-1]))))
  }
})

test_that("values = NULL reports the weighted count only", {
  for (rescale in c(FALSE, TRUE)) {
    got <- wsummary(NULL, c(2, 1, 1, 0), list(1:3, 4L, integer(0)), 0.5, rescale)
    expect_same(got$n, c(if (rescale) 3 else 4, 0, 0))
    expect_true(all(is.na(unlist(got[-1]))))
  }
})

test_that("a single positive weight gives sd 0 only when it counts for more than one", {
  five <- wsummary(c(7, 8, 9), c(0, 5, 0), list(1:3))
  expect_same(c(five$sd, five$se), c(0, 0))
  expect_same(c(five$skew, five$kurtosis), c(NA_real_, NA_real_))
  half <- wsummary(c(7, 8, 9), c(0, 0.5, 0), list(1:3))
  expect_same(c(half$sd, half$mean), c(NA_real_, 8))
  equal <- wsummary(c(4, 4, 4), c(1, 2, 3), list(1:3))
  expect_same(c(equal$sd, equal$skew), c(0, NA_real_))
})

test_that("the statistic names and indices are read as in the plain summary", {
  out <- group_weighted_summary_dbl(
    c(1, 2, 3, 4), c(1, 1, 1, 1), list(1:4, 2:3), FALSE, FALSE,
    c("n", "n", "median", "Mean", "p50", "mad"), c(0.9, 0.5), c(2L, 0L, 1L, 0L, 0L, 2L)
  )
  expect_same(out, list(c(4, 2), c(4, 2), c(4, 3), c(NA_real_, NA_real_),
                             c(NA_real_, NA_real_), c(2.5, 2.5)))
  expect_same(group_weighted_summary_dbl(1, 1, list(1L), FALSE, FALSE, character(0),
                                              numeric(0), integer(0)), list())
  expect_same(group_weighted_summary_dbl(1, 1, list(), FALSE, FALSE, "n",
                                              numeric(0), 0L), list(double(0)))
})

test_that("extreme weights and values keep the moments and quantiles sound", {
  skip_if_no_extended_precision()
  # the products underflow: the mean stays inside the data
  expect_same(wsummary(3e-24, 1e-300, list(1L), stats = "mean")$mean, 3e-24)
  tiny <- wsummary(c(3e-24, 5e-24), c(1e-300, 1e-300), list(1:2), stats = c("mean", "sum"))
  expect_same(tiny$mean, 4e-24)
  # the products overflow
  big <- wsummary(c(1e300, 3e300), c(1e300, 1e300), list(1:2), stats = c("mean", "sum"))
  expect_same(c(big$mean, big$sum), c(2e300, Inf))
  expect_same(wsummary(c(1, Inf), c(1e300, 1e300), list(1:2), stats = "mean")$mean, Inf)
  # subnormal and huge totals give the quantiles of weights 1, 1, 1
  for (w in list(rep(5e-324, 3), rep(1e308, 3), rep(1, 3))) {
    expect_same(wsummary(c(1, 2, 3), w, list(1:3), c(0.9, 0.5, 1 / 3))[c("p1", "p2", "p3")],
                     list(p1 = 3, p2 = 2, p3 = 1.5))
    expect_same(group_weighted_quantile_dbl(c(1, 2, 3), w, 3L, c(0.9, 0.5, 1 / 3)),
                     c(3, 2, 1.5))
  }
  # a weight that rescaling rounds to 0 still carries its missing value
  for (keep in c(FALSE, TRUE)) {
    scaled <- wsummary(c(1, NA), c(1e300, 1e-300), list(1:2), 1, rescale = TRUE, keep = keep)
    raw <- wsummary(c(1, NA), c(1e300, 1e-300), list(1:2), 1, keep = keep)
    for (s in c("mean", "sd", "min", "max", "sum", "p1")) {
      expect_same(scaled[[s]], raw[[s]])
      expect_true(is.na(raw[[s]]))
    }
    expect_same(scaled$median, 1)
  }
  # midpoints of huge values do not overflow
  expect_same(wsummary(c(1.5e308, 1.7e308), c(1, 1), list(1:2), stats = "median")$median,
                   1.6e308)
})

test_that("a bad weight in a group is an error, one that no group refers to is not", {
  msg <- "Weights must be finite and nonnegative."
  for (bad in c(-1, NaN, NA, Inf, -Inf)) {
    expect_error_no_call(wsummary(c(1, 2, 3), c(1, bad, 1), list(3L, 1:2)), msg)
    expect_error_no_call(wsummary(NULL, c(1, bad, 1), list(3L, 1:2)), msg)
    expect_same(wsummary(c(1, 2, 3), c(1, bad, 1), list(3L, c(1L, 3L)))$mean, c(3, 2))
  }
  expect_same(wsummary(c(1, 2), c(-0, 1), list(1:2))$mean, 2)
  # groups are checked in list order: the first bad group decides
  expect_error_no_call(wsummary(1:3, c(1, -1, 1), list(1:2, 5L)), msg)
  expect_error_no_call(wsummary(1:3, c(1, -1, 1), list(1L, 5L, 2L)),
                       "Group locations must index the input.")
  expect_error_no_call(wsummary(1:3, c(1, -1, 1), list(1L, "a", 2L)),
                       "Group locations must be integer vectors.")
  expect_same(wsummary(1:3, c(1, 2, 1), list(1:2))$n, 3)
})

test_that("messages come in the stated order", {
  f <- function(values = c(1, 2), weights = c(1, 1), locations = list(1:2), stats = "mean",
                probs = numeric(0), index = 0L) {
    group_weighted_summary_dbl(values, weights, locations, FALSE, FALSE, stats, probs, index)
  }
  expect_error_no_call(f(values = c("a", "b", "c")), "Numeric values must match weights.")
  expect_error_no_call(f(values = c(1, 2, 3), index = 1:2), "Numeric values must match weights.")
  expect_error_no_call(f(values = c("a", "b"), index = 1:2),
                       "Numeric kernels require logical, integer or double vectors.")
  expect_error_no_call(f(values = list(1, 2)),
                       "Numeric kernels require logical, integer or double vectors.")
  expect_error_no_call(f(index = 1:2, locations = list("a")), "Statistic indices must match.")
  expect_error_no_call(f(index = 1L, locations = list(0L)), "Invalid percentile index.")
  expect_error_no_call(f(probs = c(0.5, 2), index = 1L, weights = c(-1, 1)),
                       "Invalid percentile probability.")
  expect_error_no_call(f(locations = list(1L, 3L), weights = c(-1, 1)),
                       "Weights must be finite and nonnegative.")
  expect_error_no_call(f(locations = list(1:2, 3L)), "Group locations must index the input.")
  expect_error_no_call(f(locations = list(c(1, 2))), "Group locations must be integer vectors.")
  expect_error_no_call(
    group_weighted_summary_dbl(1, 1, list(1L), NA_integer_, FALSE, "n", numeric(0), 0L),
    "Expected single logical value"
  )
  expect_same(f(), list(1.5))
})

test_that("logical and integer values read as numbers, NA as NA_real_", {
  got <- wsummary(c(TRUE, FALSE, NA, TRUE), c(1, 1, 0, 2), list(1:4), stats = c("mean", "sum"))
  expect_same(c(got$mean, got$sum), c(0.75, 3))
  got <- wsummary(c(1L, NA, 3L), c(1, 1, 1), list(1:3), stats = c("sum", "min"))
  expect_same(c(got$sum, got$min), c(NA_real_, NA_real_))
})

# Weighted quantiles of sorted segments.

test_that("segment quantiles give the stated values", {
  q <- group_weighted_quantile_dbl
  expect_same(q(c(1, 2, 3, 4), rep(1, 4), 4L, c(0.5, 0.25, 0.3, 0, 1)), c(2.5, 1.5, 2, 1, 4))
  expect_same(q(c(1, 2, 3), c(2, 1, 1), 3L, c(0.5, 0.75)), c(1.5, 2.5))
  for (skip in c(0, -1, NaN, NA)) expect_same(q(c(1, 5, 9), c(1, skip, 1), 3L, 0.5), 5)
  expect_same(q(c(1, 2, 5), c(0, 0, 0), 3L, c(0.5, 1)), c(NA_real_, NA_real_))
  expect_same(q(c(NaN, 2, NA, 7, NA), c(0, 1, 1, 1, 0), 5L, c(0, 1, -3, 2)),
                   c(2, 7, 2, 7))
  # the table is stored probability by probability
  expect_same(q(c(1, 2, 10, 20, 30), rep(1, 5), c(2L, 3L), c(0, 0.5, 1)),
                   c(1, 10, 1.5, 20, 2, 30))
  # stored order is taken as given
  expect_same(q(c(3, 1, 2), c(1, 1, 1), 3L, 0.5), 1)
  expect_same(q(c(1, 2), c(1, 1), c(0L, 0L, 2L, 0L), 0.5), c(NA, NA, 1.5, NA))
  expect_same(q(c(1, 2), c(1, 1), 2L, numeric(0)), double(0))
  expect_same(q(numeric(0), numeric(0), integer(0), 0.5), double(0))
})

test_that("segment quantiles match the weighted summary on sorted data", {
  n <- 3000
  set.seed(9)
  g <- sort(sample.int(80, n, replace = TRUE))
  x <- round(rnorm(n), 1)
  o <- order(g, x)
  x <- x[o]
  w <- sample(c(0, 0.5, 1, 2, 3.25), n, replace = TRUE)
  sizes <- tabulate(g, 80)
  locations <- unname(split(seq_len(n), factor(g, levels = 1:80)))
  got <- group_weighted_quantile_dbl(x, w, sizes, probs)
  want <- unlist(wsummary(x, w, locations, probs, stats = character(0)), use.names = FALSE)
  expect_same(got, want)
})

test_that("segment quantile errors come in the stated order", {
  q <- group_weighted_quantile_dbl
  expect_error_no_call(q(c(1, 2), 1, 3L, 0.5), "Group sizes must add up to the number of values.")
  expect_error_no_call(q(c(1, 2), 1, c(-1L, 3L), 0.5), "Group sizes must be nonnegative.")
  expect_error_no_call(q(c(1, 2), 1, 2L, 0.5), "Weights must match the values.")
  expect_error_no_call(q(c(1, 2), c(1, 1), 2L, c(0.5, NaN)), "subscript out of bounds")
  expect_error_no_call(q(c(1, 2), c(1, Inf), 2L, 0.5), "subscript out of bounds")
  expect_same(q(c(1, 2), c(0, 0), 2L, NaN), NA_real_)
  expect_same(q(c(1, 2), c(1, Inf), 2L, c(0, 1)), c(1, 2))
  expect_same(q(c(1, 2), c(1, 1), 2L, 0.5), 1.5)
})
