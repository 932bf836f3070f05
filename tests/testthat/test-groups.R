# Group kernels: the two group layouts, the location-list reductions, the
# segment reductions and distinct counts per group.

# Random groups over n rows, some empty, some long (beyond the 256 values a
# mean keeps at hand), rows in random order inside each group, plus an
# overlapping group and a group that lists rows twice.
random_locations <- function(n, k, seed) {
  set.seed(seed)
  g <- sample.int(k, n, replace = TRUE, prob = c(50, runif(k - 1)))
  locations <- unname(split(seq_len(n), factor(g, levels = seq_len(k))))
  locations <- lapply(locations, function(p) p[sample.int(length(p))])
  c(locations, list(c(5L, 1L, 5L, as.integer(n)), sample.int(n, 40, replace = TRUE)))
}

random_values <- function(n, seed) {
  set.seed(seed)
  x <- rnorm(n, sd = 1e3)
  x[sample.int(n, 30)] <- NA
  x[sample.int(n, 30)] <- NaN
  x[sample.int(n, 5)] <- Inf
  x
}

per_group <- function(values, locations, f, type = double(1)) {
  vapply(locations, function(p) f(values[p]), type)
}

# The running sum of one group by the kernel's rule for missing values: from
# the first NA on everything is NA, from a NaN on everything is NaN until an
# NA arrives.  (R's cumsum() instead repeats whichever missing value came
# first.)
running_sum <- function(x) {
  out <- cumsum(x)
  out[cumsum(is.nan(x)) > 0] <- NaN
  out[cumsum(is.na(x) & !is.nan(x)) > 0] <- NA
  out
}

location_kernels <- list(
  group_sum_dbl = function(locations, n = 3) group_sum_dbl(as.double(seq_len(n)), locations),
  group_mean_dbl = function(locations, n = 3) group_mean_dbl(as.double(seq_len(n)), locations),
  group_cumsum_dbl = function(locations, n = 3) group_cumsum_dbl(as.double(seq_len(n)), locations),
  group_unique_id = function(locations, n = 3) group_unique_id(seq_len(n), locations)
)

test_that("location-list reductions agree exactly with sum, mean and the running-sum rule", {
  n <- 5000
  x <- random_values(n, 1)
  locations <- random_locations(n, 300, 2)
  # identical() tells NA from NaN, so the missing-value rules are checked too
  expect_same(group_sum_dbl(x, locations), per_group(x, locations, sum))
  expect_same(group_mean_dbl(x, locations), per_group(x, locations, mean))
  expected <- rep(NA_real_, n)
  for (p in locations) expected[p] <- running_sum(x[p])
  expect_same(group_cumsum_dbl(x, locations), expected)

  finite <- rnorm(n, mean = 1e6)
  expect_same(group_mean_dbl(finite, locations), per_group(finite, locations, mean))
})

# Groups made of pieces: runs of consecutive rows (some longer than the 256
# values a mean keeps at hand, some of two or three rows), single rows,
# repeated rows and rows in falling order, as location lists over data stored
# group after group, or filtered or shuffled afterwards, look.
pieced_locations <- function(n, k, seed) {
  set.seed(seed)
  piece <- function() {
    start <- sample.int(n - 400, 1)
    switch(sample.int(5, 1),
      start:(start + sample(c(1:3, 10, 40, 300), 1)),  # a run
      sample.int(n, 1),                                   # a single row
      rep(start:(start + 4), 2),                          # a run listed twice
      (start + 6):start,                                  # falling order
      c(start, start + 2, start + 1, start + 3)           # nearly a run
    )
  }
  groups <- lapply(seq_len(k), function(i) as.integer(unlist(replicate(sample.int(6, 1), piece()))))
  c(groups, list(1:n, n:1, integer(0), 7L, c(1L, 2L), c(as.integer(n), 1L, 2L)))
}

test_that("runs, single rows, repeats and rows out of order give exactly what base R gives", {
  n <- 3000
  locations <- pieced_locations(n, 400, 11)
  for (x in list(random_values(n, 12), rnorm(n, mean = 1e6))) {
    expect_same(group_sum_dbl(x, locations), per_group(x, locations, sum))
    expect_same(group_mean_dbl(x, locations), per_group(x, locations, mean))
    expected <- rep(NA_real_, n)
    for (p in locations) expected[p] <- running_sum(x[p])
    expect_same(group_cumsum_dbl(x, locations), expected)
  }
  set.seed(13)
  ids <- sample.int(30L, n, replace = TRUE)
  expect_same(
    group_unique_id(ids, locations),
    per_group(ids, locations, function(v) length(unique(v)), integer(1))
  )
  # a run whose sum overflows still finds its mean through the scaled terms
  big <- c(rep(1e308, 300), 1, 2)
  expect_same(group_mean_dbl(big, list(1:300, c(1:299, 301L), 301:302)), c(1e308, mean(big[c(1:299, 301)]), 1.5))
  expect_same(group_sum_dbl(big, list(1:300, 301:302)), c(Inf, 3))
})

