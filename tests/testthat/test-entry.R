# The entry layer: argument conversion, error translation and registration.

# The routines and their argument counts, from the one table of them
# (fuzz_routines in helper-fuzz.R).
routine_arity <- vapply(fuzz_routines$routine, function(r) length(fuzz_routine_args(r)), 1L)

test_that("the routine table lists exactly the registered routines", {
  registered <- sub("^_brisvane_", "", names(getDLLRegisteredRoutines("brisvane")$.Call))
  expect_same(sort(names(routine_arity)), sort(registered))
})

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

# Each bad argument is given with the others valid: the order in which the
# generated wrappers convert their arguments is the compiler's (g++ takes the
# last first, clang++ the first).
test_that("each argument is converted to its type", {
  expect_error_no_call(row_sum_dbl(list(1), "yes"), "Expected single logical value")
  expect_error_no_call(row_sum_dbl(1, TRUE), "Invalid input type, expected 'list' actual 'double'")
  expect_error_no_call(row_mean_dbl(NULL, FALSE), "Invalid input type, expected 'list' actual 'NULL'")
  expect_error_no_call(row_mean_dbl(letters, FALSE), "Invalid input type, expected 'list' actual 'character'")
})

test_that("a flag must be a single logical; NA means false", {
  for (bad in list(c(TRUE, TRUE), 1L, 1, "TRUE", NULL, logical(0))) {
    expect_error_no_call(row_sum_dbl(list(1), bad), "Expected single logical value")
  }
  x <- list(c(1, NA))
  expect_same(row_sum_dbl(x, NA), row_sum_dbl(x, FALSE))
  expect_same(row_sum_dbl(x, NA), c(1, NA))
})

test_that("kernel messages arrive unchanged and without a call", {
  expect_error_no_call(row_sum_dbl(list(), TRUE), "Select at least one column.")
  expect_error_no_call(row_mean_dbl(list(1:3, 1:2), TRUE), "Row kernels require equal-length columns.")
})

test_that("a data frame is accepted as a list of columns", {
  df <- data.frame(a = c(1, 2), b = c(3L, NA))
  expect_same(row_sum_dbl(df, TRUE), c(4, 2))
  expect_same(row_sum_dbl(df, TRUE), row_sum_dbl(as.list(df), TRUE))
})

test_that("a call works normally after a failing one", {
  for (i in 1:50) {
    expect_error(row_sum_dbl(list(1:3, "a"), TRUE), "Row kernels require equal-length columns.", fixed = TRUE)
    expect_error(row_sum_dbl(list(1), 2), "Expected single logical value", fixed = TRUE)
  }
  expect_same(row_sum_dbl(list(1:3, c(1, 2, 3)), FALSE), c(2, 4, 6))
})
