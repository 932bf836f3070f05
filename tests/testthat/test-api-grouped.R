# Grouped sums, means, cumulative sums and distinct counts: the verbs
# against base R per group, with keys of every type.

random_data <- function(n, seed) {
  set.seed(seed)
  x <- rnorm(n, sd = 100)
  x[sample.int(n, 8)] <- NA
  data.frame(
    x = x,
    i = sample(c(1:5, NA), n, TRUE),
    l = sample(c(TRUE, FALSE), n, TRUE),
    k_int = sample(c(10L, -2L, NA), n, TRUE),
    k_dbl = sample(c(0.5, 2, NA), n, TRUE),
    k_lgl = sample(c(TRUE, FALSE, NA), n, TRUE),
    k_fct = factor(sample(c("lo", "hi", NA), n, TRUE), levels = c("lo", "hi", "none")),
    k_chr = sample(c("b", "a", NA), n, TRUE),
    k_date = as.Date("2020-02-01") + sample(c(0, 400, NA), n, TRUE),
    stringsAsFactors = FALSE
  )
}

# Per-group results in the order of the grouping's keys, computed by base R
# on the rows whose keys match.
per_key <- function(df, by, keys, f) {
  vapply(seq_len(nrow(keys)), function(g) {
    rows <- Reduce(`&`, lapply(by, function(b) {
      same <- df[[b]] == keys[[b]][g]
      if (is.na(keys[[b]][g])) is.na(df[[b]]) else same & !is.na(same)
    }))
    f(df[rows, , drop = FALSE])
  }, 1)
}

test_that("grouped sums and means agree exactly with sum() and mean() for every key type", {
  df <- random_data(500, 1)
  keys <- c("k_int", "k_dbl", "k_lgl", "k_fct", "k_chr", "k_date")
  for (by in c(as.list(keys), list(c("k_fct", "k_chr"), c("k_date", "k_lgl", "k_int")))) {
    for (order in c("sorted", "first")) {
      sums <- group_sum(df, c("x", "i", "l"), by = by, order = order)
      means <- group_mean(df, c("x", "i", "l"), by = by, order = order)
      g <- as_grouping(df, by, order)
      expect_identical(sums[by], g$keys)
      expect_identical(names(sums), c(by, "x", "i", "l"))
      for (col in c("x", "i", "l")) {
        expect_identical(sums[[col]], per_key(df, by, g$keys, function(d) sum(as.double(d[[col]]))))
        expect_identical(means[[col]], per_key(df, by, g$keys, function(d) mean(as.double(d[[col]]))))
      }
    }
  }
  expect_identical(attr(group_sum(df, "x", by = "k_chr"), "row.names"), 1:3)
})

test_that("keys come out with the user's types and levels, sorted or by first appearance", {
  df <- data.frame(f = factor(c("b", "a", "b", NA), levels = c("b", "a", "z")),
                   s = c("y", "x", "y", "x"), v = c(1, 2, 3, 4), stringsAsFactors = FALSE)
  sorted <- group_sum(df, "v", by = "f")
  expect_identical(sorted$f, factor(c("b", "a", NA), levels = c("b", "a", "z")))
  expect_identical(sorted$v, c(4, 2, 4))
  first <- group_sum(df, "v", by = "s", order = "first")
  expect_identical(first, data.frame(s = c("y", "x"), v = c(4, 6)))
  expect_identical(group_sum(df, "v", by = "s")$s, c("x", "y"))
})

test_that("a grouping object is reused and no groups make one group", {
  df <- random_data(300, 2)
  g <- as_grouping(df, c("k_chr", "k_int"))
  expect_identical(group_mean(df, "x", by = g), group_mean(df, "x", by = c("k_chr", "k_int")))
  expect_identical(group_sum(df, "x"), data.frame(x = sum(df$x)))
  expect_identical(group_mean(df, c("i", "x")), data.frame(i = mean(df$i), x = mean(df$x)))
  expect_identical(group_sum(df$x, by = list(g = df$k_lgl)),
                   group_sum(data.frame(g = df$k_lgl, value = df$x), "value", by = "g"))
  # cols = NULL takes every column but the keys
  expect_identical(group_sum(df[c("x", "i", "k_fct")], by = "k_fct"),
                   group_sum(df, c("x", "i"), by = "k_fct"))
})

