# Row extremes, dispersion, median, distinct count and missing-value count.

# m columns of n rows: doubles of mixed scales with NA and NaN, an integer
# column with NA, and (for m > 3) a logical column with NA.
mixed_columns <- function(n, m, na_share = 0.1, seed = 1) {
  set.seed(seed)
  cols <- lapply(seq_len(m), function(j) {
    x <- round(rnorm(n, sd = 10^sample(0:3, 1)), sample(0:2, 1))  # ties happen
    x[runif(n) < na_share] <- if (j %% 3 == 0) NaN else NA
    x
  })
  if (m >= 2) cols[[2]] <- as.integer(round(cols[[2]]))
  if (m >= 4) cols[[4]] <- cols[[4]] > 0
  cols
}

as_matrix <- function(cols) do.call(cbind, lapply(cols, as.double))

# The base R answer of each statistic for one row `x`, with the kernels'
# rules: a row's missing values are NA whether NA or NaN.
oracle <- list(
  max = function(x) if (all(is.na(x))) NA_real_ else max(x, na.rm = TRUE),
  min = function(x) if (all(is.na(x))) NA_real_ else min(x, na.rm = TRUE),
  var = function(x, na_rm) {
    if (sum(!is.na(x)) < 2 || (!na_rm && anyNA(x))) NA_real_ else var(x, na.rm = TRUE)
  },
  median = function(x, na_rm) {
    if (all(is.na(x)) || (!na_rm && anyNA(x))) NA_real_ else median(x, na.rm = TRUE)
  },
  unique = function(x) length(unique(x[!is.na(x)])) + anyNA(x)
)

by_row <- function(mat, f, ...) unname(apply(mat, 1, f, ...))

test_that("row extremes agree with max and min on random data", {
  for (m in c(1, 3, 7)) {
    cols <- mixed_columns(1000, m, seed = m)
    mat <- as_matrix(cols)
    expect_same(row_max_dbl(cols), by_row(mat, oracle$max))
    expect_same(row_min_dbl(cols), by_row(mat, oracle$min))
  }
})

test_that("row extremes skip missing values and keep the earliest of 0 and -0", {
  expect_same(row_max_dbl(list(c(1, NA), c(3, NA))), c(3, NA))
  expect_same(row_min_dbl(list(c(1, NA), c(3, NA))), c(1, NA))
  expect_same(row_max_dbl(list(NaN, 2)), 2)
  expect_same(row_min_dbl(list(NaN, NaN, 2, NA)), 2)
  expect_same(row_max_dbl(list(-Inf, NA)), -Inf)
  expect_same(row_min_dbl(list(-Inf, NA)), -Inf)
  expect_same(row_max_dbl(list(1, Inf, NaN)), Inf)
  # a row of NaNs gives NA_real_, not the NaN it met
  expect_same(row_max_dbl(list(NaN, NaN)), NA_real_)
  expect_same(row_min_dbl(list(c(NaN, NA), c(NA, NaN))), c(NA_real_, NA_real_))
  # which zero wins shows in 1 / x
  expect_same(1 / row_max_dbl(list(c(0, -0), c(-0, 0))), c(Inf, -Inf))
  expect_same(1 / row_min_dbl(list(c(0, -0), c(-0, 0))), c(Inf, -Inf))
  expect_same(1 / row_max_dbl(list(NA, -0, 0)), -Inf)
  expect_same(row_max_dbl(list(c(TRUE, NA), c(FALSE, NA), 0:1)), c(1, 1))
})

test_that("row variance and sd agree with var and sd on random data", {
  for (m in c(1, 2, 5, 9)) {
    cols <- mixed_columns(1500, m, seed = 10 + m)
    mat <- as_matrix(cols)
    for (na_rm in c(FALSE, TRUE)) {
      expected <- by_row(mat, oracle$var, na_rm)
      v <- row_var_dbl(cols, na_rm)
      s <- row_sd_dbl(cols, na_rm)
      expect_same(is.na(v), is.na(expected))
      expect_false(any(is.nan(v)))
      expect_equal(v, expected, tolerance = 1e-13)
      expect_equal(s, sqrt(expected), tolerance = 1e-13)
    }
  }
})

