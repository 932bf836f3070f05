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

# data.table's own syntax, evaluated where data.table's `[` recognises it
# (outside the package namespace that the tests run in).
dt_eval <- function(expr, ...) eval(substitute(expr), list(...), globalenv())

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
      expect_same(sums[by], g$keys)
      expect_same(names(sums), c(by, "x", "i", "l"))
      for (col in c("x", "i", "l")) {
        expect_same(sums[[col]], per_key(df, by, g$keys, function(d) sum(as.double(d[[col]]))))
        expect_same(means[[col]], per_key(df, by, g$keys, function(d) mean(as.double(d[[col]]))))
      }
    }
  }
  expect_same(attr(group_sum(df, "x", by = "k_chr"), "row.names"), 1:3)
})

test_that("keys come out with the user's types and levels, sorted or by first appearance", {
  df <- data.frame(f = factor(c("b", "a", "b", NA), levels = c("b", "a", "z")),
                   s = c("y", "x", "y", "x"), v = c(1, 2, 3, 4), stringsAsFactors = FALSE)
  sorted <- group_sum(df, "v", by = "f")
  expect_same(sorted$f, factor(c("b", "a", NA), levels = c("b", "a", "z")))
  expect_same(sorted$v, c(4, 2, 4))
  first <- group_sum(df, "v", by = "s", order = "first")
  expect_same(first, data.frame(s = c("y", "x"), v = c(4, 6)))
  expect_same(group_sum(df, "v", by = "s")$s, c("x", "y"))
})

test_that("a grouping object is reused and no groups make one group", {
  df <- random_data(300, 2)
  g <- as_grouping(df, c("k_chr", "k_int"))
  expect_same(group_mean(df, "x", by = g), group_mean(df, "x", by = c("k_chr", "k_int")))
  expect_same(group_sum(df, "x"), data.frame(x = sum(df$x)))
  expect_same(group_mean(df, c("i", "x")), data.frame(i = mean(df$i), x = mean(df$x)))
  expect_same(group_sum(df$x, by = list(g = df$k_lgl)),
                   group_sum(data.frame(g = df$k_lgl, value = df$x), "value", by = "g"))
  # cols = NULL takes every column but the keys
  expect_same(group_sum(df[c("x", "i", "k_fct")], by = "k_fct"),
                   group_sum(df, c("x", "i"), by = "k_fct"))
})

test_that("dplyr grouped data frames, tibbles and data.tables give their own kind", {
  skip_if_not_installed("dplyr")
  df <- random_data(200, 3)
  grouped <- dplyr::group_by(df, k_chr, k_fct)
  # an ungrouped tibble, as summarise(.groups = "drop") gives
  expect_same(group_mean(grouped, "x"),
                   tibble::as_tibble(group_mean(df, "x", by = c("k_chr", "k_fct"))))
  expect_same(group_cumsum(grouped, "x"), group_cumsum(df, "x", by = c("k_chr", "k_fct")))
  expected <- dplyr::summarise(grouped, x = sum(x), i = sum(i), .groups = "drop")
  expect_equal(group_sum(grouped, c("x", "i")), expected)
  skip_if_not_installed("data.table")
  dt <- data.table::as.data.table(df)
  got <- group_sum(dt, "x", by = "k_date")
  expect_same(class(got), c("data.table", "data.frame"))
  # data.table sorts missing keys first, the verbs last
  expected <- dt_eval(dt[, list(x = sum(x)), by = k_date][order(k_date, na.last = TRUE)], dt = dt)
  expect_equal(got, expected)
})

test_that("results keep the kind of the input in every verb that returns a frame", {
  skip_if_not_installed("tibble")
  skip_if_not_installed("data.table")
  skip_if_not_installed("dplyr")
  aq <- airquality
  calls <- list(
    sum = function(d, by = "Month") group_sum(d, c("Ozone", "Temp"), by = by),
    mean = function(d, by = "Month") group_mean(d, c("Ozone", "Temp"), by = by),
    distinct = function(d, by = "Month") group_n_distinct(d, "Day", by = by),
    summary = function(d, by = "Month") group_summary(d, "Temp", by = by, stats = c("n", "p90")),
    quantiles = function(d, by = "Month") group_quantiles(d, "Wind", by = by),
    cumsum = function(d, by = "Month") group_cumsum(d, c("Temp", "Wind"), by = by),
    lag = function(d, by = "Month") panel_lag(d, c("Temp", "Wind"), time = "Day", by = by),
    freq = function(d, by) freq_table(d, "Day"),
    cor = function(d, by) cor_pairs(d, c("Temp", "Wind"))
  )
  grouped <- dplyr::group_by(aq, Month)
  for (verb in names(calls)) {
    plain <- calls[[verb]](aq)
    expect_same(class(plain)[length(class(plain))], "data.frame", info = verb)
    own <- setdiff(class(plain), "data.frame")
    # a list of columns gives a data frame too
    expect_same(calls[[verb]](as.list(aq)), plain, info = verb)
    tb <- calls[[verb]](tibble::as_tibble(aq))
    expect_same(class(tb), c(own, "tbl_df", "tbl", "data.frame"), info = verb)
    expect_same(as.list(tb), as.list(plain), info = verb)
    expect_same(attr(tb, "value"), attr(plain, "value"), info = verb)
    # a grouped data frame brings its groups; the result is not grouped
    g <- calls[[verb]](grouped, by = NULL)
    expect_same(class(g), c(own, "tbl_df", "tbl", "data.frame"), info = verb)
    if (!verb %in% c("freq", "cor")) expect_same(as.list(g), as.list(plain), info = verb)
    dt <- calls[[verb]](data.table::as.data.table(aq))
    expect_same(class(dt), c(own, "data.table", "data.frame"), info = verb)
    expect_same(as.list(dt), as.list(plain), info = verb)
    # a data.table result takes new columns by reference, without a warning
    expect_no_warning(dt_eval(dt[, extra := 1], dt = dt))
    expect_same(dt$extra, rep(1, nrow(plain)), info = verb)
  }
})

