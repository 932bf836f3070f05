# freq_table(): one-way and two-way tables against table(), the dense path
# against the general one, percentages, the plot method and the messages.

variables <- function(n, seed) {
  set.seed(seed)
  list(
    int = sample(c(3L, -1L, 7L, NA), n, TRUE),
    wide = sample(c(-1e9, 0, 1e9), n, TRUE),  # double: general path
    lgl = sample(c(TRUE, FALSE, NA), n, TRUE),
    fct = factor(sample(c("lo", "hi", NA), n, TRUE), levels = c("lo", "hi", "unused")),
    chr = sample(c("b", "a", "B", "", NA), n, TRUE),
    date = as.Date("2021-06-01") + sample(c(3, 0, NA), n, TRUE)
  )
}

# The cells of table() in category order, missing values last: all of them,
# or only those that occur.  Each variable is made a factor of its categories
# in this package's order (characters in byte order, where table() would use
# the locale's).
in_category_order <- function(v) {
  if (is.factor(v)) return(v)
  factor(as.character(v), levels = as.character(unique(sort(v, method = "radix"))))
}
base_cells <- function(..., occurring = FALSE) {
  counts <- as.data.frame(table(lapply(list(...), in_category_order), useNA = "ifany"),
                          stringsAsFactors = FALSE)
  if (occurring) counts[counts$Freq > 0, ] else counts
}
base_counts <- function(...) base_cells(..., occurring = TRUE)$Freq

test_that("one-way and two-way counts agree with table() for every type", {
  vars <- variables(600, 1)
  for (a in names(vars)) {
    one <- freq_table(vars, a, drop = TRUE)
    expect_same(one$n, base_counts(vars[[a]]), info = a)
    expect_same(one[[a]], sort(unique(vars[[a]]), na.last = TRUE, method = "radix"), info = a)
    for (b in setdiff(names(vars), a)) {
      two <- freq_table(vars, a, b, drop = TRUE)
      # table() varies its first variable fastest: swap to get x-major order
      expect_same(two$n, base_counts(vars[[b]], vars[[a]]), info = paste(a, b))
      expect_same(names(two), c(a, b, "n"))
    }
  }
})

test_that("every level and every pair of categories is listed, as by table()", {
  vars <- variables(300, 4)
  # few rows, so that some pairs do not occur
  vars <- lapply(vars, `[`, 1:12)
  for (a in names(vars)) {
    one <- freq_table(vars, a)
    expected <- base_cells(vars[[a]])
    expect_same(one$n, expected$Freq, info = a)
    expect_same(as.character(one[[a]]), expected[[1]], info = a)
    for (b in setdiff(names(vars), a)) {
      two <- freq_table(vars, a, b)
      expected <- base_cells(vars[[b]], vars[[a]])
      expect_same(two$n, expected$Freq, info = paste(a, b))
      expect_same(as.character(two[[1]]), expected[[2]], info = paste(a, b))
      expect_same(as.character(two[[2]]), expected[[1]], info = paste(a, b))
      expect_same(class(two[[1]]), class(vars[[a]]))
      expect_same(freq_table(vars, a, b, drop = TRUE), two[two$n > 0, , drop = FALSE] |>
                         (\(t) { attr(t, "row.names") <- seq_len(nrow(t)); t })(),
                       info = paste(a, b))
    }
  }
  # mtcars with factors of unused levels, counted and weighted, as xtabs()
  mt <- transform(mtcars, cyl = factor(cyl, levels = c(4, 5, 6, 8)), gear = factor(gear, 3:6))
  counts <- freq_table(mt, "cyl", "gear")
  expect_same(counts$n, as.vector(t(xtabs(~ cyl + gear, mt))))
  expect_same(levels(counts$cyl), c("4", "5", "6", "8"))
  expect_same(nrow(counts), 16L)
  weighted <- freq_table(mt, "cyl", "gear", w = "wt")
  expect_equal(weighted$weight, as.vector(t(xtabs(wt ~ cyl + gear, mt))))
  expect_same(freq_table(mt, "gear")$n, c(15L, 12L, 5L, 0L))
  # an empty table still lists the levels
  empty <- freq_table(warpbreaks[0, ], "wool")
  expect_same(empty$n, c(0L, 0L))
  expect_same(levels(empty$wool), c("A", "B"))
  expect_same(nrow(freq_table(warpbreaks[0, ], "wool", drop = TRUE)), 0L)
  # missing categories of real data, with a weight
  aq <- freq_table(airquality, "Ozone", "Month", w = "Wind")
  expect_equal(aq$weight, as.vector(t(xtabs(Wind ~ addNA(Ozone) + Month, airquality, addNA = TRUE))))
  expect_same(tail(aq$Ozone, 1), NA_integer_)
  skip_if_not_installed("collapse")
  expect_same(freq_table(mt, "carb", "gear")$n,
                   as.vector(t(unclass(collapse::qtab(mt$carb, mt$gear)))))
})

test_that("the dense kernel and the general path give the same tables", {
  vars <- variables(800, 2)
  w <- runif(800)
  w[5] <- NA
  dense_types <- c("int", "lgl", "fct", "chr")
  for (a in dense_types) {
    for (b in c(list(NULL), as.list(dense_types))) {
      columns <- vars[c(a, b)]
      for (weights in list(NULL, w)) {
        dense <- dense_cells(columns, weights)
        expect_false(is.null(dense))
        expect_same(dense, general_cells(columns, weights), info = paste(a, b))
      }
    }
  }
  # too many categories for the dense kernel: NULL, and the general path
  many <- list(x = c(1L, 1000000L, 5L))
  expect_null(dense_cells(many, NULL))
  expect_same(freq_table(many, "x")$n, c(1L, 1L, 1L))
  # one-way tables whose diagonal would outgrow the data still count densely
  wide <- list(x = rep(1:60, 2))
  expect_same(dense_cells(wide, NULL), general_cells(wide, NULL))
  strings <- list(s = sprintf("s%04d", sample.int(5000)))
  expect_null(dense_cells(strings, NULL))
  expect_same(freq_table(strings, "s")$s, sort(strings$s, method = "radix"))
})

test_that("tables within groups count densely as the general path does", {
  vars <- variables(800, 24)
  codes <- sample.int(5L, 800, TRUE)
  w <- runif(800)
  w[3] <- 0
  dense_types <- c("int", "lgl", "fct", "chr")
  for (a in dense_types) {
    for (b in c(list(NULL), as.list(setdiff(dense_types, a)))) {
      columns <- c(list(group = codes), vars[c(a, b)])
      for (weights in list(NULL, w)) {
        dense <- dense_cells(columns, weights)
        expect_false(is.null(dense))
        expect_same(dense, general_cells(columns, weights), info = paste(a, b))
      }
    }
  }
  # more pairs of group and category than rows
  expect_null(dense_cells(list(1:4, 1:4, 1:4), NULL))
  expect_same(freq_table(list(x = 1:4, y = 1:4, g = 1:4), "x", "y", by = "g", drop = TRUE)$n, rep(1L, 4))
})

