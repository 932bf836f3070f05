# Grouped summaries and weighted quantiles by group, against base R per group.

has_kernel <- function(name) exists(name, envir = asNamespace("brisvane"))

# quantile(type = 2), except that missing values take part, sorted last
q2 <- function(x, p) {
  if (!anyNA(x)) return(unname(stats::quantile(x, p, type = 2, names = FALSE)))
  v <- sort(x, na.last = TRUE)
  h <- p * length(v)
  if (p >= 1) return(v[length(v)])
  if (abs(h - round(h)) < 1e-9 && round(h) >= 1) return((v[round(h)] + v[round(h) + 1]) / 2)
  v[floor(h) + 1]
}

skew <- function(x) {
  m <- mean(x)
  s <- sqrt(mean((x - m)^2))
  mean((x - m)^3) / s^3
}
kurt <- function(x) {
  m <- mean(x)
  s <- sqrt(mean((x - m)^2))
  mean((x - m)^4) / s^4
}

base_stats <- list(
  n = function(x) length(x),
  mean = mean, sd = sd, se = function(x) sd(x) / sqrt(length(x)),
  min = min, max = max, sum = sum, median = median, mad = mad,
  iqr = function(x) q2(x, 0.75) - q2(x, 0.25),
  skew = skew, kurtosis = kurt,
  p10 = function(x) q2(x, 0.1), p2.5 = function(x) q2(x, 0.025),
  p90 = function(x) q2(x, 0.9), p99.5 = function(x) q2(x, 0.995)
)

# Key columns of every type, NA keys included, and values with a few NAs.
keyed_data <- function(n, seed) {
  set.seed(seed)
  data.frame(
    int = sample(c(3L, 1L, 2L, NA), n, TRUE),
    dbl = sample(c(2.5, -1, NA), n, TRUE),
    lgl = sample(c(TRUE, FALSE, NA), n, TRUE),
    fct = factor(sample(c("lo", "hi", NA), n, TRUE), levels = c("mid", "lo", "hi")),
    chr = sample(c("b", "a", NA), n, TRUE),
    date = as.Date("2020-01-01") + sample(c(0, 40, NA), n, TRUE),
    x = rnorm(n, 10, 3),
    y = sample(c(1:20, NA), n, TRUE),
    stringsAsFactors = FALSE
  )
}

# The expected table: keys sorted (NA last) or in order of first
# appearance, then the statistic of each group by a base R function.
expected_summary <- function(data, cols, by, stats, first_order = FALSE, na_rm = FALSE) {
  id <- if (length(by)) interaction(lapply(data[by], function(v) addNA(factor(v), ifany = FALSE)),
                                    drop = TRUE, lex.order = TRUE) else factor(rep(1, nrow(data)))
  first <- which(!duplicated(id))
  if (!first_order && length(by)) {
    first <- first[do.call(order, c(unname(as.list(data[first, by, drop = FALSE])),
                                    list(na.last = TRUE, method = "radix")))]
  }
  out <- data[first, by, drop = FALSE]
  rownames(out) <- NULL
  for (col in cols) for (s in stats) {
    out[[paste(col, s, sep = "_")]] <- vapply(first, function(r) {
      x <- data[[col]][id == id[r]]
      if (na_rm) x <- x[!is.na(x)]
      if (anyNA(x) && s != "n") return(NA_real_)
      as.double(base_stats[[s]](x))
    }, 0)
  }
  out
}

test_that("every statistic matches base R, for group keys of every type", {
  skip_if_not(has_kernel("group_summary_dbl"))
  d <- keyed_data(600, 1)
  stats <- names(base_stats)
  for (by in list("int", "dbl", "lgl", "fct", "chr", "date", c("chr", "lgl"))) {
    got <- group_summary(d, c("x", "y"), by = by, stats = stats)
    want <- expected_summary(d, c("x", "y"), by, stats)
    expect_equal(got, want, tolerance = 1e-12, info = paste(by, collapse = "+"))
    expect_same(got[by], want[by])
  }
  # Factor levels, including unused ones, survive
  got <- group_summary(d, "x", by = "fct", stats = "mean")
  expect_same(levels(got$fct), c("mid", "lo", "hi"))
  expect_same(class(group_summary(d, "x", by = "date", stats = "n")$date), "Date")
})