test_that("grouped cumulative sums follow cumsum() in row order", {
  df <- random_data(400, 4)
  expected <- ave(df$x, df$k_chr, df$k_int, FUN = cumsum)
  # ave() leaves rows with a missing key out of every group; those rows
  # form their own group here
  in_groups <- !is.na(df$k_chr) & !is.na(df$k_int)
  got <- group_cumsum(df, "x", by = c("k_chr", "k_int"))
  expect_same(got[in_groups], expected[in_groups])
  na_rows <- which(is.na(df$k_chr) & is.na(df$k_int))
  expect_same(got[na_rows], cumsum(df$x[na_rows]))
  both <- group_cumsum(df, c("x", "i"), by = "k_lgl")
  expect_same(names(both), c("x", "i"))
  expect_same(both$i, group_cumsum(df, "i", by = "k_lgl"))
  expect_same(group_cumsum(df, "x"), cumsum(df$x))
  aq <- transform(airquality, run = group_cumsum(airquality, "Temp", by = "Month"))
  expect_same(aq$run, ave(as.double(airquality$Temp), airquality$Month, FUN = cumsum))
})

test_that("running sums by a key that numbers its groups need no grouping, and equal ave()", {
  # Ids from 1 up and factors without NA are taken as the codes as they
  # stand; any other key (0, negative, NA, beyond the rows, a labelled or
  # date key) goes through a grouping.  The sums are the same either way.
  set.seed(11)
  n <- 300
  x <- replace(rnorm(n), sample.int(n, 20), NA)
  keys <- list(
    ids = sample(c(1:40, 45L), n, TRUE),  # 41 to 44 unused
    factor = factor(sample(letters[1:6], n, TRUE), levels = letters[1:8]),
    ordered = factor(sample(c("lo", "hi"), n, TRUE), levels = c("lo", "hi"), ordered = TRUE),
    zero = sample(0:5, n, TRUE),
    negative = sample(-3:3, n, TRUE),
    missing = replace(sample.int(4L, n, TRUE), 7L, NA),
    beyond = sample(c(1L, 1e6L), n, TRUE),
    factor_na = factor(replace(sample(letters[1:3], n, TRUE), 9L, NA)),
    date = as.Date("2020-01-01") + sample.int(5L, n, TRUE)
  )
  for (name in names(keys)) {
    d <- data.frame(x = x, g = keys[[name]])
    grouping <- as_grouping(d, "g")
    for (na_rm in c(FALSE, TRUE)) {
      expect_same(group_cumsum(d, "x", by = "g", na_rm = na_rm),
                       group_cumsum(d, "x", by = grouping, na_rm = na_rm), label = name)
    }
    if (!anyNA(d$g)) {
      expect_same(group_cumsum(d, "x", by = "g"), ave(x, d$g, FUN = cumsum), label = name)
    }
  }
  expect_same(dense_key_bound(keys$ids), 45L)
  expect_same(dense_key_bound(keys$factor), 6L)
  for (key in keys[c("zero", "negative", "missing", "beyond", "factor_na")]) {
    expect_same(dense_key_bound(key), 0L)
  }
  expect_same(dense_key_bound(integer(0)), 0L)
  expect_same(dense_key_bound(c(1, 2)), 0L)
  expect_error_no_call(group_cumsum(data.frame(x = 1:3, g = 1:3), c("x", "g"), by = "g"),
                       "`cols` must not select grouping columns: g.")
})

