# Summary kernels: statistic requests and group summaries.

all_stats <- c("mean", "sd", "se", "min", "max", "sum", "median", "mad", "iqr", "skew", "kurtosis")

# One group per call, named statistics plus percentiles at `probs`.
summarise_one <- function(x, probs = numeric(0), stats = all_stats, rank_to_nearest = FALSE) {
  labels <- c(stats, sprintf("p%g", 100 * probs))
  index <- c(integer(length(stats)), seq_along(probs))
  out <- group_summary_dbl(x, list(seq_along(x)), labels, probs, index, rank_to_nearest)
  setNames(unlist(out), labels)
}

test_that("hand-computed groups give the exact statistics", {
  r <- summarise_one(c(2, 4, 4, 4, 5, 5, 7, 9), probs = c(0.1, 0.25, 0.75, 0.9))
  expected <- c(mean = 5, sd = 2.138089935299395, se = 0.7559289460184544, min = 2, max = 9,
                sum = 40, median = 4.5, mad = 0.7413, iqr = 2, skew = 0.65625,
                kurtosis = 2.78125, p10 = 2, p25 = 4, p75 = 6, p90 = 9)
  expect_equal(r, expected, tolerance = 1e-15)

  r <- summarise_one(c(1, 2, 3, 4), probs = c(0.25, 0.5, 0.75), stats = "median")
  expect_same(unname(r), c(2.5, 1.5, 2.5, 3.5))

  r <- summarise_one(7.5, probs = c(0, 0.3, 1))
  expect_same(r[c("mean", "sd", "se", "skew", "kurtosis")],
                   c(mean = 7.5, sd = NA, se = NA, skew = NA, kurtosis = NA))
  expect_same(unname(r[c("median", "mad", "iqr", "p0", "p30", "p100")]), c(7.5, 0, 0, 7.5, 7.5, 7.5))

  r <- summarise_one(c(5, 5, 5))
  expect_same(unname(r[c("sd", "se", "skew", "kurtosis")]), c(0, 0, NA, NA))
})

test_that("missing values propagate, and sort last for the percentiles", {
  r <- summarise_one(c(1, 2, NA), probs = c(0.25, 0.5, 0.9))
  expect_same(unname(r[c("mean", "min", "max", "sum")]), rep(NA_real_, 4))
  expect_same(unname(r[c("sd", "se", "median", "mad", "skew", "kurtosis")]), rep(NA_real_, 6))
  expect_same(unname(r[c("p25", "p50", "p90")]), c(1, 2, NA))

  # The extremes of a group with missing values are the last missing one;
  # the mean and the sum are NA over NaN, as mean() and sum() give.
  r <- summarise_one(c(NaN, 3, NA), stats = c("min", "max", "mean", "sd"), probs = c(0.5, 0.9))
  expect_same(unname(r), c(NA, NA, mean(c(NaN, 3, NA)), NA, NaN, NA))
  expect_same(unname(r[3]), NA_real_)
  r <- summarise_one(c(NA, 3, NaN), stats = c("min", "max", "sum"), probs = 0.9)
  expect_same(unname(r), c(NaN, NaN, NA, NaN))
})

test_that("empty groups are NA throughout and leave other groups alone", {
  probs <- c(0.5, 0)
  stats <- c(all_stats, "p50", "p0")
  index <- c(integer(length(all_stats)), 1L, 2L)
  x <- c(3, 1, 2)
  out <- group_summary_dbl(x, list(integer(0), 1:3, integer(0)), stats, probs, index, TRUE)
  expect_same(vapply(out, `[`, 1, 1), rep(NA_real_, length(stats)))
  expect_same(vapply(out, `[`, 1, 3), rep(NA_real_, length(stats)))
  expect_same(vapply(out, `[`, 1, 2), unname(summarise_one(x, probs)))
})