test_that("groups come in order of first appearance on request; na_rm drops NAs", {
  skip_if_not(has_kernel("group_summary_dbl"))
  d <- keyed_data(300, 2)
  stats <- c("n", "mean", "median", "p90", "max")
  got <- group_summary(d, c("x", "y"), by = c("chr", "int"), stats = stats, order = "first")
  expect_equal(got, expected_summary(d, c("x", "y"), c("chr", "int"), stats, first_order = TRUE))
  got <- group_summary(d, "y", by = "int", stats = stats, na_rm = TRUE)
  expect_equal(got, expected_summary(d, "y", "int", stats, na_rm = TRUE))
})

test_that("without groups the whole data is one group", {
  skip_if_not(has_kernel("group_summary_dbl"))
  got <- group_summary(mtcars, c("mpg", "hp"), stats = c("n", "mean", "sd", "p50"))
  expect_same(dim(got), c(1L, 8L))
  expect_equal(unlist(got[1, ], use.names = FALSE),
               c(32, mean(mtcars$mpg), sd(mtcars$mpg), median(mtcars$mpg),
                 32, mean(mtcars$hp), sd(mtcars$hp), median(mtcars$hp)))
  expect_same(names(got), c("mpg_n", "mpg_mean", "mpg_sd", "mpg_p50",
                                 "hp_n", "hp_mean", "hp_sd", "hp_p50"))
})

test_that("whole-number frequency weights equal repeated rows", {
  skip_if_not(has_kernel("group_weighted_summary_dbl"))
  set.seed(3)
  d <- data.frame(g = sample(letters[1:4], 200, TRUE), x = round(rnorm(200), 2),
                  w = sample(0:3, 200, TRUE))
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  stats <- c("n", "mean", "sd", "se", "min", "max", "sum", "median", "iqr", "skew",
             "kurtosis", "p10", "p75")
  expect_equal(group_summary(d, "x", by = "g", w = "w", weights = "frequency", stats = stats),
               group_summary(long, "x", by = "g", stats = stats), tolerance = 1e-12)
  # a weight vector works as a weight column does
  expect_same(group_summary(d, "x", by = "g", w = d$w, stats = stats),
                   group_summary(d, "x", by = "g", w = "w", stats = stats))
  # sampling weights (the default) count the rows of positive weight, as
  # an integer
  sampled <- group_summary(d, "x", by = "g", w = "w", stats = c("n", "mean"))
  expect_same(sampled, group_summary(d, "x", by = "g", w = "w", weights = "sampling",
                                          stats = c("n", "mean")))
  expect_same(sampled$x_n, as.vector(table(d$g[d$w > 0])))
})

test_that("the documented small case, for both kinds of weights", {
  skip_if_not(has_kernel("group_weighted_summary_dbl"))
  d <- data.frame(x = c(1, 2, 3), w = c(2, 1, 1))
  stats <- c("n", "mean", "sd", "se", "sum", "median", "mad")
  got <- group_summary(d, "x", w = "w", weights = "frequency", stats = stats)
  expect_equal(unlist(got, use.names = FALSE),
               c(4, 1.75, 0.957427107756338, 0.957427107756338 / 2, 7, 1.5, 0.7413))
  got <- group_summary(d, "x", w = "w", weights = "sampling", stats = stats)
  expect_equal(unlist(got, use.names = FALSE),
               c(3, 1.75, 1.015504800579495, 1.015504800579495 / sqrt(3), 7, 1.5, 0.7413))
})

# The formulas of the help, written out per group.
documented_sd <- function(x, w, kind) {
  m <- sum(w * x) / sum(w)
  if (kind == "frequency") {
    n <- sum(w)
    sd <- sqrt(sum(w * (x - m)^2) / (n - 1))
  } else {
    n <- length(x)
    sd <- sqrt(n / (n - 1) * sum(w * (x - m)^2) / sum(w))
  }
  c(n = n, mean = m, sd = sd, se = sd / sqrt(n))
}