test_that("groups stored one after another give exactly what base R gives", {
  # Many groups that are one run each, of sizes from 0 to 3000, with NA,
  # NaN and infinities inside; in storage order, reversed, overlapping,
  # interleaved with groups in random order, and leaving rows out.
  n <- 60000
  set.seed(21)
  sizes <- c(sample(0:40, 600, replace = TRUE), 3000, 1, 2500, sample(0:9, 200, replace = TRUE))
  sizes[length(sizes)] <- n - sum(sizes[-length(sizes)])
  stored <- unname(split(seq_len(n), rep(factor(seq_along(sizes)), sizes)))
  shifted <- lapply(stored[lengths(stored) > 3], function(p) p + 2L)
  shifted <- lapply(shifted, function(p) p[p <= n])
  layouts <- list(
    stored = stored,
    reversed = rev(stored),
    overlapping = c(rbind(stored[lengths(stored) > 3], shifted)),
    interleaved = c(rbind(stored[1:300], lapply(stored[301:600], function(p) p[sample.int(length(p))]))),
    # rows in no group, between the runs and after them, stay NA
    gaps = stored[seq(1, length(stored) - 1, by = 3)],
    gaps_then_scattered = c(stored[seq(2, 300, by = 2)], list(sample.int(n, 50)), stored[seq(301, 600, by = 2)])
  )
  values <- list(random_values(n, 22), rnorm(n, mean = 1e6))
  # a run of 1e308 has a finite mean only with an extended-precision sum
  if (has_extended_precision()) values <- c(values, list(c(rep(1e308, 5000), rnorm(n - 5000))))
  for (locations in layouts) {
    for (x in values) {
      expect_same(group_sum_dbl(x, locations), per_group(x, locations, sum))
      expect_same(group_mean_dbl(x, locations), per_group(x, locations, mean))
      expected <- rep(NA_real_, n)
      for (p in locations) expected[p] <- running_sum(x[p])
      expect_same(group_cumsum_dbl(x, locations), expected)
    }
  }
})

test_that("a bad position after a run is reported before the run is read", {
  for (kernel in names(location_kernels)) {
    run <- location_kernels[[kernel]]
    expect_error_no_call(run(list(1:3, c(1:3, 4L))), "Group locations must index the input.")
    expect_error_no_call(run(list(c(2L, 3L, 0L))), "Group locations must index the input.")
    expect_error_no_call(run(list(1:3, c(1:3, NA))), "Group locations must index the input.")
    expect_same(length(run(list(1:3, 3:1))), if (kernel == "group_cumsum_dbl") 3L else 2L)
  }
})

test_that("segment reductions agree exactly with min, max and var", {
  n <- 5000
  x <- random_values(n, 3)
  x[sample.int(n, 20)] <- c(0, -0)
  set.seed(4)
  sizes <- tabulate(sample.int(400, n, replace = TRUE, prob = runif(400)), 400)
  group <- rep(seq_along(sizes), sizes)
  segments <- unname(split(x, factor(group, levels = seq_along(sizes))))
  too_small <- function(f, at_least) function(v) if (length(v) < at_least) NA_real_ else f(v)
  # identical() also tells a +0 minimum from a -0 one
  expect_same(group_min_dbl(x, sizes), vapply(segments, too_small(min, 1), 1))
  expect_same(group_max_dbl(x, sizes), vapply(segments, too_small(max, 1), 1))
  expect_same(group_var_dbl(x, sizes), vapply(segments, too_small(var, 2), 1))
  signs <- function(v) sign(1 / v)
  expect_same(signs(group_min_dbl(x, sizes)), signs(vapply(segments, too_small(min, 1), 1)))
})

test_that("distinct identities agree with length(unique()) per group", {
  n <- 5000
  locations <- random_locations(n, 700, 5)  # crosses several interrupt polls
  set.seed(6)
  ids <- sample.int(40L, n, replace = TRUE)
  expected <- per_group(ids, locations, function(v) length(unique(v)), integer(1))
  expect_same(group_unique_id(ids, locations), expected)
  expect_same(group_unique_id(ids, locations), expected)  # marks leave no trace
})

