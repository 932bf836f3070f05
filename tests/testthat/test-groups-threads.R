# The group kernels on threads: every group is reduced by one thread as one
# thread alone reduces it, so results are identical for any thread count.
# The inputs are big enough that 2, 3 and 7 threads all start.

thread_values <- function(n, seed) {
  set.seed(seed)
  x <- rnorm(n, sd = 1e3)
  x[sample.int(n, 200)] <- NA
  x[sample.int(n, 200)] <- NaN
  x[sample.int(n, 50)] <- Inf
  x[sample.int(n, 50)] <- -Inf
  x[sample.int(n, 50)] <- -0
  x
}

# Location lists of each layout over n rows: groups stored one after the
# other (runs in storage order), rows in random order, runs with some groups
# shuffled, and runs with rows in no group; every layout has empty and
# one-row groups.
thread_layouts <- function(n, seed) {
  set.seed(seed)
  sizes <- sample(c(0L, 1L, 2L, 7L, 40L, 300L), 1e4, replace = TRUE,
                  prob = c(2, 2, 3, 3, 2, 0.5))
  sizes <- sizes[cumsum(sizes) <= n]
  sizes[length(sizes) + 1L] <- n - sum(sizes)
  stored <- unname(split(seq_len(n), factor(rep(seq_along(sizes), sizes), seq_along(sizes))))
  random <- unname(split(sample.int(n), factor(rep(seq_along(sizes), sizes), seq_along(sizes))))
  mixed <- stored
  shuffled <- sample.int(length(mixed), 200)
  mixed[shuffled] <- lapply(mixed[shuffled], function(p) p[sample.int(length(p))])
  list(stored = stored, random = random, mixed = mixed, gaps = stored[c(TRUE, TRUE, FALSE)])
}

n_threads_rows <- 6e5
x_threads <- thread_values(n_threads_rows, 1)
layouts <- thread_layouts(n_threads_rows, 2)

test_that("location-list reductions are the same for any thread count", {
  for (layout in names(layouts)) {
    locations <- layouts[[layout]]
    expect_same_for_any_threads(group_sum_dbl(x_threads, locations), info = layout)
    expect_same_for_any_threads(group_mean_dbl(x_threads, locations), info = layout)
    expect_same_for_any_threads(group_cumsum_dbl(x_threads, locations), info = layout)
  }
})

test_that("threaded sums and means match R's for every group", {
  locations <- layouts$mixed
  with_threads(7L, {
    expect_same(group_sum_dbl(x_threads, locations),
                vapply(locations, function(p) sum(x_threads[p]), 0))
    expect_same(group_mean_dbl(x_threads, locations),
                vapply(locations, function(p) mean(x_threads[p]), 0))
  })
})

test_that("threaded running sums leave rows in no group NA and keep a row's last visit", {
  n <- 4e5
  x <- as.double(seq_len(n))
  stored <- unname(split(seq_len(n), rep(seq_len(n / 4), each = 4)))
  # Rows 1..8 and the last 400 rows in no group; a late group that overlaps
  # an early one (so the runs are not in storage order); one scattered group.
  cases <- list(
    gaps = stored[-c(1, 2, seq(n / 4 - 99, n / 4))],
    overlap = c(stored, list(5:12)),
    scattered = c(stored[1:5000], list(c(30001L, 20001L)), stored[5001:(n / 4)])
  )
  one_by_one <- function(locations) {
    out <- rep(NA_real_, n)
    for (p in locations) out[p] <- cumsum(x[p])
    out
  }
  for (case in names(cases)) {
    expected <- one_by_one(cases[[case]])
    for (threads in c(1L, 3L, 7L)) {
      expect_same(with_threads(threads, group_cumsum_dbl(x, cases[[case]])), expected,
                  info = paste(case, threads))
    }
  }
})

test_that("segment reductions are the same for any thread count", {
  set.seed(3)
  sizes <- sample(c(0L, 1L, 2L, 3L, 50L, 1000L), 2e4, replace = TRUE, prob = c(2, 2, 2, 2, 2, 0.2))
  x <- thread_values(sum(sizes), 4)
  expect_same_for_any_threads(group_min_dbl(x, sizes))
  expect_same_for_any_threads(group_max_dbl(x, sizes))
  expect_same_for_any_threads(group_var_dbl(x, sizes))
  # An odd number of segments pairs them up differently on each thread.
  expect_same(with_threads(3L, group_var_dbl(x[seq_len(sum(sizes[-1]))], sizes[-1])),
              with_threads(1L, group_var_dbl(x[seq_len(sum(sizes[-1]))], sizes[-1])))
})