test_that("row variance and sd follow the missing-value and infinity rules", {
  skip_if_no_extended_precision()
  expect_same(row_var_dbl(list(1, 2, 3, 4), FALSE), 5 / 3)
  expect_same(row_sd_dbl(list(1, 2, 3, 4), FALSE), 1.2909944487358056)
  x <- list(c(1, 1), c(2, NA), c(3, 5))
  expect_same(row_var_dbl(x, FALSE), c(1, NA))
  expect_same(row_var_dbl(x, TRUE), c(1, 8))
  expect_same(row_sd_dbl(x, TRUE), c(1, sqrt(8)))
  for (na_rm in c(FALSE, TRUE)) {
    # a single column, or a single value left: NA, even if it is infinite
    expect_same(row_var_dbl(list(c(1, Inf, NA)), na_rm), rep(NA_real_, 3))
    expect_same(row_sd_dbl(list(c(1, Inf, NA)), na_rm), rep(NA_real_, 3))
    # equal values: exactly 0
    expect_same(row_var_dbl(list(c(0.1, -3), c(0.1, -3), c(0.1, -3)), na_rm), c(0, 0))
    expect_same(row_sd_dbl(list(7L, 7, TRUE * 7), na_rm), 0)
  }
  expect_same(row_var_dbl(list(Inf, 1), FALSE), NaN)
  expect_same(row_sd_dbl(list(-Inf, Inf, NA), TRUE), NaN)
  # the missing value decides before the infinity does
  expect_same(row_var_dbl(list(Inf, 1, NA), FALSE), NA_real_)
  expect_same(row_var_dbl(list(Inf, NA), TRUE), NA_real_)
})

test_that("row variance stays exact near the double limit and for large offsets", {
  skip_if_no_extended_precision()
  expect_same(row_var_dbl(list(1e9 + 1, 1e9 + 2, 1e9 + 3), FALSE), 1)
  expect_same(row_sd_dbl(list(1e15 + 2, 1e15 + 4), FALSE), sqrt(2))
  expect_same(row_sd_dbl(list(1e308, -1e308), FALSE), 1.4142135623730951e308)
  expect_same(row_var_dbl(list(1e308, -1e308), FALSE), Inf)
  # values beyond half the double range are halved first: the sd stays
  # finite, only the variance overflows
  expect_equal(row_sd_dbl(list(1.7e308, 1.6e308, NA), TRUE), 1e307 / sqrt(2), tolerance = 1e-15)
  expect_same(row_var_dbl(list(1.7e308, 1.6e308), FALSE), Inf)
  expect_equal(row_sd_dbl(list(-1.7e308, 1.7e308, 0), FALSE), 1.7e308, tolerance = 1e-15)
  # tiny values keep their deviations; only the variance underflows
  expect_equal(row_sd_dbl(list(1e-300, 3e-300), FALSE), sqrt(2) * 1e-300, tolerance = 1e-15)
  expect_same(row_var_dbl(list(1e-300, 3e-300), FALSE), 0)
})

test_that("row median and distinct count agree with base R on random data", {
  # up to 512 columns the rows are sorted by a network, beyond by selection
  for (m in c(1:17, 33, 512, 513)) {
    cols <- mixed_columns(300, m, na_share = 0.08, seed = 20 + m)
    mat <- as_matrix(cols)
    # the middle pair is averaged in long double, as mean() does
    for (na_rm in c(FALSE, TRUE)[has_extended_precision()]) {
      expect_same(row_median_dbl(cols, na_rm), by_row(mat, oracle$median, na_rm))
    }
    expect_same(row_unique_dbl(cols), by_row(mat, oracle$unique))
  }
})