test_that("weighted tables total the weights per cell", {
  vars <- variables(500, 3)
  w <- round(runif(500, 0, 10), 2)
  got <- freq_table(vars, "fct", "chr", w = w, drop = TRUE)
  key <- paste(vars$fct, vars$chr)
  expected <- tapply(w, key, sum)[paste(got$fct, got$chr)]
  expect_equal(got$weight, unname(as.vector(expected)))
  expect_same(names(got), c("fct", "chr", "weight", "unweighted_n"))
  # whole-number weights are repeated rows
  reps <- sample(0:3, 500, TRUE)
  weighted <- freq_table(vars, "int", "lgl", w = as.double(reps))
  repeated <- freq_table(lapply(vars, function(v) v[rep(seq_along(v), reps)]), "int", "lgl")
  keep <- weighted$weight > 0
  expect_same(weighted$weight[keep], as.double(repeated$n))
  # a weight column by name; a single number is no column position
  expect_same(freq_table(mtcars, "cyl", w = "wt"), freq_table(mtcars, "cyl", w = mtcars$wt))
  expect_error_no_call(freq_table(mtcars, "cyl", w = 6),
                       "`w` must be the name of a weight column or a numeric vector with one weight per row (32), not one number.")
})

test_that("percentages of the total, of rows and of columns", {
  t1 <- freq_table(mtcars, "cyl", percent = "total")
  expect_equal(t1$percent, 100 * c(11, 7, 14) / 32)
  rows <- freq_table(mtcars, "cyl", "gear", percent = "row")
  expected <- 100 * prop.table(table(mtcars$cyl, mtcars$gear), 1)
  expect_equal(rows$percent, expected[cbind(as.character(rows$cyl), as.character(rows$gear))])
  cols <- freq_table(mtcars, "cyl", "gear", w = "wt", percent = "col")
  expected <- 100 * prop.table(xtabs(wt ~ cyl + gear, mtcars), 2)
  expect_equal(cols$percent, expected[cbind(as.character(cols$cyl), as.character(cols$gear))])
  na_rows <- freq_table(list(a = c(NA, 1L, NA, 1L), b = c(1L, 1L, 2L, 2L)), "a", "b", percent = "row")
  expect_same(na_rows$percent, c(50, 50, 50, 50))
})

test_that("vectors, tibbles and data.tables", {
  expect_same(freq_table(c(2L, 1L, 2L)), structure(
    data.frame(value = 1:2, n = c(1L, 2L)), class = c("brisvane_freq_table", "data.frame"),
    value = "n", variables = "value"
  ))
  skip_if_not_installed("data.table")
  skip_if_not_installed("tibble")
  # in the kind of the input, with the table's own class and attributes
  plain <- freq_table(warpbreaks, "wool", "tension")
  table_attributes <- function(t) {
    a <- attributes(t)
    a[setdiff(names(a), c("class", "row.names", ".internal.selfref"))]
  }
  dt <- freq_table(data.table::as.data.table(warpbreaks), "wool", "tension")
  expect_same(class(dt), c("brisvane_freq_table", "data.table", "data.frame"))
  expect_same(as.list(dt), as.list(plain))
  expect_same(table_attributes(dt), table_attributes(plain))
  tb <- freq_table(tibble::as_tibble(warpbreaks), 2, 3)
  expect_same(class(tb), c("brisvane_freq_table", "tbl_df", "tbl", "data.frame"))
  expect_same(as.list(tb), as.list(plain))
  expect_same(table_attributes(tb), table_attributes(plain))
})

test_that("plot() draws bars and returns the table", {
  pdf(NULL)
  on.exit(dev.off())
  one <- freq_table(warpbreaks, "tension")
  expect_same(withVisible(plot(one)), list(value = one, visible = FALSE))
  two <- freq_table(list(a = c("x", NA, "y", "x"), b = c(1L, 2L, NA, 1L)), "a", "b", percent = "row")
  expect_invisible(plot(two))
  expect_invisible(plot(two, ylim = c(0, 200), main = "a by b", col = c("grey", "black", "white")))
})

