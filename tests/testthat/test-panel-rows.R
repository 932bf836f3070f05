# The panel verbs' fast path: the lag rows of all units at once, from the
# units' codes.

# How panel_lag() found its index in R before the native pass, kept as the
# reference (NULL where a unit repeats a period): whole-number periods
# shifted onto one axis, a stretch per unit, and lagged by one call of the
# registered kernel; other periods unit by unit over the location lists.
lag_rows_in_r <- function(periods, codes, k, lag) {
  rows <- length(periods)
  valid <- is.finite(periods)
  p <- periods[valid]
  u <- codes[valid]
  if (length(p) && all(p == trunc(p)) && lag == trunc(lag)) {
    low <- min(p)
    gap <- max(p) - low + abs(lag) + 1
    if (gap * k < 2^52) {
      index <- panel_lag_index((u - 1) * gap + (p - low), NULL, lag)
      if (is.null(index)) return(NULL)
      return(replace(rep(NA_integer_, rows), which(valid), which(valid)[index]))
    }
  }
  index <- rep.int(NA_integer_, length(p))
  for (l in grouping_locations(u, tabulate(u, k))) {
    if (!length(l)) next
    found <- panel_lag_index(p[l], NULL, lag)
    if (is.null(found)) return(NULL)
    index[l] <- l[found]
  }
  replace(rep(NA_integer_, rows), which(valid), which(valid)[index])
}

# An independent oracle for distinct periods: the row of the same unit whose
# period is exactly the period less the lag.  The periods are matched by
# their exact hexadecimal form (+ 0 makes -0 the same as 0).
lag_rows_by_match <- function(periods, codes, lag) {
  key <- function(p) sprintf("%d %a", codes, p + 0)
  hit <- match(key(periods - lag), key(periods))
  hit[!is.finite(periods)] <- NA
  hit
}

# A random panel of `k` units: each unit observed in a random subset of a
# grid of periods (so with gaps), some rows without a finite period, rows
# shuffled unless `sorted`.
random_panel <- function(k, grid, missing = 0, sorted = FALSE) {
  per_unit <- sample(0:min(length(grid), 12), k, replace = TRUE)
  codes <- rep(seq_len(k), per_unit)
  periods <- unlist(lapply(per_unit, function(m) sort(sample(grid, m))), use.names = FALSE)
  if (is.null(periods)) periods <- numeric(0)
  hit <- runif(length(periods)) < missing
  periods[hit] <- sample(c(NA, NaN, Inf, -Inf), sum(hit), replace = TRUE)
  if (!sorted) {
    o <- sample.int(length(codes))
    codes <- codes[o]
    periods <- periods[o]
  }
  list(periods = as.double(periods), codes = codes, k = k)
}

test_that("the lag rows are those of the R construction and of a lookup", {
  set.seed(18)
  grids <- list(
    years = 2001:2012,
    gappy_days = seq(0, 3000, by = 7),                 # long axis: unit by unit
    fractions = seq(0, 6, by = 0.25),
    thirds = (0:30) / 3,
    negative = -20:-1,
    seconds = 1.7e9 + sort(sample(1e7, 40))           # whole, but far apart
  )
  lags <- c(1, -1, 0, 2, -3, 0.25, 0.5, 7, 1e6)
  for (grid in names(grids)) {
    for (k in c(1, 2, 7, 60)) {
      for (sorted in c(FALSE, TRUE)) {
        d <- random_panel(k, grids[[grid]], missing = sample(c(0, 0.1), 1), sorted = sorted)
        for (lag in lags) {
          info <- paste(grid, k, sorted, lag)
          got <- panel_lag_rows(d$periods, d$codes, d$k, lag)
          expect_same(got, lag_rows_in_r(d$periods, d$codes, d$k, lag), info = info)
          expect_same(got, lag_rows_by_match(d$periods, d$codes, lag), info = info)
        }
      }
    }
  }
})

