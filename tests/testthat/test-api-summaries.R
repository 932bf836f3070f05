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
    expect_identical(got[by], want[by])
  }
  # Factor levels, including unused ones, survive
  got <- group_summary(d, "x", by = "fct", stats = "mean")
  expect_identical(levels(got$fct), c("mid", "lo", "hi"))
  expect_identical(class(group_summary(d, "x", by = "date", stats = "n")$date), "Date")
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
  expect_identical(dim(got), c(1L, 8L))
  expect_equal(unlist(got[1, ], use.names = FALSE),
               c(32, mean(mtcars$mpg), sd(mtcars$mpg), median(mtcars$mpg),
                 32, mean(mtcars$hp), sd(mtcars$hp), median(mtcars$hp)))
  expect_identical(names(got), c("mpg_n", "mpg_mean", "mpg_sd", "mpg_p50",
                                 "hp_n", "hp_mean", "hp_sd", "hp_p50"))
})

test_that("whole-number weights equal repeated rows", {
  skip_if_not(has_kernel("group_weighted_summary_dbl"))
  set.seed(3)
  d <- data.frame(g = sample(letters[1:4], 200, TRUE), x = round(rnorm(200), 2),
                  w = sample(0:3, 200, TRUE))
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  stats <- c("n", "mean", "sd", "min", "max", "sum", "median", "iqr", "skew",
             "kurtosis", "p10", "p75")
  expect_equal(group_summary(d, "x", by = "g", w = "w", stats = stats),
               group_summary(long, "x", by = "g", stats = stats), tolerance = 1e-12)
  # a weight vector works as a weight column does; rescaling changes n and sd
  expect_identical(group_summary(d, "x", by = "g", w = d$w, stats = stats),
                   group_summary(d, "x", by = "g", w = "w", stats = stats))
  rescaled <- group_summary(d, "x", by = "g", w = "w", rescale_weights = TRUE,
                               stats = c("n", "mean"))
  expect_equal(rescaled$x_n, as.double(table(d$g)))
})

test_that("the documented small case", {
  skip_if_not(has_kernel("group_weighted_summary_dbl"))
  d <- data.frame(x = c(1, 2, 3), w = c(2, 1, 1))
  got <- group_summary(d, "x", w = "w", stats = c("n", "mean", "sd", "sum", "median", "mad"))
  expect_equal(unlist(got, use.names = FALSE), c(4, 1.75, 0.957427107756338, 7, 1.5, 0.7413))
})