test_that("n, sd and se follow the documented formulas for each kind of weight", {
  set.seed(31)
  d <- data.frame(g = sample(c("a", "b", "c"), 300, TRUE), x = rnorm(300, 5, 2),
                  w = rexp(300) * 40)
  d$w[sample(300, 20)] <- 0
  d$x[sample(300, 15)] <- NA
  for (kind in c("sampling", "frequency")) {
    got <- group_summary(d, "x", by = "g", w = "w", weights = kind,
                         stats = c("n", "mean", "sd", "se"), na_rm = TRUE)
    want <- t(vapply(split(d, d$g), function(part) {
      part <- part[!is.na(part$x) & part$w > 0, ]
      documented_sd(part$x, part$w, kind)
    }, numeric(4)))
    expect_equal(as.matrix(got[-1]), want, tolerance = 1e-12, ignore_attr = TRUE, info = kind)
  }
  # quantiles do not depend on the kind
  expect_same(group_quantiles(d, "x", by = "g", w = "w", probs = c(0.1, 0.5), na_rm = TRUE),
                   group_quantiles(d, "x", by = "g", w = "w", probs = c(0.1, 0.5), na_rm = TRUE,
                                   weights = "frequency"))
  expect_error_no_call(group_summary(d, "x", w = "w", weights = "survey"),
                         "`weights` must be one of: \"sampling\", \"frequency\".")
  expect_error_no_call(group_quantiles(d, "x", w = "w", weights = NA),
                         "`weights` must be one of: \"sampling\", \"frequency\".")
})

test_that("rows of weight 0 are absent rows for every statistic and both kinds of weights", {
  skip_if_not_installed("survey")
  # the issue's cases: sd and se as without the row, none for one observation
  got <- group_summary(data.frame(x = 1:4, w = c(1, 1, 1, 0)), "x", w = "w",
                       stats = c("n", "sd", "se"))
  expect_same(got$x_n, 3L)
  expect_equal(c(got$x_sd, got$x_se), c(1, 1 / sqrt(3)), tolerance = 1e-15)
  got <- group_summary(data.frame(x = c(5, 7), w = c(2, 0)), "x", w = "w",
                       stats = c("n", "sd", "se", "mean"))
  expect_same(got, data.frame(x_n = 1L, x_sd = NA_real_, x_se = NA_real_, x_mean = 5))

  set.seed(25)
  d <- data.frame(g = sample(c("a", "b", "c", "d"), 240, TRUE), x = round(rnorm(240, 50, 10)),
                  w = rexp(240) * 30)
  d$w[sample(240, 80)] <- 0
  d$w[d$g == "d"] <- 0
  d$x[sample(which(d$w == 0), 10)] <- NA  # missing, but of weight 0
  positive <- d[d$w > 0, ]
  stats <- c("n", "mean", "sd", "se", "min", "max", "sum", "median", "mad", "iqr", "skew",
             "kurtosis", "p10", "p90")
  # a group whose weights are all 0 is a group without observations
  empty <- group_summary(data.frame(x = NA_real_), "x", stats = stats, na_rm = TRUE)
  for (kind in c("sampling", "frequency")) {
    got <- group_summary(d, "x", by = "g", w = "w", weights = kind, stats = stats)
    want <- group_summary(positive, "x", by = "g", w = "w", weights = kind, stats = stats)
    if (kind == "frequency") empty$x_n <- 0
    expect_same(as.list(got[1:3, ]), as.list(want), info = kind)
    expect_same(as.list(got[4, -1]), as.list(empty), info = kind)
    quantiles <- group_quantiles(d, "x", by = "g", w = "w", weights = kind, probs = c(0.2, 0.7))
    want <- group_quantiles(positive, "x", by = "g", w = "w", probs = c(0.2, 0.7))
    expect_same(as.list(quantiles[1:3, ]), as.list(want), info = kind)
    expect_same(c(quantiles$x_p20[4], quantiles$x_p70[4]), c(NA_real_, NA_real_), info = kind)
  }
  # survey on the rows of positive weight: its mean and its variance, whose
  # square root is the sampling-weight sd
  got <- group_summary(d, "x", by = "g", w = "w", stats = c("n", "mean", "sd"))[1:3, ]
  design <- survey::svydesign(id = ~1, weights = ~w, data = positive)
  means <- survey::svyby(~x, ~g, design, survey::svymean)
  variances <- survey::svyby(~x, ~g, design, survey::svyvar)
  expect_same(got$x_n, as.vector(table(positive$g)))
  expect_equal(got$x_mean, unname(coef(means)), tolerance = 1e-13)
  expect_equal(got$x_sd^2, unname(coef(variances)), tolerance = 1e-12)
})