test_that("sums and means follow R's numeric rules", {
  skip_if_no_extended_precision()
  cases <- list(
    list(values = c(1e308, 1e308), sum = Inf, mean = 1e308),
    list(values = c(-1e308, -1e308, -1e308), sum = -Inf, mean = -1e308),
    list(values = rep(1e308, 300), sum = Inf, mean = 1e308),  # a long group
    list(values = c(Inf, -Inf), sum = NaN, mean = NaN),
    list(values = c(1, NA), sum = NA_real_, mean = NA_real_),
    list(values = c(1, NaN), sum = NaN, mean = NaN),
    list(values = c(1e16, 1, 1, -1e16), sum = 2, mean = 0.5),  # extended precision
    list(values = c(0.1, 0.2, 0.3), sum = sum(c(0.1, 0.2, 0.3)), mean = mean(c(0.1, 0.2, 0.3)))
  )
  for (case in cases) {
    group <- list(seq_along(case$values))
    expect_same(group_sum_dbl(case$values, group), case$sum)
    expect_same(group_mean_dbl(case$values, group), case$mean)
  }
  x <- c(10, 20, 30)
  expect_same(group_sum_dbl(x, list(integer(0), c(3L, 3L))), c(0, 60))
  expect_same(group_mean_dbl(x, list(integer(0), c(3L, 3L))), c(NaN, 30))
  expect_same(group_sum_dbl(x, list(c(1L, 2L), c(2L, 3L))), c(30, 50))
  expect_same(group_sum_dbl(x, list()), double(0))
  expect_same(group_mean_dbl(x, list()), double(0))
})

test_that("a sum holding NA and NaN is NA, as sum() gives, whichever comes first", {
  cases <- list(c(1, NaN, NA), c(NA, NaN), c(NaN, 2, NA, 3), c(Inf, -Inf, NA), c(NA, Inf, -Inf),
                c(NaN, 1), c(Inf, -Inf))
  x <- unlist(cases)
  ends <- cumsum(lengths(cases))
  stored <- Map(seq.int, ends - lengths(cases) + 1L, ends)
  for (locations in list(stored, lapply(stored, rev), list(unlist(stored)))) {
    expect_same(group_sum_dbl(x, locations), per_group(x, locations, sum))
    expect_same(group_mean_dbl(x, locations), per_group(x, locations, mean))
  }
  expect_same(group_sum_dbl(x, stored), c(NA, NA, NA, NA, NA, NaN, NaN))
})

test_that("cumulative sums follow position order and the NA-before-NaN rule", {
  skip_if_no_extended_precision()
  cases <- list(
    list(values = c(1, NaN, 5, NA), locations = list(1:4), expected = c(1, NaN, NaN, NA)),
    list(values = c(1, NA, NaN, 5), locations = list(1:4), expected = c(1, NA, NA, NA)),
    list(values = c(10, 20, 30), locations = list(c(3L, 1L)), expected = c(40, NA, 30)),
    # a shared row keeps the running sum of the group processed last
    list(values = c(1, 2, 4), locations = list(c(1L, 2L), c(3L, 2L)), expected = c(1, 6, 4)),
    # a row listed twice keeps its last visit
    list(values = c(1, 2), locations = list(c(1L, 2L, 1L)), expected = c(4, 3)),
    # no clamping: the running sum rounds to an infinity
    list(values = c(1e308, 1e308, -1e308), locations = list(1:3), expected = c(1e308, Inf, 1e308)),
    list(values = c(1, 2, 3), locations = list(), expected = c(NA_real_, NA_real_, NA_real_))
  )
  for (case in cases) {
    expect_same(group_cumsum_dbl(case$values, case$locations), case$expected)
  }
  # NaN stays NaN (not NA) and a later group starts afresh
  out <- group_cumsum_dbl(c(NaN, 1, 2), list(1:2, 3L))
  expect_same(is.nan(out), c(TRUE, TRUE, FALSE))
  expect_same(out[3], 2)
})

