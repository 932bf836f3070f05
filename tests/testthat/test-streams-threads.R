# The streaming kernels on several threads, on columns read as they are
# stored, and R's two-pass mean spared its second pass: every result is
# the one-thread result, and base R's where the verbs promise it.

# Enough rows that seven threads start (a thread takes at least 2^17 rows),
# codes in random order with empty groups, one-row groups and groups of
# every size, values of every awkward kind, and an integer column with NA.
threaded_case <- function(n = 1e6, k = 3000L, seed = 1) {
  set.seed(seed)
  codes <- sample(c(seq_len(k - 5L), sample.int(k %/% 3L, n - k + 5L, TRUE)))
  codes[codes == 7L] <- 8L  # group 7 empty besides groups k - 4 .. k
  x <- rnorm(n, sd = 10^sample(0:6, n, replace = TRUE))
  x[sample.int(n, n %/% 50)] <- NA
  x[sample.int(n, n %/% 80)] <- NaN
  x[sample.int(n, 12)] <- rep(c(Inf, -Inf), 6)
  x[sample.int(n, 40)] <- c(-0, 0)
  x[codes == 1L] <- 1e308  # a sum beyond the double range
  i <- sample.int(200L, n, TRUE) - 100L
  i[sample.int(n, n %/% 50)] <- NA
  list(codes = codes, k = k, x = x, i = i, l = i > 0L)
}

test_that("every streaming kernel gives the one-thread result on any number of threads", {
  d <- threaded_case()
  for (values in list(d$x, d$i, d$l)) {
    for (na_rm in c(FALSE, TRUE)) {
      info <- sprintf("%s values, na_rm %s", typeof(values), na_rm)
      w <- runif(length(values))
      w[sample.int(length(w), 1000)] <- 0
      for (kernel in list(stream_sum_dbl, stream_mean_dbl, stream_var_dbl, stream_min_dbl,
                          stream_max_dbl, stream_cumsum_dbl)) {
        expect_same_for_any_threads(kernel(values, d$codes, d$k, na_rm), info = info)
      }
      for (kernel in list(stream_weighted_sum_dbl, stream_weighted_mean_dbl)) {
        expect_same_for_any_threads(kernel(values, w, d$codes, d$k, na_rm), info = info)
      }
      for (stats in list(c("n", "sum", "mean", "sd", "se", "min", "max"),
                         c("median", "mad", "iqr", "p10", "skew", "kurtosis", "mean", "sd"))) {
        index <- as.integer(stats == "p10")
        for (weights in list(NULL, w)) {
          expect_same_for_any_threads(
            stream_summary_dbl(values, weights, d$codes, d$k, na_rm, TRUE, stats, 0.1, index,
                               FALSE, TRUE),
            info = info
          )
        }
      }
    }
  }
})

test_that("integer sums split by rows equal the extended-precision sums of the same values", {
  d <- threaded_case(n = 1e6, k = 300L, seed = 7)
  big <- sample(c(.Machine$integer.max, -.Machine$integer.max, NA), 1e6, TRUE)
  for (values in list(d$i, d$l, big)) {
    for (na_rm in c(FALSE, TRUE)) {
      expected <- stream_sum_dbl(as.double(values), d$codes, d$k, na_rm)
      for (threads in c(1L, thread_counts)) {
        with_threads(threads, expect_same(stream_sum_dbl(values, d$codes, d$k, na_rm), expected,
                                          info = sprintf("%d threads", threads)))
      }
    }
  }
})

test_that("the verbs give the one-thread result on any number of threads, for keys of every type", {
  d <- threaded_case(n = 4e5, k = 500L, seed = 2)
  keys <- list(
    integer = d$codes,
    double = d$codes + 0.5,
    character = sprintf("key %05d", d$codes),
    factor = factor(d$codes, levels = c(0L, seq_len(d$k))),  # an unused level
    with_na = replace(d$codes, d$codes %% 97L == 0L, NA)
  )
  data <- data.frame(x = d$x, i = d$i, w = runif(length(d$x)))
  for (kind in names(keys)) {
    data$key <- keys[[kind]]
    expect_same_for_any_threads(group_sum(data, c("x", "i"), by = "key"), info = kind)
    expect_same_for_any_threads(group_mean(data, c("x", "i"), by = "key", na_rm = TRUE, w = "w"),
                                info = kind)
    expect_same_for_any_threads(
      group_summary(data, c("x", "i"), by = "key", stats = c("n", "mean", "sd", "median", "p90")),
      info = kind
    )
    expect_same_for_any_threads(group_quantiles(data, "x", by = "key", w = "w", na_rm = TRUE),
                                info = kind)
    expect_same_for_any_threads(group_cumsum(data, "x", by = "key"), info = kind)
  }
})