test_that("sums, means and extremes of groups holding NA and NaN are those of base R", {
  skip_if_not_installed("dplyr")
  quiet_na <- NA_real_ + 0  # an NA that went through arithmetic
  groups <- list(c(NaN, NA), c(NA, NaN), c(1, NaN), c(NaN, 2, quiet_na), c(Inf, -Inf),
                 c(Inf, -Inf, NA), c(5, NaN, NaN, 1), c(3, 4), c(NA, 1, NaN, 2, 7, NaN))
  d <- data.frame(g = rep(seq_along(groups), lengths(groups)), x = unlist(groups))
  set.seed(17)
  d <- dplyr::group_by(d[sample(nrow(d)), ], g)  # the rows of a group apart
  d$w <- runif(nrow(d), 0.5, 2)
  per_group <- function(f) vapply(split(d, d$g), f, 1, USE.NAMES = FALSE)
  unweighted <- list(sum = per_group(function(p) sum(p$x)), mean = per_group(function(p) mean(p$x)),
                     min = per_group(function(p) min(p$x)), max = per_group(function(p) max(p$x)))
  weighted <- unweighted
  weighted$sum <- per_group(function(p) sum(p$w * p$x))
  weighted$mean <- per_group(function(p) weighted.mean(p$x, p$w))
  for (w in list(NULL, "w")) {
    want <- if (is.null(w)) unweighted else weighted
    # streamed, and scattered as order statistics need
    for (extra in list(character(0), "median")) {
      got <- group_summary(d, "x", w = w, stats = c("sum", "mean", "min", "max", extra))
      expect_same(unname(as.list(got[2:5])), unname(want), info = paste(w, extra))
    }
    # every other statistic is NA, as var() and median() give, NaN or not
    holding <- vapply(split(d$x, d$g), anyNA, TRUE, USE.NAMES = FALSE)
    others <- c("sd", "se", "skew", "kurtosis", "median", "iqr", "p25")
    got <- group_summary(d, "x", w = w, stats = others)
    for (col in names(got)[-1]) {
      expect_same(got[[col]][holding], rep(NA_real_, sum(holding)), info = paste(w, col))
    }
  }
  expect_same(group_sum(d, "x")$x, unweighted$sum)
  expect_same(group_mean(d, "x")$x, unweighted$mean)
  expect_same(group_sum(d, "x", w = "w")$x, weighted$sum)
  expect_same(group_mean(d, "x", w = "w")$x, weighted$mean)
})

test_that("one answer per question, R's, in every verb", {
  # a group without positive weight has the mean weighted.mean() gives, NaN
  d <- data.frame(g = c(1, 1, 2), x = c(3, 4, 5), w = c(1, 1, 0))
  expect_same(group_mean(d, "x", by = "g", w = "w")$x[2], weighted.mean(5, 0))
  for (kind in c("sampling", "frequency")) {
    expect_same(group_summary(d, "x", by = "g", w = "w", weights = kind, stats = "mean")$x_mean[2],
                weighted.mean(5, 0))
  }
  # n counts rows as an integer, unweighted and with sampling weights; with
  # frequency weights it is the total weight
  expect_same(group_summary(d, "x", by = "g", stats = "n")$x_n, c(2L, 1L))
  expect_same(group_summary(d, "x", by = "g", w = "w", stats = "n")$x_n, c(2L, 0L))
  expect_same(group_summary(d, "x", by = "g", w = "w", weights = "frequency", stats = "n")$x_n,
              c(2, 0))
  # NA and NaN are two distinct values, as in length(unique())
  v <- c(1, NA, NaN, 1)
  expect_same(row_stats(as.list(v), stat = "n_distinct"), length(unique(v)))
  expect_same(group_n_distinct(data.frame(x = v), "x")$x, length(unique(v)))
  # a spread beyond the double range is Inf, as sd() gives
  big <- c(1e308, -1e308)
  expect_same(row_stats(as.list(big), stat = "sd"), sd(big))
  expect_same(group_summary(data.frame(x = big), "x", stats = "sd")$x_sd, sd(big))
})