test_that("extremes of segments: NA wins over NaN, empty groups give NA", {
  cases <- list(
    list(values = c(3, NA, NaN), sizes = 3L, min = NA_real_, max = NA_real_),
    list(values = c(3, NaN, 1), sizes = 3L, min = NaN, max = NaN),
    list(values = c(NaN, NA), sizes = 2L, min = NA_real_, max = NA_real_),
    list(values = c(NA, NaN), sizes = 2L, min = NA_real_, max = NA_real_),
    list(values = c(NA_real_, NA_real_), sizes = 2L, min = NA_real_, max = NA_real_),
    list(values = c(-Inf, 2), sizes = 2L, min = -Inf, max = 2),
    list(values = c(5, 4, NaN, 3, 2, 9, 1, 0.5, NA, 7), sizes = 10L, min = NA_real_, max = NA_real_),
    list(values = c(5, 4, 3, 2, 9, 1, 0.5, 7, NaN), sizes = 9L, min = NaN, max = NaN),
    list(values = c(NaN, 5, 4, 3, 2, 9), sizes = 6L, min = NaN, max = NaN),
    list(values = c(5, 4, 3, 2, 9, 1, 0.5, 7, 6), sizes = 9L, min = 0.5, max = 9),
    list(values = c(4, 8, 6), sizes = c(2L, 1L), min = c(4, 6), max = c(8, 6)),
    list(values = 5, sizes = c(0L, 1L, 0L), min = c(NA, 5, NA), max = c(NA, 5, NA)),
    list(values = double(0), sizes = integer(0), min = double(0), max = double(0))
  )
  for (case in cases) {
    expect_same(group_min_dbl(case$values, case$sizes), case$min)
    expect_same(group_max_dbl(case$values, case$sizes), case$max)
  }
  # on a tie the zero met first stays, also in long segments
  sign_of <- function(v) 1 / v
  expect_same(sign_of(group_min_dbl(c(0, -0), 2L)), Inf)
  expect_same(sign_of(group_min_dbl(c(-0, 0), 2L)), -Inf)
  expect_same(sign_of(group_max_dbl(c(-0, 0), 2L)), -Inf)
  expect_same(sign_of(group_min_dbl(c(3, 0, 2, 5, -0, 4, 1, 6), 8L)), Inf)
  expect_same(sign_of(group_max_dbl(c(-3, -0, -2, -5, 0, -4, -1, -6), 8L)), -Inf)
})

test_that("variances of segments: NA for missing values and groups below two", {
  cases <- list(
    list(values = c(1, 2, 3, 4), sizes = 4L, expected = 5 / 3),
    list(values = c(4, 8, 6), sizes = c(2L, 1L), expected = c(8, NA)),
    list(values = 5, sizes = c(1L, 0L), expected = c(NA_real_, NA_real_)),
    list(values = c(1, 2, NA), sizes = 3L, expected = NA_real_),
    list(values = c(1, 2, NaN), sizes = 3L, expected = NA_real_),  # NA, not NaN
    list(values = c(1, Inf), sizes = 2L, expected = NaN),
    list(values = c(Inf, -Inf, 1), sizes = 3L, expected = NaN),
    list(values = c(1e9 + 1, 1e9 + 2, 1e9 + 3), sizes = 3L, expected = 1),  # two-pass mean
    list(values = double(0), sizes = integer(0), expected = double(0))
  )
  for (case in cases) {
    expect_same(group_var_dbl(case$values, case$sizes), case$expected)
  }
})

test_that("distinct identities count each identity once per group", {
  ids <- c(1L, 1L, 2L)
  expect_same(group_unique_id(ids, list(c(1L, 2L), c(1L, 3L), 3L)), c(1L, 2L, 1L))
  expect_same(group_unique_id(ids, list(c(3L, 3L, 3L), integer(0))), c(1L, 0L))
  expect_same(group_unique_id(ids, list()), integer(0))
  expect_same(group_unique_id(integer(0), list(integer(0))), 0L)
  expect_same(group_unique_id(factor(c("b", "a", "b")), list(1:3)), 2L)
})

test_that("identities outside 1..n are rejected before any group is read", {
  for (ids in list(c(1L, 3L), c(0L, 1L), c(-1L, 1L), c(1L, NA))) {
    expect_error_no_call(group_unique_id(ids, list(1L)), "Invalid category identity.")
    expect_error_no_call(group_unique_id(ids, list("a")), "Invalid category identity.")
  }
  expect_error_no_call(group_unique_id(integer(0), list(1L)), "Group locations must index the input.")
})

