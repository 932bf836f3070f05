# Pairwise correlations of data-frame columns, against cor() and cor.test().

corr_frame <- function(n, seed) {
  set.seed(seed)
  a <- rnorm(n)
  d <- data.frame(a = a, b = a + rnorm(n), c = sample.int(7, n, TRUE),
                  d = rnorm(n) > 0, s = sample(letters, n, TRUE))
  d$b[sample.int(n, 5)] <- NA
  d$c[sample.int(n, 3)] <- NA
  d
}

pairwise_base <- function(d, cols, method) {
  pairs <- utils::combn(cols, 2)
  rows <- lapply(seq_len(ncol(pairs)), function(i) {
    x <- as.double(d[[pairs[1, i]]])
    y <- as.double(d[[pairs[2, i]]])
    ok <- !is.na(x) & !is.na(y)
    test <- suppressWarnings(stats::cor.test(x[ok], y[ok], method = method, exact = FALSE))
    data.frame(var1 = pairs[1, i], var2 = pairs[2, i], r = unname(test$estimate),
               n = sum(ok), p = test$p.value, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# The p-value of the slope of a weighted least-squares line on each pair's
# complete rows: lm() leaves rows of weight 0 out of its degrees of freedom,
# and the slope's t statistic is that of the weighted correlation.
weighted_lm_p <- function(d, cols, w) {
  pairs <- utils::combn(cols, 2)
  vapply(seq_len(ncol(pairs)), function(i) {
    fit <- stats::lm(d[[pairs[2, i]]] ~ d[[pairs[1, i]]], weights = w)
    summary(fit)$coefficients[2, 4]
  }, 1)
}

# R's exact Spearman test on each pair's complete rows (no ties).
pairwise_base_exact <- function(d, cols) {
  pairs <- utils::combn(cols, 2)
  rows <- lapply(seq_len(ncol(pairs)), function(i) {
    x <- d[[pairs[1, i]]]
    y <- d[[pairs[2, i]]]
    ok <- !is.na(x) & !is.na(y)
    test <- stats::cor.test(x[ok], y[ok], method = "spearman", exact = TRUE)
    data.frame(r = unname(test$estimate), p = test$p.value)
  })
  do.call(rbind, rows)
}

test_that("Pearson correlations, counts and p-values match cor.test", {
  d <- corr_frame(200, 1)
  got <- cor_pairs(d, c("a", "b", "c", "d"))
  expect_s3_class(got, "brisvane_cor")
  want <- pairwise_base(d, c("a", "b", "c", "d"), "pearson")
  expect_equal(as.data.frame(unclass(got))[names(want)], want, tolerance = 1e-10,
               ignore_attr = TRUE)
  # cols = NULL takes every numeric and logical column, by position too
  expect_same(cor_pairs(d)$r, got$r)
  expect_same(cor_pairs(d, 1:4)$r, got$r)
})

test_that("Spearman correlations match cor(method = 'spearman') on complete pairs", {
  d <- corr_frame(150, 2)
  got <- cor_pairs(d, c("a", "b", "c"), method = "spearman")
  want <- pairwise_base(d, c("a", "b", "c"), "spearman")
  expect_equal(got$r, want$r, tolerance = 1e-12)
  expect_equal(got$n, want$n)
  expect_true(all(got$p >= 0 & got$p <= 1))
  # three rows: every ordering is at least as far from the mean as r = 0.5
  three <- cor_pairs(data.frame(x = c(1, 2, 3), y = c(1, 3, 2)), method = "spearman")
  expect_equal(three$r, 0.5)
  expect_same(three$p, 1)
})

test_that("Spearman pairs of at most nine rows get the exact p-value", {
  # no ordering of 4 rows gives a two-sided p below 1/12
  expect_equal(cor_pairs(data.frame(x = 1:4, y = 1:4), method = "spearman")$p, 1 / 12)
  five <- cor_pairs(data.frame(x = 1:5, y = c(2, 1, 3, 4, 5)), method = "spearman")
  expect_equal(five$r, 0.9)
  expect_equal(five$p, 1 / 12)

  # ten rows where the columns are complete, fewer where they hold NA: the
  # pairs of at most nine rows are R's exact test
  set.seed(21)
  d <- data.frame(a = rnorm(10), b = rnorm(10), c = rnorm(10), e = rnorm(10))
  d$b[1] <- NA
  d$c[1:4] <- NA
  d$e[c(2, 10)] <- NA
  got <- cor_pairs(d, method = "spearman")
  expect_same(got$n, c(9L, 6L, 8L, 6L, 7L, 5L))
  exact <- pairwise_base_exact(d, names(d))
  expect_equal(got$r, exact$r, tolerance = 1e-12)
  expect_equal(got$p, exact$p, tolerance = 1e-12)

  # ties: a brute-force count over all orderings of the ranks, on mtcars
  small <- mtcars[c(1:3, 19:21), c("cyl", "gear", "carb")]
  got <- cor_pairs(small, method = "spearman")
  want <- vapply(list(c("cyl", "gear"), c("cyl", "carb"), c("gear", "carb")), function(v) {
    a <- rank(small[[v[1]]])
    b <- rank(small[[v[2]]])
    perms <- as.matrix(expand.grid(rep(list(1:6), 6)))
    perms <- perms[apply(perms, 1, function(o) !anyDuplicated(o)), ]
    stat <- apply(perms, 1, function(o) sum(a * b[o]))
    mean(abs(stat - mean(stat)) >= abs(sum(a * b) - mean(stat)) - 1e-9)
  }, 1)
  expect_equal(got$p, want)

  # a constant column has no correlation and no p-value; two rows get p = 1
  flat <- cor_pairs(data.frame(x = c(1, 2, 3), y = c(5, 5, 5), z = c(1, 2, NA)),
                    method = "spearman")
  expect_equal(flat$r, c(NA, 1, NA))
  expect_same(flat$p, c(NA, 1, NA))
})

test_that("weights: whole numbers equal repeated rows; weighted_n sums them", {
  d <- corr_frame(100, 3)
  d$w <- sample(1:3, 100, TRUE)
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  got <- cor_pairs(d, c("a", "b", "c"), w = "w", weighted_n = TRUE)
  expect_equal(got$r, cor_pairs(long, c("a", "b", "c"))$r, tolerance = 1e-12)
  expect_equal(got$n, cor_pairs(long, c("a", "b", "c"))$n)
})

test_that("weighted n counts only the rows that enter r", {
  d <- data.frame(x = 1:6, y = c(2, 1, 4, 3, 6, 5))
  got <- cor_pairs(d, w = c(1, 1, 1, 1, 0, 0))
  want <- stats::cor.test(d$x[1:4], d$y[1:4])
  expect_equal(got$r, 0.6)
  expect_same(got$n, 4L)
  expect_equal(got$p, want$p.value, tolerance = 1e-12)

  # zero weights among missing values, whole weights as repeated rows: the
  # rows of weight 0 vanish from r, n and p alike
  d <- corr_frame(80, 6)
  d$w <- sample(0:2, 80, TRUE)
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  carried <- d[d$w > 0, ]
  got <- cor_pairs(d, c("a", "b", "c"), w = "w")
  expect_equal(got$r, cor_pairs(long, c("a", "b", "c"))$r, tolerance = 1e-12)
  expect_same(got$n, cor_pairs(carried, c("a", "b", "c"))$n)
  expect_equal(got$p, weighted_lm_p(d, c("a", "b", "c"), d$w), tolerance = 1e-10)
  weighted <- cor_pairs(d, c("a", "b", "c"), w = "w", weighted_n = TRUE)
  expect_same(weighted$n, as.double(cor_pairs(long, c("a", "b", "c"))$n))
  m <- cor_pairs(d, c("a", "b", "c"), w = "w", matrix = TRUE)
  expect_same(diag(m$n), vapply(carried[c("a", "b", "c")], function(x) sum(!is.na(x)), 1L))
})

test_that("weights are checked as in the other verbs: a missing weight is refused", {
  d <- data.frame(x = 1:4, y = c(2, 1, 4, 3))
  expect_error(cor_pairs(d, w = c(1, NA, 1, 1)), "`w`")
  expect_error(cor_pairs(d, w = c(1, 1, -1, 1)), "`w`")
})

test_that("square matrices on request, and a heat map", {
  d <- corr_frame(100, 4)
  m <- cor_pairs(d, c("a", "b", "c"), matrix = TRUE)
  expect_s3_class(m, "brisvane_cor_matrix")
  base <- stats::cor(d[c("a", "b", "c")], use = "pairwise.complete.obs")
  expect_equal(m$r, base, tolerance = 1e-12)
  expect_same(diag(m$n), c(a = 100L, b = 95L, c = 97L))
  expect_same(m$n["a", "b"], m$n["b", "a"])
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_invisible(plot(m))
  expect_invisible(plot(cor_pairs(d, c("a", "b", "c"))))
  # graphical parameters in `...` replace the defaults rather than clash
  expect_silent(plot(cor_pairs(d, c("a", "b", "c")), xlab = "a"))
  expect_silent(plot(m, xlab = "x", ylab = "y", main = "m", col = grDevices::heat.colors(12)))
  grDevices::dev.off()
  unlink(file)
})

test_that("the heat map draws to a file device without error or warning", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 500, height = 400)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  d <- mtcars[c("mpg", "hp", "wt", "qsec")]
  names(d)[2] <- strrep("a_long_column_name_", 5)
  d$wt[3] <- NA
  set_mai <- graphics::par("mai")
  expect_silent(plot(cor_pairs(d)))
  expect_same(graphics::par("mai"), set_mai)  # margins as they were
  expect_silent(plot(cor_pairs(d, method = "spearman", matrix = TRUE), main = "",
                     xlab = "first", ylab = "second", col = grDevices::hcl.colors(9, "Blue-Red"),
                     digits = 1))
  expect_silent(plot(cor_pairs(mtcars)))
  expect_silent(plot(cor_pairs(airquality, "Ozone")))  # one column: a single cell
  # a constant column has no correlations: blank cells
  expect_silent(plot(cor_pairs(data.frame(a = 1:5, b = 2, c = c(5, 3, 4, 1, 2)))))
  expect_silent(plot(cor_pairs(d), zlim = c(-0.5, 0.5), main = NULL))
  empty <- cor_pairs(d)[0, ]
  attr(empty, "cols") <- NULL
  expect_error(plot(empty), "`x` holds no columns to draw.", fixed = TRUE)
})

test_that("pairs without degrees of freedom give NA p-values without a warning", {
  expect_silent(got <- cor_pairs(data.frame(a = c(1, 2, NA), b = c(2, 1, 5))))
  expect_same(got$n, 2L)
  expect_same(got$p, NA_real_)
  expect_silent(got <- cor_pairs(data.frame(a = c(1, 2, 3, 4), b = c(2, 1, 5, NA), c = 4:1),
                                 w = c(1, 1, 0, 1)))
  expect_same(got$n, c(2L, 3L, 2L))
  expect_same(got$p[c(1, 3)], c(NA_real_, NA_real_))
})

test_that("arguments are checked with messages that name them", {
  d <- corr_frame(20, 5)
  expect_error(cor_pairs(d, c("a", "s")),
               "`cols` must select logical, integer or double columns; not: s.", fixed = TRUE)
  expect_error(cor_pairs(d, c("a", "zz")),
               "`cols` names columns that do not exist: zz", fixed = TRUE)
  expect_error(cor_pairs(d, c("a", "b"), method = "tau"),
               "`method` must be one of: \"pearson\", \"spearman\", \"kendall\".", fixed = TRUE)
  expect_error(cor_pairs(d, c("a", "b"), method = "spearman", w = rep(1, 20)),
               "`w` is not available with method = \"spearman\".", fixed = TRUE)
  expect_error(cor_pairs(d, c("a", "b"), matrix = "yes"),
               "`matrix` must be TRUE or FALSE.", fixed = TRUE)
})

# The two-sided exact p-value of a Spearman correlation of untied ranks:
# the permutation distribution of T = sum(i * pi(i)) over the permutations pi
# of 1..n, counted position by position over the subsets of values already
# placed (one row of sums per subset), and the share of permutations whose
# T lies at least as far from its mean as that of x and y.
permutation_p <- function(x, y) {
  n <- length(x)
  top <- sum(seq_len(n)^2)
  counts <- matrix(0, 2^n, top + 1)
  counts[1, 1] <- 1
  for (mask in seq_len(2^n - 1) - 1) {
    placed <- sum(bitwAnd(mask, 2^(seq_len(n) - 1)) > 0)
    for (v in which(bitwAnd(mask, 2^(seq_len(n) - 1)) == 0)) {
      to <- mask + 2^(v - 1)
      shift <- (placed + 1) * v
      from <- seq_len(top + 1 - shift)
      counts[to + 1, from + shift] <- counts[to + 1, from + shift] + counts[mask + 1, from]
    }
  }
  t <- seq(0, top)
  centre <- n * (n + 1)^2 / 4
  observed <- abs(sum(rank(x) * rank(y)) - centre)
  sum(counts[2^n, abs(t - centre) >= observed - 1e-9]) / factorial(n)
}

test_that("untied Spearman pairs of 10 to 15 rows get the exact permutation p-value", {
  # the fitted curve gave 0.04952 here, cor.test()'s series 0.05209
  x <- 1:12
  y <- c(1, 3, 2, 9, 8, 4, 6, 11, 12, 10, 5, 7)
  got <- cor_pairs(data.frame(x, y), method = "spearman")
  expect_equal(got$p, permutation_p(x, y), tolerance = 1e-12)
  expect_equal(got$p, 0.052076, tolerance = 1e-5)
  expect_equal(stats::cor.test(x, y, method = "spearman")$p.value, 0.05209, tolerance = 1e-4)

  # random orderings of 10 to 12 rows, both signs, a perfect correlation
  # (2 / n!, where the curve gave 4.9e-5 at 10 rows) and missing values,
  # which take a pair below 10 rows, where cor.test() is exact too
  set.seed(25)
  cases <- list(list(x = 1:10, y = 10:1), list(x = 1:10, y = 1:10),
                list(x = sample(11), y = sample(11)), list(x = 1:12, y = 12:1 + rnorm(12) * 3))
  for (case in cases) {
    got <- cor_pairs(data.frame(x = case$x, y = case$y), method = "spearman")
    expect_equal(got$p, permutation_p(case$x, case$y), tolerance = 1e-12)
  }
  expect_equal(cor_pairs(data.frame(x = 1:10, y = 1:10), method = "spearman")$p,
               2 / factorial(10), tolerance = 1e-12)
  d <- data.frame(a = rnorm(11), b = rnorm(11), c = replace(rnorm(11), 1:3, NA))
  d$b <- d$a + d$b
  got <- cor_pairs(d, method = "spearman")
  expect_same(got$n, c(11L, 8L, 8L))
  expect_equal(got$p[1], permutation_p(d$a, d$b), tolerance = 1e-12)
  expect_equal(got$p[2:3], c(stats::cor.test(d$a, d$c, method = "spearman")$p.value,
                             stats::cor.test(d$b, d$c, method = "spearman")$p.value),
               tolerance = 1e-12)

  # 15 rows, the most that are counted: the two perfect orderings, and the
  # distribution is symmetric
  expect_equal(cor_pairs(data.frame(x = 1:15, y = 15:1), method = "spearman")$p,
               2 / factorial(15), tolerance = 1e-12)
  y <- sample(15)
  expect_same(cor_pairs(data.frame(x = 1:15, y = y), method = "spearman")$p,
              cor_pairs(data.frame(x = 1:15, y = 16 - y), method = "spearman")$p)
})

test_that("untied Spearman pairs of more rows follow cor.test()'s series, and fall as |r| grows", {
  set.seed(16)
  # above 0.05 the series as cor.test() computes it, on both sides
  for (n in c(16, 30, 200)) {
    x <- rnorm(n)
    for (y in list(rnorm(n), -x + rnorm(n) * 4, x + rnorm(n) * 4)) {
      want <- stats::cor.test(x, y, method = "spearman", exact = TRUE)$p.value
      got <- cor_pairs(data.frame(x, y), method = "spearman")$p
      if (want >= 0.05) expect_equal(got, want, tolerance = 1e-10)
    }
  }
  # in the tail: never below cor.test()'s series nor the t approximation,
  # falling as |r| grows, never 0, up to the perfect correlation
  for (n in c(16L, 25L, 60L)) {
    r <- 1 - seq(0, 1, length.out = 400)
    p <- brisvane:::spearman_untied_p(r, n)
    expect_false(is.unsorted(p))
    expect_true(all(p > 0))
    t <- 2 * stats::pt(-abs(r[-1] * sqrt((n - 2) / (1 - r[-1]^2))), n - 2)
    expect_true(all(p[-1] >= pmin(t, 0.05) * (1 - 1e-12)))
  }
  # a perfect correlation of 16 rows: the share of its two orderings
  expect_equal(cor_pairs(data.frame(x = 1:16, y = 16:1), method = "spearman")$p,
               2 / factorial(16), tolerance = 1e-12)
  # a p-value of 1 at r = 0 and no NA for a present correlation
  expect_equal(brisvane:::spearman_untied_p(c(0, NA), 40L), c(1, NA), tolerance = 1e-3)
})

# cor.test() on each group's complete rows of each pair, keys first.
grouped_base <- function(d, keys, cols, method) {
  groups <- split(d, d[keys], drop = TRUE)
  rows <- lapply(groups, function(g) {
    res <- pairwise_base(g, cols, method)
    cbind(g[rep(1L, nrow(res)), keys, drop = FALSE], res)
  })
  res <- do.call(rbind, rows)
  res <- res[do.call(order, unname(as.list(res[keys]))), ]
  rownames(res) <- NULL
  res
}

test_that("groups: correlations within each group, keys first, as cor.test() per group", {
  d <- mtcars
  by_am <- cor_pairs(dplyr::group_by(d, am), c("mpg", "hp", "wt"))
  want <- grouped_base(d, "am", c("mpg", "hp", "wt"), "pearson")
  expect_s3_class(by_am, "tbl_df")
  expect_named(by_am, c("am", "var1", "var2", "r", "n", "p"))
  expect_equal(as.data.frame(by_am), want, tolerance = 1e-10, ignore_attr = TRUE)
  expect_same(by_am$n, as.integer(want$n))
  # `by` as names, positions or a grouping gives the same, with the groups'
  # keys left out of the default columns
  expect_same(unclass(cor_pairs(d, c("mpg", "hp", "wt"), by = "am")), unclass(as.data.frame(by_am)))
  expect_same(cor_pairs(d, c("mpg", "hp", "wt"), by = 9)$r, by_am$r)
  expect_same(cor_pairs(d, c("mpg", "hp", "wt"), by = as_grouping(d, "am"))$r, by_am$r)
  expect_false("am" %in% cor_pairs(d, by = "am")$var1)

  # Spearman within two keys on a data.table: each small group is exact,
  # as cor.test() is below 10 rows
  set.seed(7)
  s <- data.frame(g = sample(c("x", "y"), 40, TRUE), h = sample(1:2, 40, TRUE),
                  a = rnorm(40), b = rnorm(40), c = rnorm(40))
  got <- cor_pairs(data.table::as.data.table(s), c("a", "b", "c"), by = c("g", "h"),
                   method = "spearman")
  expect_s3_class(got, "data.table")
  want <- grouped_base(s, c("g", "h"), c("a", "b", "c"), "spearman")
  exact <- do.call(rbind, lapply(split(s, s[c("g", "h")]), function(x) pairwise_base_exact(x, c("a", "b", "c"))))
  expect_same(got$g, want$g)
  expect_same(got$h, want$h)
  expect_equal(got$r, want$r, tolerance = 1e-12)
  expect_equal(got$p[got$n < 10], exact$p[got$n < 10], tolerance = 1e-12)

  # order = "first", factor keys keep their levels (unused ones make no
  # group), NA keys are a group, a group of one row has no correlation
  f <- data.frame(k = factor(c("b", "b", "a", "a", NA, "b", "a"), levels = c("a", "b", "z")),
                  x = c(1, 2, 3, 5, 9, 4, 4), y = c(2, 1, 6, 4, 9, 3, 5))
  got <- cor_pairs(f, by = "k", order = "first")
  expect_same(got$k, factor(c("b", "a", NA), levels = c("a", "b", "z")))
  expect_equal(got$r, c(with(f[f$k %in% "b", ], cor(x, y)), with(f[f$k %in% "a", ], cor(x, y)), NA))
  expect_same(got$n, c(3L, 3L, 1L))
  expect_same(got$p[3], NA_real_)

  # weights: a group's rows of weight 0 are no part of its r, n or p
  w <- c(1, 2, 1, 0, 0, 1, 1)
  got <- cor_pairs(f, by = "k", w = w)
  alone <- cor_pairs(f[w > 0 & f$k %in% "a", c("x", "y")], w = w[w > 0 & f$k %in% "a"])
  expect_same(got$n, c(2L, 3L, 0L))  # the NA group has weight 0 only
  expect_same(got$r[3], NA_real_)
  expect_same(got$r[1], alone$r)
  expect_same(got$p[1], alone$p)

  # no rows: no groups, and no pairs
  got <- cor_pairs(f[0, ], by = "k")
  expect_same(nrow(got), 0L)
  expect_same(got$n, integer(0))
})

test_that("grouped calls refuse what they cannot give, by name", {
  d <- data.frame(g = c(1, 1, 2, 2), x = c(1, 2, 3, 5), y = c(2, 1, 6, 4))
  expect_error(cor_pairs(d, by = "g", matrix = TRUE),
               "`matrix = TRUE` takes no groups: leave `matrix` FALSE, or correlate each group alone.",
               fixed = TRUE, class = "brisvane_error_argument")
  expect_error(cor_pairs(d, c("x", "g"), by = "g"),
               "`cols` must not select grouping columns: g.", fixed = TRUE)
  msg <- "Grouping columns must not be named like the result's columns (var1, var2, r, n, p): %s; rename them."
  expect_error(cor_pairs(dplyr::group_by(dplyr::rename(d, n = g), n), c("x", "y")),
               sprintf(msg, "n"), fixed = TRUE, class = "brisvane_error_argument")
  expect_error(cor_pairs(d, c("x", "y"), by = list(r = d$g, var1 = d$g)),
               sprintf(msg, "r, var1"), fixed = TRUE)
  grouped <- cor_pairs(d, by = "g")
  expect_error(plot(grouped),
               "`x` holds several correlations of one pair of columns (one per group); plot the correlations of one group.",
               fixed = TRUE)
})

test_that("n is the integer count of a pair's rows; weighted_n a total weight", {
  d <- data.frame(x = c(1, 2, 3, 4, NA), y = c(2, 1, 4, 3, 5))
  expect_same(cor_pairs(d)$n, 4L)
  expect_same(cor_pairs(d, w = c(0.5, 3.25, 3.25, 0, 1))$n, 3L)
  expect_same(cor_pairs(d, w = c(0.5, 3.25, 3.25, 0, 1), weighted_n = TRUE)$n, 7)
  expect_same(cor_pairs(d, method = "spearman")$n, 4L)
  m <- cor_pairs(d, w = c(0.5, 3.25, 3.25, 0, 1), matrix = TRUE)
  expect_same(m$n, matrix(c(3L, 3L, 3L, 4L), 2, dimnames = list(c("x", "y"), c("x", "y"))))
})

test_that("w is a weight column's name or one weight per row, never a position", {
  expect_error(cor_pairs(mtcars, c("mpg", "hp"), w = 6),
               "`w` must be the name of a weight column or a numeric vector with one weight per row (32), not one number.",
               fixed = TRUE, class = "brisvane_error_argument")
  expect_same(cor_pairs(mtcars, c("mpg", "hp"), w = "wt"),
              cor_pairs(mtcars, c("mpg", "hp"), w = mtcars$wt))
})

test_that("a pair without a correlation is drawn grey and marked, not white as r = 0", {
  # the drawing as the device records it: each call with its arguments
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  d <- data.frame(a = c(1, 2, 3, 4), b = 2, c = c(1, 2, 2, 1))  # r(a, c) = 0
  plot(cor_pairs(d))
  drawn <- lapply(grDevices::recordPlot()[[1]], `[[`, 2)
  grDevices::dev.off()
  called <- vapply(drawn, function(call) call[[1]]$name, "")
  expect_same(cor_pairs(d)$r[2], 0)
  # cells are drawn top down: row i of the matrix at y = 4 - i
  grey <- Filter(function(call) identical(call$col, "grey60"), drawn[called == "C_rect"])
  expect_length(grey, 1L)
  centres <- cbind(grey[[1]][[2]] + 0.5, grey[[1]][[3]] + 0.5)
  expect_same(centres[order(centres[, 1], centres[, 2]), ],
              cbind(c(1, 2, 2, 3), c(2, 1, 3, 2)))
  values <- drawn[called == "C_text"][[1]]
  text <- setNames(values[[3]], paste(values[[2]]$x, values[[2]]$y))
  expect_same(unname(text[c("2 3", "1 2", "3 2", "2 1")]), rep("NA", 4))
  expect_same(unname(text[c("3 3", "1 1")]), c("0.00", "0.00"))
})

test_that("tied Spearman pairs of more than nine rows take cor.test()'s t approximation", {
  set.seed(9)
  d <- data.frame(x = sample(1:6, 20, TRUE), y = rnorm(20))
  want <- suppressWarnings(stats::cor.test(d$x, d$y, method = "spearman"))
  got <- cor_pairs(d, method = "spearman")
  expect_equal(got$r, unname(want$estimate), tolerance = 1e-12)
  expect_equal(got$p, want$p.value, tolerance = 1e-12)
  # a tie that the other column's missing value removes leaves an untied
  # pair of 11 rows, whose p-value is exact
  u <- data.frame(x = c(1, 1:11), y = c(NA, rnorm(11)))
  expect_equal(cor_pairs(u, method = "spearman")$p, permutation_p(u$x[-1], u$y[-1]),
               tolerance = 1e-12)
})

# A frame of groups of every size from 0 to 3 rows (with weights of 0
# emptying some) beside larger ones, keys of several types, ties, missing
# values and the special doubles.
grouped_frame <- function(n, seed) {
  set.seed(seed)
  g <- sample(c(1:12, rep(13:16, 10), NA), n, replace = TRUE)
  d <- data.frame(
    k_int = g, k_chr = ifelse(is.na(g), NA, sprintf("g%02d", g)),
    k_fct = factor(g, levels = c(0:17)), k_date = as.Date("2020-01-01") + g,
    k_lgl = g %% 2 == 0,
    a = rnorm(n), b = sample(c(1:4, NA), n, TRUE), c = round(rnorm(n), 1),
    l = sample(c(TRUE, FALSE, NA), n, TRUE)
  )
  d$a[sample(n, 12)] <- c(NA, NaN, Inf, -Inf, -0, 0, NA, NA, NaN, 1e300, -1e300, 5e-324)
  d
}

# Each group's rows correlated alone, group after group, in the grouped
# result's order of keys.
groups_alone <- function(d, got, key, ...) {
  keys <- got[[key]][!duplicated(got[[key]])]
  parts <- lapply(seq_along(keys), function(i) {
    rows <- which(d[[key]] %in% keys[i])
    cor_pairs(d[rows, ], ...)[c("r", "n", "p")]
  })
  lapply(c(r = "r", n = "n", p = "p"), function(col) unlist(lapply(parts, `[[`, col)))
}

test_that("every group's results are those of its rows alone, for every method and key type", {
  d <- grouped_frame(600, 31)
  w <- rexp(600)
  w[sample(600, 200)] <- 0
  w[d$k_int %in% 1:3] <- 0
  cols <- c("a", "b", "c", "l")
  cases <- list(
    list(method = "pearson"), list(method = "pearson", w = "w"),
    list(method = "pearson", w = "w", weighted_n = TRUE),
    list(method = "spearman"), list(method = "kendall")
  )
  d$w <- w
  for (key in c("k_int", "k_chr", "k_fct", "k_date", "k_lgl")) {
    for (case in cases) {
      got <- do.call(cor_pairs, c(list(d, cols, by = key), case))
      alone <- do.call(groups_alone, c(list(d, got, key, cols), case))
      info <- paste(key, case$method, !is.null(case$w))
      expect_same(got$r, alone$r)
      expect_same(got$n, alone$n)
      expect_same(got$p, alone$p)
      expect_same(got[[key]][!duplicated(got[[key]])], sort(unique(d[[key]]), na.last = TRUE))
    }
  }
  # the groups of 0 to 3 rows: n as counted, no r below two rows, no p for
  # Pearson below three
  got <- cor_pairs(d, c("a", "c"), by = "k_int", w = "w")
  expect_same(got$n[got$k_int %in% 1:3], c(0L, 0L, 0L))
  sizes <- table(factor(d$k_int[!is.na(d$a) & !is.na(d$c)], levels = 4:12))
  got <- cor_pairs(d, c("a", "c"), by = "k_int")
  expect_same(got$n[got$k_int %in% 4:12], as.integer(sizes))
})

test_that("grouped data frames and tibbles give the same as `by`, with the keys' types", {
  d <- grouped_frame(300, 32)
  by <- cor_pairs(d, c("a", "b"), by = c("k_chr", "k_lgl"), method = "kendall")
  tb <- cor_pairs(dplyr::group_by(tibble::as_tibble(d), k_chr, k_lgl), c("a", "b"),
                  method = "kendall")
  expect_s3_class(tb, "tbl_df")
  expect_same(as.list(tb), as.list(by))
  dated <- cor_pairs(dplyr::group_by(d, k_date), c("a", "c"), conf_level = 0.9)
  expect_s3_class(dated$k_date, "Date")
  expect_named(dated, c("k_date", "var1", "var2", "r", "n", "p", "conf_low", "conf_high"))
  # ChickWeight: weight over time within each chick, a factor key
  cw <- cor_pairs(ChickWeight, c("weight", "Time"), by = "Chick", method = "kendall")
  expect_same(levels(cw$Chick), levels(ChickWeight$Chick))
  one <- ChickWeight[ChickWeight$Chick == "18", ]
  test <- cor.test(one$weight, one$Time, method = "kendall")
  expect_same(cw$r[cw$Chick == "18"], unname(test$estimate))
  expect_same(cw$p[cw$Chick == "18"], test$p.value)
})

test_that("grouped: integer64 keys; declared missing values and tagged NAs are missing", {
  skip_if_not_installed("bit64")
  skip_if_not_installed("haven")
  f <- data.frame(k = bit64::as.integer64(c(1, 1, 1, 1, 2, 2, 2, 2, 2)),
                  x = c(1, 3, 2, 4, 5, 4, 6, 7, 8), y = c(2, 1, 4, 3, 6, 5, 9, 8, 7))
  f$l <- haven::labelled_spss(c(1, 2, 99, 4, 3, 99, 5, haven::tagged_na("a"), 6), na_values = 99)
  got <- cor_pairs(f, c("x", "y", "l"), by = "k", method = "kendall")
  expect_s3_class(got$k, "integer64")
  plain <- transform(f, l = c(1, 2, NA, 4, 3, NA, 5, NA, 6), k = as.double(k))
  expect_same(got[c("r", "n", "p")], cor_pairs(plain, c("x", "y", "l"), by = "k", method = "kendall")[c("r", "n", "p")])
  expect_same(got$n, c(4L, 3L, 3L, 5L, 3L, 3L))
})

test_that("weighted grouped correlations are cov.wt()'s within each group", {
  d <- grouped_frame(800, 33)
  d$w <- runif(800)
  d$w[sample(800, 80)] <- 0
  got <- cor_pairs(d, c("a", "c"), by = "k_int", w = "w")
  for (g in c(4:16, NA)) {
    rows <- d[d$k_int %in% g & !is.na(d$a) & !is.na(d$c) & d$w > 0, ]
    if (nrow(rows) < 3) next
    # an infinite value leaves the pair without a correlation, as ungrouped
    if (any(is.infinite(rows$a))) {
      expect_same(got$r[got$k_int %in% g], NA_real_)
      next
    }
    want <- stats::cov.wt(cbind(rows$a, rows$c), wt = rows$w / sum(rows$w), cor = TRUE)$cor[1, 2]
    expect_equal(got$r[got$k_int %in% g], want, tolerance = 1e-12)
  }
})

test_that("Kendall's tau is cor()'s and its p-value cor.test()'s, with and without ties", {
  set.seed(34)
  for (n in c(2, 3, 4, 7, 12, 30, 49, 50, 51, 120)) {
    for (tied in c(FALSE, TRUE)) {
      x <- if (tied) sample.int(4, n, TRUE) else rnorm(n)
      y <- if (tied) round(x + rnorm(n)) else x + rnorm(n)
      got <- cor_pairs(data.frame(x = x, y = y), method = "kendall")
      info <- sprintf("n = %d, tied = %s", n, tied)
      r <- suppressWarnings(cor(x, y, method = "kendall"))
      expect_same(got$r, r, info = info)
      expect_same(got$n, as.integer(n), info = info)
      want <- if (is.na(r)) NA_real_ else suppressWarnings(cor.test(x, y, method = "kendall")$p.value)
      expect_same(got$p, want, info = info)
    }
  }
  # missing values leave their rows out of the pair only; a constant column
  # and pairs of fewer than two rows have no tau
  d <- data.frame(x = c(1, 2, NA, 4, 5, 3), y = c(2, NA, 1, 5, 3, 4), k = 1, one = c(1, NA, NA, NA, NA, NA))
  got <- cor_pairs(d, method = "kendall")
  ok <- !is.na(d$x) & !is.na(d$y)
  expect_same(got$r[1], cor(d$x[ok], d$y[ok], method = "kendall"))
  expect_same(got$p[1], cor.test(d$x[ok], d$y[ok], method = "kendall")$p.value)
  expect_same(got$r[got$var2 %in% c("k", "one")], rep(NA_real_, 5))
  expect_same(got$p[got$var2 %in% c("k", "one")], rep(NA_real_, 5))
  # infinite values are ordered and tied as cor() orders them
  set.seed(37)
  for (i in 1:20) {
    x <- sample(c(-Inf, Inf, 1:4, -0, 0), 30, TRUE)
    y <- sample(c(-Inf, Inf, 1:5), 30, TRUE)
    got <- cor_pairs(list(x = x, y = y), method = "kendall")
    expect_same(got$r, cor(x, y, method = "kendall"))
    expect_same(got$p, suppressWarnings(cor.test(x, y, method = "kendall")$p.value))
  }
  # airquality by month, as cor.test() gives each month
  aq <- cor_pairs(airquality, c("Ozone", "Temp"), by = "Month", method = "kendall")
  for (m in 5:9) {
    one <- airquality[airquality$Month == m, ]
    test <- suppressWarnings(cor.test(one$Ozone, one$Temp, method = "kendall"))
    expect_same(aq$r[aq$Month == m], unname(test$estimate))
    expect_same(aq$p[aq$Month == m], test$p.value)
  }
})

test_that("conf_level gives cor.test()'s Fisher-z limits, NA below four rows", {
  d <- corr_frame(40, 35)
  got <- cor_pairs(d, c("a", "b", "c"), conf_level = 0.9)
  expect_named(got, c("var1", "var2", "r", "n", "p", "conf_low", "conf_high"))
  pairs <- utils::combn(c("a", "b", "c"), 2)
  for (i in seq_len(ncol(pairs))) {
    x <- d[[pairs[1, i]]]
    y <- d[[pairs[2, i]]]
    ok <- !is.na(x) & !is.na(y)
    want <- cor.test(x[ok], y[ok], conf.level = 0.9)
    expect_same(c(got$conf_low[i], got$conf_high[i]), as.vector(want$conf.int))
  }
  # pairs of three rows have no limits, of four they have
  small <- cor_pairs(data.frame(x = c(1, 2, 3, NA, NA), y = c(2, 1, 4, 3, 7), z = c(1, 3, 2, 4, NA)),
                     conf_level = 0.95)
  expect_same(small$n, c(3L, 3L, 4L))
  expect_same(small$conf_low[1:2], c(NA_real_, NA_real_))
  expect_same(small$conf_high[1:2], c(NA_real_, NA_real_))
  expect_same(c(small$conf_low[3], small$conf_high[3]),
              as.vector(cor.test(c(2, 1, 4, 3), c(1, 3, 2, 4))$conf.int))
  # a perfect correlation has limits at 1; the matrices carry the limits
  m <- cor_pairs(data.frame(x = 1:6, y = 2 * (1:6), z = c(3, 1, 2, 6, 5, 4)), conf_level = 0.95,
                 matrix = TRUE)
  expect_same(m$conf_low["x", "y"], 1)
  expect_same(m$conf_low["z", "x"], m$conf_low["x", "z"])
  expect_same(diag(m$conf_high), c(x = 1, y = 1, z = 1))
  # weighted: n is the pair's rows, or the total weight with weighted_n
  w <- c(1, 2, 0, 1, 3, 1)
  f <- data.frame(x = c(1, 3, 2, 5, 4, 6), y = c(2, 1, 4, 3, 6, 5))
  got <- cor_pairs(f, w = w, weighted_n = TRUE, conf_level = 0.95)
  expect_same(got$conf_low, tanh(atanh(got$r) - 1 / sqrt(8 - 3) * qnorm(0.975)))
})

test_that("conf_level and kendall are checked with messages that name them", {
  d <- corr_frame(20, 36)
  for (bad in list("0.9", 0, 1, c(0.9, 0.95), NA_real_)) {
    expect_error(cor_pairs(d, c("a", "b"), conf_level = bad),
                 "`conf_level` must be NULL or a number between 0 and 1.", fixed = TRUE,
                 class = "brisvane_error_argument")
  }
  for (method in c("spearman", "kendall")) {
    expect_error(cor_pairs(d, c("a", "b"), method = method, conf_level = 0.9),
                 sprintf("`conf_level` is not available with method = \"%s\": the limits are those of Fisher's z for Pearson correlations.", method),
                 fixed = TRUE, class = "brisvane_error_argument")
  }
  expect_error(cor_pairs(d, c("a", "b"), method = "kendall", w = rep(1, 20)),
               "`w` is not available with method = \"kendall\".", fixed = TRUE)
  expect_error(cor_pairs(d, c("a", "b"), by = list(conf_low = d$d), conf_level = 0.9),
               "Grouping columns must not be named like the result's columns (var1, var2, r, n, p, conf_low, conf_high): conf_low; rename them.",
               fixed = TRUE)
  # without limits, such a key is an ordinary key
  expect_named(cor_pairs(d, c("a", "b"), by = list(conf_low = d$d)),
               c("conf_low", "var1", "var2", "r", "n", "p"))
})