test_that("distinct counts per group count NA as one value", {
  df <- random_data(400, 5)
  for (col in c("k_chr", "k_dbl", "k_fct", "k_date", "i")) {
    got <- group_n_distinct(df, col, by = "k_lgl")
    g <- as_grouping(df, "k_lgl")
    expect_same(got[[col]], vapply(g$locations, function(r) length(unique(df[[col]][r])), 1L))
  }
  expect_same(group_n_distinct(warpbreaks, "tension", by = "wool")$tension, c(3L, 3L))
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
    list(quote(group_sum(df[c("k_chr")], by = "k_chr")),
         "`cols` must select at least one column: `data` has no columns of numbers besides the grouping and weight columns."),
    list(quote(group_summary(df[c("k_chr", "k_fct", "i")], by = "k_chr", w = "i")),
         "`cols` must select at least one column: `data` has no columns of numbers besides the grouping and weight columns.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  expect_same(nrow(group_sum(df, "x", by = g)), 3L)
})

test_that("a vector of row keys given as `by` is refused with the way to pass it", {
  keys_message <- paste("`by` holds one value per row rather than grouping columns of `data`;",
                        "pass such keys in a list, as `by = list(cyl = mtcars$cyl)`.")
  cases <- list(
    # numbers that would read as repeated column positions
    list(quote(group_mean(mtcars, "mpg", by = mtcars$cyl)), keys_message),
    list(quote(group_cumsum(mtcars, "mpg", by = mtcars$cyl)), keys_message),
    list(quote(group_summary(mtcars, "mpg", by = mtcars$gear)), keys_message),
    # factors, characters and dates are keys, never column selections
    list(quote(group_sum(mtcars, "mpg", by = factor(mtcars$cyl))), keys_message),
    list(quote(group_sum(mtcars, "mpg", by = rownames(mtcars))), keys_message),
    list(quote(group_sum(airquality, "Temp", by = as.Date("1973-01-01") + airquality$Day)),
         keys_message),
    # repeated and out-of-range positions are refused whatever the length
    list(quote(group_sum(mtcars, "mpg", by = c(2, 2))), "`by` selects columns more than once: cyl."),
    list(quote(group_sum(mtcars, "mpg", by = c("cyl", "cyl"))),
         "`by` selects columns more than once: cyl."),
    list(quote(group_sum(mtcars, "mpg", by = c(2, 40))),
         "`by` positions must be whole numbers from 1 to 11: 40.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  # the keys in a list give what tapply() gives
  got <- group_mean(mtcars, "mpg", by = list(cyl = mtcars$cyl))
  expect_equal(got$mpg, as.vector(tapply(mtcars$mpg, mtcars$cyl, mean)))
  expect_equal(got$cyl, c(4, 6, 8))
  # a vector has no columns: its keys come alone, as for tapply()
  got <- group_sum(mtcars$mpg, by = mtcars$cyl)
  expect_same(names(got), c("key", "value"))
  expect_equal(got$value, as.vector(tapply(mtcars$mpg, mtcars$cyl, sum)))
  expect_error_no_call(group_sum(1:3, by = 1:2),
                       "`by` must hold key vectors with one element per row (3), not 2.")
  # names and positions of existing columns stay a selection
  expect_same(group_sum(mtcars, "mpg", by = 2), group_sum(mtcars, "mpg", by = "cyl"))
})

test_that("integer64 columns are read by value, as values and as keys", {
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64
  # as values: converted exactly
  d <- data.frame(b = i64(c(1, 2, NA, 2^53)), g = c(1, 1, 2, 2))
  got <- group_sum(d, "b", by = "g")
  expect_same(got$b, c(3, NA))
  expect_same(group_mean(d[1:2, ], "b")$b, 1.5)
  expect_same(group_summary(d, "b", by = "g", stats = c("max", "n"), na_rm = TRUE)$b_max,
                   c(2, 2^53))
  expect_same(row_stats(d, "b", "sum"), c(1, 2, NA, 2^53))
  expect_same(row_stats(d, "b", "n_missing"), c(0L, 0L, 1L, 0L))
  pair <- list(b = i64(c(1, 5, 2, 8)), y = c(1, 2, 3, 4))
  expect_equal(cor_pairs(pair)$r, cor(c(1, 5, 2, 8), 1:4))
  # beyond 2^53 a double would round: refused by name
  big <- data.frame(b = i64(c(1, NA)), big = i64(c("9007199254740993", "1")))
  expect_error_no_call(group_sum(big),
    "`cols` selects integer64 columns with values beyond 2^53, which a double cannot hold exactly: big.")
  expect_error_no_call(group_summary(big, "big"),
    "`cols` selects integer64 columns with values beyond 2^53, which a double cannot hold exactly: big.")
  # as keys: ordered by value, NA a group of its own, huge values exact
  keys <- i64(c("0", NA, "-3", "7", "9007199254740993", "-3", "9007199254740992", NA, "0"))
  x <- seq_along(keys)
  got <- group_sum(list(k = keys, x = x), "x", by = "k")
  expect_same(as.character(got$k),
                   c("-3", "0", "7", "9007199254740992", "9007199254740993", NA))
  expect_same(got$x, c(9, 10, 4, 7, 5, 10))
  expect_same(freq_table(keys)$n, c(2L, 2L, 1L, 1L, 1L, 2L))
  expect_same(group_n_distinct(list(k = keys, g = rep(1, 9)), "k", by = "g")$k, 6L)
  # as data.table reads large whole numbers
  skip_if_not_installed("data.table")
  dt <- data.table::data.table(k = keys, x = x)
  expect_same(as.list(group_sum(dt, "x", by = "k")), as.list(got))
})

test_that("declared missing values are missing in every verb, as values and as keys", {
  skip_if_not_installed("haven")
  x <- haven::labelled_spss(c(1, 2, 3, -9, 95), labels = c(refused = -9), na_values = -9,
                            na_range = c(90, 99))
  plain <- c(1, 2, 3, NA, NA)
  expect_same(group_mean(x)$value, mean(plain))
  expect_same(group_summary(x, stats = c("n", "mean", "median"), na_rm = TRUE),
                   group_summary(plain, stats = c("n", "mean", "median"), na_rm = TRUE))
  expect_same(group_quantiles(x, probs = 0.5, na_rm = TRUE)$value_p50, 2)
  expect_same(row_stats(list(x = x), stat = "n_missing"), c(0L, 0L, 0L, 1L, 1L))
  expect_same(row_stats(list(x = x, y = 1:5), stat = "sum", na_rm = TRUE), c(2, 4, 6, 4, 5))
  # tables list them as categories of their own, marked missing, as SPSS does
  expect_same(freq_table(x, percent = "valid")$valid_percent, c(NA, 100 / 3, 100 / 3, 100 / 3, NA))
  y <- c(2, 4, 5, 100, -50)
  expect_same(cor_pairs(list(x = x, y = y))[c("r", "n")],
                   cor_pairs(list(x = plain, y = y))[c("r", "n")])
  # as keys: the declared missing values join the NA group
  got <- group_sum(list(k = x, v = 1:5), "v", by = "k")
  expect_same(unclass(as.vector(got$k)), c(1, 2, 3, NA))
  expect_same(got$v, c(1, 2, 3, 9))
  # tagged missing values of haven::labelled are missing too
  tagged <- haven::labelled(c(1, haven::tagged_na("a"), 3), labels = c(one = 1))
  expect_same(group_sum(tagged)$value, NA_real_)
  expect_same(group_sum(tagged, by = list(k = c(1, 1, 2)))$value, c(NA, 3))
})

test_that("empty groups follow R's rule in every verb", {
  skip_if_not_installed("dplyr")
  d <- dplyr::group_by(data.frame(g = factor(c("a", "a", "c"), levels = c("a", "b", "c")),
                                  x = c(1, 2, NA)), g, .drop = FALSE)
  expect_same(group_sum(d, "x")$x, c(3, 0, NA))
  expect_same(group_mean(d, "x")$x, c(1.5, NaN, NA))
  got <- group_summary(d, "x", stats = c("n", "sum", "mean", "min", "max", "sd", "median", "p10"),
                       na_rm = TRUE)
  empty <- unlist(got[2:3, -1], use.names = FALSE)
  want <- c(0, 0, NaN, NA, NA, NA, NA, NA)
  expect_same(empty, rep(want, each = 2))
  expect_same(unlist(got[2, -1], use.names = FALSE),
                   c(length(numeric(0)), sum(numeric(0)), mean(numeric(0)), rep(NA, 5)))
  # weights of 0 only: no observation either
  w <- group_summary(data.frame(x = c(1, 2), w = c(0, 0)), "x", w = "w",
                     stats = c("n", "sum", "mean", "max"))
  expect_same(unlist(w, use.names = FALSE), c(0, 0, NaN, NA))
  # rows of missing values only
  r <- list(a = c(NA, 1), b = c(NA, 3))
  expect_same(row_stats(r, stat = "sum", na_rm = TRUE), c(0, 4))
  expect_same(row_stats(r, stat = "mean", na_rm = TRUE), c(NaN, 2))
  expect_same(row_stats(r, stat = "max", na_rm = TRUE), c(NA, 3))
  expect_same(row_stats(r, stat = "var", na_rm = TRUE), c(NA, 2))
})

test_that("every result column has a name of its own", {
  cases <- list(
    list(quote(group_sum(mtcars, "cyl", by = "cyl")), "`cols` must not select grouping columns: cyl."),
    list(quote(group_mean(mtcars, c("mpg", "cyl"), by = list(cyl = mtcars$cyl))),
         "`cols` must not select grouping columns: cyl."),
    list(quote(group_summary(mtcars, c("mpg", "cyl"), by = c("am", "cyl"), stats = "mean")),
         "`cols` must not select grouping columns: cyl."),
    list(quote(group_quantiles(mtcars, "cyl", by = "cyl")), "`cols` must not select grouping columns: cyl."),
    list(quote(group_summary(data.frame(x = 1:2, x_n = 1:2), "x", by = "x_n", stats = "n")),
         "`cols` and `stats` give result columns named like the grouping columns: x_n."),
    list(quote(group_quantiles(data.frame(x = 1:2, x_p50 = 1:2), "x", by = "x_p50", probs = 0.5)),
         "`cols` and `stats` give result columns named like the grouping columns: x_p50."),
    list(quote(group_sum(mtcars, c("mpg", "mpg"))), "`cols` selects columns more than once: mpg."),
    list(quote(group_mean(mtcars, c(1, 1))), "`cols` selects columns more than once: mpg.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  # a statistic or probability asked for twice gives one column
  expect_same(group_summary(mtcars, "mpg", stats = c("mean", "n", "mean")),
                   group_summary(mtcars, "mpg", stats = c("mean", "n")))
  expect_same(group_quantiles(mtcars, "mpg", probs = c(0.5, 0.1, 0.5)),
                   group_quantiles(mtcars, "mpg", probs = c(0.5, 0.1)))
  # a column named like another's statistic is fine when no names clash
  got <- group_summary(data.frame(x = 1:2, x_n = 3:4), stats = c("n", "mean"))
  expect_same(names(got), c("x_n", "x_mean", "x_n_n", "x_n_mean"))
  # the keys of a dplyr grouped data frame are grouping columns as well
  skip_if_not_installed("dplyr")
  expect_error_no_call(group_summary(dplyr::group_by(data.frame(x = 1:2, x_mean = 1:2), x_mean), "x",
                                     stats = "mean"),
                       "`cols` and `stats` give result columns named like the grouping columns: x_mean.")
})

test_that("dates and times keep their class where the statistic is in their units", {
  d <- data.frame(g = c(1, 1, 1, 2),
                  date = as.Date("2013-01-01") + c(0, 10, 30, 5),
                  time = as.POSIXct("2013-01-01 10:00", tz = "UTC") + c(0, 60, 600, 30))
  got <- group_summary(d, c("date", "time"), by = "g",
                       stats = c("n", "mean", "min", "max", "median", "p50", "iqr"))
  one <- d[d$g == 1, ]
  expect_same(got$date_min, as.Date(c("2013-01-01", "2013-01-06")))
  expect_same(got$date_max[1], max(one$date))
  expect_equal(got$date_mean[1], mean(one$date))
  expect_same(got$date_median[1], median(one$date))
  expect_same(got$date_p50, got$date_median)
  expect_same(got$date_iqr,
                   as.difftime(c(IQR(as.numeric(one$date), type = 2), 0), units = "days"))
  expect_same(got$time_max[1], max(one$time))
  expect_same(attr(got$time_mean, "tzone"), "UTC")
  expect_same(got$time_iqr,
                   as.difftime(c(IQR(as.numeric(one$time), type = 2), 0), units = "secs"))
  expect_same(got$date_n, c(3L, 1L))
  expect_same(group_mean(d, "date", by = "g")$date, c(mean(one$date), d$date[4]))
  expect_same(group_quantiles(d, "date", by = "g", probs = 0.5)$date_p50,
                   as.Date(c("2013-01-11", "2013-01-06")))
  expect_same(row_stats(d, "date", "max"), d$date)
  # dplyr keeps the class as well
  skip_if_not_installed("dplyr")
  want <- dplyr::summarise(dplyr::group_by(d, g), m = min(date), M = max(time))
  expect_same(got$date_min, want$m)
  expect_same(got$time_max, want$M)
  skip_if_not_installed("nycflights13")
  flights <- nycflights13::flights
  got <- group_summary(flights, "time_hour", by = "carrier", stats = c("min", "max", "median"))
  want <- dplyr::summarise(dplyr::group_by(flights, carrier), min = min(time_hour),
                           max = max(time_hour), median = median(time_hour))
  expect_same(got$time_hour_min, want$min)
  expect_same(got$time_hour_max, want$max)
  expect_equal(got$time_hour_median, want$median)
})

test_that("statistics without meaning for dates and times refuse them by name", {
  d <- data.frame(date = as.Date("2013-01-01") + 0:2, later = as.Date("2014-01-01") + 0:2,
                  x = 1:3, wait = as.difftime(1:3, units = "mins"))
  cases <- list(
    list(quote(group_sum(d, "date")), "`cols` selects dates or times, which have no sum: date."),
    list(quote(group_sum(d, c("x", "later", "wait"))),
         "`cols` selects dates or times, which have no sum: later, wait."),
    list(quote(group_cumsum(d, "date")),
         "`cols` selects dates or times, which have no cumulative sum: date."),
    list(quote(group_summary(d, c("x", "date"), stats = c("mean", "sd", "sum"))),
         "`stats` holds sd, sum, which dates and times do not have: date."),
    list(quote(group_summary(d$date)), "`stats` holds sd, which dates and times do not have: value."),
    list(quote(row_stats(d, c("date", "later"), "sum")),
         "`cols` selects dates or times, which have no sum: date, later."),
    list(quote(row_stats(d, "date", "sd")),
         "`cols` selects dates or times, which have no standard deviation: date."),
    list(quote(row_stats(d, c("date", "x"), "max")),
         "`cols` must select dates or times of one kind and unit, or numbers; not a mix of: date, x.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  # by default such columns are left out, not refused
  expect_same(group_sum(d), group_sum(d, "x"))
  expect_same(group_cumsum(d), group_cumsum(d, "x"))
  expect_same(group_summary(d, stats = c("mean", "sd")),
                   group_summary(d, "x", stats = c("mean", "sd")))
})

test_that("columns of a class the verbs do not read are refused by name", {
  d <- data.frame(x = 1:3)
  d$odd <- structure(c(1, 2, 3), class = "odd_number")
  d$cplx <- complex(real = 1:3)
  m <- list(x = 1:3, m = matrix(c(1, 1, 2, 5, 6, 7), 3))
  expect_error_no_call(group_sum(m, "m"),
                       "`cols` must select logical, integer or double columns; not: m.")
  expect_error_no_call(group_sum(m, "x", by = "m"),
    "`by` must select atomic key columns (integer, double, logical, factor, character, Date, POSIXct, integer64); not: m.")
  expect_error_no_call(group_sum(d, c("x", "odd")),
                       "`cols` must select logical, integer or double columns; not: odd.")
  expect_error_no_call(row_stats(d, "odd", "mean"),
                       "`cols` must select logical, integer or double columns; not: odd.")
  expect_error_no_call(group_sum(d, "x", by = "odd"),
    "`by` must select atomic key columns (integer, double, logical, factor, character, Date, POSIXct, integer64); not: odd.")
  expect_error_no_call(freq_table(d, "odd"),
                       "`x` must select an atomic column of a class the tables read; not: odd.")
  # a label alone (as Hmisc's label() sets it) leaves the numbers as they are
  labelled <- d["x"]
  labelled$x <- structure(labelled$x, label = "Count", class = "labelled")
  expect_same(group_sum(labelled, "x"), group_sum(d, "x"))
})

test_that("cols = NULL takes the columns of numbers that are neither keys nor weights, in every verb", {
  # the issue's case: the factor wool is left out, not refused
  expect_same(group_summary(warpbreaks, by = "tension"),
                   group_summary(warpbreaks, "breaks", by = "tension"))
  d <- data.frame(g = c(1, 1, 2, 2), x = c(1.5, 2, 3, 4), i = 4:1, l = c(TRUE, FALSE, TRUE, TRUE),
                  f = factor(c("a", "b", "a", "b")), s = c("u", "v", "w", "u"),
                  day = as.Date("2024-01-01") + 0:3, w = c(1, 2, 1, 1),
                  stringsAsFactors = FALSE)
  # w is a column of numbers, except where it is the weight column
  numbers <- c("x", "i", "l")
  cases <- list(
    list(function(cols) group_sum(d, cols, by = "g"), c(numbers, "w")),
    list(function(cols) group_mean(d, cols, by = "g"), c(numbers, "day", "w")),
    list(function(cols) group_cumsum(d, cols, by = "g"), c(numbers, "w")),
    list(function(cols) group_summary(d, cols, by = "g", w = "w"), numbers),
    list(function(cols) group_summary(d, cols, by = "g", w = "w", stats = c("min", "p50")),
         c(numbers, "day")),
    list(function(cols) group_quantiles(d, cols, by = "g", w = "w"), c(numbers, "day")),
    list(function(cols) group_n_distinct(d, cols, by = "g"), c("x", "i", "l", "f", "s", "day", "w")),
    list(function(cols) cor_pairs(d[names(d) != "day"], cols, w = "w"), c("g", numbers))
  )
  for (case in cases) {
    expect_same(case[[1]](NULL), case[[1]](case[[2]]), info = deparse(body(case[[1]])))
  }
  # keys given as a grouping object or as a list of key vectors are left out
  # by their names too
  g <- as_grouping(mtcars, "cyl")
  expect_same(group_mean(mtcars, by = g), group_mean(mtcars, setdiff(names(mtcars), "cyl"), by = "cyl"))
  expect_same(group_mean(mtcars, by = list(cyl = mtcars$cyl)), group_mean(mtcars, by = "cyl"))
  # integer64 and labelled columns are numbers
  skip_if_not_installed("bit64")
  skip_if_not_installed("haven")
  d$big <- bit64::as.integer64(c(1, 2, 3, 5))
  d$answer <- haven::labelled_spss(c(1, 2, -9, 2), labels = c(no = 1, yes = 2), na_values = -9)
  expect_same(group_summary(d, by = "g", w = "w"),
                   group_summary(d, c(numbers, "big", "answer"), by = "g", w = "w"))
})

test_that("an empty integer64 column is an empty column of numbers to every verb", {
  skip_if_not_installed("bit64")
  # each call on a column `v` of no rows gives what it gives for numeric(0);
  # a key or lagged column keeps its own class
  calls <- list(
    quote(group_sum(d, "v")), quote(group_mean(d, "v")), quote(group_cumsum(d, "v")),
    quote(group_n_distinct(d, "v")), quote(group_summary(d, "v")),
    quote(group_summary(d, "v", stats = c("n", "mean", "sd", "se", "p50", "mad", "skew"))),
    quote(group_quantiles(d, "v")), quote(row_stats(d, "v")), quote(row_stats(d, "v", stat = "max")),
    quote(cor_pairs(data.frame(v = d$v, u = d$v))),
    quote(cor_pairs(data.frame(v = d$v, u = d$v), method = "spearman")),
    quote(group_mean(data.frame(x = numeric(0), w = d$v), "x", w = "w")),
    quote(group_summary(data.frame(x = numeric(0), w = d$v), "x", w = "w")),
    quote(panel_lag(data.frame(t = d$v, x = numeric(0)), "x", time = "t")),
    quote(unclass(freq_table(data.frame(x = numeric(0), w = d$v), "x", w = "w"))),
    quote(recode_values(d$v, recode_rule(1, values = 1)))
  )
  for (call in calls) {
    d <- data.frame(v = bit64::integer64(0))
    got <- eval(call)
    d <- data.frame(v = numeric(0))
    expect_same(got, eval(call), info = deparse1(call))
  }
  empty <- data.frame(k = bit64::integer64(0), x = numeric(0))
  expect_same(group_sum(empty, "x", by = "k")$k, bit64::integer64(0))
  expect_same(panel_lag(data.frame(t = numeric(0), x = bit64::integer64(0)), "x", time = "t"),
              bit64::integer64(0))
})

test_that("`by` on a dplyr grouped data frame adds to its groups, as group_by(.add = TRUE) does", {
  skip_if_not_installed("dplyr")
  skip_if_not_installed("tibble")
  cars <- transform(mtcars, cyl = as.integer(cyl))
  grouped <- dplyr::group_by(cars, am)
  added <- dplyr::group_by(grouped, cyl, .add = TRUE)
  want <- dplyr::summarise(added, mpg = sum(mpg), .groups = "drop")
  expect_equal(group_sum(grouped, "mpg", by = "cyl"), want)
  expect_same(group_sum(grouped, "mpg", by = "cyl"),
              tibble::as_tibble(group_sum(cars, "mpg", by = c("am", "cyl"))))
  # every verb that takes `by`, given it by name, position, key list or grouping
  g <- as_grouping(grouped, "cyl")
  expect_same(g$keys, as_grouping(cars, c("am", "cyl"))$keys)
  for (by in list("cyl", 2L, list(cyl = cars$cyl), g)) {
    info <- deparse1(by)
    expect_equal(group_mean(grouped, "mpg", by = by),
                 dplyr::summarise(added, mpg = mean(mpg), .groups = "drop"), info = info)
    expect_equal(group_summary(grouped, "mpg", by = by, stats = c("n", "sd")),
                 dplyr::summarise(added, mpg_n = dplyr::n(), mpg_sd = sd(mpg), .groups = "drop"),
                 info = info)
    expect_equal(group_quantiles(grouped, "hp", by = by, probs = 0.5),
                 dplyr::summarise(added, hp_p50 = unname(quantile(hp, 0.5, type = 2)),
                                  .groups = "drop"), info = info)
    expect_equal(group_n_distinct(grouped, "gear", by = by),
                 dplyr::summarise(added, gear = dplyr::n_distinct(gear), .groups = "drop"),
                 info = info)
    expect_same(group_cumsum(grouped, "mpg", by = by),
                dplyr::mutate(added, s = cumsum(mpg))$s, info = info)
  }
  # the key columns, of the groups and of `by`, are no value columns
  expect_same(names(group_sum(grouped, by = "cyl")), c("am", "cyl", setdiff(names(cars), c("am", "cyl"))))
  # first appearance, as the ungrouped verb orders the same keys
  expect_same(as_grouping(grouped, "cyl", order = "first")$keys,
              as_grouping(cars, c("am", "cyl"), order = "first")$keys)
  # a key already grouped on adds nothing
  expect_same(group_sum(grouped, "mpg", by = "am"), group_sum(grouped, "mpg"))

  # unused levels kept by .drop = FALSE stay, as dplyr keeps them
  d <- data.frame(f = factor(c("a", "a", "b"), levels = c("a", "b", "z")), g = c(2, 1, 2), x = 1:3)
  kept <- dplyr::group_by(d, f, .drop = FALSE)
  expect_equal(group_sum(kept, "x", by = "g"),
               dplyr::summarise(dplyr::group_by(kept, g, .add = TRUE), x = as.double(sum(x)),
                                .groups = "drop"))
  kept <- dplyr::group_by(d, g, .drop = FALSE)
  expect_equal(group_summary(kept, "x", by = "f", stats = "n")$x_n,
               dplyr::summarise(dplyr::group_by(kept, f, .add = TRUE), n = dplyr::n())$n)

  # panel units within the groups: each firm's lag within its country
  panel <- data.frame(country = rep(c("a", "b"), each = 4), firm = rep(c(1, 1, 2, 2), 2),
                      year = rep(c(2001, 2002), 4), x = 1:8)
  lagged <- dplyr::mutate(dplyr::group_by(dplyr::group_by(panel, country), firm, .add = TRUE),
                          l = dplyr::lag(x))$l
  expect_same(panel_lag(dplyr::group_by(panel, country), "x", time = "year", by = "firm"), lagged)
  expect_same(panel_lag(dplyr::group_by(panel, country), "x", time = "year", by = "firm"),
              panel_lag(panel, "x", time = "year", by = c("country", "firm")))

  # a grouping without the data's groups would drop them: refused
  expect_error_no_call(group_sum(grouped, "mpg", by = as_grouping(cars, "cyl")),
    paste("`by` is a grouping without the groups of `data`, a grouped data frame: am.",
          "Build it on the grouped data, as as_grouping(data, by), or ungroup `data`."))
  expect_error_no_call(group_sum(grouped, "mpg", by = as_grouping(cars)),
    paste("`by` is a grouping without the groups of `data`, a grouped data frame: am.",
          "Build it on the grouped data, as as_grouping(data, by), or ungroup `data`."))
  expect_error_no_call(group_sum(grouped, "mpg", by = list(k = as.list(cars$cyl))),
    "`by` must hold atomic vectors as columns.")
  expect_error_no_call(group_sum(grouped, "mpg", by = list(am = cars$vs)),
    "`by` holds keys named like the groups of `data` but of other values: am.")
  expect_same(group_sum(grouped, "mpg", by = list(am = cars$am, cyl = cars$cyl)),
              group_sum(grouped, "mpg", by = "cyl"))

  # keys added are read as every `by` reads them: declared missing values
  # are missing keys, integer64 by value
  skip_if_not_installed("haven")
  skip_if_not_installed("bit64")
  coded <- data.frame(s = c("a", "a", "b", "b"), x = 1:4)
  coded$q <- haven::labelled_spss(c(1, 9, 9, NA), labels = c(yes = 1, dk = 9), na_values = 9)
  coded$k <- bit64::as.integer64(c(2, 1, 2, 1))
  for (key in c("q", "k")) {
    got <- group_sum(dplyr::group_by(coded, s), "x", by = key)
    expect_same(got, tibble::as_tibble(group_sum(coded, "x", by = c("s", key))), info = key)
  }
  expect_same(group_sum(dplyr::group_by(coded, s), "x", by = "q")$x, c(1, 2, 7))
})

test_that("without `w`, `weights` changes nothing: every row counts once under either kind", {
  d <- data.frame(g = c(1, 1, 1, 2, 2), x = c(1, 4, 2, 8, 3))
  stats <- c("n", "mean", "sd", "se", "p50")
  want <- group_summary(d, "x", by = "g", stats = stats)
  expect_same(group_summary(d, "x", by = "g", stats = stats, weights = "frequency"), want)
  expect_same(want$x_n, c(3L, 2L))
  expect_equal(want$x_sd, as.vector(tapply(d$x, d$g, sd)))
  expect_same(group_quantiles(d, "x", by = "g", weights = "frequency"),
              group_quantiles(d, "x", by = "g"))
})

test_that("distinct counts of every column type equal length(unique()) per group", {
  # NA and NaN are two values, as unique() has them, left out together by
  # na_rm; the same text in latin1 and in UTF-8 is one value
  set.seed(31)
  n <- 3000
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  d <- data.frame(
    g = sample(c(1:40, 60L), n, TRUE),
    dbl = sample(c(-0, 0, 1.5, NA, NaN, Inf, -Inf, 1 + 2^-52, 1), n, TRUE),
    int = sample(c(-3L, 2147483647L, NA, 5L), n, TRUE),
    wide = sample(c(-2e9L, 2e9L, NA, 0L), n, TRUE),
    lgl = sample(c(TRUE, FALSE, NA), n, TRUE),
    chr = sample(c("caf\u00e9", latin1, "", "b", NA), n, TRUE),
    fct = factor(sample(c("lo", "hi", NA), n, TRUE), levels = c("hi", "unused", "lo")),
    day = as.Date("2020-01-01") + sample(c(0, 3, NA), n, TRUE),
    stringsAsFactors = FALSE
  )
  d$i64 <- bit64::as.integer64(sample(c(-2^62, 0, NA, 2^53 + 1), n, TRUE))
  d$g[1:40] <- 1:40  # every group present, one of a single row
  d$g[41] <- 50L
  cols <- setdiff(names(d), "g")
  for (na_rm in c(FALSE, TRUE)) {
    got <- group_n_distinct(d, cols, by = "g", na_rm = na_rm)
    rows <- split(seq_len(n), d$g)
    for (col in cols) {
      expected <- vapply(rows, function(r) {
        v <- d[[col]][r]
        length(unique(if (na_rm) v[!is.na(v)] else v))
      }, 1L, USE.NAMES = FALSE)
      expect_same(got[[col]], expected, label = paste(col, na_rm))
    }
  }
  # many groups of many distinct values (the counting by groups rather than
  # by a bit per pair), on enough rows for 7 threads, against dplyr
  m <- 1e6
  big <- data.frame(g = sample(2e4, m, TRUE), x = sample(c(runif(5e4), NA, NaN, -0, 0), m, TRUE),
                    i = sample(c(1:5e4, NA), m, TRUE), s = sprintf("s%d", sample(3e4, m, TRUE)))
  big$g[1] <- 20001L  # a group of one row
  big$i64 <- bit64::as.integer64(big$i) * 2^40
  for (na_rm in c(FALSE, TRUE)) {
    got <- expect_same_for_any_threads(
      group_n_distinct(big, c("x", "i", "s", "i64"), by = "g", na_rm = na_rm))
    expected <- dplyr::summarise(dplyr::group_by(big, g), dplyr::across(c(x, i, s),
                                 function(v) dplyr::n_distinct(v, na.rm = na_rm)))
    expect_same(got[c("x", "i", "s")], as.data.frame(expected)[c("x", "i", "s")])
    expect_same(got$i64, got$i)
  }
})

test_that("distinct counts are length(unique()) per group whichever way they are counted", {
  # Doubles in small groups are counted group by group, one group here of
  # more distinct values than its table starts with; doubles in a few large
  # groups are numbered first; integers of a range wider than the rows are
  # hashed, of a narrower range marked by their offset; on enough rows for
  # two threads.
  set.seed(47)
  n <- 3e5
  small <- c(sample(2e4L, n - 4e4, TRUE), rep(20001L, 4e4))
  d <- data.frame(
    small = small, few = sample(3L, n, TRUE),
    x = ifelse(small == 20001L, runif(n),
               sample(c(NA, NaN, -0, 0, Inf, -Inf, 1.25, 1 + 2^-52, 1), n, TRUE)),
    wide = sample(c(NA, -2000000000L, 2000000000L, 1:1000), n, TRUE),
    narrow = sample(c(NA, -5L, 1:300), n, TRUE)
  )
  d <- d[sample(n), ]
  per_group <- function(v, g, na_rm) {
    vapply(split(v, g), function(u) length(unique(if (na_rm) u[!is.na(u)] else u)), 1L,
           USE.NAMES = FALSE)
  }
  for (by in c("small", "few")) {
    for (na_rm in c(FALSE, TRUE)) {
      got <- expect_same_for_any_threads(
        group_n_distinct(d, c("x", "wide", "narrow"), by = by, na_rm = na_rm))
      for (col in c("x", "wide", "narrow")) {
        expect_same(got[[col]], per_group(d[[col]], d[[by]], na_rm), label = paste(col, by, na_rm))
      }
    }
  }
})