test_that("bad arguments stop with a message that names them", {
  percent_message <- paste(
    "`percent` must be \"none\" or some of: \"total\", \"row\", \"col\", \"valid\", \"valid_row\",",
    "\"valid_col\", \"cumulative\",",
    "with at most one of \"total\", \"row\" and \"col\"."
  )
  cases <- list(
    list(quote(freq_table(mtcars, "cy")),
         "`x` names columns that do not exist: cy. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb."),
    list(quote(freq_table(mtcars, "cyl", "gears")),
         "`y` names columns that do not exist: gears. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb."),
    list(quote(freq_table(mtcars)), "`x` must select one column."),
    list(quote(freq_table(mtcars, c("cyl", "gear"))), "`x` must select one column."),
    list(quote(freq_table(mtcars, "cyl", 9:10)), "`y` must select one column."),
    list(quote(freq_table(mtcars, "cyl", percent = "row")),
         "`percent` must be \"none\", \"total\", \"valid\" or \"cumulative\" for a one-way table."),
    list(quote(freq_table(mtcars, "cyl", "gear", percent = c("valid", "cumulative"))),
         "`percent` \"cumulative\" is for one-way tables: the cells of a two-way table have no single order."),
    list(quote(freq_table(mtcars, "cyl", percent = "all")), percent_message),
    list(quote(freq_table(mtcars, "cyl", percent = c("total", "total"))), percent_message),
    list(quote(freq_table(mtcars, "cyl", "gear", percent = c("row", "col"))), percent_message),
    list(quote(freq_table(mtcars, "cyl", percent = c("none", "valid"))), percent_message),
    list(quote(freq_table(mtcars, "cyl", percent = character())), percent_message),
    list(quote(freq_table(mtcars, "cyl", percent = NA)), percent_message),
    list(quote(freq_table(mtcars, "cyl", drop = NA)), "`drop` must be TRUE or FALSE."),
    list(quote(freq_table(mtcars, "cyl", "gear", wide = "yes")), "`wide` must be TRUE or FALSE."),
    list(quote(freq_table(mtcars, "cyl", "gear", wide = TRUE, margins = 1)),
         "`margins` must be TRUE or FALSE."),
    list(quote(freq_table(mtcars, "cyl", wide = TRUE)), "`wide = TRUE` needs a two-way table: give `y`."),
    list(quote(freq_table(mtcars, "cyl", "gear", wide = TRUE, percent = "valid")),
         "`percent` must be \"none\", \"total\", \"row\" or \"col\" with `wide = TRUE`."),
    list(quote(freq_table(list(x = 1:4e5, y = -(1:4e5)), "x", "y")),
         "`drop` must be TRUE for this table: listing every combination of categories would make 160000000000 cells."),
    list(quote(freq_table(mtcars, "cyl", w = 1:3)), "`w` must have one weight per row (32), not 3."),
    list(quote(freq_table(mtcars, "cyl", w = "wtt")),
         "`w` names columns that do not exist: wtt. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb."),
    list(quote(freq_table(1:3, "a")), "`x` and `y` must be NULL when `data` is a vector."),
    list(quote(freq_table(1:3, w = "a")), "`w` must be a numeric vector with one weight per row (3).")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  expect_same(freq_table(mtcars, "am")$n, c(19L, 13L))
})

test_that("a dplyr grouped data frame is tabulated within its groups, as count() does", {
  skip_if_not_installed("dplyr")
  mt <- transform(mtcars, cyl = factor(cyl, levels = c(4, 5, 6, 8)))
  by_am <- dplyr::group_by(mt, am)
  got <- freq_table(by_am, "cyl")
  want <- dplyr::count(by_am, cyl, .drop = FALSE)
  expect_same(names(got), c("am", "cyl", "n"))
  expect_same(as.list(got)[1:3], as.list(want)[1:3])
  occurring <- freq_table(by_am, "cyl", drop = TRUE)
  expect_same(as.list(occurring)[1:3], as.list(dplyr::count(by_am, cyl))[1:3])
  # percentages within each group
  shares <- freq_table(by_am, "cyl", percent = "total")$percent
  expect_equal(shares, as.vector(t(100 * prop.table(table(mt$am, mt$cyl), 1))))
  # survey data, two keys and two variables, weighted: the cells of xtabs()
  skip_if_not_installed("survey")
  data(api, package = "survey", envir = environment())
  by_type <- dplyr::group_by(apistrat, stype, yr.rnd)
  cells <- freq_table(by_type, "awards", "sch.wide", w = "pw")
  expect_same(names(cells), c("stype", "yr.rnd", "awards", "sch.wide", "weight", "unweighted_n"))
  want <- xtabs(pw ~ sch.wide + awards + yr.rnd + stype, apistrat)
  # groups without rows are not tabulated
  occurring_groups <- unique(apistrat[c("stype", "yr.rnd")])
  expect_same(nrow(cells), nrow(occurring_groups) * 4L)
  expect_equal(cells$weight, unname(mapply(function(s, y, a, w) want[w, a, y, s],
                                           as.character(cells$stype), as.character(cells$yr.rnd),
                                           as.character(cells$awards), as.character(cells$sch.wide))))
  # a character variable and NA categories within groups, as table()
  aq <- dplyr::group_by(transform(airquality, hot = ifelse(Temp > 80, "hot", NA)), Month)
  got <- freq_table(aq, "hot")
  expect_same(got$n, as.vector(table(airquality$Temp > 80, airquality$Month)[c("TRUE", "FALSE"), ]))
  expect_error_no_call(freq_table(by_am, "am"),
                       "`x` must not select a grouping column of `data`: am.")
  expect_error_no_call(freq_table(by_am, "cyl", "gear", wide = TRUE),
                       "`wide = TRUE` takes no grouped data frame: ungroup it, or filter one group.")
})

test_that("percentages of all rows, of the valid rows and cumulated, as SPSS reads them", {
  oz <- airquality$Ozone
  got <- freq_table(airquality, "Ozone", percent = c("total", "valid", "cumulative"))
  counts <- table(oz, useNA = "ifany")
  valid <- table(oz)
  expect_equal(got$percent, as.vector(100 * counts / length(oz)))
  expect_equal(got$valid_percent, c(as.vector(100 * valid / sum(!is.na(oz))), NA))
  expect_equal(got$cumulative_percent, c(cumsum(as.vector(100 * valid / sum(!is.na(oz)))), NA))
  expect_same(names(got), c("Ozone", "n", "percent", "valid_percent", "cumulative_percent"))
  expect_same(tail(got$cumulative_percent, 2), c(100, NA))
  # weighted, and the valid percent of a two-way table leaves out any missing category
  w <- freq_table(airquality, "Ozone", percent = c("valid", "cumulative"), w = "Temp")
  totals <- tapply(airquality$Temp, oz, sum)
  expect_equal(w$valid_percent, c(as.vector(100 * totals / sum(totals)), NA))
  two <- freq_table(airquality, "Solar.R", "Month", percent = "valid")
  kept <- complete.cases(airquality[c("Solar.R", "Month")])
  expected <- 100 * prop.table(table(airquality$Solar.R[kept], airquality$Month[kept]))
  valid_cells <- !is.na(two$Solar.R)
  expect_equal(two$valid_percent[valid_cells], as.vector(t(expected)))
  expect_true(all(is.na(two$valid_percent[!valid_cells])))
  # within the groups of a grouped data frame
  skip_if_not_installed("dplyr")
  by_month <- freq_table(dplyr::group_by(airquality, Month), "Ozone", drop = TRUE,
                         percent = c("valid", "cumulative"))
  for (m in 5:9) {
    one <- freq_table(airquality[airquality$Month == m, ], "Ozone", percent = c("valid", "cumulative"))
    expect_equal(by_month$cumulative_percent[by_month$Month == m], one$cumulative_percent)
    expect_equal(by_month$valid_percent[by_month$Month == m], one$valid_percent)
  }
})

test_that("labelled variables carry their labels; declared missing values are listed as missing", {
  skip_if_not_installed("haven")
  answers <- c(1, 2, 2, -9, -8, NA, 1, 3, -9, 2)
  q <- haven::labelled_spss(answers, labels = c(Yes = 1, No = 2, Refused = -9, "Don't know" = -8),
                            na_values = -9, na_range = c(-8, -5), label = "Question 1")
  got <- freq_table(list(q = q), "q", percent = c("total", "valid", "cumulative"))
  expect_same(names(got), c("q", "q_label", "missing", "n", "percent", "valid_percent",
                                 "cumulative_percent"))
  expect_same(as.vector(unclass(got$q)), c(-9, -8, 1, 2, 3, NA))
  expect_same(got$q_label, c("Refused", "Don't know", "Yes", "No", NA, NA))
  expect_same(got$missing, c(TRUE, TRUE, FALSE, FALSE, FALSE, TRUE))
  expect_same(got$n, c(2L, 1L, 2L, 3L, 1L, 1L))
  expect_equal(got$valid_percent, c(NA, NA, 100 * c(2, 3, 1) / 6, NA))
  expect_equal(got$cumulative_percent, c(NA, NA, 100 * c(2, 5, 6) / 6, NA))
  # the categories keep the variable's declarations
  expect_same(attributes(got$q), attributes(q))
  # as haven sees it: the valid values are those that zap_missing() keeps
  expect_same(got$n[!got$missing], as.vector(table(haven::zap_missing(q))))
  # a labelled integer (the dense path) without declared missing values, and a
  # tagged missing value, which is missing
  stata <- haven::labelled(c(1L, 3L, 3L, NA), labels = c(low = 1L, high = 3L))
  tagged <- haven::labelled(c(1, haven::tagged_na("a"), 2, 2), labels = c(one = 1, refused = haven::tagged_na("a")))
  expect_same(as.list(freq_table(list(s = stata), "s"))[c("s_label", "n")],
                   list(s_label = c("low", "high", NA), n = c(1L, 2L, 1L)))
  t2 <- freq_table(list(t = tagged), "t", percent = "valid")
  expect_same(t2$n, c(1L, 2L, 1L))
  expect_same(t2$t_label, c("one", NA, "refused"))
  expect_equal(t2$valid_percent, c(100 / 3, 200 / 3, NA))
  # two-way: one label column per labelled variable, a cell is missing when
  # either of its categories is
  two <- freq_table(list(q = q, s = rep(c("a", "b"), 5)), "q", "s", percent = "valid")
  expect_same(names(two), c("q", "q_label", "s", "missing", "n", "valid_percent"))
  expect_same(two$missing, rep(c(TRUE, TRUE, FALSE, FALSE, FALSE, TRUE), each = 2))
  expect_equal(sum(two$valid_percent, na.rm = TRUE), 100)
})

test_that("the wide form is the table() of the two variables, with totals on request", {
  with_totals <- freq_table(mtcars, "cyl", "gear", wide = TRUE)
  expect_same(with_totals, addmargins(table(cyl = mtcars$cyl, gear = mtcars$gear)))
  plain <- freq_table(mtcars, "cyl", "gear", wide = TRUE, margins = FALSE)
  expect_same(plain, table(cyl = mtcars$cyl, gear = mtcars$gear))
  test <- chisq.test(freq_table(mtcars, "am", "vs", wide = TRUE, margins = FALSE))
  expect_equal(unclass(test)[c("statistic", "p.value")],
               unclass(chisq.test(mtcars$am, mtcars$vs))[c("statistic", "p.value")])
  # unused levels and NA categories, as table(useNA = "ifany")
  aq <- transform(airquality, Month = factor(Month, levels = 4:9))
  expect_same(freq_table(aq, "Month", "Ozone", wide = TRUE, margins = FALSE),
                   table(Month = aq$Month, Ozone = aq$Ozone, useNA = "ifany"))
  # weights and percentages: their totals are the margins that are not all 100
  weighted <- freq_table(mtcars, "am", "vs", w = "wt", wide = TRUE)
  expect_equal(weighted, addmargins(xtabs(wt ~ am + vs, mtcars)), ignore_attr = "call")
  rows <- freq_table(mtcars, "am", "vs", wide = TRUE, percent = "row")
  expect_equal(rows, addmargins(100 * prop.table(table(am = mtcars$am, vs = mtcars$vs), 1), 2))
  cols <- freq_table(mtcars, "am", "vs", wide = TRUE, percent = "col")
  expect_equal(cols, addmargins(100 * prop.table(table(am = mtcars$am, vs = mtcars$vs), 2), 1))
  total <- freq_table(mtcars, "am", "vs", wide = TRUE, percent = "total", drop = TRUE)
  expect_equal(total, addmargins(100 * prop.table(table(am = mtcars$am, vs = mtcars$vs))))
  expect_same(as.data.frame(plain)$Freq, as.vector(plain))
})

test_that("plot() draws a dozen series, horizontal bars, groups and labels to a file without warnings", {
  file <- tempfile(fileext = ".png")
  png(file, 900, 600)
  on.exit({
    dev.off()
    unlink(file)
  })
  set.seed(5)
  d <- data.frame(region = sample(c("North Coast", "Inland Valley", "Metro"), 400, TRUE),
                  job = sample(sprintf("Occupation %02d", 1:12), 400, TRUE))
  dozen <- freq_table(d, "region", "job")
  expect_no_warning(expect_invisible(plot(dozen)))
  expect_no_warning(plot(dozen, horiz = TRUE, main = "Jobs"))
  expect_no_warning(plot(freq_table(d, "job", percent = "total"), horiz = TRUE, ylab = "job"))
  expect_no_warning(plot(dozen, col = gray.colors(12), xlab = "Region", args.legend = list(x = "top")))
  # twelve colours, all different, the lighter ones between the darker
  colours <- bar_colours(12)
  expect_same(anyDuplicated(colours), 0L)
  expect_same(colours[c(1, 3)], grDevices::hcl.colors(12, "Dark 3")[c(1, 3)])
  # labels name the categories of a labelled variable
  skip_if_not_installed("haven")
  skip_if_not_installed("dplyr")
  q <- haven::labelled_spss(c(1, 2, 2, -9, NA, 1), labels = c(Yes = 1, No = 2, Refused = -9),
                            na_values = -9)
  t <- freq_table(data.frame(q = q, g = c("a", "b")), "q", percent = "valid")
  expect_same(category_names(t, "q"), c("Refused", "Yes", "No", "NA"))
  grouped <- freq_table(dplyr::group_by(data.frame(q = q, g = c("a", "b")), g), "q")
  expect_no_warning(plot(grouped))
  two <- freq_table(dplyr::group_by(mtcars, am), "cyl", "gear")
  expect_error_no_call(plot(two),
                       "`x` must be a one-way table of groups or a two-way table without groups to plot.")
})

test_that("each tagged missing value is a missing category of its own, with its label", {
  skip_if_not_installed("haven")
  tn <- haven::tagged_na
  set.seed(8)
  # a Stata-like answer: codes 1 to 4, refusals .a, don't knows .b, .c
  # unlabelled, and system missing values
  pool <- c(1, 2, 3, 4, tn("a"), tn("b"), tn("c"), NA)
  x <- haven::labelled(sample(pool, 300, TRUE, prob = c(3, 3, 2, 1, 1, 1, 1, 1)),
                       labels = c(agree = 1, disagree = 2, refused = tn("a"), "don't know" = tn("b")))
  got <- freq_table(list(x = x), "x", percent = c("total", "valid"))
  expect_same(haven::na_tag(got$x), c(NA, NA, NA, NA, "a", "b", "c", NA))
  expect_same(as.vector(unclass(got$x))[1:4], c(1, 2, 3, 4))
  expect_same(got$x_label, c("agree", "disagree", NA, NA, "refused", "don't know", NA, NA))
  tags <- haven::na_tag(x)
  category <- ifelse(is.na(x), ifelse(is.na(tags), "NA", paste0(".", tags)), as.character(unclass(x)))
  expect_same(got$n, as.vector(table(category)[c(1:4, ".a", ".b", ".c", "NA")]))
  expect_equal(got$percent, 100 * got$n / 300)
  expect_same(is.na(got$valid_percent), c(rep(FALSE, 4), rep(TRUE, 4)))
  expect_same(attributes(got$x), attributes(x))
  # haven's own reading of the labelled categories (it lists an unlabelled
  # tag as NA, which Stata lists as .c): the same counts, named alike
  both <- table(haven::as_factor(x, levels = "both"))
  shown <- ifelse(is.na(got$x_label), as.character(unclass(got$x)),
                  sprintf("[%s] %s", ifelse(is.na(got$x), "NA", unclass(got$x)), got$x_label))
  labelled <- !is.na(got$x_label) | !is.na(got$x)
  expect_same(got$n[labelled], as.vector(both[shown[labelled]]))
  # two-way, weighted, grouped and wide: the tags stay apart
  s <- sample(c("north", "south"), 300, TRUE)
  w <- runif(300)
  two <- freq_table(list(x = x, s = s), "x", "s", w = w, percent = "col")
  expect_equal(two$weight, as.vector(t(tapply(w, list(factor(category, unique(category[order(
    match(category, c(1:4, ".a", ".b", ".c", "NA")))])), s), sum))))
  expect_equal(as.vector(tapply(two$percent, two$s, sum)), c(100, 100))
  wide <- freq_table(list(x = x, s = s), "x", "s", wide = TRUE, margins = FALSE)
  expect_same(dimnames(wide)$x, c("agree", "disagree", "3", "4", "refused", "don't know", "NA(c)", NA))
  expect_same(sum(wide), 300L)
  skip_if_not_installed("dplyr")
  grouped <- freq_table(dplyr::group_by(data.frame(x = x, s = s), s), "x")
  expect_same(grouped$n, as.vector(table(factor(category, c(1:4, ".a", ".b", ".c", "NA")), s)))
  expect_same(rep(haven::na_tag(got$x), 2), haven::na_tag(grouped$x))
})

test_that("tagged missing values of plain doubles and of partitions stay apart", {
  skip_if_not_installed("haven")
  tn <- haven::tagged_na
  set.seed(12)
  # read_dta() tags the missing values of unlabelled columns too
  v <- sample(c(-1.5, 0, 2, tn("a"), tn("b"), NaN, NA), 200, TRUE)
  tags <- haven::na_tag(v)
  category <- ifelse(is.na(tags), ifelse(is.nan(v), "NaN", ifelse(is.na(v), "NA", v)), paste0(".", tags))
  order_of <- c("-1.5", "0", "2", ".a", ".b", "NaN", "NA")
  got <- freq_table(list(v = v), "v", percent = "valid")
  expect_same(got$n, as.vector(table(factor(category, order_of))))
  expect_same(haven::na_tag(got$v), c(NA, NA, NA, "a", "b", NA, NA))
  expect_same(is.nan(got$v), c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE))
  expect_equal(sum(got$valid_percent, na.rm = TRUE), 100)
  g <- sample(c("x", "y"), 200, TRUE)
  wide <- freq_table(list(v = v, g = g), "v", "g", wide = TRUE, margins = FALSE)
  expect_same(dimnames(wide)$v, c("-1.5", "0", "2", "NA(a)", "NA(b)", "NaN", NA))
  expect_same(as.vector(wide), as.vector(table(factor(category, order_of), g)))
  # partitions, some without a tag or without missing values, combine to
  # the table of all their rows
  lab <- haven::labelled(v, labels = c(low = -1.5, refused = tn("a")))
  d <- data.frame(v = v, lab = lab, g = g)
  pieces <- list(d[1:80, ], d[81:120, ][!is.na(d$v[81:120]), ], d[121:200, ])
  pieces[[3]]$v[haven::na_tag(pieces[[3]]$v) %in% "b"] <- NA
  whole <- do.call(rbind, pieces)
  for (x in c("v", "lab")) {
    expect_same(freq_table(partitions(pieces), x, "g", percent = "row"),
                freq_table(whole, x, "g", percent = "row"))
    expect_same(freq_table(partitions(pieces), x, "g", wide = TRUE),
                freq_table(whole, x, "g", wide = TRUE))
  }
  expect_error_no_call(freq_table(partitions(pieces), "v", margins = TRUE),
                       "`margins = TRUE` needs `wide = TRUE`: a long table has no row and column totals.")
  # the NA of a date carries no tag: a date column is tabulated as it is
  day <- structure(c(18687, 18687, NA), class = "Date")
  expect_same(freq_table(list(day = day), "day")$day, day[c(1, 3)])
})