test_that("the result is a plain list of plain double vectors", {
  out <- group_summary_dbl(c(a = 1, b = 2), list(1L, 2L, 1:2), c("sum", "mean"), numeric(0),
                           c(0L, 0L), FALSE)
  expect_same(out, list(c(1, 2, 3), c(1, 2, 1.5)))
  expect_same(group_summary_dbl(1, list(1L), character(0), 0.5, integer(0), TRUE), list())
  expect_same(group_summary_dbl(1, list(), c("mean", "p"), 0.5, 0:1, TRUE),
                   list(double(0), double(0)))
})

test_that("names outside the vocabulary are NA, names are matched exactly", {
  stats <- c("Mean", "SD", "p50", "n", "", NA, "mean ", "mean")
  out <- group_summary_dbl(c(1, 2, 4), list(1:3, 2L), stats, numeric(0), integer(8), FALSE)
  expect_same(out, c(rep(list(c(NA_real_, NA_real_)), 7), list(c(7 / 3, 2))))
  # Non-ASCII names are translated, not rejected.
  latin1 <- iconv("m\u00e9an", "UTF-8", "latin1")
  expect_same(group_summary_dbl(1, list(1L), c(latin1, "mean"), numeric(0), c(0L, 0L), FALSE),
                   list(NA_real_, 1))
})

test_that("the index, not the name, makes a percentile", {
  x <- as.double(1:10)
  stats <- c("median", "median", "mad", "whatever", "mad")
  out <- group_summary_dbl(x, list(1:10), stats, c(0.9, 0.25), c(0L, 1L, 2L, 1L, 0L), FALSE)
  expect_same(unlist(out), c(5.5, 9.5, 3, 9.5, mad(x)))
})

test_that("logical, integer and double values agree; a factor gives its codes", {
  locations <- list(c(1L, 3L, 5L), 2:4, 5L, c(1L, 1L))
  stats <- c(all_stats, "p")
  index <- c(integer(length(all_stats)), 1L)
  run <- function(v) group_summary_dbl(v, locations, stats, 0.3, index, TRUE)
  ints <- c(3L, NA, 7L, -2L, 1L)
  expect_same(run(ints), run(as.double(ints)))
  lgl <- c(TRUE, FALSE, NA, TRUE, TRUE)
  expect_same(run(lgl), run(as.double(lgl)))
  expect_same(run(factor(c("b", "a", "c", "a", "b"))), run(c(2, 1, 3, 1, 2)))
})

test_that("repeated locations count a row each time", {
  x <- c(1, 10, 100)
  stats <- c(all_stats, "p")
  index <- c(integer(length(all_stats)), 1L)
  twice <- group_summary_dbl(x, list(c(2L, 1L, 2L, 3L)), stats, 0.6, index, TRUE)
  expect_same(twice, group_summary_dbl(c(10, 1, 10, 100), list(1:4), stats, 0.6, index, TRUE))
  expect_same(twice[[6]], 121)
})

test_that("sums and skew totals are clamped only at the end", {
  out <- group_summary_dbl(c(1e308, 1e308, -1e308), list(1:2, 1:3, 3L), c("sum", "mean"),
                           numeric(0), c(0L, 0L), TRUE)
  expect_same(out[[1]], c(Inf, 1e308, -1e308))
  expect_same(out[[2]], c(1e308, 1e308 / 3, -1e308))
  big <- summarise_one(c(-1e300, 1e300, 0), stats = c("skew", "kurtosis"))
  expect_same(unname(is.nan(big)), c(TRUE, TRUE))  # Inf / Inf
  # Midpoints of huge neighbours are halved first rather than overflowing.
  r <- summarise_one(c(1.5e308, 1.7e308), probs = 0.5, stats = "median")
  expect_same(unname(r), c(1.6e308, 1.6e308))
})