test_that("distinct counts per group are the same for any thread count", {
  set.seed(5)
  ids <- sample.int(300L, n_threads_rows, replace = TRUE)
  for (layout in names(layouts)) {
    expected <- expect_same_for_any_threads(group_unique_id(ids, layouts[[layout]]),
                                            info = layout)
  }
  expect_same(expected, vapply(layouts$gaps, function(p) length(unique(ids[p])), 0L))
})

test_that("summaries of groups are the same for any thread count", {
  stats <- c("mean", "sd", "se", "min", "max", "sum", "median", "mad", "iqr", "skew",
             "kurtosis", "n", "p10", "p90")
  index <- c(rep(0L, 12), 1L, 2L)
  set.seed(6)
  w <- rexp(n_threads_rows)
  w[sample.int(n_threads_rows, 5e4)] <- 0
  w[sample.int(n_threads_rows, 100)] <- -0
  xi <- sample(c(NA, -3:3), n_threads_rows, replace = TRUE)
  for (layout in c("stored", "random")) {
    locations <- layouts[[layout]]
    expect_same_for_any_threads(
      group_summary_dbl(x_threads, locations, stats, c(0.1, 0.9), index, FALSE), info = layout)
    expect_same_for_any_threads(
      group_summary_dbl(xi, locations, stats, c(0.1, 0.9), index, TRUE), info = layout)
    expect_same_for_any_threads(
      group_weighted_summary_dbl(x_threads, w, locations, FALSE, FALSE, stats, c(0.1, 0.9),
                                 index), info = layout)
    expect_same_for_any_threads(
      group_weighted_summary_dbl(NULL, w, locations, TRUE, FALSE, c("n", "sum"), numeric(0),
                                 integer(2)), info = layout)
  }
})

test_that("weighted quantiles of segments are the same for any thread count", {
  set.seed(7)
  sizes <- sample(c(0L, 1L, 2L, 5L, 60L), 5e4, replace = TRUE)
  g <- rep(seq_along(sizes), sizes)
  x <- thread_values(length(g), 8)
  x <- x[order(g, x)]
  w <- runif(length(g))
  w[sample.int(length(w), 2e4)] <- 0
  w[sample.int(length(w), 100)] <- NaN
  expect_same_for_any_threads(group_weighted_quantile_dbl(x, w, sizes, c(0, 0.1, 0.5, 0.9, 1)))
  # A weight that makes the running totals NaN, in a late group.
  w[length(w)] <- Inf
  for (threads in c(1L, 7L)) {
    expect_error_no_call(with_threads(threads, group_weighted_quantile_dbl(x, w, sizes, 0.5)),
                         "subscript out of bounds")
  }
})

test_that("on threads the first malformed group decides the error", {
  x <- as.double(seq_len(4e5))
  stored <- unname(split(seq_len(4e5), rep(seq_len(1e5), each = 4)))
  outside <- replace(stored, 7e4, list(c(1L, 4e5L + 1L)))
  not_integer <- replace(stored, 9e4, list(c(1, 2)))
  both <- replace(outside, 9e4, list(c(1, 2)))
  type_first <- replace(not_integer, 95e3, list(0L))
  cases <- list(
    list(outside, "Group locations must index the input."),
    list(not_integer, "Group locations must be integer vectors."),
    list(both, "Group locations must index the input."),
    list(type_first, "Group locations must be integer vectors.")
  )
  kernels <- list(
    function(l) group_sum_dbl(x, l),
    function(l) group_mean_dbl(x, l),
    function(l) group_cumsum_dbl(x, l),
    function(l) group_unique_id(rep_len(1:9, 4e5), l),
    function(l) group_summary_dbl(x, l, "median", numeric(0), 0L, FALSE),
    function(l) group_weighted_summary_dbl(x, rep(1, 4e5), l, FALSE, FALSE, "mean",
                                           numeric(0), 0L)
  )
  for (case in cases) {
    for (kernel in kernels) {
      for (threads in c(1L, 2L, 7L)) {
        expect_error_no_call(with_threads(threads, kernel(case[[1]])), case[[2]])
      }
    }
  }
})