test_that("category strings sort as the categories and read back exactly", {
  tn <- function(tag) {
    bytes <- writeBin(NA_real_, raw(), endian = "little")
    bytes[5] <- charToRaw(tag)
    readBin(bytes, "double", endian = "little")
  }
  set.seed(9)
  numbers <- c(rnorm(200) * 10^sample(-300:300, 200, TRUE), 0, -0, Inf, -Inf, 5e-324, -5e-324,
               .Machine$double.xmax, -.Machine$double.xmax, 1, 1 + .Machine$double.eps)
  x <- sample(c(numbers, NaN, NA, tn("b"), tn("a"), tn("z"), tn("b")))
  s <- category_strings(x)
  back <- from_category_strings(s)
  expect_same(back[!is.na(x)], x[!is.na(x)] + 0)  # -0 is 0
  expect_same(writeBin(back[is.na(x)], raw()), writeBin(x[is.na(x)], raw()))
  ordered <- from_category_strings(sort(unique(s), method = "radix", na.last = TRUE))
  expect_same(ordered[seq_len(length(numbers) - 1L)], sort(unique(numbers + 0)))
  expect_same(writeBin(tail(ordered, 5), raw()),
              writeBin(c(tn("a"), tn("b"), tn("z"), NaN, NA), raw()))
  skip_if_not_installed("haven")
  expect_same(na_tag_bytes(c(haven::tagged_na("a", "q"), NA, NaN)), c(97L, 113L, NA, NA))
})