test_that("an invalid weight met on any thread is refused with the kernels' message", {
  d <- threaded_case(n = 4e5, k = 500L, seed = 3)
  w <- runif(length(d$x))
  w[length(w) - 3L] <- -1
  for (threads in c(1L, 3L)) {
    with_threads(threads, {
      expect_error(stream_weighted_sum_dbl(d$i, w, d$codes, d$k, FALSE),
                   "Weights must be finite and nonnegative.", fixed = TRUE)
      expect_error(stream_weighted_mean_dbl(d$x, w, d$codes, d$k, TRUE),
                   "Weights must be finite and nonnegative.", fixed = TRUE)
      expect_error(stream_summary_dbl(d$x, w, d$codes, d$k, FALSE, TRUE, "median", numeric(),
                                      0L, FALSE, FALSE),
                   "Weights must be finite and nonnegative.", fixed = TRUE)
    })
  }
})

test_that("a value column of another type is refused by the kernels", {
  expect_error(stream_sum_dbl("1", 1L, 1L, FALSE),
               "Numeric kernels require logical, integer or double vectors.", fixed = TRUE)
  expect_error(stream_summary_dbl(list(1), NULL, 1L, 1L, FALSE, TRUE, "n", numeric(), 0L, FALSE,
                                  FALSE),
               "Numeric kernels require logical, integer or double vectors.", fixed = TRUE)
})

# Base R's statistic of every group of `x` (as the verbs' groups: empty
# groups left out), by split().
per_group <- function(x, g, f) unname(vapply(split(x, g), f, 1))

test_that("integer and logical columns give base R's statistics, read without a copy", {
  set.seed(4)
  n <- 5e4
  g <- sample.int(400L, n, TRUE)
  cases <- list(
    integer = sample(c(-5:5, NA), n, TRUE),
    large = sample(c(.Machine$integer.max - 0:3, -.Machine$integer.max + 0:3, NA), n, TRUE),
    logical = sample(c(TRUE, FALSE, NA), n, TRUE)
  )
  for (kind in names(cases)) {
    x <- cases[[kind]]
    data <- data.frame(x = x, g = g)
    for (na_rm in c(FALSE, TRUE)) {
      info <- sprintf("%s, na_rm %s", kind, na_rm)
      expected <- list(
        sum = per_group(x, g, function(v) as.double(sum(as.double(v), na.rm = na_rm))),
        mean = per_group(x, g, function(v) mean(v, na.rm = na_rm)),
        min = per_group(x, g, function(v) as.double(min(v, na.rm = na_rm))),
        max = per_group(x, g, function(v) as.double(max(v, na.rm = na_rm))),
        sd = per_group(x, g, function(v) sd(v, na.rm = na_rm)),
        median = per_group(x, g, function(v) as.double(median(v, na.rm = na_rm))),
        p30 = per_group(x, g, function(v) {
          if (!na_rm && anyNA(v)) NA_real_ else unname(quantile(v, 0.3, type = 2, na.rm = TRUE))
        })
      )
      summary <- group_summary(data, "x", by = "g", stats = c("n", names(expected)),
                               na_rm = na_rm)
      for (stat in names(expected)) {
        expect_same(summary[[paste0("x_", stat)]], expected[[stat]], info = paste(info, stat))
      }
      expect_same(group_sum(data, "x", by = "g", na_rm = na_rm)$x, expected$sum, info = info)
      expect_same(group_mean(data, "x", by = "g", na_rm = na_rm)$x, expected$mean, info = info)
      expect_same(summary$x_n, as.integer(per_group(x, g, function(v) sum(!na_rm | !is.na(v)))),
                  info = info)
      expect_same(group_cumsum(data, "x", by = "g", na_rm = FALSE),
                  as.double(ave(as.double(x), g, FUN = cumsum)), info = info)
    }
  }
  # The kernels read the column itself: its double copy would be 400 kB.
  x <- cases$integer
  codes <- g
  before <- gc(reset = TRUE)[2, 6]
  stream_mean_dbl(x, codes, 400L, TRUE)
  expect_lt(gc()[2, 6] - before, 0.2)
})

