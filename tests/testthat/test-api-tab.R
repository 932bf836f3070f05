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
    expect_identical(one$n, base_counts(vars[[a]]), info = a)
    expect_identical(one[[a]], sort(unique(vars[[a]]), na.last = TRUE, method = "radix"), info = a)
    for (b in names(vars)) {
      two <- freq_table(vars, a, b, drop = TRUE)
      # table() varies its first variable fastest: swap to get x-major order
      expect_identical(two$n, base_counts(vars[[b]], vars[[a]]), info = paste(a, b))
      expect_identical(names(two), c(a, b, "n"))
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
    expect_identical(one$n, expected$Freq, info = a)
    expect_identical(as.character(one[[a]]), expected[[1]], info = a)
    for (b in names(vars)) {
      two <- freq_table(vars, a, b)
      expected <- base_cells(vars[[b]], vars[[a]])
      expect_identical(two$n, expected$Freq, info = paste(a, b))
      # by position: `a` may be tabulated against itself
      expect_identical(as.character(two[[1]]), expected[[2]], info = paste(a, b))
      expect_identical(as.character(two[[2]]), expected[[1]], info = paste(a, b))
      expect_identical(class(two[[1]]), class(vars[[a]]))
      expect_identical(freq_table(vars, a, b, drop = TRUE), two[two$n > 0, , drop = FALSE] |>
                         (\(t) { attr(t, "row.names") <- seq_len(nrow(t)); t })(),
                       info = paste(a, b))
    }
  }
  # mtcars with factors of unused levels, counted and weighted, as xtabs()
  mt <- transform(mtcars, cyl = factor(cyl, levels = c(4, 5, 6, 8)), gear = factor(gear, 3:6))
  counts <- freq_table(mt, "cyl", "gear")
  expect_identical(counts$n, as.vector(t(xtabs(~ cyl + gear, mt))))
  expect_identical(levels(counts$cyl), c("4", "5", "6", "8"))
  expect_identical(nrow(counts), 16L)
  weighted <- freq_table(mt, "cyl", "gear", w = "wt")
  expect_equal(weighted$weight, as.vector(t(xtabs(wt ~ cyl + gear, mt))))
  expect_identical(freq_table(mt, "gear")$n, c(15L, 12L, 5L, 0L))
  # an empty table still lists the levels
  empty <- freq_table(warpbreaks[0, ], "wool")
  expect_identical(empty$n, c(0L, 0L))
  expect_identical(levels(empty$wool), c("A", "B"))
  expect_identical(nrow(freq_table(warpbreaks[0, ], "wool", drop = TRUE)), 0L)
  # missing categories of real data, with a weight
  aq <- freq_table(airquality, "Ozone", "Month", w = "Wind")
  expect_equal(aq$weight, as.vector(t(xtabs(Wind ~ addNA(Ozone) + Month, airquality, addNA = TRUE))))
  expect_identical(tail(aq$Ozone, 1), NA_integer_)
  skip_if_not_installed("collapse")
  expect_identical(freq_table(mt, "carb", "gear")$n,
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
        expect_identical(dense, general_cells(columns, weights), info = paste(a, b))
      }
    }
  }
  # too many categories for the dense kernel: NULL, and the general path
  many <- list(x = c(1L, 1000000L, 5L))
  expect_null(dense_cells(many, NULL))
  expect_identical(freq_table(many, "x")$n, c(1L, 1L, 1L))
  # one-way tables whose diagonal would outgrow the data still count densely
  wide <- list(x = rep(1:60, 2))
  expect_identical(dense_cells(wide, NULL), general_cells(wide, NULL))
  strings <- list(s = sprintf("s%04d", sample.int(5000)))
  expect_null(dense_cells(strings, NULL))
  expect_identical(freq_table(strings, "s")$s, sort(strings$s, method = "radix"))
})

test_that("weighted tables total the weights per cell", {
  vars <- variables(500, 3)
  w <- round(runif(500, 0, 10), 2)
  got <- freq_table(vars, "fct", "chr", w = w, drop = TRUE)
  key <- paste(vars$fct, vars$chr)
  expected <- tapply(w, key, sum)[paste(got$fct, got$chr)]
  expect_equal(got$weight, unname(as.vector(expected)))
  expect_identical(names(got), c("fct", "chr", "weight"))
  # whole-number weights are repeated rows
  reps <- sample(0:3, 500, TRUE)
  weighted <- freq_table(vars, "int", "lgl", w = as.double(reps))
  repeated <- freq_table(lapply(vars, function(v) v[rep(seq_along(v), reps)]), "int", "lgl")
  keep <- weighted$weight > 0
  expect_identical(weighted$weight[keep], as.double(repeated$n))
  # a weight column by name; a single number is no column position
  expect_identical(freq_table(mtcars, "cyl", w = "wt"), freq_table(mtcars, "cyl", w = mtcars$wt))
  expect_message_no_call(freq_table(mtcars, "cyl", w = 6),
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
  expect_identical(na_rows$percent, c(50, 50, 50, 50))
})

test_that("vectors, tibbles and data.tables", {
  expect_identical(freq_table(c(2L, 1L, 2L)), structure(
    data.frame(value = 1:2, n = c(1L, 2L)), class = c("brisvane_freq_table", "data.frame"),
    value = "n", variables = "value"
  ))
  skip_if_not_installed("data.table")
  skip_if_not_installed("tibble")
  expect_identical(freq_table(data.table::as.data.table(warpbreaks), "wool", "tension"),
                   freq_table(warpbreaks, "wool", "tension"))
  expect_identical(freq_table(tibble::as_tibble(warpbreaks), 2, 3), freq_table(warpbreaks, "wool", "tension"))
})

test_that("plot() draws bars and returns the table", {
  pdf(NULL)
  on.exit(dev.off())
  one <- freq_table(warpbreaks, "tension")
  expect_identical(withVisible(plot(one)), list(value = one, visible = FALSE))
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
         "`drop` must be TRUE for this table: listing every pair of categories would make 160000000000 cells."),
    list(quote(freq_table(mtcars, "cyl", w = 1:3)), "`w` must have one weight per row (32), not 3."),
    list(quote(freq_table(mtcars, "cyl", w = "wtt")),
         "`w` names columns that do not exist: wtt. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb."),
    list(quote(freq_table(1:3, "a")), "`x` and `y` must be NULL when `data` is a vector."),
    list(quote(freq_table(1:3, w = "a")), "`w` must be a numeric vector with one weight per row (3).")
  )
  for (case in cases) expect_message_no_call(eval(case[[1]]), case[[2]])
  expect_identical(freq_table(mtcars, "am")$n, c(19L, 13L))
})
