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

# The occurring cells of table() in category order, missing values last.
base_counts <- function(...) {
  counts <- as.data.frame(table(..., useNA = "ifany"), stringsAsFactors = FALSE)
  counts[counts$Freq > 0, ]$Freq
}

test_that("one-way and two-way counts agree with table() for every type", {
  vars <- variables(600, 1)
  for (a in names(vars)) {
    one <- freq_table(vars, a)
    expect_identical(one$n, base_counts(vars[[a]]), info = a)
    expect_identical(one[[a]], sort(unique(vars[[a]]), na.last = TRUE, method = "radix"), info = a)
    for (b in names(vars)) {
      two <- freq_table(vars, a, b)
      # table() varies its first variable fastest: swap to get x-major order
      expect_identical(two$n, base_counts(vars[[b]], vars[[a]]), info = paste(a, b))
      expect_identical(names(two), c(a, b, "n"))
    }
  }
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
  got <- freq_table(vars, "fct", "chr", w = w)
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
    data.frame(value = 1:2, n = c(1L, 2L)), class = c("brisvane_freq_table", "data.frame"), value = "n"
  ))
  skip_if_not_installed("data.table")
  skip_if_not_installed("tibble")
  expect_identical(freq_table(data.table::as.data.table(warpbreaks), "wool", "tension"),
                   freq_table(warpbreaks, "wool", "tension"))
  expect_identical(freq_table(tibble::as_tibble(warpbreaks), 2, 3), freq_table(warpbreaks, "wool", "tension"))
  empty <- freq_table(warpbreaks[0, ], "wool")
  expect_identical(nrow(empty), 0L)
  expect_identical(levels(empty$wool), c("A", "B"))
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
  cases <- list(
    list(quote(freq_table(mtcars, "cy")),
         "`x` names columns that do not exist: cy. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb."),
    list(quote(freq_table(mtcars, "cyl", "gears")),
         "`y` names columns that do not exist: gears. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb."),
    list(quote(freq_table(mtcars)), "`x` must select one column."),
    list(quote(freq_table(mtcars, c("cyl", "gear"))), "`x` must select one column."),
    list(quote(freq_table(mtcars, "cyl", 9:10)), "`y` must select one column."),
    list(quote(freq_table(mtcars, "cyl", percent = "row")),
         "`percent` must be \"none\" or \"total\" for a one-way table."),
    list(quote(freq_table(mtcars, "cyl", percent = "all")),
         "`percent` must be one of: \"none\", \"total\", \"row\", \"col\"."),
    list(quote(freq_table(mtcars, "cyl", w = 1:3)), "`w` must have one weight per row (32), not 3."),
    list(quote(freq_table(mtcars, "cyl", w = "wtt")),
         "`w` names columns that do not exist: wtt. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb."),
    list(quote(freq_table(1:3, "a")), "`x` and `y` must be NULL when `data` is a vector."),
    list(quote(freq_table(1:3, w = "a")), "`w` must be a numeric vector with one weight per row (3).")
  )
  for (case in cases) expect_message_no_call(eval(case[[1]]), case[[2]])
  expect_identical(freq_table(mtcars, "am")$n, c(19L, 13L))
})