test_that("each way of finding the lags gives the same rows", {
  # One panel per strategy: the shared axis in row order and through its
  # table, with and without rows left out; unit by unit for whole periods
  # on a long axis and for fractional ones; an axis too long to be exact.
  set.seed(7)
  k <- 300
  years <- random_panel(k, 1990:2020)
  sorted_years <- random_panel(k, 1990:2020, sorted = TRUE)
  holes <- random_panel(k, 1990:2020, missing = 0.2)
  long_axis <- random_panel(k, seq(0, 1e6, by = 1000), missing = 0.05)
  fractional <- random_panel(k, seq(0, 10, by = 0.1), missing = 0.05)
  too_long <- random_panel(3, c(-2^51, 0, 1, 2, 2^51))
  for (d in list(years, sorted_years, holes, long_axis, fractional, too_long)) {
    for (lag in c(1, -2, 0, 1000, 0.1)) {
      expect_same(panel_lag_rows(d$periods, d$codes, d$k, lag),
                       lag_rows_in_r(d$periods, d$codes, d$k, lag))
    }
  }
})

test_that("every way of finding the lags gives one thread's rows for any thread count", {
  # Enough rows for several threads in each strategy: the shared axis in
  # row order (sorted) and through its table, with rows left out, unit by
  # unit on a long axis and for fractional periods, and a single series
  # sorted and shuffled.
  set.seed(8)
  k <- 40000
  panels <- list(
    sorted_years = random_panel(k, 1990:2020, sorted = TRUE),
    sorted_holes = random_panel(k, 1990:2020, missing = 0.1, sorted = TRUE),
    years = random_panel(k, 1990:2020, missing = 0.05),
    long_axis = random_panel(k, seq(0, 1e6, by = 1000), missing = 0.05),
    fractional = random_panel(k, seq(0, 10, by = 0.25), missing = 0.05)
  )
  for (name in names(panels)) {
    d <- panels[[name]]
    for (lag in c(1, -2, 0.5)) {
      one <- expect_same_for_any_threads(panel_lag_rows(d$periods, d$codes, d$k, lag),
                                         info = paste(name, lag))
      expect_same(one, lag_rows_by_match(d$periods, d$codes, lag), info = paste(name, lag))
      x <- replace(rnorm(length(d$periods)), 1:3, c(NA, NaN, -0))
      expect_same(expect_same_for_any_threads(panel_lag_values(x, one)), x[one])
    }
  }
  # a repeated period in the last unit is found whatever the split
  d <- panels$sorted_years
  last <- which(d$codes == d$k)
  if (length(last) >= 2) {
    d$periods[last[2]] <- d$periods[last[1]]
    expect_null(expect_same_for_any_threads(panel_lag_rows(d$periods, d$codes, d$k, 1)))
  }
  p <- as.double(sort(sample.int(4e5, 3e5)))
  for (periods in list(p, sample(p), replace(p, 2e5, NA))) {
    one <- expect_same_for_any_threads(panel_lag_index(periods, NULL, 1))
    expect_same(one, if (anyNA(periods)) NULL else match(periods - 1, periods))
  }
})

test_that("hand-checked cases: gaps, units of one row, rows without a period", {
  cases <- list(
    # periods, codes, k, lag, rows
    list(c(1, 2, 3, 5), c(1L, 1L, 1L, 1L), 1L, 1, c(NA, 1L, 2L, NA)),
    list(c(1, 2, 3, 5), c(1L, 1L, 1L, 1L), 1L, -1, c(2L, 3L, NA, NA)),
    list(c(2002, 2001, 2002, 2001), c(1L, 1L, 2L, 2L), 2L, 1, c(2L, NA, 4L, NA)),
    list(c(2001, 2001, 2002), c(2L, 1L, 1L), 2L, 1, c(NA, NA, 2L)),
    list(c(5, NA, 6, Inf, 7), rep(1L, 5), 1L, 1, c(NA, NA, 1L, NA, 3L)),
    list(c(5, NA, 6, Inf, 7), rep(1L, 5), 1L, 0, c(1L, NA, 3L, NA, 5L)),
    list(c(NaN, -Inf), c(1L, 1L), 1L, 0, c(NA_integer_, NA_integer_)),
    list(c(4, 3), c(1L, 2L), 3L, 0, c(1L, 2L)),               # a unit without rows
    list(c(0.5, 1, 1.5), c(1L, 1L, 1L), 1L, 0.5, c(NA, 1L, 2L)),
    list(c(0.1, 0.2, 0.3), c(1L, 1L, 1L), 1L, 0.1, c(NA, 1L, NA)),  # 0.3 - 0.1 is not 0.2
    list(c(1, 2), c(1L, 1L), 1L, NA, c(NA_integer_, NA_integer_)),
    list(c(1, 2), c(1L, 1L), 1L, Inf, c(NA_integer_, NA_integer_)),
    list(numeric(0), integer(0), 0L, 1, integer(0)),
    list(numeric(0), integer(0), 2L, 1, integer(0))
  )
  for (case in cases) {
    expect_same(panel_lag_rows(case[[1]], case[[2]], case[[3]], case[[4]]), case[[5]])
  }
})