test_that("dplyr grouped data frames, tibbles and data.tables", {
  skip_if_not_installed("dplyr")
  df <- random_data(200, 3)
  grouped <- dplyr::group_by(df, k_chr, k_fct)
  expect_identical(group_mean(grouped, "x"), group_mean(df, "x", by = c("k_chr", "k_fct")))
  expect_identical(group_cumsum(grouped, "x"), group_cumsum(df, "x", by = c("k_chr", "k_fct")))
  expected <- dplyr::summarise(grouped, x = sum(x), .groups = "drop")
  expect_equal(group_sum(grouped, "x"), as.data.frame(expected))
  skip_if_not_installed("data.table")
  dt <- data.table::as.data.table(df)
  expect_identical(group_sum(dt, "x", by = "k_date"), group_sum(df, "x", by = "k_date"))
})

test_that("grouped cumulative sums follow cumsum() in row order", {
  df <- random_data(400, 4)
  expected <- ave(df$x, df$k_chr, df$k_int, FUN = cumsum)
  # ave() leaves rows with a missing key out of every group; those rows
  # form their own group here
  in_groups <- !is.na(df$k_chr) & !is.na(df$k_int)
  got <- group_cumsum(df, "x", by = c("k_chr", "k_int"))
  expect_identical(got[in_groups], expected[in_groups])
  na_rows <- which(is.na(df$k_chr) & is.na(df$k_int))
  expect_identical(got[na_rows], cumsum(df$x[na_rows]))
  both <- group_cumsum(df, c("x", "i"), by = "k_lgl")
  expect_identical(names(both), c("x", "i"))
  expect_identical(both$i, group_cumsum(df, "i", by = "k_lgl"))
  expect_identical(group_cumsum(df, "x"), cumsum(df$x))
  aq <- transform(airquality, run = group_cumsum(airquality, "Temp", by = "Month"))
  expect_identical(aq$run, ave(as.double(airquality$Temp), airquality$Month, FUN = cumsum))
})

test_that("distinct counts per group count NA as one value", {
  df <- random_data(400, 5)
  for (col in c("k_chr", "k_dbl", "k_fct", "k_date", "i")) {
    got <- group_n_distinct(df, col, by = "k_lgl")
    g <- as_grouping(df, "k_lgl")
    expect_identical(got[[col]], vapply(g$locations, function(r) length(unique(df[[col]][r])), 1L))
  }
  expect_identical(group_n_distinct(warpbreaks, "tension", by = "wool")$tension, c(3L, 3L))
})

test_that("bad arguments stop with a message that names them", {
  df <- random_data(20, 6)
  g <- as_grouping(df, "k_chr")
  cases <- list(
    list(quote(group_sum(df, "xx", by = "k_chr")),
         paste0("`cols` names columns that do not exist: xx. Available columns: ",
                paste(names(df), collapse = ", "), ".")),
    list(quote(group_mean(df, "k_chr", by = "k_int")),
         "`cols` must select logical, integer or double columns; not: k_chr."),
    list(quote(group_mean(df, "x", by = "k_int", order = "sort")),
         "`order` must be one of: \"sorted\", \"first\"."),
    list(quote(group_sum(df[1:5, ], "x", by = g)),
         "`by` is a grouping of 20 rows, but `data` has 5 rows."),
    list(quote(group_cumsum(df, "x", by = 99)),
         "`by` positions must be whole numbers from 1 to 9: 99."),
    # a negative position mixed with others is reported, not passed to `[`
    list(quote(group_cumsum(df["x"], by = c(-1, 1))),
         "`by` positions must be whole numbers from 1 to 1: -1."),
    list(quote(group_sum(df$x, "x")), "`cols` must be NULL when `data` is a vector."),
    list(quote(group_quantiles(matrix(1, 4, 2))), "`data` must be a data frame or a list of columns."),
    list(quote(group_sum(df[c("k_chr")], by = "k_chr")), "`cols` must select at least one column.")
  )
  for (case in cases) expect_message_no_call(eval(case[[1]]), case[[2]])
  expect_identical(nrow(group_sum(df, "x", by = g)), 3L)
})