test_that("percentages of rows and columns take each missing category as its own", {
  skip_if_not_installed("haven")
  d <- data.frame(q = haven::labelled_spss(c(1, 9, 9, NA), labels = c(yes = 1, dk = 9), na_values = 9),
                  s = c("a", "a", "b", "b"))
  rows <- freq_table(d, "q", "s", percent = "row")
  expect_same(rows$percent, c(100, 0, 50, 50, 0, 100))
  # the categories as prop.table() reads them from their codes
  set.seed(10)
  q <- haven::labelled_spss(sample(c(1, 2, -9, -8, NA), 200, TRUE), labels = c(yes = 1, no = 2),
                            na_values = -9, na_range = c(-8, -5))
  s <- sample(c("a", "b", "c"), 200, TRUE)
  codes <- factor(unclass(q), levels = c(-9, -8, 1, 2), exclude = NULL)
  for (margin in 1:2) {
    got <- freq_table(list(q = q, s = s), "q", "s", percent = c("row", "col")[margin])
    expect_equal(got$percent, as.vector(t(100 * prop.table(table(codes, s, useNA = "ifany"), margin))))
  }
})

test_that("a column that the table adds replaces no variable or group key: the name is refused", {
  skip_if_not_installed("haven")
  q <- haven::labelled_spss(c(1, 9, 2), labels = c(yes = 1, dk = 9), na_values = 9)
  cases <- list(
    list(quote(freq_table(data.frame(n = c(5, 5, 7)), "n")), "x", "n"),
    list(quote(freq_table(data.frame(weight = c(5, 5, 7)), "weight", w = c(1, 2, 3))), "x", "weight"),
    list(quote(freq_table(data.frame(a = 1:3, missing = c(1, 1, 2), q = q), "q", "missing")), "y", "missing"),
    list(quote(freq_table(data.frame(percent = 1:3), "percent", percent = "total")), "x", "percent"),
    list(quote(freq_table(data.frame(valid_percent = 1:3), "valid_percent", percent = "valid")),
         "x", "valid_percent"),
    list(quote(freq_table(data.frame(cumulative_percent = 1:3), "cumulative_percent",
                          percent = "cumulative")), "x", "cumulative_percent"),
    list(quote(freq_table(data.frame(q = q, q_label = c("a", "b", "c")), "q", "q_label")), "y", "q_label"),
    list(quote(freq_table(data.frame(q = q, q_label = c("a", "b", "c")), "q_label", "q")), "x", "q_label")
  )
  for (case in cases) {
    expect_error_no_call(eval(case[[1]]), sprintf(
      "`%s` must not select a column named like a column that the table adds: %s.", case[[2]], case[[3]]
    ))
  }
  expect_error_no_call(freq_table(mtcars, "cyl", "cyl"), "`y` must select a column other than `x`: cyl.")
  # names of columns that the table does not add are free, and so is any name in the wide form
  expect_same(names(dimnames(freq_table(data.frame(percent = 1:2, n = 3:4), "percent", "n",
                                        wide = TRUE, percent = "row"))),
              c("percent", "n"))
  expect_same(freq_table(data.frame(percent = c(1, 1, 2)), "percent")$n, c(2L, 1L))
  expect_same(freq_table(data.frame(n = c(5, 5, 7), ok = c(TRUE, TRUE, FALSE)), "n", "ok",
                         wide = TRUE, margins = FALSE),
              table(n = c(5, 5, 7), ok = c(TRUE, TRUE, FALSE)))
  skip_if_not_installed("dplyr")
  for (key in c("n", "weight", "percent")) {
    d <- dplyr::group_by(stats::setNames(data.frame(c(1, 1, 2), c("a", "b", "b")), c(key, "v")),
                         dplyr::across(dplyr::all_of(key)))
    expect_error_no_call(freq_table(d, "v", w = if (key == "weight") c(1, 1, 1), percent = "total"),
                         sprintf("`data` must not be grouped by a column named like a column that the table adds: %s.",
                                 key))
  }
  d <- dplyr::group_by(data.frame(q = q, q_label = c("a", "b", "b")), q_label)
  expect_error_no_call(freq_table(d, "q"),
                       "`data` must not be grouped by a column named like a column that the table adds: q_label.")
})