# R's mean() of every group, as the registered kernel gives it too.
test_that("means spared their second pass are R's two-pass means, near every rounding boundary", {
  set.seed(5)
  ulp <- 2^-52
  # Values whose sums fall on or beside a tie between two doubles, cancel,
  # sit near the top of the range or among the subnormals, in groups of one,
  # two, a few and many values, of one sign or mixed.
  pools <- list(
    ties = 1 + ulp * c(0, 1, 2, 3, 0.5 + 0:3),
    halves = c(1, 1 + ulp, 2 - ulp, 3 * 2^-54),
    cancelling = c(1e16, -1e16, 1, 3, 2^-30),
    huge = c(1.7976931348623157e308, 1.7e308, 8.9e307),
    tiny = c(5e-324, 1e-323, 2.2250738585072014e-308, 4e-320),
    decimals = c(0.1, 0.2, 0.3, 0.7),
    mixed = c(-1, 1 + ulp, -ulp, 0.1)
  )
  for (pool in names(pools)) {
    for (size in c(1L, 2L, 3L, 7L, 100L)) {
      k <- 300L
      g <- rep(seq_len(k), each = size)
      x <- sample(pools[[pool]], length(g), TRUE)
      expected <- per_group(x, g, mean)
      info <- sprintf("%s, groups of %d", pool, size)
      expect_same(stream_mean_dbl(x, g, k, FALSE), expected, info = info)
      expect_same(group_mean_dbl(x, unname(split(seq_along(g), g))), expected, info = info)
      summary <- stream_summary_dbl(x, NULL, g, k, FALSE, TRUE, c("mean", "sd"), numeric(),
                                    c(0L, 0L), FALSE, FALSE)
      expect_same(summary[[1]], expected, info = info)
      expect_same(summary[[2]], if (size > 1) per_group(x, g, sd) else rep(NA_real_, k),
                  info = info)
    }
  }
  # Sums that lose the low bits of values 2^30 times smaller than others: in
  # these groups of 100 (seeds found by search) R's correction moves the
  # mean to another double, which a wrong bound would miss.
  for (seed in c(5, 25, 34)) {
    set.seed(seed)
    g <- rep(seq_len(2000L), each = 100L)
    x <- runif(length(g)) * 2^sample(c(0, 30), length(g), TRUE)
    expect_same(stream_mean_dbl(x, g, 2000L, FALSE), per_group(x, g, mean), info = seed)
  }
  # One group of a million values that mostly round to one double, the rough
  # mean close to a boundary.
  x <- c(rep(1 + 2^-52, 5e5), rep(1, 5e5 - 1), 1 + 2^-51)
  expect_same(stream_mean_dbl(x, rep(1L, length(x)), 1L, FALSE), mean(x))
})

test_that("a summary reports its groups' observations only where some rule applies", {
  set.seed(6)
  codes <- sample(rep(1:50, 4))
  x <- runif(200)
  for (stats in list(c("sum", "n"), c("n", "median"))) {
    index <- integer(length(stats))
    # every group has values and none is missing: no rule, no attribute
    expect_null(attr(stream_summary_dbl(x, NULL, codes, 50L, FALSE, TRUE, stats, numeric(),
                                        index, FALSE, TRUE), "observations"))
    # an empty group (51), and a missing value in group 3
    y <- replace(x, which(codes == 3L)[2], NA)
    got <- stream_summary_dbl(y, NULL, codes, 51L, FALSE, TRUE, stats, numeric(), index, FALSE,
                              TRUE)
    expect_same(attr(got, "observations"),
                list(empty = seq_len(51) == 51L, missing = seq_len(51) == 3L))
  }
  data <- data.frame(g = codes, x = x)
  expect_same(group_summary(data, "x", by = "g", stats = c("sum", "n", "median"))$x_median,
              unname(vapply(split(x, codes), median, 1)))
})
