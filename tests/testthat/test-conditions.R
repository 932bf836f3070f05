# The verbs' refusals are classed conditions: "brisvane_error" and a subclass
# per kind, so that a program can catch them by kind.  (Every test of a
# message through expect_error_no_call() checks "brisvane_error" too.)

test_that("each kind of refusal carries its own subclass", {
  cases <- list(
    # an argument that breaks its rule
    list(quote(row_stats(airquality, c("Ozone", "Month"), "mean", na_rm = NA)),
         "`na_rm` must be TRUE or FALSE.", "brisvane_error_argument"),
    list(quote(freq_table(mtcars, "cyl", percent = "row")),
         "`percent` must be \"none\", \"total\", \"valid\" or \"cumulative\" for a one-way table.", "brisvane_error_argument"),
    list(quote(group_summary(mtcars, "mpg", stats = "average")),
         "`stats` holds unknown statistics: average. Known: n, mean, sd, se, min, max, sum, median, mad, iqr, skew, kurtosis, and percentiles such as p10 or p99.5.",
         "brisvane_error_argument"),
    # columns that do not exist or cannot be read
    list(quote(group_mean(mtcars, "mgp", by = "cyl")),
         "`cols` names columns that do not exist: mgp. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb.",
         "brisvane_error_column"),
    list(quote(group_sum(mtcars, 12)),
         "`cols` positions must be whole numbers from 1 to 11: 12.", "brisvane_error_column"),
    list(quote(group_sum(iris, "Species")),
         "`cols` must select logical, integer or double columns; not: Species.", "brisvane_error_column"),
    list(quote(freq_table(data.frame(x = I(as.list(1:3))), "x")),
         "`x` must select an atomic column of a class the tables read; not: x.", "brisvane_error_column"),
    list(quote(group_n_distinct(data.frame(g = 1:3, x = I(as.list(1:3))), "x", by = "g")),
         "`cols` must select atomic columns; not: x.", "brisvane_error_column"),
    list(quote(panel_lag(transform(airquality, when = as.character(Day)), "Ozone", time = "when",
                         by = "Month")),
         "`time` must select a numeric, Date or POSIXct column.", "brisvane_error_column"),
    # partitions: a partition that fails, a group spread over partitions
    list(quote(group_mean(partitions(list(mtcars, iris)), "mpg", by = "cyl")),
         "In partition 2: `cols` names columns that do not exist: mpg. Available columns: Sepal.Length, Sepal.Width, Petal.Length, Petal.Width, Species.",
         "brisvane_error_partition"),
    list(quote(local({
           old <- options(brisvane.spread_values = 0)
           on.exit(options(old))
           group_quantiles(partitions(split(mtcars, mtcars$am)), "mpg", by = "gear")
         })),
         paste("Group gear = 4 spreads over partitions 1, 2: its rows must lie in one partition for quantiles:",
               "the groups spread over partitions hold 12 values, more than the option",
               "`brisvane.spread_values` (0) lets gather."),
         "brisvane_error_partition")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]], class = case[[3]])
})

test_that("declared missing values on columns that hold no numbers are refused by name", {
  skip_if_not_installed("haven")
  # labels on a complex vector or a list declare nothing comparable
  odd_key <- structure(complex(real = 1:3), na_range = c(1, 2),
                       class = c("haven_labelled_spss", "haven_labelled", "vctrs_vctr"))
  odd_weight <- structure(list(1, 2, 3), na_range = c(1, 2),
                          class = c("haven_labelled_spss", "haven_labelled", "vctrs_vctr"))
  d <- data.frame(x = c(1, 2, 3))
  expect_error_no_call(
    group_cumsum(d, "x", by = list(k = odd_key)),
    "`by` must select atomic key columns (integer, double, logical, factor, character, Date, POSIXct, integer64); not: k.",
    class = "brisvane_error_column"
  )
  expect_error_no_call(group_quantiles(d, "x", w = odd_weight), "`w` must be numeric.")
})

test_that("a program catches every refusal, or one kind, with tryCatch()", {
  caught <- function(expr) {
    tryCatch(expr, brisvane_error_column = function(e) "column",
             brisvane_error = function(e) "other refusal", error = function(e) "plain error")
  }
  expect_same(caught(group_mean(mtcars, "mgp", by = "cyl")), "column")
  expect_same(caught(group_mean(mtcars, "mpg", by = "cyl", order = "random")), "other refusal")
  # a kernel, called directly, raises a plain error
  expect_same(caught(row_sum_dbl(list(1:3, 1:2), TRUE)), "plain error")
})

test_that("the shared check helpers raise argument refusals", {
  err <- tryCatch(check_choice("x", c("sorted", "first"), "order"), error = identity)
  expect_same(class(err), c("brisvane_error_argument", "brisvane_error", "error", "condition"))
  expect_same(conditionMessage(err), "`order` must be one of: \"sorted\", \"first\".")
  expect_null(conditionCall(err))
})