test_that("every location kernel rejects a malformed group", {
  bad_type <- list(c(1, 2), c(TRUE, FALSE), "1", list(1L), NULL)
  bad_index <- list(0L, -1L, NA_integer_, 4L, c(1L, 2L, 3L, 4L), c(1L, .Machine$integer.max))
  for (kernel in names(location_kernels)) {
    run <- location_kernels[[kernel]]
    for (element in bad_type) {
      expect_error_no_call(run(list(1L, element)), "Group locations must be integer vectors.")
    }
    for (element in bad_index) {
      expect_error_no_call(run(list(1L, element)), "Group locations must index the input.")
    }
    # the first malformed group in list order decides, however far on it is
    expect_error_no_call(run(list(1L, 0L, "1")), "Group locations must index the input.")
    expect_error_no_call(run(list(1L, "1", 0L)), "Group locations must be integer vectors.")
    expect_error_no_call(run(c(rep(list(1:3), 500), list(9L))), "Group locations must index the input.")
    # with no rows only empty groups are valid
    expect_error_no_call(run(list(integer(0), 1L), n = 0), "Group locations must index the input.")
    expect_length(run(list(integer(0)), n = 0), if (kernel == "group_cumsum_dbl") 0 else 1)
  }
})

test_that("valid location elements: bounds, factors, compact sequences", {
  x <- c(1, 2, 4)
  expect_same(group_sum_dbl(x, list(1L, 3L, 1:3)), c(1, 4, 7))  # 1:3 is a compact sequence
  expect_same(group_sum_dbl(x, list(factor(c("a", "c"), levels = c("a", "b", "c")))), 5)
  named <- list(a = 1L, b = 2:3)
  expect_same(group_sum_dbl(x, named), c(1, 6))
  expect_same(group_mean_dbl(x, data.frame(a = 1:3)), 7 / 3)  # a data frame is a list
})

test_that("segment sizes are checked before anything is computed", {
  sizes_cases <- list(
    list(values = 1:3 + 0, sizes = c(2L, -1L), message = "Group sizes must be nonnegative."),
    list(values = 1:3 + 0, sizes = c(1L, NA, 5L), message = "Group sizes must be nonnegative."),
    list(values = 1:3 + 0, sizes = c(1L, 1L), message = "Group sizes must add up to the number of values."),
    list(values = 1:3 + 0, sizes = c(2L, 2L), message = "Group sizes must add up to the number of values."),
    list(values = 1, sizes = integer(0), message = "Group sizes must add up to the number of values."),
    # 2^32 in total: a 32-bit total would wrap to 0 and accept the empty values
    list(values = double(0), sizes = c(.Machine$integer.max, .Machine$integer.max, 2L),
         message = "Group sizes must add up to the number of values."),
    list(values = 1:2 + 0, sizes = c(.Machine$integer.max, .Machine$integer.max, 4L),
         message = "Group sizes must add up to the number of values.")
  )
  for (case in sizes_cases) {
    for (kernel in list(group_min_dbl, group_max_dbl, group_var_dbl)) {
      expect_error_no_call(kernel(case$values, case$sizes), case$message)
    }
  }
  expect_same(group_max_dbl(c(1, 2, 3, 4, 5), c(2L, 0L, 3L)), c(2, NA, 5))
})

test_that("arguments of the wrong type are rejected by the entry layer", {
  expect_error_no_call(group_sum_dbl(1:3, list(1L)), "Invalid input type, expected 'double' actual 'integer'")
  expect_error_no_call(group_cumsum_dbl(c(1, 2), 1L), "Invalid input type, expected 'list' actual 'integer'")
  expect_error_no_call(group_var_dbl(c(1, 2), 2), "Invalid input type, expected 'integer' actual 'double'")
  expect_error_no_call(group_unique_id(c(1, 2), list()), "Invalid input type, expected 'integer' actual 'double'")
})

test_that("a failing call leaves nothing behind", {
  x <- c(1, 2, 3)
  for (i in 1:3) {
    expect_error(group_mean_dbl(x, list(1:3, 7L)), "Group locations must index the input.", fixed = TRUE)
    expect_error(group_unique_id(1:3, list(1:3, "a")), "Group locations must be integer vectors.", fixed = TRUE)
    expect_error(group_var_dbl(x, c(1L, 1L)), "Group sizes must add up to the number of values.", fixed = TRUE)
  }
  expect_same(group_mean_dbl(x, list(1:3, 3L)), c(2, 3))
  expect_same(group_unique_id(1:3, list(1:3, 2L)), c(3L, 1L))
  expect_same(group_var_dbl(x, c(2L, 1L)), c(0.5, NA))
})