test_that("sampling weights on the api survey: the means and totals of survey, its se within strata", {
  skip_if_not_installed("survey")
  data(api, package = "survey", envir = environment())
  got <- group_summary(apistrat, c("api00", "enroll"), by = "stype", w = "pw",
                       stats = c("n", "mean", "se", "sum"), na_rm = TRUE)
  expect_same(got$api00_n, as.vector(table(apistrat$stype)))
  # Weights are equal within the strata, so that the se of the rows of a
  # stratum taken as a sample is the design-based se without a finite
  # population correction.
  design <- survey::svydesign(id = ~1, strata = ~stype, weights = ~pw, data = apistrat)
  for (col in c("api00", "enroll")) {
    f <- stats::as.formula(paste0("~", col))
    mean_by <- survey::svyby(f, ~stype, design, survey::svymean, na.rm = TRUE)
    total_by <- survey::svyby(f, ~stype, design, survey::svytotal, na.rm = TRUE)
    expect_equal(got[[paste0(col, "_mean")]], unname(coef(mean_by)), tolerance = 1e-12)
    expect_equal(got[[paste0(col, "_se")]], unname(survey::SE(mean_by)), tolerance = 1e-10)
    expect_equal(got[[paste0(col, "_sum")]], unname(coef(total_by)), tolerance = 1e-12)
  }
  # The issue's numbers: frequency weights counted 4,421 elementary schools
  # from 100 rows, and an se six times too small.
  freq <- group_summary(apistrat, "api00", by = "stype", w = "pw", weights = "frequency",
                        stats = c("n", "se"))
  expect_equal(freq$api00_n, as.vector(rowsum(apistrat$pw, apistrat$stype)), tolerance = 1e-12)
  expect_equal(round(freq$api00_n[freq$stype == "E"]), 4421)
  expect_lt(freq$api00_se[1] * 6, got$api00_se[1])
  # With unequal weights within a group the se is no design-based one; the
  # mean still is the survey's.
  clustered <- survey::svydesign(id = ~dnum, weights = ~pw, data = apiclus1)
  by_type <- survey::svyby(~api00, ~stype, clustered, survey::svymean)
  expect_equal(group_summary(apiclus1, "api00", by = "stype", w = "pw", stats = "mean")$api00_mean,
               unname(coef(by_type)), tolerance = 1e-12)
})

test_that("weighted quantiles by group match quantile(type = 2) and repeated rows", {
  skip_if_not(has_kernel("group_weighted_quantile_dbl"))
  d <- keyed_data(500, 4)
  probs <- c(0, 0.1, 0.25, 0.5, 0.995, 1)
  got <- group_quantiles(d, "x", by = "date", probs = probs)
  want <- expected_summary(d, "x", "date", c("p10", "p99.5"))
  expect_equal(got$x_p10, want$x_p10)
  expect_equal(got$x_p99.5, want$x_p99.5)
  expect_same(names(got), c("date", "x_p0", "x_p10", "x_p25", "x_p50", "x_p99.5", "x_p100"))
  set.seed(5)
  d$w <- sample(0:3, nrow(d), TRUE)
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  expect_same(group_quantiles(d, c("x", "y"), by = "lgl", w = "w", probs = probs, na_rm = TRUE),
                   group_quantiles(long, c("x", "y"), by = "lgl", probs = probs, na_rm = TRUE))
  # a missing value makes every quantile of its group missing, as median()
  # is NA; na_rm leaves it out
  one <- data.frame(x = c(1, 2, NA))
  expect_same(unlist(group_quantiles(one, "x", probs = c(0.25, 0.9)), use.names = FALSE),
                   c(NA_real_, NA_real_))
  expect_same(unlist(group_quantiles(one, "x", probs = c(0.25, 0.9), na_rm = TRUE),
                          use.names = FALSE), c(1, 2))
})

