# row_stats(): the verb over the row kernels, against base R row by row.

random_frame <- function(n, seed) {
  set.seed(seed)
  with_missing <- function(v) replace(v, sample.int(n, n %/% 6), NA)
  data.frame(
    a = with_missing(round(rnorm(n), 1)),
    b = with_missing(sample(-3:3, n, TRUE)),
    c = with_missing(sample(c(TRUE, FALSE), n, TRUE)),
    d = replace(round(runif(n, 0, 3)), sample.int(n, 10), NaN),
    label = sample(c("x", "y", NA), n, TRUE),
    stringsAsFactors = FALSE
  )
}

test_that("every statistic agrees with base R, with and without na_rm", {
  df <- random_frame(400, 1)
  cols <- c("a", "b", "c", "d")
  m <- as.matrix(df[cols])
  for (stat in names(base_row)) {
    for (na_rm in c(FALSE, TRUE)) {
      expected <- vapply(seq_len(nrow(m)), function(i) {
        r <- m[i, ]
        as.double(base_row[[stat]](if (na_rm) r[!is.na(r)] else r))
      }, 1)
      if (stat == "n_distinct") expected <- as.integer(expected)
      expect_same(row_stats(df, cols, stat, na_rm = na_rm), expected, info = paste(stat, na_rm))
    }
  }
  # the same columns by position, and all columns by default
  expect_same(row_stats(df, 1:4, "sum"), row_stats(df, cols, "sum"))
  expect_same(row_stats(df[cols], stat = "mean"), row_stats(df, cols, "mean"))
})

test_that("missing counts take any atomic column and indicator flags", {
  df <- random_frame(300, 2)
  df$flag <- sample(c(TRUE, FALSE, NA), 300, TRUE)
  df$f <- factor(sample(c("u", NA), 300, TRUE))
  cols <- c("a", "b", "c", "d", "label", "f")
  expect_same(row_stats(df, cols, "n_missing"), as.integer(rowSums(is.na(df[cols]))))
  expect_same(
    row_stats(df, cols, "n_missing", indicators = "flag"),
    as.integer(rowSums(is.na(df[cols])) + (df$flag %in% TRUE))
  )
})

test_that("the result is a plain vector that works in transform() and mutate()", {
  aq <- airquality
  got <- transform(aq, total = row_stats(aq, 1:4, "sum", na_rm = TRUE))$total
  expect_same(got, row_stats(aq, 1:4, "sum", na_rm = TRUE))
  expect_null(attributes(got))
  expect_equal(got, rowSums(aq[1:4], na.rm = TRUE))
  skip_if_not_installed("dplyr")
  mutated <- dplyr::mutate(aq, m = row_stats(aq, c("Ozone", "Temp"), "mean"))
  expect_equal(mutated$m, rowMeans(aq[c("Ozone", "Temp")]))
  skip_if_not_installed("data.table")
  dt <- data.table::as.data.table(aq)
  expect_same(row_stats(dt, 1:4, "median", na_rm = TRUE), row_stats(aq, 1:4, "median", na_rm = TRUE))
})

test_that("the mean of 1e308 and 1e308 stays finite in extended precision", {
  skip_if_no_extended_precision()
  expect_same(row_stats(list(1e308, 1e308), stat = "mean"), 1e308)
})

test_that("exact values at the edges of the double range", {
  expect_same(row_stats(list(1e308, 1e308), stat = "sum"), Inf)
  expect_same(row_stats(list(c(1, NA), c(NA, NA)), stat = "sum", na_rm = TRUE), c(1, 0))
  expect_same(row_stats(list(c(1, NA), c(NA, NA)), stat = "mean", na_rm = TRUE), c(1, NaN))
  expect_same(row_stats(list(1e9 + 1, 1e9 + 2, 1e9 + 3), stat = "var"), 1)
  expect_same(row_stats(list(integer(0), double(0)), stat = "max"), double(0))
})

test_that("bad arguments stop with a message that names them", {
  df <- random_frame(10, 3)
  cases <- list(
    list(quote(row_stats(df, 1:2, "total")),
         "`stat` must be one of: \"sum\", \"mean\", \"min\", \"max\", \"var\", \"sd\", \"median\", \"n_distinct\", \"n_missing\"."),
    list(quote(row_stats(df, 1:2, "sum", na_rm = NA)), "`na_rm` must be TRUE or FALSE."),
    list(quote(row_stats(df, c("a", "z"))),
         "`cols` names columns that do not exist: z. Available columns: a, b, c, d, label."),
    list(quote(row_stats(df, c("a", "label"))),
         "`cols` must select logical, integer or double columns; not: label."),
    list(quote(row_stats(df, character(0))), "`cols` must select at least one column."),
    list(quote(row_stats(df, 1:2, "sum", indicators = "c")),
         "`indicators` applies to `stat = \"n_missing\"` only."),
    list(quote(row_stats(df, 1:2, "n_missing", indicators = "a")),
         "`indicators` must select logical columns; not: a."),
    list(quote(row_stats(df, 1:2, "n_missing", indicators = "e")),
         "`indicators` names columns that do not exist: e. Available columns: a, b, c, d, label."),
    list(quote(row_stats(data.frame(x = 1:2, f = factor(1:2)), c("x", "f"), stat = "sd")),
         "`cols` must select logical, integer or double columns; not: f."),
    list(quote(row_stats("a")), "`data` must be a data frame or a list of columns.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  listy <- data.frame(x = 1:2)
  listy$l <- list(1, 2)
  expect_error_no_call(
    row_stats(listy, stat = "n_missing"),
    "`cols` must select logical, integer, double, character or factor columns; not: l."
  )
  expect_same(row_stats(df, 1:2, "n_missing"), as.integer(rowSums(is.na(df[1:2]))))
})

test_that("cols = NULL takes the columns of numbers, as in every verb", {
  # iris: the factor Species is left out, not refused
  expect_equal(row_stats(iris, stat = "mean"), unname(rowMeans(iris[1:4])))
  # dates describe the rows; a mean across them and numbers has no meaning
  d <- data.frame(when = as.Date("2024-01-01") + 0:2, a = c(1, NA, 3), b = c(2, 2, NA),
                  s = c("x", NA, "z"), flag = c(FALSE, TRUE, FALSE))
  expect_same(row_stats(d, stat = "sum", na_rm = TRUE), c(3, 3, 3))
  # missing counts read every column but the indicator flags
  expect_same(row_stats(d, stat = "n_missing"), c(0L, 2L, 1L))
  expect_same(row_stats(d, stat = "n_missing", indicators = "flag"), c(0L, 3L, 1L))
})