test_that("statistics agree with base R on random groups", {
  set.seed(11)
  n <- 6000
  x <- round(rnorm(n, 50, 20), 1)  # ties, so that stable order matters
  g <- sample.int(150, n, replace = TRUE, prob = runif(150))
  locations <- unname(split(sample.int(n), g[sample.int(n)]))
  locations <- c(locations, list(1L, c(4L, 4L), integer(0), sample.int(n, 2500)))
  probs <- c(0, 0.125, 0.25, 0.5, 0.75, 0.875, 1)
  stats <- c("mean", "sd", "se", "min", "max", "sum", "median", "mad", "iqr", "skew", "kurtosis",
             paste0("p", probs))
  index <- c(integer(11), seq_along(probs))
  per_group <- function(f) vapply(locations, function(p) if (length(p)) f(x[p]) else NA_real_, 1)
  sd2 <- function(v) if (length(v) < 2) NA_real_ else sd(v)
  moment <- function(v, q) {
    if (length(v) < 2) return(NA_real_)
    sp <- sqrt((length(v) - 1) / length(v)) * sd(v)
    if (sp == 0) NA_real_ else sum((v - mean(v))^q) / (sp^q * length(v))
  }
  for (nearest in c(TRUE, FALSE)) {
    out <- group_summary_dbl(x, locations, stats, probs, index, nearest)
    expect_same(out[[1]], per_group(mean))
    expect_same(out[[2]], per_group(sd2))
    expect_same(out[[3]], per_group(function(v) sd2(v) / sqrt(length(v))))
    expect_same(out[[4]], per_group(min))
    expect_same(out[[5]], per_group(max))
    expect_same(out[[6]], per_group(sum))
    expect_same(out[[7]], per_group(median))
    expect_same(out[[8]], per_group(mad))
    type2 <- function(p) function(v) unname(quantile(v, p, type = 2))
    expect_same(out[[9]], per_group(function(v) type2(0.75)(v) - type2(0.25)(v)))
    expect_equal(out[[10]], per_group(function(v) moment(v, 3)), tolerance = 1e-12)
    expect_equal(out[[11]], per_group(function(v) moment(v, 4)), tolerance = 1e-12)
    for (j in seq_along(probs)) expect_same(out[[11 + j]], per_group(type2(probs[j])))
  }
  # Each statistic alone is what it is within the full request.
  for (i in c(2, 3, 10, 11)) {
    alone <- group_summary_dbl(x, locations, stats[i], numeric(0), 0L, FALSE)
    expect_same(alone[[1]], out[[i]])
  }
})

test_that("skewness and kurtosis use R's power function bit for bit", {
  set.seed(12)
  for (v in list(rnorm(7), rexp(300), c(1, 1, 1, 5), round(runif(40) * 10))) {
    n <- length(v)
    sp <- sqrt((n - 1) / n) * sd(v)
    r <- summarise_one(v, stats = c("skew", "kurtosis"))
    # sum() accumulates in extended precision in order, as the kernel does
    expect_same(unname(r), c(sum((v - mean(v))^3) / (sp^3 * n), sum((v - mean(v))^4) / (sp^4 * n)))
  }
  # Many short groups over all magnitudes: a power one ulp off would change
  # the group's total in most cases.
  x <- rnorm(24000) * 10^runif(24000, -45, 45)
  x[sample.int(24000, 300)] <- sample(c(0, -0, 1, -1, 3, 1e200, -1e-200), 300, replace = TRUE)
  locations <- split(seq_along(x), rep(1:8000, each = 3))
  out <- group_summary_dbl(x, unname(locations), c("skew", "kurtosis"), numeric(0), c(0L, 0L), TRUE)
  moments <- function(v, q) {
    n <- length(v)
    sp <- sqrt((n - 1) / n) * sd(v)
    if (sp == 0) NA_real_ else sum((v - mean(v))^q) / (sp^q * n)
  }
  expect_same(out[[1]], vapply(locations, function(p) moments(x[p], 3), 1, USE.NAMES = FALSE))
  expect_same(out[[2]], vapply(locations, function(p) moments(x[p], 4), 1, USE.NAMES = FALSE))
})