test_that("whole periods far from zero are compared exactly", {
  # 2^60 + 256 less 1 rounds back to 2^60 + 256 as a double; on the shared
  # axis the periods are exact differences from the lowest, so no row is its
  # own lag, as the R construction had it.
  p <- 2^60 + c(0, 256, 512)
  expect_same(panel_lag_rows(p, c(1L, 1L, 1L), 1L, 1), rep(NA_integer_, 3))
  expect_same(panel_lag_rows(p, c(1L, 1L, 1L), 1L, 256), c(NA, 1L, 2L))
  expect_same(panel_lag_rows(p, c(1L, 1L, 1L), 1L, 1), lag_rows_in_r(p, rep(1L, 3), 1L, 1))
  # the same on a long axis, unit by unit
  p <- 2^60 + c(0, 2^20, 2^21, 0, 2^21)
  codes <- c(1L, 1L, 1L, 2L, 2L)
  expect_same(panel_lag_rows(p, codes, 2L, 2^20), c(NA, 1L, 2L, NA, NA))
  expect_same(panel_lag_rows(p, codes, 2L, 1), rep(NA_integer_, 5))
})

test_that("a unit with a period twice gives NULL", {
  cases <- list(
    list(c(1, 2, 1), c(1L, 1L, 1L), 1L),                    # shared axis
    list(c(2001, 2001), c(2L, 2L), 2L),
    list(c(0, 1e6, 0, 5), c(1L, 2L, 1L, 2L), 2L),           # unit by unit, whole
    list(c(0.5, 1.5, 0.5), c(1L, 2L, 1L), 2L),              # unit by unit, fractional
    list(c(0, -0), c(1L, 1L), 1L),
    list(c(NA, 3, NA, 3), c(1L, 1L, 1L, 1L), 1L)
  )
  for (case in cases) {
    expect_null(panel_lag_rows(case[[1]], case[[2]], case[[3]], 1))
    expect_null(lag_rows_in_r(case[[1]], case[[2]], case[[3]], 1))
  }
  # the same period in different units, or missing twice, is no repeat
  expect_same(panel_lag_rows(c(1, 1, NA, NA), c(1L, 2L, 1L, 1L), 2L, 0), c(1L, 2L, NA, NA))
})

# Whether rounding decides the lags `rows`, found in R by comparing every
# pair of one unit: a row without a lag whose period less the lag lies
# within 64 units in the last place of a period of its unit that it does
# not equal, or two periods of a unit that close.  Whole periods and lags
# are exact differences.
rounding_decides_in_r <- function(periods, codes, lag, rows) {
  ok <- is.finite(periods)
  if (all(periods[ok] == trunc(periods[ok])) && lag == trunc(lag)) return(FALSE)
  close <- function(a, b, scale) {
    a != b & abs(a - b) <= 64 * .Machine$double.eps * pmax(abs(a), abs(b), scale)
  }
  for (i in which(ok)) {
    unit <- periods[ok & codes == codes[i]]
    if (any(close(unit, periods[i], 0))) return(TRUE)
    if (is.na(rows[i]) && any(close(unit, periods[i] - lag, max(abs(periods[i]), abs(lag))))) {
      return(TRUE)
    }
  }
  FALSE
}