test_that("wide tables name their categories as table() does, labelled values by their labels, and may have no rows", {
  skip_if_not_installed("haven")
  skip_if_not_installed("bit64")
  set.seed(11)
  n <- 40
  vars <- list(
    day = as.Date("2021-03-01") + sample(c(0:2, NA), n, TRUE),
    time = as.POSIXct("2021-03-01 10:00:00", tz = "UTC") + sample(c(0, 3600, 86400), n, TRUE),
    fct = factor(sample(c("lo", "hi"), n, TRUE), levels = c("lo", "hi", "unused")),
    ok = sample(c(TRUE, FALSE, NA), n, TRUE),
    lab = haven::labelled(sample(c(1L, 2L, NA), n, TRUE), labels = c(yes = 1L, no = 2L)),
    big = bit64::as.integer64(sample(c(-3, 5, 2^40), n, TRUE)),
    chr = sample(c("a", "b"), n, TRUE)
  )
  # table() orders integer64 values by their bits: the values in order here;
  # labelled values are named by their labels, as haven's factor names them
  in_order <- function(v) {
    if (bit64::is.integer64(v)) return(factor(as.character(v), c("-3", "5", "1099511627776")))
    if (inherits(v, "haven_labelled")) return(haven::as_factor(v))
    v
  }
  for (a in names(vars)) {
    for (b in setdiff(names(vars), a)) {
      expected <- table(in_order(vars[[a]]), in_order(vars[[b]]), useNA = "ifany", dnn = c(a, b))
      expect_same(freq_table(vars, a, b, wide = TRUE, margins = FALSE), expected, info = paste(a, b))
    }
  }
  # times (or numbers) that print alike are distinct categories with distinct names
  close <- list(t = as.POSIXct("2021-03-01 10:00:00", tz = "UTC") + c(0, 0.5, 0.5),
                x = c(0.3, 0.1 + 0.2, 0.3), g = c("a", "b", "a"))
  expect_same(dimnames(freq_table(close, "t", "g", wide = TRUE))$t,
              c("2021-03-01 10:00:00.000000", "2021-03-01 10:00:00.500000", "Sum"))
  expect_same(dimnames(freq_table(close, "x", "g", wide = TRUE))$x,
              c("0.29999999999999999", "0.30000000000000004", "Sum"))
  close$x[2:3] <- c(NaN, NA)
  close$x <- c(close$x, 0.1 + 0.2)
  close$g <- c(close$g, "a")
  close$t <- c(close$t, NA)
  expect_same(dimnames(freq_table(close, "x", "g", wide = TRUE, margins = FALSE))$x,
              c("0.29999999999999999", "0.30000000000000004", "NaN", NA))
  # no rows: table()'s 0 x 2 table, and totals of no cells
  empty <- data.frame(day = as.Date(character()), f = factor(character(), levels = c("x", "y")))
  expect_same(freq_table(empty, "day", "f", wide = TRUE, margins = FALSE),
              table(day = empty$day, f = empty$f))
  expect_same(freq_table(empty, "day", "f", wide = TRUE),
              structure(array(0, c(1L, 3L), list(day = "Sum", f = c("x", "y", "Sum"))), class = "table"))
  expect_same(dim(freq_table(empty, "day", "f", wide = TRUE, percent = "row")), c(0L, 3L))
  expect_same(dim(freq_table(empty, "f", "day", wide = TRUE, percent = "row")), c(2L, 1L))
})

test_that("`margins` needs the wide form; `drop` leaves out unused levels of the wide form", {
  expect_error_no_call(freq_table(mtcars, "cyl", "gear", margins = TRUE),
                       "`margins = TRUE` needs `wide = TRUE`: a long table has no row and column totals.")
  expect_same(freq_table(mtcars, "cyl", "gear", margins = FALSE), freq_table(mtcars, "cyl", "gear"))
  mt <- transform(mtcars, cyl = factor(cyl, levels = c(4, 5, 6, 8)), gear = factor(gear, 2:5))
  mt$gear[1] <- NA
  expect_equal(freq_table(mt, "cyl", "gear", wide = TRUE, drop = TRUE, margins = FALSE),
               xtabs(~ cyl + gear, mt, addNA = TRUE, drop.unused.levels = TRUE),
               ignore_attr = c("call", "class"))
  expect_same(dimnames(freq_table(mt, "cyl", "gear", wide = TRUE))$cyl, c("4", "5", "6", "8", "Sum"))
  expect_error_no_call(freq_table(list(x = 1:4e5, y = -(1:4e5)), "x", "y", wide = TRUE, drop = TRUE),
                       "`wide` must be FALSE for this table: its rows and columns would make 160000000000 cells; the long table with `drop = TRUE` lists the cells that occur.")
})

test_that("plot() draws each category of `x` against each of `y`, and the percentages asked for", {
  skip_if_not_installed("haven")
  l <- haven::labelled(c(1, 2, 2, 1, 1), c(yes = 1, no = 2))
  two <- freq_table(data.frame(l = l, g = c("a", "a", "b", "b", "b")), "l", "g")
  expect_same(bar_heights(two), matrix(c(1, 2, 1, 1), 2, dimnames = list(c("a", "b"), c("yes", "no"))))
  # by `y`: the label column of `y` names its categories
  by_l <- freq_table(data.frame(l = l, g = c("a", "a", "b", "b", "b")), "g", "l", percent = "row")
  expect_equal(bar_heights(by_l), 100 * prop.table(table(factor(l, 1:2, c("yes", "no")),
                                                        c("a", "a", "b", "b", "b")), 2),
               ignore_attr = TRUE)
  expect_same(dimnames(bar_heights(by_l)), list(c("yes", "no"), c("a", "b")))
  # the valid percentages when they are the only ones, without bars for the missing categories
  q <- haven::labelled_spss(c(1, 2, 2, 9, 1, NA, 1), labels = c(yes = 1, no = 2, dk = 9), na_values = 9)
  valid <- freq_table(data.frame(q = q), "q", percent = "valid")
  expect_same(bar_heights(valid), c(yes = 60, no = 40, dk = NA, "NA" = NA))
  expect_same(bar_heights(freq_table(data.frame(q = q), "q", percent = c("total", "valid"))),
              c(yes = 300, no = 200, dk = 100, "NA" = 100) / 7)
  # unlabelled tags are named as haven prints them, in every cell
  tn <- haven::tagged_na
  tagged <- haven::labelled(c(1, tn("a"), tn("b"), NA, tn("b")), c(agree = 1, refused = tn("a")))
  by_s <- freq_table(list(x = tagged, s = c("n", "s", "n", "s", "s")), "x", "s")
  expect_same(bar_heights(by_s), matrix(c(1, 0, 0, 1, 1, 1, 0, 1), 2,
                                        dimnames = list(c("n", "s"), c("agree", "refused", "NA(b)", "NA"))))
  # categories that share a label, or print alike, are bars of their own
  same <- haven::labelled(c(1, 2, 2, 3), c(no = 1, no = 2))
  shared <- freq_table(list(s = same, g = c("a", "b", "a", "b")), "s", "g")
  expect_same(bar_heights(shared), matrix(c(1, 0, 1, 1, 0, 1), 2,
                                          dimnames = list(c("a", "b"), c("no", "no", "3"))))
  file <- tempfile(fileext = ".png")
  png(file, 900, 400)
  on.exit(unlink(file))
  graphics::par(mfrow = c(1, 3))
  expect_no_warning({
    plot(two)
    plot(by_l)
    plot(valid)
  })
  dev.off()
  expect_true(file.size(file) > 0)
})