test_that("arguments are checked with messages that name them", {
  d <- data.frame(g = c(1, 1, 2), x = c(1, 2, 3), s = c("a", "b", "c"))
  expect_error(group_summary(d, "x", stats = c("mean", "avg", "p101")),
               "`stats` holds unknown statistics: avg, p101. Known: n, mean, sd, se, min, max, sum, median, mad, iqr, skew, kurtosis, and percentiles such as p10 or p99.5.",
               fixed = TRUE)
  expect_error(group_summary(d, "z"),
               "`cols` names columns that do not exist: z", fixed = TRUE)
  expect_error(group_summary(d, "s"),
               "`cols` must select logical, integer or double columns; not: s.", fixed = TRUE)
  expect_error(group_summary(d, "x", w = c(1, -1, 1)),
               "`w` must hold finite, nonnegative weights; the weight of row 2 is negative.",
               fixed = TRUE)
  expect_error(group_summary(d, "x", w = c(1, 1)),
               "`w` must have one weight per row (3), not 2.", fixed = TRUE)
  expect_error(group_summary(d, "x", na_rm = NA), "`na_rm` must be TRUE or FALSE.", fixed = TRUE)
  expect_error(group_quantiles(d, "x", probs = 1.5),
               "`probs` must be probabilities: numbers from 0 to 1.", fixed = TRUE)
  skip_if_not(has_kernel("group_summary_dbl"))
  expect_same(group_summary(d, 2, by = 1, stats = "n")$x_n, c(2L, 1L))
})

test_that("tibbles, data.tables, grouped data frames, grouping objects and vectors", {
  skip_if_not(has_kernel("group_summary_dbl"))
  stats <- c("n", "mean", "p25")
  want <- group_summary(warpbreaks, "breaks", by = c("wool", "tension"), stats = stats)
  g <- as_grouping(warpbreaks, c("wool", "tension"))
  expect_same(group_summary(warpbreaks, "breaks", by = g, stats = stats), want)
  expect_same(group_summary(warpbreaks, "breaks", by = list(wool = warpbreaks$wool,
                                 tension = warpbreaks$tension), stats = stats), want)
  # cols = NULL: every column but the keys
  expect_same(group_summary(warpbreaks, by = c("wool", "tension"), stats = stats), want)
  expect_same(group_summary(warpbreaks$breaks, stats = "mean")$value_mean,
                   mean(warpbreaks$breaks))
  # each in its own kind
  skip_if_not_installed("tibble")
  expect_same(group_summary(tibble::as_tibble(warpbreaks), "breaks",
                                 by = c("wool", "tension"), stats = stats), tibble::as_tibble(want))
  skip_if_not_installed("data.table")
  got <- group_summary(data.table::as.data.table(warpbreaks), "breaks",
                       by = c("wool", "tension"), stats = stats)
  expect_same(class(got), c("data.table", "data.frame"))
  expect_same(as.list(got), as.list(want))
  skip_if_not_installed("dplyr")
  grouped <- dplyr::group_by(warpbreaks, wool, tension)
  expect_same(group_summary(grouped, "breaks", stats = stats), tibble::as_tibble(want))
  expect_same(group_quantiles(grouped, "breaks", probs = 0.25)$breaks_p25, want$breaks_p25)
})

test_that("a weight column is not summarised by default; weights need not be whole", {
  skip_if_not(has_kernel("group_weighted_summary_dbl"))
  d <- data.frame(g = c(1, 1, 2, 2), x = c(1, 3, 5, 9), w = c(0.5, 1.5, 1, 0))
  got <- group_summary(d, by = "g", w = "w", stats = c("n", "mean", "max"))
  expect_same(names(got), c("g", "x_n", "x_mean", "x_max"))
  expect_equal(got$x_mean, c(2.5, 5))
  expect_same(got$x_n, c(2L, 1L))
  expect_same(got$x_max, c(3, 5))
  got <- group_summary(d, by = "g", w = "w", weights = "frequency", stats = c("n", "mean"))
  expect_equal(got$x_n, c(2, 1))
})