test_that("a whole rank within the tolerance averages, unlike quantile's exact test", {
  # 0.28 * 25 is 7.0000000000000009: a rank of 7 within sqrt(eps) * 25.
  v <- as.double(1:25)
  for (nearest in c(TRUE, FALSE)) {
    expect_same(unname(summarise_one(v, probs = 0.28, stats = character(0), nearest)), 7.5)
  }
  expect_same(unname(quantile(v, 0.28, type = 2)), 8)
})

# The order of the sorted values shows through percentiles that pick each
# position in turn: the sign of a zero and NA versus NaN tell apart values
# that compare equal.
sorted_positions <- function(v) {
  c <- length(v)
  probs <- (seq_len(c) - 0.5) / c
  out <- group_summary_dbl(v, list(seq_len(c)), rep("p", c), probs, seq_len(c), TRUE)
  unlist(out)
}

stable_reference <- function(v) {
  numbers <- v[!is.na(v)]
  c(numbers[order(numbers, method = "shell")], v[is.na(v)])
}

test_that("the radix path sorts exactly as the merge path: stable, missing last", {
  set.seed(13)
  for (c in c(40, 2000, 2048, 2049, 3000)) {
    v <- sample(c(-0, 0, 1, -1, 2.5, -Inf, Inf, 1e-300, -1e-300, NA, NaN, rnorm(5)), c, replace = TRUE)
    got <- sorted_positions(v)
    want <- stable_reference(v)
    expect_same(got, want)
    expect_same(1 / got, 1 / want)  # -0 and +0 in location order
  }
  # Large magnitudes and subnormals of both signs exercise every key byte.
  v <- c(rnorm(2500) * 10^sample(-310:308, 2500, replace = TRUE), 5e-324, -5e-324)
  expect_same(sorted_positions(v), stable_reference(v))
})

test_that("the median and mad of a large group match base R", {
  set.seed(14)
  v <- round(rnorm(5001), 2)
  v[c(3, 70)] <- c(0, -0)
  r <- summarise_one(v, stats = c("median", "mad"))
  expect_same(unname(r), c(median(v), mad(v)))
  r <- summarise_one(v[-1], stats = c("median", "mad"))
  expect_same(unname(r), c(median(v[-1]), mad(v[-1])))
})

test_that("a median found by selection is the one the stable sort gives", {
  # Without percentiles the median is selected rather than sorted; the sign
  # of a zero at the middle must still follow location order.
  set.seed(16)
  x <- sample(c(-0, 0, 0, -0, -1, 1, NA), 4000, replace = TRUE, prob = c(3, 3, 3, 3, 1, 1, 0.05))
  g <- sample.int(400, 4000, replace = TRUE)
  locations <- c(unname(split(seq_along(x), g)), list(which(!is.na(x))[1:2500]))
  selected <- group_summary_dbl(x, locations, c("median", "mad"), numeric(0), c(0L, 0L), TRUE)
  sorted <- group_summary_dbl(x, locations, c("median", "mad", "p"), 0.5, c(0L, 0L, 1L), TRUE)
  expect_same(selected, sorted[1:2])
  expect_same(1 / selected[[1]], 1 / sorted[[1]])
  expect_same(sorted[[1]], vapply(locations, function(p) median(x[p]), 1))
  expect_same(sorted[[2]], vapply(locations, function(p) mad(x[p]), 1))
  expect_true(any(1 / selected[[1]] == -Inf) && any(1 / selected[[1]] == Inf))
})

test_that("infinite values follow R's median and mad on both paths", {
  cases <- list(c(Inf, Inf, 1), c(Inf, 1, 2, Inf, Inf), c(-Inf, Inf), c(-Inf, 3, Inf),
                c(-Inf, -Inf, 2, 5), c(Inf, 2, 3, 4, 5), rep(-Inf, 3))
  for (v in cases) {
    loc <- list(seq_along(v))
    selected <- group_summary_dbl(v, loc, c("median", "mad"), numeric(0), c(0L, 0L), TRUE)
    sorted <- group_summary_dbl(v, loc, c("median", "mad", "p"), 0.5, c(0L, 0L, 1L), TRUE)
    expect_same(selected, list(median(v), mad(v)))
    expect_same(sorted[1:2], selected)
  }
})