test_that("rounding that decides the lags of fractional periods is found, with its rows", {
  set.seed(25)
  grids <- list(
    tenths = seq(0, 6, by = 0.1), thirds = (0:30) / 3, months = 2024 + (0:40) / 12,
    quarters = seq(0, 6, by = 0.25), years = 2001:2012, mixed = c(0.1 + 0.2, 0.3, 0.5, 1.1)
  )
  lags <- c(0.1, 0.2, 1 / 3, 1 / 12, 0.25, 1, -1, 0)
  for (grid in names(grids)) {
    for (k in c(1, 3, 20)) {
      d <- random_panel(k, grids[[grid]], missing = 0.1)
      for (lag in lags) {
        info <- paste(grid, k, lag)
        rows <- panel_lag_rows(d$periods, d$codes, d$k, lag)
        pair <- panel_lag_rounding(d$periods, d$codes, d$k, lag, rows)
        expect_same(length(pair) > 0, rounding_decides_in_r(d$periods, d$codes, lag, rows), info = info)
        if (!length(pair)) next
        # the pair is of one unit, and its rows show the rounding
        expect_same(d$codes[pair[1]], d$codes[pair[2]], info = info)
        p <- d$periods[pair]
        expect_true(rounding_decides_in_r(p, c(1L, 1L), lag, rows[pair]), info = info)
      }
    }
  }
  cases <- list(
    # periods, codes, k, lag, answer
    list(c(0.1, 0.2, 0.3), c(1L, 1L, 1L), 1L, 0.1, c(3L, 2L)),     # 0.3 - 0.1 is not 0.2
    list(c(0.3, 0.2, 0.1), c(1L, 1L, 1L), 1L, -0.1, c(2L, 1L)),    # 0.2 + 0.1 is not 0.3
    list(c(0.1, 0.2, 0.3), c(2L, 1L, 2L), 2L, 0.1, integer(0)),     # 0.2 in another unit
    list(c(0.3, NA, 0.1 + 0.2), c(1L, 1L, 1L), 1L, 1, c(1L, 3L)),   # one period computed twice
    list(c(0.5, 1, 1.5), c(1L, 1L, 1L), 1L, 0.5, integer(0)),       # halves are exact
    list(c(2^60, 2^60 + 256), c(1L, 1L), 1L, 1, integer(0)),         # whole periods are exact
    list(numeric(0), integer(0), 0L, 0.5, integer(0))
  )
  for (case in cases) {
    rows <- panel_lag_rows(case[[1]], case[[2]], case[[3]], case[[4]])
    expect_same(panel_lag_rounding(case[[1]], case[[2]], case[[3]], case[[4]], rows), case[[5]])
  }
  expect_error_no_call(panel_lag_rounding(c(0.1, 0.2), c(1L, 1L), 1L, 0.1, 1L),
                       "Lag rows must index the values.")
  expect_error_no_call(panel_lag_rounding(c(0.1, 0.2), c(1L, 2L), 1L, 0.1, c(NA, 1L)),
                       "Group codes must be whole numbers from 1 to the number of groups.")
})

test_that("codes are checked against the periods and the number of units", {
  expect_error_no_call(panel_lag_rows(c(1, 2), 1L, 1L, 1), "Group codes must match the values.")
  expect_error_no_call(panel_lag_rows(c(1, 2), c(1L, 2L), 1L, 1),
                       "Group codes must be whole numbers from 1 to the number of groups.")
  expect_error_no_call(panel_lag_rows(c(1, 2), c(1L, NA), 2L, 1),
                       "Group codes must be whole numbers from 1 to the number of groups.")
  expect_error_no_call(panel_lag_rows(c(1, 2), c(1L, 1L), -1L, 1),
                       "The number of groups must be nonnegative.")
  expect_error_no_call(panel_lag_rows(1:2, c(1L, 1L), 1L, 1),
                       "Invalid input type, expected 'double' actual 'integer'")
  p <- c(b = 3, a = 2)
  kept <- p
  out <- panel_lag_rows(p, c(1L, 1L), 1L, 1)
  expect_same(out, c(2L, NA))
  expect_null(attributes(out))
  expect_same(p, kept)
})