test_that("`by` tabulates within groups as a grouped data frame is tabulated, in every form `by` takes", {
  skip_if_not_installed("dplyr")
  skip_if_not_installed("haven")
  set.seed(21)
  n <- 400
  d <- tibble::tibble(
    g = sample(c("b", "a", NA), n, TRUE),
    h = factor(sample(c("lo", "hi"), n, TRUE), levels = c("lo", "hi", "unused")),
    k = haven::labelled_spss(sample(c(1, 2, 9, NA), n, TRUE), labels = c(one = 1, dk = 9), na_values = 9),
    x = sample(c(3L, 1L, NA), n, TRUE),
    y = factor(sample(c("p", "q"), n, TRUE), levels = c("p", "q", "r")),
    w = runif(n) * rbinom(n, 1, 0.8)
  )
  options <- list(list(), list(drop = TRUE), list(w = "w", percent = "total"),
                  list(y = "y", percent = c("row", "valid")), list(y = "y", w = "w", percent = "valid_col"))
  for (keys in list("g", c("g", "h"), "k")) {
    grouped <- dplyr::group_by(d, dplyr::across(dplyr::all_of(keys)))
    for (o in options) {
      expect_same(do.call(freq_table, c(list(d, "x", by = keys), o)),
                  do.call(freq_table, c(list(grouped, "x"), o)), info = paste(keys, names(o)))
    }
  }
  # the cells of table(), groups first; the percentages within each group
  got <- freq_table(d, "x", "y", by = "g", percent = "total")
  expect_same(got$n, as.vector(aperm(table(d$g, d$x, d$y, useNA = "ifany"), 3:1)))
  expect_equal(as.vector(tapply(got$percent, got$g, sum, default = 0)), c(100, 100))
  # (the level without rows is no group)
  one <- freq_table(d, "x", by = "h", percent = "total")
  expect_equal(one$percent, as.vector(t(100 * prop.table(table(droplevels(d$h), d$x, useNA = "ifany"), 1))))
  # `by` by position, as key vectors, as a grouping, and added to the groups of a grouped data frame
  want <- freq_table(d, "x", by = c("g", "h"))
  expect_same(freq_table(d, "x", by = 1:2), want)
  expect_same(freq_table(d, "x", by = list(g = d$g, h = d$h)), want)
  expect_same(freq_table(d, "x", by = as_grouping(d, c("g", "h"))), want)
  expect_same(freq_table(dplyr::group_by(d, g), "x", by = "h"), want)
  expect_same(freq_table(d$x, by = d$g)$n, as.vector(t(table(d$g, d$x, useNA = "ifany"))))
  # a grouping in order of first appearance keeps its order
  first <- freq_table(d, "x", by = as_grouping(d, "g", order = "first"))
  expect_same(unique(first$g), unique(d$g))
  # data frames and data.tables give their own kind
  expect_same(as.list(freq_table(as.data.frame(d), "x", by = "g")), as.list(freq_table(d, "x", by = "g")))
  skip_if_not_installed("data.table")
  dt <- freq_table(data.table::as.data.table(d), "x", by = "g", w = "w")
  expect_true(data.table::is.data.table(dt))
  expect_same(dt$weight, freq_table(d, "x", by = "g", w = "w")$weight)
})