test_that("malformed requests fail first, with the first failing check", {
  cases <- list(
    list(stats = "mean", probs = numeric(0), index = integer(0), msg = "Statistic indices must match."),
    list(stats = "mean", probs = 0.5, index = c(0L, 9L), msg = "Statistic indices must match."),
    list(stats = c("a", "b"), probs = c(0.1, 0.2), index = c(0L, 3L), msg = "Invalid percentile index."),
    list(stats = "a", probs = numeric(0), index = -1L, msg = "Invalid percentile index."),
    list(stats = "a", probs = numeric(0), index = NA_integer_, msg = "Invalid percentile index."),
    list(stats = c("a", "b"), probs = 2, index = c(0L, 2L), msg = "Invalid percentile index."),
    list(stats = "a", probs = c(0.5, 2), index = 1L, msg = "Invalid percentile probability."),
    list(stats = character(0), probs = -0.1, index = integer(0), msg = "Invalid percentile probability."),
    list(stats = "a", probs = NaN, index = 0L, msg = "Invalid percentile probability."),
    list(stats = "a", probs = NA_real_, index = 0L, msg = "Invalid percentile probability."),
    list(stats = "a", probs = Inf, index = 0L, msg = "Invalid percentile probability."),
    list(stats = "a", probs = -Inf, index = 0L, msg = "Invalid percentile probability.")
  )
  for (case in cases) {
    # The request is checked before the values and before any group.
    expect_error_no_call(
      group_summary_dbl("not numeric", list("bad group"), case$stats, case$probs, case$index, TRUE),
      case$msg
    )
  }
  ok <- group_summary_dbl(c(1, 2), list(1:2), c("a", "b", "c"), c(0, -0, 1), c(1L, 2L, 3L), TRUE)
  expect_same(ok, list(1, 1, 2))
})

test_that("bad values and bad groups fail with their messages", {
  expect_error_no_call(group_summary_dbl(letters, list(), "mean", numeric(0), 0L, TRUE),
                       "Numeric kernels require logical, integer or double vectors.")
  expect_error_no_call(group_summary_dbl(list(1), list(1L), "mean", numeric(0), 0L, TRUE),
                       "Numeric kernels require logical, integer or double vectors.")
  expect_error_no_call(group_summary_dbl(NULL, list(), "mean", numeric(0), 0L, TRUE),
                       "Numeric kernels require logical, integer or double vectors.")
  bad_type <- list(c(1, 2), "1", NULL, list(1L))
  bad_index <- list(0L, 4L, NA_integer_, c(1L, -1L))
  for (bad in bad_type) {
    expect_error_no_call(group_summary_dbl(1:3, list(1L, bad, 7L), "median", numeric(0), 0L, TRUE),
                         "Group locations must be integer vectors.")
  }
  for (bad in bad_index) {
    expect_error_no_call(group_summary_dbl(1:3, list(1L, bad, 1.5), "median", numeric(0), 0L, TRUE),
                         "Group locations must index the input.")
  }
  expect_error_no_call(group_summary_dbl(1, 1L, "mean", numeric(0), 0L, TRUE),
                       "Invalid input type, expected 'list' actual 'integer'")
  expect_error(group_summary_dbl(1, list(1L), "mean", numeric(0), 0L, c(TRUE, FALSE)),
               "Expected single logical value", fixed = TRUE)
  expect_same(group_summary_dbl(1:3, list(3:1), "median", numeric(0), 0L, NA), list(2))
})

test_that("the same call twice gives identical results", {
  set.seed(15)
  x <- c(rnorm(3000), NA, -0, 0)
  locations <- list(sample.int(3003), sample.int(3003, 100), 1:5)
  stats <- c(all_stats, "p")
  index <- c(integer(11), 1L)
  first <- group_summary_dbl(x, locations, stats, 0.37, index, TRUE)
  expect_same(group_summary_dbl(x, locations, stats, 0.37, index, TRUE), first)
})
