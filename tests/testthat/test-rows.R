# Row kernels.

random_columns <- function(n, m, na_share = 0.1, seed = 1) {
  set.seed(seed)
  cols <- lapply(seq_len(m), function(j) {
    x <- rnorm(n, sd = 10^sample(-3:6, 1))
    x[runif(n) < na_share] <- if (j %% 3 == 0) NaN else NA
    x
  })
  cols[[2]] <- as.integer(round(cols[[2]] / 1e3))  # an integer column with NA
  cols
}

test_that("row totals agree with rowSums and rowMeans on random data", {
  cols <- random_columns(1000, 7)
  m <- do.call(cbind, lapply(cols, as.double))
  for (na_rm in c(FALSE, TRUE)) {
    sums <- row_sum_dbl(cols, na_rm)
    means <- row_mean_dbl(cols, na_rm)
    expected_sums <- rowSums(m, na.rm = na_rm)
    expected_means <- rowMeans(m, na.rm = na_rm)
    # base R gives NaN where a NaN is present and NA_real_ where NA is; the
    # kernels always say NA
    expect_same(is.na(sums), is.na(expected_sums))
    expect_equal(sums, expected_sums, tolerance = 1e-13)
    expect_same(is.na(means), is.na(expected_means))
    expect_equal(means, expected_means, tolerance = 1e-13)
  }
  expect_false(any(is.nan(row_sum_dbl(cols, FALSE))))
})

test_that("row totals follow the missing-value rules", {
  x <- list(c(1, NA, 3), c(2, 5, NaN))
  cases <- list(
    list(row_sum_dbl, FALSE, c(3, NA, NA)),
    list(row_sum_dbl, TRUE, c(3, 5, 3)),
    list(row_mean_dbl, FALSE, c(1.5, NA, NA)),
    list(row_mean_dbl, TRUE, c(1.5, 5, 3))
  )
  for (case in cases) expect_same(case[[1]](x, case[[2]]), case[[3]])
  # NA_real_ exactly, never NaN, for a row with a NaN input
  expect_same(is.nan(row_sum_dbl(x, FALSE)), c(FALSE, FALSE, FALSE))

  all_missing <- list(c(NA, 1), c(NaN, 2))
  expect_same(row_sum_dbl(all_missing, TRUE), c(0, 3))
  expect_same(row_sum_dbl(all_missing, FALSE), c(NA, 3))
  expect_same(row_mean_dbl(all_missing, TRUE), c(NA, 1.5))
  expect_same(row_mean_dbl(all_missing, FALSE), c(NA, 1.5))
})

test_that("row totals handle infinities and extended-precision range", {
  expect_same(row_sum_dbl(list(Inf, -Inf), TRUE), NaN)
  expect_same(row_mean_dbl(list(Inf, -Inf), FALSE), NaN)
  expect_same(row_sum_dbl(list(Inf, 1, NA), TRUE), Inf)
  expect_same(row_sum_dbl(list(1e308, 1e308), FALSE), Inf)
  expect_same(row_mean_dbl(list(1e308, 1e308), FALSE), 1e308)
  expect_same(row_mean_dbl(list(-1e308, -1e308, NA), TRUE), -1e308)
  # extended precision: the small terms survive the large one
  expect_same(row_sum_dbl(list(1e16, 1, 1, -1e16), FALSE), 2)
})

test_that("logical, integer and double columns mix", {
  expect_same(row_sum_dbl(list(c(TRUE, FALSE), c(TRUE, NA)), FALSE), c(2, NA))
  expect_same(row_sum_dbl(list(c(TRUE, FALSE), c(TRUE, NA)), TRUE), c(2, 0))
  expect_same(row_mean_dbl(list(c(1L, NA), c(2.5, 1), factor(c("b", "a"))), TRUE), c(5.5 / 3, 1))
  big <- .Machine$integer.max
  expect_same(row_sum_dbl(list(big, big), FALSE), 2 * big)
})

test_that("zero-length columns give a zero-length result", {
  expect_same(row_sum_dbl(list(double(0), integer(0)), FALSE), double(0))
  expect_same(row_mean_dbl(data.frame(a = double(0)), TRUE), double(0))
})

test_that("results are exact for long inputs crossing row blocks", {
  n <- 1000003
  x <- list(rep(0.1, n), rep(1L, n), rep(c(TRUE, NA), length.out = n))
  s <- row_sum_dbl(x, TRUE)
  expect_same(s, ifelse(seq_len(n) %% 2 == 1, 2.1, 1.1))
  expect_equal(row_mean_dbl(x, FALSE)[1:4], c(0.7, NA, 0.7, NA), tolerance = 1e-15)
})

test_that("column checks run in order with exact messages", {
  cases <- list(
    list(list(), "Select at least one column."),
    list(list(1:3, 1:2), "Row kernels require equal-length columns."),
    list(list(c("a", "b")), "Numeric kernels require logical, integer or double vectors."),
    list(list(1:2, c("a", "b", "c")), "Row kernels require equal-length columns."),
    list(list(1:2, c("a", "b"), 1:3), "Numeric kernels require logical, integer or double vectors."),
    list(list(NULL), "Numeric kernels require logical, integer or double vectors."),
    list(list(1i), "Numeric kernels require logical, integer or double vectors."),
    list(list(list(1)), "Numeric kernels require logical, integer or double vectors.")
  )
  for (case in cases) {
    expect_error(row_sum_dbl(case[[1]], TRUE), case[[2]], fixed = TRUE)
    expect_error(row_mean_dbl(case[[1]], FALSE), case[[2]], fixed = TRUE)
  }
})