test_that("row median follows the missing-value rules and the safe midpoint", {
  expect_same(row_median_dbl(list(3, 1, 2), FALSE), 2)
  expect_same(row_median_dbl(list(4, 1, 3, 2), FALSE), 2.5)
  x <- list(c(1, NA), c(5, 7))
  expect_same(row_median_dbl(x, FALSE), c(3, NA))
  expect_same(row_median_dbl(x, TRUE), c(3, 7))
  expect_same(row_median_dbl(list(NA, NaN), TRUE), NA_real_)
  expect_same(row_median_dbl(list(NA, NaN), FALSE), NA_real_)
  expect_same(row_median_dbl(list(1e308, 1.5e308), FALSE), 1.25e308)
  expect_same(row_median_dbl(list(-1e308, -1.5e308, NA), TRUE), -1.25e308)
  expect_same(row_median_dbl(list(-Inf, Inf), FALSE), NaN)
  expect_same(row_median_dbl(list(1, Inf), FALSE), Inf)
  expect_same(row_median_dbl(list(Inf, 1.5e308), FALSE), Inf)
  expect_same(row_median_dbl(list(Inf, Inf, 3, -Inf), FALSE), Inf)
  expect_same(1 / row_median_dbl(list(0, -0), FALSE), Inf)
  expect_same(row_median_dbl(list(c(TRUE, FALSE), 2:3, c(0.5, NA)), TRUE), c(1, 1.5))
  # the same rows beyond the network's width
  wide <- c(list(3, 1, 2), rep(list(NA), 520))
  expect_same(row_median_dbl(wide, TRUE), 2)
  expect_same(row_median_dbl(wide, FALSE), NA_real_)
  expect_same(row_median_dbl(c(list(1e308, 1.5e308), rep(list(NA), 520)), TRUE), 1.25e308)
  expect_same(row_median_dbl(c(list(-Inf, Inf), rep(list(NaN), 520)), TRUE), NaN)
})

test_that("row distinct count treats all missing values as one and 0 as -0", {
  expect_same(row_unique_dbl(list(c(1, 1), c(1, NA), c(2, NaN))), c(2L, 2L))
  expect_same(row_unique_dbl(list(0, -0)), 1L)
  expect_same(row_unique_dbl(list(NA, NaN, NA)), 1L)
  expect_same(row_unique_dbl(list(2L, 2, TRUE, 1, Inf, Inf, -Inf)), 4L)
  expect_same(row_unique_dbl(list(Inf, NA, Inf)), 2L)
  wide <- c(list(0, -0, NA, 5L), rep(list(NaN, Inf), 260))
  expect_same(row_unique_dbl(wide), 4L)
})

test_that("results stay right across row blocks, with integer and logical columns", {
  n <- 100003
  x <- list(rep(c(1L, NA, 3L), length.out = n), rep(c(0.5, 2.5), length.out = n),
            rep(c(TRUE, FALSE, NA, TRUE), length.out = n))
  mat <- as_matrix(x)
  rows <- c(1:5, 256:258, n - 2:0)
  expect_same(row_max_dbl(x)[rows], by_row(mat[rows, ], oracle$max))
  expect_same(row_median_dbl(x, TRUE)[rows], by_row(mat[rows, ], oracle$median, TRUE))
  expect_same(row_unique_dbl(x)[rows], by_row(mat[rows, ], oracle$unique))
  expect_equal(row_var_dbl(x, TRUE)[rows], by_row(mat[rows, ], oracle$var, TRUE), tolerance = 1e-14)
})

test_that("zero-length columns give zero-length results", {
  x <- list(double(0), integer(0), logical(0))
  expect_same(row_max_dbl(x), double(0))
  expect_same(row_min_dbl(x), double(0))
  expect_same(row_var_dbl(x, TRUE), double(0))
  expect_same(row_sd_dbl(x, FALSE), double(0))
  expect_same(row_median_dbl(x, TRUE), double(0))
  expect_same(row_unique_dbl(x), integer(0))
  expect_same(row_na_count(x, c(FALSE, FALSE, TRUE)), integer(0))
  expect_same(row_na_count(list(), logical(0)), integer(0))
})

