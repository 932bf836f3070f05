# The entry layer: argument conversion, error translation and registration.

expect_error_no_call <- function(expr, message) {
  err <- tryCatch(expr, error = identity)
  expect_s3_class(err, "error")
  expect_identical(conditionMessage(err), message)
  expect_null(conditionCall(err))
}

# Every routine the library will ever register, with its argument count.
routine_arity <- c(
  group_cumsum_dbl = 2, group_max_dbl = 2, group_mean_dbl = 2, group_min_dbl = 2,
  group_sum_dbl = 2, group_summary_dbl = 6, group_unique_id = 2, group_var_dbl = 2,
  group_weighted_quantile_dbl = 4, group_weighted_summary_dbl = 8,
  panel_lag_index = 3, pwcorr_pearson = 3, pwcorr_spearman = 1, recode_apply = 4,
  row_max_dbl = 1, row_mean_dbl = 2, row_median_dbl = 2, row_min_dbl = 1,
  row_na_count = 2, row_sd_dbl = 2, row_sum_dbl = 2, row_unique_dbl = 1,
  row_var_dbl = 2, spearman_exact_p = 2, tab_character_id = 2, tab_count_dense = 7,
  tab_integer_range = 1,
  # the verbs' streaming fast paths over group codes
  stream_cumsum_dbl = 4, stream_distinct = 4, stream_max_dbl = 4, stream_mean_dbl = 4,
  stream_min_dbl = 4, stream_observations = 5, stream_sum_dbl = 4, stream_summary_dbl = 10,
  stream_var_dbl = 4,
  stream_weighted_mean_dbl = 5, stream_weighted_sum_dbl = 5
)

test_that("routines are registered with their argument counts", {
  routines <- getDLLRegisteredRoutines("brisvane")$.Call
  registered <- vapply(routines, function(r) r$numParameters, 1L)
  expected <- routine_arity[sub("^_brisvane_", "", names(registered))]
  expect_false(anyNA(expected))
  expect_equal(unname(registered), unname(expected))
  expect_true(all(c("_brisvane_row_sum_dbl", "_brisvane_row_mean_dbl") %in% names(registered)))
  expect_length(getDLLRegisteredRoutines("brisvane")$.C, 0)
  expect_length(getDLLRegisteredRoutines("brisvane")$.External, 0)
})

test_that("routines must be called by their registered symbol", {
  expect_false(unclass(getLoadedDLLs()[["brisvane"]])$dynamicLookup)
  expect_error(
    .Call("_brisvane_row_sum_dbl", list(1), TRUE, PACKAGE = "brisvane"),
    "not available for .Call()", fixed = TRUE
  )
  expect_error(.Call(brisvane:::`_brisvane_row_sum_dbl`, list(1)), "Incorrect number of arguments", fixed = TRUE)
})

test_that("the last argument is converted first", {
  expect_error_no_call(row_sum_dbl(1, "yes"), "Expected single logical value")
  expect_error_no_call(row_sum_dbl(1, TRUE), "Invalid input type, expected 'list' actual 'double'")
  expect_error_no_call(row_mean_dbl(NULL, FALSE), "Invalid input type, expected 'list' actual 'NULL'")
  expect_error_no_call(row_mean_dbl(letters, FALSE), "Invalid input type, expected 'list' actual 'character'")
})

test_that("a flag must be a single logical; NA means false", {
  for (bad in list(c(TRUE, TRUE), 1L, 1, "TRUE", NULL, logical(0))) {
    expect_error_no_call(row_sum_dbl(list(1), bad), "Expected single logical value")
  }
  x <- list(c(1, NA))
  expect_identical(row_sum_dbl(x, NA), row_sum_dbl(x, FALSE))
  expect_identical(row_sum_dbl(x, NA), c(1, NA))
})

test_that("kernel messages arrive unchanged and without a call", {
  expect_error_no_call(row_sum_dbl(list(), TRUE), "Select at least one column.")
  expect_error_no_call(row_mean_dbl(list(1:3, 1:2), TRUE), "Row kernels require equal-length columns.")
})

test_that("a data frame is accepted as a list of columns", {
  df <- data.frame(a = c(1, 2), b = c(3L, NA))
  expect_identical(row_sum_dbl(df, TRUE), c(4, 2))
  expect_identical(row_sum_dbl(df, TRUE), row_sum_dbl(as.list(df), TRUE))
})

test_that("a call works normally after a failing one", {
  for (i in 1:50) {
    expect_error(row_sum_dbl(list(1:3, "a"), TRUE), "Row kernels require equal-length columns.", fixed = TRUE)
    expect_error(row_sum_dbl(list(1), 2), "Expected single logical value", fixed = TRUE)
  }
  expect_identical(row_sum_dbl(list(1:3, c(1, 2, 3)), FALSE), c(2, 4, 6))
})
