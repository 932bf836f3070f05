# Row statistics split their rows among threads: every thread count gives
# one thread's result, bit for bit, and that result is base R's row by row.

special_values <- c(NA, NaN, Inf, -Inf, 0, -0, 1e308, -1e308, .Machine$double.xmax, 9e291)

# A double column with a share of every value that changes a row's
# statistic: NA, NaN, infinities, signed zeros and values near the limit.
special_column <- function(n, share = 0.2) {
  x <- round(rnorm(n) * 10^sample(-2:2, n, TRUE), 3)
  at <- runif(n) < share
  x[at] <- sample(special_values, sum(at), TRUE)
  x
}

base_row_stats <- function(cols, stat, na_rm) {
  m <- do.call(cbind, lapply(cols, as.double))
  out <- vapply(seq_len(nrow(m)), function(i) {
    r <- m[i, ]
    as.double(base_row[[stat]](if (na_rm) r[!is.na(r)] else r))
  }, 1)
  if (stat == "n_distinct") as.integer(out) else out
}

test_that("row_stats() gives base R's value on rows of special values", {
  set.seed(21)
  n <- 2000
  layouts <- list(
    one = list(special_column(n)),
    three = replicate(3, special_column(n), simplify = FALSE),
    mixed = c(replicate(5, special_column(n), simplify = FALSE),
              list(sample(c(-2:2, NA), n, TRUE), sample(c(TRUE, FALSE, NA), n, TRUE))),
    # wider than the sorting network: medians and distinct counts row by row
    wide = replicate(520, special_column(12, 0.3), simplify = FALSE)
  )
  layouts$three[[1]][1:30] <- NA  # rows of missing values only
  layouts$three[[2]][1:30] <- NaN
  layouts$three[[3]][1:30] <- rep(c(NA, NaN), 15)
  for (layout in names(layouts)) {
    cols <- layouts[[layout]]
    stats <- if (layout == "wide") c("median", "n_distinct", "mean") else names(base_row)
    for (stat in stats) {
      for (na_rm in c(FALSE, TRUE)) {
        expect_same(row_stats(cols, stat = stat, na_rm = na_rm), base_row_stats(cols, stat, na_rm),
                    info = paste(layout, stat, na_rm))
      }
    }
  }
})

test_that("a row sum beyond the double range is an infinity, as sum() gives", {
  big <- .Machine$double.xmax
  cols <- list(c(big, -big, big, 1e308), c(9e291, -9e291, NA, 1e308))
  for (na_rm in c(FALSE, TRUE)) {
    expect_same(row_stats(cols, stat = "sum", na_rm = na_rm), base_row_stats(cols, "sum", na_rm))
  }
  expect_same(row_stats(cols, stat = "sum"), c(Inf, -Inf, NA, Inf))
  # the registered kernel keeps its rule: the total rounded
  expect_same(row_sum_dbl(cols, FALSE)[1:2], c(big, -big))
})

test_that("row kernels give one thread's result for any thread count", {
  set.seed(22)
  # rows for several threads, and a short last block
  n <- 4 * 65536 + 77
  cols <- c(replicate(3, special_column(n), simplify = FALSE),
            list(sample(c(-2:2, NA), n, TRUE), sample(c(TRUE, FALSE, NA), n, TRUE)))
  cols[[1]][n - 0:99] <- NA
  cols[[2]][n - 0:99] <- NaN
  for (layout in list(cols[1], cols[1:3], cols)) {
    for (na_rm in c(FALSE, TRUE)) {
      for (stat in c(names(base_row), "n_missing")) {
        expect_same_for_any_threads(row_stats(layout, stat = stat, na_rm = na_rm),
                                    info = paste(length(layout), stat, na_rm))
      }
      expect_same_for_any_threads(list(
        row_sum_dbl(layout, na_rm), row_mean_dbl(layout, na_rm), row_var_dbl(layout, na_rm),
        row_sd_dbl(layout, na_rm), row_median_dbl(layout, na_rm)
      ), info = paste(length(layout), na_rm))
    }
    expect_same_for_any_threads(list(row_min_dbl(layout), row_max_dbl(layout),
                                     row_unique_dbl(layout),
                                     row_na_count(layout, logical(length(layout)))))
  }
})

test_that("row statistics of dates and labelled columns are the same on any thread count", {
  set.seed(23)
  n <- 3 * 65536
  days <- function() as.Date("2020-01-01") + replace(sample(0:3000, n, TRUE), sample.int(n, n / 10), NA)
  d <- data.frame(a = days(), b = days(), c = days())
  expect_same_for_any_threads(row_stats(d, c("a", "b", "c"), "median", na_rm = TRUE))
  expect_same_for_any_threads(row_stats(d, c("a", "b", "c"), "max"))
  labelled <- function() {
    structure(sample(c(1:5, -9, NA), n, TRUE) + 0, na_values = -9,
              class = c("haven_labelled_spss", "haven_labelled", "vctrs_vctr", "double"))
  }
  cols <- list(x = labelled(), y = labelled())
  one <- expect_same_for_any_threads(row_stats(cols, stat = "mean", na_rm = TRUE))
  expect_same(one, row_stats(lapply(cols, function(v) replace(unclass(v), v %in% -9, NA)),
                             stat = "mean", na_rm = TRUE))
})