test_that("weighted quantiles by group match quantile(type = 2) and repeated rows", {
  skip_if_not(has_kernel("group_weighted_quantile_dbl"))
  d <- keyed_data(500, 4)
  probs <- c(0, 0.1, 0.25, 0.5, 0.995, 1)
  got <- group_quantiles(d, "x", by = "date", probs = probs)
  want <- expected_summary(d, "x", "date", c("p10", "p99.5"))
  expect_equal(got$x_p10, want$x_p10)
  expect_equal(got$x_p99.5, want$x_p99.5)
  expect_identical(names(got), c("date", "x_p0", "x_p10", "x_p25", "x_p50", "x_p99.5", "x_p100"))
  set.seed(5)
  d$w <- sample(0:3, nrow(d), TRUE)
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  expect_identical(group_quantiles(d, c("x", "y"), by = "lgl", w = "w", probs = probs, na_rm = TRUE),
                   group_quantiles(long, c("x", "y"), by = "lgl", probs = probs, na_rm = TRUE))
  # a missing value makes every quantile of its group missing, as median()
  # is NA; na_rm leaves it out
  one <- data.frame(x = c(1, 2, NA))
  expect_identical(unlist(group_quantiles(one, "x", probs = c(0.25, 0.9)), use.names = FALSE),
                   c(NA_real_, NA_real_))
  expect_identical(unlist(group_quantiles(one, "x", probs = c(0.25, 0.9), na_rm = TRUE),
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
  expect_identical(group_summary(d, 2, by = 1, stats = "n")$x_n, c(2L, 1L))
})

test_that("tibbles, data.tables, grouped data frames, grouping objects and vectors", {
  skip_if_not(has_kernel("group_summary_dbl"))
  stats <- c("n", "mean", "p25")
  want <- group_summary(warpbreaks, "breaks", by = c("wool", "tension"), stats = stats)
  g <- as_grouping(warpbreaks, c("wool", "tension"))
  expect_identical(group_summary(warpbreaks, "breaks", by = g, stats = stats), want)
  expect_identical(group_summary(warpbreaks, "breaks", by = list(wool = warpbreaks$wool,
                                 tension = warpbreaks$tension), stats = stats), want)
  # cols = NULL: every column but the keys
  expect_identical(group_summary(warpbreaks, by = c("wool", "tension"), stats = stats), want)
  expect_identical(group_summary(warpbreaks$breaks, stats = "mean")$value_mean,
                   mean(warpbreaks$breaks))
  skip_if_not_installed("tibble")
  expect_identical(group_summary(tibble::as_tibble(warpbreaks), "breaks",
                                 by = c("wool", "tension"), stats = stats), want)
  skip_if_not_installed("data.table")
  expect_identical(group_summary(data.table::as.data.table(warpbreaks), "breaks",
                                 by = c("wool", "tension"), stats = stats), want)
  skip_if_not_installed("dplyr")
  grouped <- dplyr::group_by(warpbreaks, wool, tension)
  expect_identical(group_summary(grouped, "breaks", stats = stats), want)
  expect_identical(group_quantiles(grouped, "breaks", probs = 0.25)$breaks_p25, want$breaks_p25)
})

test_that("a weight column is not summarised by default; weights need not be whole", {
  skip_if_not(has_kernel("group_weighted_summary_dbl"))
  d <- data.frame(g = c(1, 1, 2, 2), x = c(1, 3, 5, 9), w = c(0.5, 1.5, 1, 0))
  got <- group_summary(d, by = "g", w = "w", stats = c("n", "mean", "max"))
  expect_identical(names(got), c("g", "x_n", "x_mean", "x_max"))
  expect_equal(got$x_mean, c(2.5, 5))
  expect_equal(got$x_n, c(2, 1))
  expect_identical(got$x_max, c(3, 5))
})

test_that("a missing value makes every order statistic of its group missing", {
  x <- c(1, 2, 3, 4, NA, NA, NA, NA, NA, NA)
  stats <- c("n", "mean", "median", "mad", "iqr", "p10", "p90")
  got <- group_summary(x, stats = stats)
  expect_identical(unlist(got, use.names = FALSE), c(10, rep(NA, 6)))
  # as median() and quantile(): NA, or refused, unless na_rm
  expect_identical(median(x), NA_real_)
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
    expect_identical(s$x_p10, c(NA, 3))
    expect_identical(s$x_median, c(NA, 3.5))
    q <- group_quantiles(d, "x", by = "g", w = w, probs = c(0, 0.1, 1))
    expect_identical(q$x_p0, c(NA, 3))
    expect_identical(q$x_p100, c(NA, 4))
  }
  # a missing value of weight 0 is left out, as every observation of weight 0
  d$w[2] <- 0
  expect_identical(group_summary(d, "x", by = "g", w = "w", stats = c("mean", "p10"))$x_p10, c(1, 3))
  expect_identical(group_quantiles(d, "x", by = "g", w = "w", probs = 0.1)$x_p10, c(1, 3))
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
    expect_message_no_call(group_summary(d, "x", w = w), case[[2]])
    expect_message_no_call(group_quantiles(d, "x", w = w), case[[2]])
    expect_message_no_call(freq_table(d, "f", w = w), case[[2]])
    expect_message_no_call(freq_table(d$f, w = w), case[[2]])
    d$wcol <- w
    expect_message_no_call(group_summary(d, "x", w = "wcol"), case[[2]])
  }
})

test_that("`w` is a column name or one weight per row, never a column position", {
  expect_message_no_call(group_summary(mtcars, "mpg", w = 1, stats = "mean"),
    "`w` must be the name of a weight column or a numeric vector with one weight per row (32), not one number.")
  expect_message_no_call(group_quantiles(mtcars, "mpg", w = 6),
    "`w` must be the name of a weight column or a numeric vector with one weight per row (32), not one number.")
  expect_equal(group_summary(mtcars, "mpg", w = "wt", stats = "mean")$mpg_mean,
               weighted.mean(mtcars$mpg, mtcars$wt))
  # on one row a single number is that row's weight
  expect_identical(group_summary(mtcars[1, ], "mpg", w = 2, stats = c("n", "mean"))$mpg_n, 2)
})
