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
  expect_error(cor_pairs(d, c("a", "b"), method = "kendall"),
               "`method` must be one of: \"pearson\", \"spearman\".", fixed = TRUE)
  expect_error(cor_pairs(d, c("a", "b"), method = "spearman", w = rep(1, 20)),
               "`w` is not available with method = \"spearman\".", fixed = TRUE)
  expect_error(cor_pairs(d, c("a", "b"), matrix = "yes"),
               "`matrix` must be TRUE or FALSE.", fixed = TRUE)
})