test_that("a missing value makes every order statistic of its group missing", {
  x <- c(1, 2, 3, 4, NA, NA, NA, NA, NA, NA)
  stats <- c("n", "mean", "median", "mad", "iqr", "p10", "p90")
  got <- group_summary(x, stats = stats)
  expect_same(unlist(got, use.names = FALSE), c(10, rep(NA, 6)))
  # as median() and quantile(): NA, or refused, unless na_rm
  expect_same(median(x), NA_real_)
  expect_error(quantile(x, 0.1))
  kept <- group_summary(x, stats = stats, na_rm = TRUE)
  present <- x[!is.na(x)]
  expect_equal(unlist(kept, use.names = FALSE),
               c(4, mean(present), median(present), mad(present), IQR(present, type = 2),
                 quantile(present, c(0.1, 0.9), type = 2, names = FALSE)))
  # per group, weighted or not, in both verbs
  d <- data.frame(g = c(1, 1, 1, 2, 2), x = c(5, NA, 1, 3, 4), w = c(1, 2, 1, 1, 1))
  for (w in list(NULL, "w")) {
    s <- group_summary(d, "x", by = "g", w = w, stats = c("median", "p10", "p90", "iqr"))
    expect_same(s$x_p10, c(NA, 3))
    expect_same(s$x_median, c(NA, 3.5))
    q <- group_quantiles(d, "x", by = "g", w = w, probs = c(0, 0.1, 1))
    expect_same(q$x_p0, c(NA, 3))
    expect_same(q$x_p100, c(NA, 4))
  }
  # a missing value of weight 0 is left out, as every observation of weight 0
  d$w[2] <- 0
  expect_same(group_summary(d, "x", by = "g", w = "w", stats = c("mean", "p10"))$x_p10, c(1, 3))
  expect_same(group_quantiles(d, "x", by = "g", w = "w", probs = 0.1)$x_p10, c(1, 3))
})

test_that("one weight rule and message in every weighted verb", {
  d <- data.frame(x = c(1, 2, 3, 4), y = c(2, 1, 4, 3), f = c("a", "b", "a", "b"))
  bad <- list(
    list(c(1, NA, 1, 1), "`w` must hold finite, nonnegative weights; the weight of row 2 is missing."),
    list(c(1, 1, NaN, -1), "`w` must hold finite, nonnegative weights; the weight of row 3 is missing."),
    list(c(1, 1, 1, -0.5), "`w` must hold finite, nonnegative weights; the weight of row 4 is negative."),
    list(c(Inf, 1, 1, 1), "`w` must hold finite, nonnegative weights; the weight of row 1 is infinite."),
    list(c(1, -Inf, 1, 1), "`w` must hold finite, nonnegative weights; the weight of row 2 is negative.")
  )
  for (case in bad) {
    w <- case[[1]]
    expect_error_no_call(group_summary(d, "x", w = w), case[[2]])
    expect_error_no_call(group_quantiles(d, "x", w = w), case[[2]])
    expect_error_no_call(freq_table(d, "f", w = w), case[[2]])
    expect_error_no_call(freq_table(d$f, w = w), case[[2]])
    d$wcol <- w
    expect_error_no_call(group_summary(d, "x", w = "wcol"), case[[2]])
  }
})

test_that("the first bad weight is found in long vectors, across the blocks read at once", {
  # valid edge values: -0, the largest double, the smallest subnormal
  expect_same(first_invalid_weight(c(-0, .Machine$double.xmax, 5e-324, 0)), 0)
  expect_same(first_invalid_weight(double(0)), 0)
  n <- 10000
  for (row in c(1, 4095, 4096, 4097, 8192, n)) {
    for (bad in c(NA, NaN, -1, -Inf, Inf, -5e-324)) {
      w <- rep(1, n)
      w[row] <- bad
      w[n - 1] <- -2  # a later bad weight is not the first
      expect_same(first_invalid_weight(w), if (row == n) n - 1 else row)
    }
  }
  w <- runif(3e6)
  w[2999999] <- NA
  expect_error_no_call(
    group_summary(data.frame(x = seq_along(w)), "x", w = w, stats = "mean"),
    "`w` must hold finite, nonnegative weights; the weight of row 2999999 is missing."
  )
})