# The verb over the grouping of real keys, against the reference index.
test_that("panel_lag() over several keys, NA keys, factors and Dates", {
  set.seed(3)
  n <- 400
  d <- data.frame(
    region = factor(sample(c("north", "south", NA), n, TRUE), levels = c("south", "north", "east")),
    firm = sample(c(1:20, NA), n, TRUE),
    x = round(rnorm(n), 2)
  )
  # distinct months within each unit (NA keys make units too), dated on any
  # day of the month
  unit <- paste(d$region, d$firm)
  month <- ave(seq_len(n), unit, FUN = function(i) sample(length(i) + 6, length(i)))
  d$date <- seq(as.Date("2020-01-01"), by = "month", length.out = 40)[month] +
    sample(0:27, n, TRUE)
  d$date[sample.int(n, 10)] <- NA
  grouping <- as_grouping(d, c("region", "firm"))
  periods <- brisvane:::calendar_periods(d$date, "month")
  for (lag in c(1, -1, 2, 0, 12)) {
    want <- d$x[lag_rows_in_r(periods, grouping$codes, grouping$n_groups, lag)]
    expect_same(panel_lag(d, "x", "date", by = c("region", "firm"), n = lag, unit = "month"),
                     want, info = lag)
    expect_same(panel_lag(d, "x", "date", by = grouping, n = lag, unit = "month"), want)
  }
  # the factor column keeps its levels, the Date its class
  expect_same(panel_lag(d, "region", "date", by = c("region", "firm"), unit = "month"),
                   d$region[lag_rows_in_r(periods, grouping$codes, grouping$n_groups, 1)])
  lagged_dates <- panel_lead(d, "date", "date", by = c("region", "firm"), unit = "month")
  expect_s3_class(lagged_dates, "Date")
  skip_if_not_installed("dplyr")
  grouped <- dplyr::group_by(dplyr::as_tibble(d), region, firm)
  expect_same(panel_lag(grouped, "x", "date", unit = "month"),
                   panel_lag(d, "x", "date", by = c("region", "firm"), unit = "month"))
})

test_that("a repeated period names the first unit in key order, rows without a period aside", {
  d <- data.frame(id = c("b", "b", "a", "a", "a", "c"), t = c(1, 1, NA, 2, 2, NA), x = 1:6)
  expect_error_no_call(panel_lag(d, "x", "t", by = "id"),
                       "`time` repeats the period 2 in rows 4 and 5 of the unit id = a.")
  # on a long axis (unit by unit) and with fractional periods alike
  d$t <- c(1, 1, NA, 2e6, 2e6, NA)
  expect_error_no_call(panel_lag(d, "x", "t", by = "id"),
                       "`time` repeats the period 2e+06 in rows 4 and 5 of the unit id = a.")
  d$t <- c(0.5, 0.5, NA, 1.5, 1.5, NA)
  expect_error_no_call(panel_lead(d, "x", "t", by = "id"),
                       "`time` repeats the period 1.5 in rows 4 and 5 of the unit id = a.")
  expect_error_no_call(panel_lag(d[1:2, ], "x", "t"), "`time` repeats the period 0.5 in rows 1 and 2.")
  # missing periods are never repeats
  expect_same(panel_lag(d[c(3, 6), ], "x", "t", by = "id"), c(NA_integer_, NA_integer_))
})

test_that("real panels: ChickWeight, airquality and the api schools lag as a lookup does", {
  set.seed(9)
  cw <- as.data.frame(ChickWeight)
  cw <- cw[sample.int(nrow(cw)), ]
  for (lag in c(2, -2, 1)) {
    expected <- cw$weight[match(paste(cw$Chick, cw$Time - lag), paste(cw$Chick, cw$Time))]
    expect_same(panel_lag(cw, "weight", "Time", by = "Chick", n = lag), expected)
  }
  aq <- airquality
  aq$day <- as.Date(sprintf("1973-%02d-%02d", aq$Month, aq$Day))
  aq <- aq[-sample.int(nrow(aq), 30), ]
  expect_same(panel_lag(aq, "Ozone", "day", by = "Month", n = 7),
                   aq$Ozone[match(paste(aq$Month, aq$day - 7), paste(aq$Month, aq$day))])
  skip_if_not_installed("survey")
  # the schools of apiclus2 as a panel of two years, api99 and api00, in
  # districts: each school's 2000 score lags to its 1999 score
  data("api", package = "survey", envir = environment())
  long <- rbind(data.frame(dname = apiclus2$dname, snum = apiclus2$snum, year = 1999,
                           api = apiclus2$api99),
                data.frame(dname = apiclus2$dname, snum = apiclus2$snum, year = 2000,
                           api = apiclus2$api00))
  long <- long[sample.int(nrow(long)), ]
  got <- panel_lag(long, "api", "year", by = c("dname", "snum"))
  expect_same(got, ifelse(long$year == 2000, apiclus2$api99[match(long$snum, apiclus2$snum)],
                               NA_integer_))
})

