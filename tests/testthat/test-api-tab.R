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
    for (b in names(vars)) {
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
    for (b in names(vars)) {
      two <- freq_table(vars, a, b)
      expected <- base_cells(vars[[b]], vars[[a]])
      expect_same(two$n, expected$Freq, info = paste(a, b))
      # by position: `a` may be tabulated against itself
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

test_that("weighted tables total the weights per cell", {
  vars <- variables(500, 3)
  w <- round(runif(500, 0, 10), 2)
  got <- freq_table(vars, "fct", "chr", w = w, drop = TRUE)
  key <- paste(vars$fct, vars$chr)
  expected <- tapply(w, key, sum)[paste(got$fct, got$chr)]
  expect_equal(got$weight, unname(as.vector(expected)))
  expect_same(names(got), c("fct", "chr", "weight"))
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
    "`percent` must be \"none\" or some of: \"total\", \"row\", \"col\", \"valid\", \"cumulative\",",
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
  expect_same(names(cells), c("stype", "yr.rnd", "awards", "sch.wide", "weight"))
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
  expect_same(t2$t_label, c("one", NA, NA))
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
  expect_same(category_names(t, 1L), c("Refused", "Yes", "No", "NA"))
  grouped <- freq_table(dplyr::group_by(data.frame(q = q, g = c("a", "b")), g), "q")
  expect_no_warning(plot(grouped))
  two <- freq_table(dplyr::group_by(mtcars, am), "cyl", "gear")
  expect_error_no_call(plot(two),
                       "`x` must be a one-way table of groups or a two-way table without groups to plot.")
})