test_that("row kernels check their columns in order with exact messages", {
  kernels <- list(
    row_max_dbl = function(x) row_max_dbl(x),
    row_min_dbl = function(x) row_min_dbl(x),
    row_var_dbl = function(x) row_var_dbl(x, TRUE),
    row_sd_dbl = function(x) row_sd_dbl(x, FALSE),
    row_median_dbl = function(x) row_median_dbl(x, TRUE),
    row_unique_dbl = function(x) row_unique_dbl(x)
  )
  cases <- list(
    list(list(), "Select at least one column."),
    list(list(1:3, 1:2), "Row kernels require equal-length columns."),
    list(list(c("a", "b")), "Numeric kernels require logical, integer or double vectors."),
    list(list(1:2, c("a", "b", "c")), "Row kernels require equal-length columns."),
    list(list(1:2, list(1, 2), 1:3), "Numeric kernels require logical, integer or double vectors."),
    list(list(NULL), "Numeric kernels require logical, integer or double vectors."),
    list(1:3, "Invalid input type, expected 'list' actual 'integer'")
  )
  for (kernel in kernels) {
    for (case in cases) expect_error(kernel(case[[1]]), case[[2]], fixed = TRUE)
    expect_same(kernel(list(c(2, 2))), kernel(list(c(2, 2))))
  }
  for (flag in list(NULL, c(TRUE, TRUE), 1L, "yes")) {
    expect_error(row_var_dbl(list(1), flag), "Expected single logical value", fixed = TRUE)
    expect_error(row_sd_dbl(list(1), flag), "Expected single logical value", fixed = TRUE)
    expect_error(row_median_dbl(list(1), flag), "Expected single logical value", fixed = TRUE)
  }
  # NA as the flag means FALSE
  expect_same(row_median_dbl(list(1, NA), NA), NA_real_)
  # a failed call leaves nothing behind
  expect_same(row_median_dbl(list(1, 3), FALSE), 2)
})

test_that("row missing-value counts agree with rowSums(is.na()) on random data", {
  cols <- mixed_columns(3001, 6, na_share = 0.2, seed = 7)
  cols[[5]] <- ifelse(is.na(cols[[5]]), NA_character_, as.character(cols[[5]]))
  cols[[6]] <- factor(cols[[6]])
  expect_same(row_na_count(cols, rep(FALSE, 6)), as.integer(rowSums(is.na(as.data.frame(cols)))))
})

test_that("row missing-value counts follow the storage type and the mask", {
  x <- list(c(1, NA, NaN), c("a", NA, "NA"))
  expect_same(row_na_count(x, c(FALSE, FALSE)), c(0L, 2L, 1L))
  expect_same(row_na_count(data.frame(a = c(1, NA, NaN)), FALSE), c(0L, 1L, 1L))
  flags <- list(c(TRUE, NA, FALSE))
  expect_same(row_na_count(flags, TRUE), c(1L, 0L, 0L))
  expect_same(row_na_count(flags, FALSE), c(0L, 1L, 0L))
  expect_same(row_na_count(flags, NA), c(0L, 1L, 0L))
  expect_same(row_na_count(list(factor(c("a", NA)), c(NA, 2L)), c(FALSE, FALSE)), c(1L, 1L))
  # the mask replaces a column's own missing values
  expect_same(row_na_count(list(c(NA, TRUE, FALSE), c(NA, 1, NA)), c(TRUE, FALSE)), c(1L, 1L, 1L))
  n <- 10007
  many <- rep(list(rep(c(NA, 1, NaN, 2), length.out = n), rep(c(TRUE, NA), length.out = n)), 3)
  counts <- row_na_count(many, rep(c(FALSE, TRUE), 3))
  expect_same(counts, rep(c(6L, 0L, 6L, 0L), length.out = n))
})

test_that("row missing-value count checks its arguments in order with exact messages", {
  unsupported <- "Unsupported column type for counting missing values."
  cases <- list(
    list(list(1, 2, 3), c(FALSE, FALSE), "Each column needs a mask flag."),
    list(list(1:3, c("a", "b")), c(FALSE, TRUE), "Row kernels require equal-length columns."),
    list(list(1:2, c(1, 2)), c(FALSE, TRUE), unsupported),
    list(list(1:2, factor(c("a", "b"))), c(TRUE, FALSE), unsupported),
    list(list(list(1, 2)), FALSE, unsupported),
    list(list(c(1i, 2i)), FALSE, unsupported),
    list(list(NULL), FALSE, unsupported),
    list(list(1:2, NULL), c(FALSE, FALSE), "Row kernels require equal-length columns."),
    list(list(list(1, 2), 1:3), c(FALSE, FALSE), unsupported),
    list(list(1), 0, "Invalid input type, expected 'logical' actual 'double'"),
    list(list(1), 0L, "Invalid input type, expected 'logical' actual 'integer'"),
    list(c(TRUE, FALSE), c(TRUE, FALSE), "Invalid input type, expected 'list' actual 'logical'")
  )
  for (case in cases) {
    expect_error(row_na_count(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
  expect_same(row_na_count(list(c(NA, 1)), FALSE), c(1L, 0L))
})