test_that("plain columns are gathered natively as x[rows] gives them", {
  set.seed(12)
  rows <- sample(c(1:50, NA), 200, replace = TRUE)
  columns <- list(
    double = c(rnorm(46), NA, NaN, -0, Inf),
    integer = c(sample.int(100, 49), NA),
    logical = sample(c(TRUE, FALSE, NA), 50, TRUE)
  )
  for (x in columns) {
    expect_same(panel_lag_values(x, rows), x[rows])
    expect_same(panel_lag_values(x, integer(0)), x[integer(0)])
    expect_same(panel_lag_values(x, rep(NA_integer_, 3)), x[rep(NA_integer_, 3)])
  }
  # values are copied as they are: NA stays NA, NaN stays NaN
  expect_same(is.nan(panel_lag_values(c(NA, NaN), c(2L, 1L, NA))), c(TRUE, FALSE, FALSE))
  expect_same(panel_lag_values(numeric(0), NA_integer_), NA_real_)
  bad_rows <- "Lag rows must index the values."
  expect_error_no_call(panel_lag_values(c(1, 2), c(1L, 3L)), bad_rows)
  expect_error_no_call(panel_lag_values(c(1, 2), 0L), bad_rows)
  expect_error_no_call(panel_lag_values(c(1, 2), -1L), bad_rows)
  expect_error_no_call(panel_lag_values(c("a", "b"), 1L),
                       "Numeric kernels require logical, integer or double vectors.")
  expect_error_no_call(panel_lag_values(list(1), 1L),
                       "Numeric kernels require logical, integer or double vectors.")
  expect_error_no_call(panel_lag_values(c(1, 2), 1),
                       "Invalid input type, expected 'integer' actual 'double'")
})

test_that("lagged columns keep their type, class and attributes", {
  set.seed(4)
  d <- random_panel(30, 1:15, missing = 0.1)
  n <- length(d$periods)
  frame <- data.frame(id = d$codes, t = d$periods)
  rows <- lag_rows_in_r(d$periods, d$codes, d$k, 1)
  columns <- list(
    double = rnorm(n), integer = sample.int(9, n, TRUE), logical = sample(c(TRUE, NA), n, TRUE),
    character = sample(letters, n, TRUE),
    factor = factor(sample(c("lo", "hi"), n, TRUE), levels = c("lo", "mid", "hi")),
    date = as.Date("2020-01-01") + sample.int(100, n, TRUE),
    time = as.POSIXct("2020-01-01", tz = "UTC") + sample.int(1e6, n, TRUE),
    classed = structure(rnorm(n), class = "my_number")
  )
  if (requireNamespace("bit64", quietly = TRUE)) columns$integer64 <- bit64::as.integer64(seq_len(n))
  if (requireNamespace("haven", quietly = TRUE)) {
    columns$labelled <- haven::labelled_spss(sample(c(1, 2, 9), n, TRUE), c(yes = 1, no = 2),
                                             na_values = 9)
  }
  for (name in names(columns)) {
    frame$x <- columns[[name]]
    expect_same(panel_lag(frame, "x", "t", by = "id"), columns[[name]][rows], info = name)
  }
  # several columns give a frame of the input's kind
  frame$y <- columns$integer
  both <- panel_lag(frame, c("x", "y"), "t", by = "id")
  expect_same(both$y, columns$integer[rows])
  skip_if_not_installed("data.table")
  dt <- data.table::as.data.table(frame)
  expect_s3_class(panel_lag(dt, c("x", "y"), "t", by = "id"), "data.table")
})