test_that("`by` is refused where it cannot serve a table", {
  cases <- list(
    list(quote(freq_table(mtcars, "cyl", by = "cyl")), "`x` must not select a grouping column of `data`: cyl."),
    list(quote(freq_table(mtcars, "cyl", "gear", by = c("am", "gear"))),
         "`y` must not select a grouping column of `data`: gear."),
    list(quote(freq_table(mtcars, "cyl", "gear", by = "am", wide = TRUE)),
         "`wide = TRUE` takes no `by`: leave `by` NULL, or filter one group."),
    list(quote(freq_table(mtcars, "cyl", by = mtcars$am)),
         "`by` holds one value per row rather than grouping columns of `data`; pass such keys in a list, as `by = list(cyl = mtcars$cyl)`."),
    list(quote(freq_table(mtcars, "cyl", by = list(am = 1:3))),
         "`by` must hold key vectors with one element per row (32), not 3."),
    list(quote(freq_table(mtcars, "cyl", by = "amm")),
         "`by` names columns that do not exist: amm. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb."),
    list(quote(freq_table(data.frame(n = 1:2, x = 1:2), "x", by = "n")),
         "`data` must not be grouped by a column named like a column that the table adds: n.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
})

test_that("weighted tables count the rows of each cell beside their weight total", {
  vars <- variables(500, 22)
  # rows of no weight are rows all the same
  w <- runif(500) * sample(0:1, 500, TRUE)
  for (a in names(vars)) {
    for (b in c(list(NULL), as.list(setdiff(c("fct", "chr", "wide"), a)))) {
      weighted <- freq_table(vars, a, b, w = w, percent = "total")
      expect_same(names(weighted), c(a, b, "weight", "unweighted_n", "percent"))
      expect_same(weighted$unweighted_n, freq_table(vars, a, b)$n, info = paste(a, b))
      expect_same(weighted$weight, freq_table(vars, a, b, w = w)$weight)
    }
  }
  # survey data: svytable()'s weight totals, table()'s counts, within groups too
  skip_if_not_installed("survey")
  data(api, package = "survey", envir = environment())
  design <- survey::svydesign(ids = ~1, strata = ~stype, weights = ~pw, data = apistrat)
  got <- freq_table(apistrat, "stype", "awards", w = "pw")
  expect_equal(got$weight, as.vector(t(survey::svytable(~ stype + awards, design))))
  expect_same(got$unweighted_n, as.vector(t(table(apistrat$stype, apistrat$awards))))
  # partitions add up the counts of their cells too
  parts <- freq_table(partitions(list(apistrat[1:80, ], apistrat[81:200, ])), "stype", "awards", w = "pw")
  expect_same(names(parts), names(got))
  expect_same(parts$unweighted_n, got$unweighted_n)
  by_school <- freq_table(apistrat, "awards", by = "sch.wide", w = "pw")
  expect_same(by_school$unweighted_n, as.vector(t(table(apistrat$sch.wide, apistrat$awards))))
  expect_equal(by_school$weight, as.vector(t(xtabs(pw ~ sch.wide + awards, apistrat))))
})

test_that("valid row and column percentages leave missing cells out of their bases, as SPSS's crosstabs of valid cases", {
  skip_if_not_installed("haven")
  set.seed(23)
  n <- 600
  q <- haven::labelled_spss(sample(c(1, 2, 3, -9, -8, NA), n, TRUE), labels = c(yes = 1, no = 2, refused = -9),
                            na_values = -9, na_range = c(-8, -5))
  s <- factor(sample(c("a", "b", "c", NA), n, TRUE), levels = c("a", "b", "c", "unused"))
  w <- rexp(n) * rbinom(n, 1, 0.9)
  valid <- !is.na(haven::zap_missing(q)) & !is.na(s)
  counts <- table(as.vector(haven::zap_missing(q))[valid], s[valid])
  weights <- xtabs(w[valid] ~ as.vector(haven::zap_missing(q))[valid] + s[valid])
  for (weighted in c(FALSE, TRUE)) {
    got <- freq_table(list(q = q, s = s), "q", "s", w = if (weighted) w,
                      percent = c("row", "valid", "valid_row", "valid_col"))
    base <- if (weighted) weights else counts
    kept <- !got$missing
    expect_equal(got$valid_row_percent[kept], as.vector(t(100 * prop.table(base, 1))))
    expect_equal(got$valid_col_percent[kept], as.vector(t(100 * prop.table(base, 2))))
    # NA on the missing cells; NaN of the column without rows
    expect_same(is.na(got$valid_row_percent), got$missing)
    expect_same(is.nan(got$valid_col_percent), !got$missing & got$s %in% "unused")
    expect_same(tail(names(got), 4), c("percent", "valid_percent", "valid_row_percent", "valid_col_percent"))
  }
  # within groups: each group's own table; tagged missing values are missing too
  g <- sample(c("x", "y"), n, TRUE)
  tagged <- haven::labelled(ifelse(unclass(q) == -9, haven::tagged_na("r"), as.vector(unclass(q))),
                            labels = c(yes = 1, refused = haven::tagged_na("r")))
  by_g <- freq_table(list(t = tagged, s = s, g = g), "t", "s", by = "g", percent = "valid_col")
  for (group in c("x", "y")) {
    alone <- freq_table(list(t = tagged[g == group], s = s[g == group]), "t", "s", percent = "valid_col")
    expect_same(by_g$valid_col_percent[by_g$g == group], alone$valid_col_percent)
  }
  expect_same(sum(!is.na(by_g$valid_col_percent)), 2L * 4L * 3L)
  expect_error_no_call(freq_table(list(q = q), "q", percent = "valid_row"),
                       "`percent` must be \"none\", \"total\", \"valid\" or \"cumulative\" for a one-way table.")
  expect_error_no_call(freq_table(list(q = q, s = s), "q", "s", wide = TRUE, percent = "valid_col"),
                       "`percent` must be \"none\", \"total\", \"row\" or \"col\" with `wide = TRUE`.")
})

test_that("labelled values without rows are categories with 0, named by their labels in the wide form", {
  skip_if_not_installed("haven")
  tn <- haven::tagged_na
  q <- haven::labelled_spss(c(1, 1, 3, NA, -9, 3), labels = c(yes = 1, no = 2, maybe = 3, refused = -9, "don't know" = -8),
                            na_values = -9, na_range = c(-8, -5))
  got <- freq_table(list(q = q), "q", percent = c("valid", "cumulative"))
  expect_same(as.vector(unclass(got$q)), c(-9, -8, 1, 2, 3, NA))
  expect_same(got$n, c(1L, 0L, 2L, 0L, 2L, 1L))
  expect_same(got$missing, c(TRUE, TRUE, FALSE, FALSE, FALSE, TRUE))
  expect_equal(got$cumulative_percent, c(NA, NA, 50, 50, 100, NA))
  # haven's factor of the labels lists them alike
  expect_same(got$n, as.vector(table(haven::as_factor(q), useNA = "ifany")))
  expect_same(freq_table(list(q = q), "q", drop = TRUE)$n, c(1L, 2L, 2L, 1L))
  # a labelled tag without rows, two-way, grouped and wide
  x <- haven::labelled(c(1, 2, 2, 4), labels = c(one = 1, three = 3, refused = tn("a")))
  s <- c("u", "v", "u", "u")
  expect_same(freq_table(list(x = x), "x")$n, as.vector(table(haven::as_factor(x))))
  two <- freq_table(list(x = x, s = s), "x", "s")
  expect_same(two$n, as.vector(t(table(haven::as_factor(x), s))))
  expect_same(two$x_label, rep(c("one", NA, "three", NA, "refused"), each = 2))
  skip_if_not_installed("dplyr")
  grouped <- freq_table(dplyr::group_by(data.frame(x = x, s = s), s), "x")
  expect_same(grouped$n, as.vector(t(table(s, haven::as_factor(x)))))
  wide <- freq_table(list(x = x, s = s), "x", "s", wide = TRUE, margins = FALSE)
  expect_same(wide, table(x = haven::as_factor(x), s = s))
  expect_same(dimnames(freq_table(list(x = x, s = s), "x", "s", wide = TRUE, drop = TRUE))$x,
              c("one", "2", "4", "Sum"))
  # weighted, as xtabs() of haven's factor
  expect_equal(freq_table(list(x = x, s = s), "x", "s", w = c(0.5, 1, 2, 4), wide = TRUE),
               addmargins(xtabs(c(0.5, 1, 2, 4) ~ haven::as_factor(x) + s)), ignore_attr = TRUE)
  # labels that two categories share, or that name another category, follow the code
  shared <- haven::labelled(c(1, 2, 2, 3, 5), c(no = 1, no = 2, "5" = 3))
  expect_same(dimnames(freq_table(list(v = shared, g = 1:5), "v", "g", wide = TRUE))$v,
              c("[1] no", "[2] no", "[3] 5", "5", "Sum"))
  # partitions, one of them without the labelled values, list them too
  d <- data.frame(q = q, g = c("a", "b"))
  expect_same(freq_table(partitions(list(d[1:2, ], d[3:6, ])), "q", "g", percent = "valid_row"),
              freq_table(d, "q", "g", percent = "valid_row"))
})

test_that("a grouped tibble or a data.table with a design gives svyby()'s percentages by group", {
  skip_if_not_installed("survey")
  skip_if_not_installed("dplyr")
  data(api, package = "survey", envir = environment())
  svy <- survey::svydesign(ids = ~dnum, fpc = ~fpc, weights = ~pw, data = apiclus1)
  s <- survey::svyby(~awards, ~stype, svy, survey::svymean)
  design <- survey_design(cluster = "dnum", fpc = "fpc")
  grouped <- freq_table(dplyr::group_by(tibble::as_tibble(apiclus1), stype), "awards", w = "pw",
                        percent = "total", design = design)
  expect_s3_class(grouped, "tbl_df")
  by_rows <- function(v) 100 * as.vector(t(matrix(unlist(v), nrow(s))))
  expect_equal(grouped$percent_se, by_rows(survey::SE(s)), tolerance = 1e-12)
  expect_equal(grouped$percent_low, by_rows(confint(s)[, 1]), tolerance = 1e-12)
  expect_equal(as.data.frame(grouped),
               as.data.frame(freq_table(apiclus1, "awards", w = "pw", percent = "total",
                                        by = "stype", design = design)))
  skip_if_not_installed("data.table")
  expect_s3_class(freq_table(data.table::as.data.table(apiclus1), "awards", w = "pw",
                             percent = "total", design = design), "data.table")
})