test_that("`w` is a column name or one weight per row, never a column position", {
  expect_error_no_call(group_summary(mtcars, "mpg", w = 1, stats = "mean"),
    "`w` must be the name of a weight column or a numeric vector with one weight per row (32), not one number.")
  expect_error_no_call(group_quantiles(mtcars, "mpg", w = 6),
    "`w` must be the name of a weight column or a numeric vector with one weight per row (32), not one number.")
  expect_equal(group_summary(mtcars, "mpg", w = "wt", stats = "mean")$mpg_mean,
               weighted.mean(mtcars$mpg, mtcars$wt))
  # on one row a single number is that row's weight
  expect_same(group_summary(mtcars[1, ], "mpg", w = 2, weights = "frequency",
                                 stats = c("n", "mean"))$mpg_n, 2)
  expect_same(group_summary(mtcars[1, ], "mpg", w = 2, stats = c("n", "mean"))$mpg_n, 1L)
})

test_that("percentile columns are named compactly, one per distinct probability", {
  cases <- list(
    list(c(0, 0.1, 0.25, 0.5, 1), c("p0", "p10", "p25", "p50", "p100")),
    list(c(0.025, 0.975, 0.995, 0.9995), c("p2.5", "p97.5", "p99.5", "p99.95")),
    list(c(1 / 3, 2 / 3, 1 / 6), c("p33.3", "p66.7", "p16.7")),
    # a rounded name never reads as a whole percent or as another's name
    list(c(0.9999999, 1), c("p99.99999", "p100")),
    list(c(0.333, 1 / 3, 0.3333), c("p33.3", "p33.333", "p33.33")),
    list(0.000123, "p0.01"),
    # repeats, also through rounding of arithmetic, give one column
    list(c(0.5, 0.1, 0.5, 0.1 * 3, 0.3), c("p50", "p10", "p30"))
  )
  x <- c(3, 1, 4, 1, 5, 9, 2, 6)
  for (case in cases) {
    got <- group_quantiles(x, probs = case[[1]])
    expect_same(names(got), paste0("value_", case[[2]]), info = paste(case[[1]], collapse = " "))
    expect_same(unlist(got, use.names = FALSE),
                     unname(quantile(x, unique(signif(case[[1]], 13)), type = 2)))
  }
  # group_summary: the same names, whatever the spelling of the request
  got <- group_summary(x, stats = c("n", "p33.33333333", "p5", "p05", "p5.0", "n", "median", "p50"))
  expect_same(names(got), c("value_n", "value_p33.3", "value_p5", "value_median", "value_p50"))
  expect_same(got$value_p5, unname(quantile(x, 0.05, type = 2)))
  expect_same(got$value_p33.3, unname(quantile(x, 0.3333333333, type = 2)))
  expect_same(got$value_median, got$value_p50)
})

test_that("the count of a summary is the number of values kept, however it is found", {
  # Without weights, and with no missing value to leave out, the count comes
  # from the grouping's sizes; otherwise the kernel counts: both are integers
  # and agree with counting the kept values in R.
  set.seed(53)
  d <- data.frame(g = sample(c(3L, 1L, NA), 500, TRUE), full = runif(500),
                  gaps = replace(runif(500), sample(500, 40), c(NA, NaN)))
  d$declared <- haven::labelled_spss(sample(c(1, 2, 99), 500, TRUE), labels = c(no = 99),
                                     na_values = 99)
  for (col in c("full", "gaps", "declared")) {
    for (na_rm in c(FALSE, TRUE)) {
      for (stats in list("n", c("n", "sum"), c("mean", "n", "median"))) {
        got <- group_summary(d, col, by = "g", stats = stats, na_rm = na_rm)
        kept <- if (na_rm) !is.na(d[[col]]) else rep(TRUE, nrow(d))
        expected <- as.vector(tapply(kept, factor(d$g, exclude = NULL), sum))
        expect_same(got[[paste0(col, "_n")]], expected, label = paste(col, na_rm, stats[1]))
      }
    }
  }
  g <- as_grouping(d, "g")
  expect_same(group_summary(d, "full", by = g, stats = c("sum", "n"))$full_n, g$sizes)
  grouped <- dplyr::group_by(d, g)
  expect_same(group_summary(grouped, "gaps", stats = c("n", "sum"))$gaps_n,
              dplyr::summarise(grouped, n = dplyr::n(), .groups = "drop")$n)
})
