# Lagged and leading values within panel units, against a lookup by key.

# The value of the row of the same unit whose period is exactly `time - n`.
lag_by_lookup <- function(d, col, unit, time, n) {
  key <- paste(d[[unit]], d[[time]])
  target <- paste(d[[unit]], d[[time]] - n)
  hit <- match(target, key)
  hit[is.na(d[[time]])] <- NA
  d[[col]][hit]
}

panel_frame <- function(seed, whole = TRUE) {
  set.seed(seed)
  units <- c("b", "a", "c", NA)
  d <- do.call(rbind, lapply(units, function(u) {
    periods <- sort(sample(1990:2010, sample(3:12, 1)))
    if (!whole) periods <- periods / 4
    data.frame(id = u, year = periods, x = round(rnorm(length(periods)), 3),
               stringsAsFactors = FALSE)
  }))
  d[sample.int(nrow(d)), ]   # rows out of order
}

test_that("lags and leads match a lookup of the exact earlier period", {
  for (whole in c(TRUE, FALSE)) {
    d <- panel_frame(1, whole)
    d$year[3] <- NA
    step <- if (whole) 1 else 0.25
    for (n in c(1, 2, -1, 0, 3.5)) {
      expect_same(panel_lag(d, "x", "year", by = "id", n = n * step),
                       lag_by_lookup(d, "x", "id", "year", n * step), info = paste(whole, n))
    }
    expect_same(panel_lead(d, "x", "year", by = "id", n = step),
                     lag_by_lookup(d, "x", "id", "year", -step))
  }
})

test_that("a large panel of dates with gaps lags alike on any thread count", {
  set.seed(9)
  ids <- sprintf("firm %05d", 1:30000)
  months <- seq(as.Date("2015-01-01"), by = "month", length.out = 60)
  d <- data.frame(id = rep(ids, each = 10), stringsAsFactors = FALSE)
  # ten of the sixty months per firm: gaps everywhere; dated on any day
  d$date <- unlist(lapply(ids, function(i) sort(sample(months, 10))), use.names = FALSE) +
    sample(0:27, nrow(d), TRUE)
  class(d$date) <- "Date"
  d$date[sample.int(nrow(d), 100)] <- NA
  d$x <- replace(round(rnorm(nrow(d)), 2), 1:2, c(NA, NaN))
  d <- d[sample.int(nrow(d)), ]
  d$month <- as.numeric(format(d$date, "%Y")) * 12 + as.numeric(format(d$date, "%m"))
  for (n in c(1, -3)) {
    got <- expect_same_for_any_threads(panel_lag(d, "x", "date", by = "id", n = n, unit = "month"))
    expect_same(got, lag_by_lookup(d, "x", "id", "month", n))
  }
  expect_same(expect_same_for_any_threads(panel_lag(d, "x", "date", by = "id", n = 31)),
              lag_by_lookup(d, "x", "id", "date", 31))
})

test_that("the gap example, Date time, factor values and a single series", {
  d <- data.frame(t = c(1, 2, 3, 5), x = c(10, 20, 30, 50))
  expect_same(panel_lag(d, "x", "t"), c(NA, 10, 20, NA))
  expect_same(panel_lag(d, "x", "t", n = 2), c(NA, NA, 10, 30))
  expect_same(panel_lead(d, "x", "t"), c(20, 30, NA, NA))
  dates <- data.frame(day = as.Date("2024-03-01") + c(0, 1, 3),
                      g = factor(c("u", "v", "w"), levels = c("w", "v", "u")))
  got <- panel_lag(dates, "g", "day")
  expect_same(got, factor(c(NA, "u", NA), levels = c("w", "v", "u")))
  # usable inside transform()
  out <- transform(d, x_lag = panel_lag(d, "x", "t"))
  expect_same(out$x_lag, c(NA, 10, 20, NA))
})

test_that("fractional periods beside whole ones lag like any others", {
  d <- data.frame(t = c(1, 0.5), v = c("a", "b"))
  expect_same(panel_lag(d, "v", time = "t", n = 0.5), c("b", NA))
  expect_same(panel_lead(d, "v", time = "t", n = 0.5), c(NA, "a"))
  d <- data.frame(id = c(1, 1, 1, 2, 2), t = c(2002, 2001, 2000.5, 2001, 2000),
                  x = c(10, 20, 30, 40, 50))
  expect_same(panel_lag(d, "x", "t", by = "id"), c(20, NA, NA, 50, NA))
})

# The first day of the calendar period that holds each date, found from the
# date's text form, and the first day of the period n periods earlier, found
# by seq() stepping over the calendar.
period_start <- function(d, unit) {
  switch(unit,
    day = d,
    week = d - (as.POSIXlt(d)$wday + 6) %% 7,   # back to Monday
    month = as.Date(paste0(format(d, "%Y-%m"), "-01")),
    quarter = as.Date(sprintf("%s-%02d-01", format(d, "%Y"),
                              (as.integer(format(d, "%m")) - 1) %/% 3 * 3 + 1)),
    year = as.Date(paste0(format(d, "%Y"), "-01-01"))
  )
}

earlier_start <- function(start, unit, n) {
  if (n == 0) return(start)
  back <- vapply(as.character(start), function(s) {
    as.character(seq(as.Date(s), by = paste(-n, unit), length.out = 2)[2])
  }, "")
  as.Date(unname(back))
}

# The value of the row of the same unit whose date lies in the calendar
# period n periods before the period of this row's date.
calendar_lag_by_lookup <- function(d, col, unit_col, dates, unit, n) {
  start <- period_start(dates, unit)
  hit <- match(paste(d[[unit_col]], earlier_start(start, unit, n)),
               paste(d[[unit_col]], start))
  hit[is.na(dates)] <- NA
  d[[col]][hit]
}

# Units observed in some periods of a calendar (`by` as for seq()), one time
# anywhere within each period observed, rows shuffled.
calendar_panel <- function(seed, first, last, by, days, units = c("a", "b", "c"), per_unit = 25) {
  set.seed(seed)
  starts <- seq(as.Date(first), as.Date(last), by = by)
  d <- do.call(rbind, lapply(units, function(id) {
    s <- sort(sample(starts, per_unit))
    data.frame(id = id, date = s + sample(0:(days - 1), per_unit, TRUE),
               x = round(rnorm(per_unit), 2))
  }))
  d[sample.int(nrow(d)), ]
}

test_that("calendar units lag by whole months and quarters whatever the day", {
  d <- calendar_panel(1, "2019-01-01", "2022-12-01", "month", 28)
  for (n in c(1, 2, -1, 0, 12)) {
    expect_same(panel_lag(d, "x", "date", by = "id", n = n, unit = "month"),
                     calendar_lag_by_lookup(d, "x", "id", d$date, "month", n), info = n)
  }
  expect_same(panel_lead(d, "x", "date", by = "id", unit = "month"),
                   calendar_lag_by_lookup(d, "x", "id", d$date, "month", -1))
  # month ends: January 31 to February 29 is one month, to March 31 two
  ends <- data.frame(date = as.Date(c("2024-01-31", "2024-02-29", "2024-03-31", "2024-05-01")),
                     x = 1:4)
  expect_same(panel_lag(ends, "x", "date", unit = "month"), c(NA, 1L, 2L, NA))
  expect_same(panel_lag(ends, "x", "date", n = 2, unit = "month"), c(NA, NA, 1L, 3L))

  # quarterly data dated anywhere within the quarter, with gaps
  q <- calendar_panel(2, "2015-01-01", "2024-10-01", "quarter", 90, units = 1:4)
  for (n in c(1, 4, -2)) {
    expect_same(panel_lag(q, "x", "date", by = "id", n = n, unit = "quarter"),
                     calendar_lag_by_lookup(q, "x", "id", q$date, "quarter", n), info = n)
  }
  # a mid-quarter date is the quarter it falls in, as zoo::as.yearqtr has it
  mid <- data.frame(date = as.Date(c("2023-11-15", "2024-02-10", "2024-06-30", "2024-07-01")),
                    x = c(4, 1, 2, 3))
  expect_same(panel_lag(mid, "x", "date", unit = "quarter"), c(NA, 4, 1, 2))
  # counted in days (no unit), the same data have no lags at all
  expect_same(panel_lag(mid, "x", "date", n = 91), rep(NA_real_, 4))
})

test_that("weeks begin on Mondays; days and years of dates", {
  w <- calendar_panel(3, "2023-01-02", "2024-12-30", "week", 7, per_unit = 40)
  for (n in c(1, 3, -1)) {
    expect_same(panel_lag(w, "x", "date", by = "id", n = n, unit = "week"),
                     calendar_lag_by_lookup(w, "x", "id", w$date, "week", n), info = n)
  }
  # Sunday 2024-03-10 closes the week of Monday 2024-03-04
  sunday <- data.frame(date = as.Date(c("2024-03-10", "2024-03-11", "2024-03-03")), x = 1:3)
  expect_same(panel_lag(sunday, "x", "date", unit = "week"), c(3L, 1L, NA))

  y <- calendar_panel(4, "1990-01-01", "2020-01-01", "year", 365, per_unit = 15)
  expect_same(panel_lag(y, "x", "date", by = "id", n = 2, unit = "year"),
                   calendar_lag_by_lookup(y, "x", "id", y$date, "year", 2))
  # a fractional Date is the day that holds it
  days <- data.frame(date = structure(c(19000.75, 19001.25, 19003), class = "Date"), x = 1:3)
  expect_same(panel_lag(days, "x", "date", unit = "day"), c(NA, 1L, NA))
  expect_same(panel_lag(days, "x", "date", n = 2, unit = "day"), c(NA, NA, 2L))
})

test_that("POSIXct times are read on the calendar of their own time zone", {
  # 23:30 on the last day of a month in New York is the next month in UTC
  times <- as.POSIXct(c("2024-01-31 23:30", "2024-02-01 00:10", "2024-03-31 23:30",
                        "2024-05-15 12:00", NA), tz = "America/New_York")
  d <- data.frame(t = times, x = 1:5)
  expect_same(panel_lag(d, "x", "t", unit = "month"), c(NA, 1L, 2L, NA, NA))
  expect_same(panel_lag(d, "x", "t", unit = "day"), c(NA, 1L, NA, NA, NA))
  d$t <- as.POSIXct(format(times, tz = "UTC"), tz = "UTC")
  expect_error_no_call(panel_lag(d, "x", "t", unit = "month"),
    "`time` repeats a month in rows 1 and 2: 2024-02-01 04:30:00 and 2024-02-01 05:10:00 fall in the same month.")
  # a day of 23 hours (the spring change to summer time) is still one day
  spring <- as.POSIXct(c("2024-03-09 12:00", "2024-03-10 12:00"), tz = "America/New_York")
  expect_same(panel_lag(data.frame(t = spring, x = 1:2), "x", "t", unit = "day"), c(NA, 1L))

  # monthly and quarterly panels of times at any second of the day in Tokyo
  for (unit in c("month", "quarter")) {
    d <- calendar_panel(5, "2010-01-01", "2019-12-01", unit, 28)
    d$t <- as.POSIXct(format(d$date), tz = "Asia/Tokyo") + sample(0:86399, nrow(d), TRUE)
    for (n in c(1, 3)) {
      expect_same(panel_lag(d, "x", "t", by = "id", n = n, unit = unit),
                       calendar_lag_by_lookup(d, "x", "id", d$date, unit, n),
                       info = paste(unit, n))
    }
  }
})

test_that("calendar units work on tibbles, data.tables and grouped data frames", {
  skip_if_not_installed("dplyr")
  d <- calendar_panel(6, "2020-01-01", "2023-12-01", "month", 28)
  want <- calendar_lag_by_lookup(d, "x", "id", d$date, "month", 1)
  grouped <- dplyr::group_by(dplyr::as_tibble(d), id)
  expect_same(panel_lag(grouped, "x", "date", unit = "month"), want)
  skip_if_not_installed("data.table")
  expect_same(panel_lag(data.table::as.data.table(d), "x", "date", by = "id",
                             unit = "month"), want)
})

test_that("calendar units are checked with messages that name them", {
  d <- data.frame(id = c("a", "a", "b"), date = as.Date(c("2024-01-05", "2024-01-20", "2024-01-01")),
                  year = c(2001, 2002, 2001), x = 1:3)
  expect_error(panel_lag(d, "x", "date", unit = "decade"),
               "`unit` must be one of: \"day\", \"week\", \"month\", \"quarter\", \"year\".",
               fixed = TRUE)
  expect_error(panel_lag(d, "x", "date", unit = c("month", "year")),
               "`unit` must be one of: \"day\", \"week\", \"month\", \"quarter\", \"year\".",
               fixed = TRUE)
  expect_error(panel_lag(d, "x", "year", by = "id", unit = "year"),
               "`unit` applies to Date or POSIXct times; numeric times count in their own units.",
               fixed = TRUE)
  expect_error(panel_lead(d, "x", "date", n = 0.5, unit = "month"),
               "`n` must be a whole number of periods when `unit` is given.", fixed = TRUE)
  # two dates of one unit in the same month
  expect_error_no_call(panel_lag(d, "x", "date", by = "id", unit = "month"),
    "`time` repeats a month in rows 1 and 2 of the unit id = a: 2024-01-05 and 2024-01-20 fall in the same month.")
  expect_same(panel_lag(d, "x", "date", by = "id", unit = "week"), rep(NA_integer_, 3))
})

test_that("a unit whose periods repeat is an error naming the period, the rows and the unit", {
  d <- data.frame(id = c(1, 1, 2, 2, 2), wave = c("a", "a", "b", "b", "b"),
                  t = c(1, 2, 1, 2, 2), x = 1:5)
  expect_error_no_call(panel_lag(d, "x", "t", by = "id"),
                       "`time` repeats the period 2 in rows 4 and 5 of the unit id = 2.")
  expect_error_no_call(panel_lag(d, "x", "t", by = c("id", "wave")),
                       "`time` repeats the period 2 in rows 4 and 5 of the unit id = 2, wave = b.")
  expect_same(panel_lag(d[1:4, ], "x", "t", by = "id"), c(NA, 1L, NA, 3L))
  d$t <- d$t / 3
  expect_error_no_call(panel_lag(d, "x", "t", by = "id"),
    "`time` repeats the period 0.6666666666666666 in rows 4 and 5 of the unit id = 2.")
  # a single series: the first repeat in time order
  expect_error_no_call(panel_lag(d, "x", "t"), "`time` repeats the period 0.3333333333333333 in rows 1 and 3.")
  # times are shown as they are written: dates, integer64 and labelled numbers
  dates <- data.frame(day = as.Date("2024-03-01") + c(0, 1, 1), x = 1:3)
  expect_error_no_call(panel_lag(dates, "x", "day"),
                       "`time` repeats the period 2024-03-02 in rows 2 and 3.")
  expect_error_no_call(panel_lag(dates, "x", "day", unit = "week"),
    "`time` repeats a week in rows 1 and 2: 2024-03-01 and 2024-03-02 fall in the same week.")
  skip_if_not_installed("bit64")
  big <- data.frame(t = bit64::as.integer64(c(2001, 2003, 2003)), x = 1:3)
  expect_error_no_call(panel_lag(big, "x", "t"), "`time` repeats the period 2003 in rows 2 and 3.")
})

test_that("arguments are checked with messages that name them", {
  d <- data.frame(t = 1:3, x = 1:3, s = c("a", "b", "c"))
  expect_error(panel_lag(d, "x", "s"),
               "`time` must select a numeric, Date or POSIXct column.", fixed = TRUE)
  expect_error(panel_lag(d, "x", "t", n = NA), "`n` must be finite numbers.", fixed = TRUE)
  expect_error(panel_lag(d, "x", c("t", "x")), "`time` must select one column.", fixed = TRUE)
  expect_error(panel_lag(d, "x", "nope"),
               "`time` names columns that do not exist: nope", fixed = TRUE)
  missing_time <- "`time` is missing: give the time column by name or position."
  expect_error(panel_lag(d, "x"), missing_time, fixed = TRUE)
  expect_error(panel_lead(d, "x", by = "s"), missing_time, fixed = TRUE)
})

test_that("times are read by value: integer64 and labelled periods, no durations", {
  d <- data.frame(id = c(1, 1, 1, 2, 2), x = c(10, 11, 12, 20, 21))
  base_t <- c(2001, 2002, 2004, 2001, 2002)
  expected <- panel_lag(transform(d, t = base_t), "x", "t", by = "id")
  if (requireNamespace("bit64", quietly = TRUE)) {
    d$t <- bit64::as.integer64(base_t)
    expect_same(panel_lag(d, "x", "t", by = "id"), expected)
  }
  if (requireNamespace("haven", quietly = TRUE)) {
    # a declared missing period is no period: its row has no lag and lags nothing
    d$t <- haven::labelled_spss(c(2001, 2002, -9, 2001, 2002), na_values = -9)
    expect_same(panel_lag(d, "x", "t", by = "id"), c(NA, 10, NA, NA, 20))
  }
  d$t <- as.difftime(base_t, units = "days")
  expect_error(panel_lag(d, "x", "t", by = "id"),
               "`time` must select a numeric, Date or POSIXct column.", fixed = TRUE)
})

test_that("a lag copies a declared missing value as it is, still declared missing", {
  skip_if_not_installed("haven")
  x <- haven::labelled_spss(c(1, 9, 2, 1), labels = c(yes = 1, no = 2), na_values = 9)
  d <- data.frame(t = 1:4)
  d$x <- x
  got <- panel_lag(d, "x", time = "t")
  expect_same(got, x[c(NA, 1L, 2L, 3L)])
  expect_same(as.vector(unclass(got)), c(NA, 1, 9, 2))
  expect_same(is.na(got), c(TRUE, FALSE, TRUE, FALSE))
  expect_same(panel_lead(d, "x", time = "t"), x[c(2L, 3L, 4L, NA)])
})

test_that("fractional periods whose lags rounding would hide are refused with the way to whole periods", {
  refused <- function(what, advice) {
    paste0("`time` holds fractional periods that do not compare exactly: ", what, ". ", advice)
  }
  tenths <- data.frame(t = seq(0, 1, by = 0.1), x = 1:11)
  months <- data.frame(t = 2024 + (0:11) / 12, x = 1:12)
  cases <- list(
    # 0.3 - 0.1 is not 0.2: three of ten lags were NA
    list(quote(panel_lag(tenths, "x", time = "t", n = 0.1)),
         refused(paste("row 4 has the period 0.30000000000000004, and 0.30000000000000004 - 0.1 is",
                       "0.20000000000000004 in doubles, not the period 0.2 of row 3"),
                 "Pass whole period numbers: `round(t * 10)` as `time`, and `n` times 10.")),
    list(quote(panel_lag(tenths, "x", time = "t", n = 0.2)),
         refused(paste("row 4 has the period 0.30000000000000004, and 0.30000000000000004 - 0.2 is",
                       "0.10000000000000003 in doubles, not the period 0.1 of row 2"),
                 "Pass whole period numbers: `round(t * 10)` as `time`, and `n` times 10.")),
    # months given in fractional years: four of eleven lags were NA
    list(quote(panel_lag(months, "x", time = "t", n = 1 / 12)),
         refused(paste("row 3 has the period 2024.1666666666667, and 2024.1666666666667 - 0.08333333333333333",
                       "is 2024.0833333333335 in doubles, not the period 2024.0833333333333 of row 2"),
                 "Pass whole period numbers: `round(t * 12)` as `time`, and `n` times 12.")),
    list(quote(panel_lead(months, "x", time = "t", n = 1 / 12)),
         refused(paste("row 2 has the period 2024.0833333333333, and 2024.0833333333333 + 0.08333333333333333",
                       "is 2024.1666666666665 in doubles, not the period 2024.1666666666667 of row 3"),
                 "Pass whole period numbers: `round(t * 12)` as `time`, and `n` times 12.")),
    # a whole lag of fractional periods rounds too
    list(quote(panel_lag(data.frame(t = c(0.1, 1.1), x = 1:2), "x", time = "t")),
         refused("row 2 has the period 1.1, and 1.1 - 1 is 0.10000000000000009 in doubles, not the period 0.1 of row 1",
                 "Pass whole period numbers: `round(t * 10)` as `time`, and `n` times 10.")),
    # two periods that are one period computed two ways, in the second unit
    list(quote(panel_lag(data.frame(id = c(1, 2, 2, 1), t = c(0.3, 0.1 + 0.2, 0.3, 0.5), x = 1:4),
                         "x", time = "t", by = "id", n = 0.2)),
         refused("the periods 0.30000000000000004 of row 2 and 0.3 of row 3 differ only by the rounding of doubles",
                 "Pass whole period numbers: `round(t * 10)` as `time`, and `n` times 10.")),
    # times in seconds; no common factor found
    list(quote(panel_lag(data.frame(t = as.POSIXct("2024-01-01", tz = "UTC") + c(0, 0.1, 0.2), x = 1:3),
                         "x", time = "t", n = 0.1)),
         refused(paste("row 3 has the period 1704067200.2, and 1704067200.2 - 0.1 is 1704067200.1000001",
                       "in doubles, not the period 1704067200.1 of row 2"),
                 "Pass whole period numbers: `round(as.numeric(t) * 10)` as `time`, and `n` times 10.")),
    list(quote(panel_lag(data.frame(t = seq(0, 1, by = 1 / 7), x = 1:8), "x", time = "t", n = 1 / 7)),
         refused(paste("row 8 has the period 1, and 1 - 0.14285714285714285 is 0.8571428571428572",
                       "in doubles, not the period 0.8571428571428571 of row 7"),
                 paste("Pass whole period numbers, with `n` in the same periods",
                       "(as `round(t * 12)` and `n = 1` for months given in fractional years).")))
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  # the advice gives every lag
  expect_same(panel_lag(transform(tenths, t = round(t * 10)), "x", time = "t", n = 1), c(NA, 1:10))
  expect_same(panel_lag(transform(months, t = round(t * 12)), "x", time = "t", n = 1), c(NA, 1:11))
  # fractional periods that compare exactly, and gaps, are answered as they are
  expect_same(panel_lag(data.frame(t = c(2020, 2020.5, 2021.5, 2022.25), x = 1:4), "x", "t", n = 0.5),
              c(NA, 1L, NA, NA))
  expect_same(panel_lag(data.frame(t = c(0.1, 0.2, 0.4, NA, Inf), x = 1:5), "x", "t", n = 0.1),
              c(NA, 1L, NA, NA, NA))
})

test_that("rounding is told apart from a gap by 64 units in the last place", {
  # 2 + k units in the last place (each 2^-51), less 1, misses the period 1
  # by k of them: within 64 only rounding could have put the period there
  near <- function(k) data.frame(t = c(1, 2 + k * 2^-51), x = 1:2)
  advice <- "Pass whole period numbers: `round(t * 2)` as `time`, and `n` times 2."
  expect_error_no_call(panel_lag(near(64), "x", "t"), paste(
    "`time` holds fractional periods that do not compare exactly: row 2 has the period 2.0000000000000284,",
    "and 2.0000000000000284 - 1 is 1.0000000000000284 in doubles, not the period 1 of row 1.", advice))
  expect_error_no_call(panel_lead(near(64), "x", "t"), paste(
    "`time` holds fractional periods that do not compare exactly: row 1 has the period 1,",
    "and 1 + 1 is 2 in doubles, not the period 2.0000000000000284 of row 2.", advice))
  expect_same(panel_lag(near(65), "x", "t"), c(NA_integer_, NA_integer_))
  expect_same(panel_lead(near(65), "x", "t"), c(NA_integer_, NA_integer_))
  # two periods of one unit: the same rule
  expect_error_no_call(panel_lag(data.frame(t = c(1, 1 + 64 * 2^-52), x = 1:2), "x", "t", n = 0.5), paste(
    "`time` holds fractional periods that do not compare exactly: the periods 1 of row 1 and",
    "1.0000000000000142 of row 2 differ only by the rounding of doubles.", advice))
  expect_same(panel_lag(data.frame(t = c(1, 1 + 65 * 2^-52), x = 1:2), "x", "t", n = 0.5), c(NA_integer_, NA_integer_))
  # whole periods and lags are exact at any size
  expect_same(panel_lag(data.frame(t = c(2^52, 2^52 + 1), x = 1:2), "x", "t"), c(NA, 1L))
})

test_that("several distances give one column per column and distance, named by direction", {
  d <- panel_frame(2)
  d$y <- seq_len(nrow(d))
  got <- panel_lag(d, c("x", "y"), "year", by = "id", n = c(1, 2, -1, 0))
  expect_same(names(got), c("x_lag1", "x_lag2", "x_lead1", "x_lag0", "y_lag1", "y_lag2", "y_lead1", "y_lag0"))
  for (col in c("x", "y")) {
    for (n in c(1, 2, -1, 0)) {
      name <- paste0(col, if (n < 0) "_lead" else "_lag", abs(n))
      expect_same(got[[name]], lag_by_lookup(d, col, "id", "year", n), info = name)
    }
  }
  expect_same(names(panel_lead(d, "x", "year", by = "id", n = c(1, 3))), c("x_lead1", "x_lead3"))
  expect_same(names(panel_lag(d, "x", "year", by = "id", n = c(0.5, 1.5))), c("x_lag0.5", "x_lag1.5"))
  # one distance keeps the columns' names, one column and distance a vector
  expect_same(names(panel_lag(d, c("x", "y"), "year", by = "id", n = 2)), c("x", "y"))
  expect_same(panel_lag(d, "x", "year", by = "id", n = 2), got$x_lag2)
  skip_if_not_installed("data.table")
  dt <- panel_lag(data.table::as.data.table(d), "x", "year", by = "id", n = 1:2)
  expect_s3_class(dt, "data.table")
  expect_same(dt$x_lag2, got$x_lag2)
  skip_if_not_installed("collapse")
  # collapse's flag() on the same panel: a matrix of the lags
  expect_same(unname(unclass(collapse::flag(d$x, 1:2, g = d$id, t = d$year)))[, 2],
              got$x_lag2)
})

test_that("fill takes a value the column holds as it is, in absent periods only", {
  d <- data.frame(id = c(1, 1, 1, 2), t = c(1, 2, 4, NA), i = 1:4, x = c(0.5, 1.5, 2.5, 3.5),
                  b = c(TRUE, FALSE, TRUE, NA), s = c("a", "b", "c", "d"),
                  f = factor(c("lo", "hi", "lo", "hi"), levels = c("lo", "hi", "unused")),
                  day = as.Date("2024-01-01") + 0:3)
  # the row without a period keeps NA: its period is unknown, not absent
  expect_same(panel_lag(d, "i", "t", by = "id", fill = 0), c(0L, 1L, 0L, NA))
  expect_same(panel_lag(d, "i", "t", by = "id", fill = -7L), c(-7L, 1L, -7L, NA))
  expect_same(panel_lag(d, "x", "t", by = "id", fill = 0L), c(0, 0.5, 0, NA))
  expect_same(panel_lag(d, "x", "t", by = "id", fill = NaN), c(NaN, 0.5, NaN, NA))
  expect_same(panel_lead(d, "b", "t", by = "id", fill = FALSE), c(FALSE, FALSE, FALSE, NA))
  expect_same(panel_lag(d, "s", "t", by = "id", fill = ""), c("", "a", "", NA))
  expect_same(panel_lag(d, "f", "t", by = "id", fill = "unused"),
              factor(c("unused", "lo", "unused", NA), levels = c("lo", "hi", "unused")))
  expect_same(panel_lag(d, "day", "t", by = "id", fill = as.Date("2000-01-01")),
              as.Date(c("2000-01-01", "2024-01-01", "2000-01-01", NA)))
  expect_same(panel_lag(d, c("i", "x"), "t", by = "id", n = 1:2, fill = 9)$x_lag2, c(9, 9, 1.5, NA))
  expect_same(panel_lag(d, "i", "t", by = "id", fill = NA_character_), c(NA, 1L, NA, NA))
  refused <- list(
    list(quote(panel_lag(d, "i", "t", fill = 1.5)), "`fill` cannot be stored in the column `i` (integer): 1.5."),
    list(quote(panel_lag(d, "i", "t", fill = 2^31)), "`fill` cannot be stored in the column `i` (integer): 2147483648."),
    list(quote(panel_lag(d, "b", "t", fill = 1)), "`fill` cannot be stored in the column `b` (logical): 1."),
    list(quote(panel_lag(d, "x", "t", fill = "0")), "`fill` cannot be stored in the column `x` (numeric): \"0\"."),
    list(quote(panel_lag(d, "s", "t", fill = 0)), "`fill` cannot be stored in the column `s` (character): 0."),
    list(quote(panel_lag(d, "f", "t", fill = "mid")), "`fill` cannot be stored in the column `f` (factor): \"mid\"."),
    list(quote(panel_lag(d, "day", "t", fill = 0)), "`fill` cannot be stored in the column `day` (Date): 0."),
    list(quote(panel_lag(d, "day", "t", fill = "2024-01-01")),
         "`fill` cannot be stored in the column `day` (Date): \"2024-01-01\"."),
    list(quote(panel_lag(d, "x", "t", fill = c(1, 2))), "`fill` must be one value."),
    list(quote(panel_lag(d, "x", "t", fill = list(1))), "`fill` must be one value.")
  )
  for (case in refused) expect_error_no_call(eval(case[[1]]), case[[2]])
  skip_if_not_installed("haven")
  d$l <- haven::labelled_spss(c(1, 2, 9, 1), labels = c(yes = 1, no = 2), na_values = 9)
  got <- panel_lag(d, "l", "t", by = "id", fill = 2)
  expect_same(got, replace(d$l[c(NA, 1L, NA, NA)], c(1, 3), 2))
})

test_that("distances are checked with messages that name them", {
  d <- data.frame(t = 1:3, x = 1:3)
  for (bad in list(NA, numeric(0), Inf, "1", c(1, NaN), factor(1))) {
    expect_error_no_call(panel_lag(d, "x", "t", n = bad), "`n` must be finite numbers.")
    expect_error_no_call(panel_diff(d, "x", "t", n = bad), "`n` must be finite numbers.")
  }
  expect_error_no_call(panel_lag(d, "x", "t", n = c(1, 2, 1)), "`n` repeats the distance 1.")
  expect_error_no_call(panel_lead(d, "x", "t", n = c(0, -0)), "`n` repeats the distance 0.")
  expect_error_no_call(panel_growth(d, "x", "t", scale = NA), "`scale` must be one finite number.")
  expect_error_no_call(panel_growth(d, "x", "t", scale = c(1, 100)), "`scale` must be one finite number.")
})

test_that("changes and growth rates match the lags they come from, NA across gaps", {
  d <- panel_frame(3)
  d$x[2] <- NA
  d$k <- sample(c(1:5, NA), nrow(d), TRUE)
  for (n in c(1, 2, -1)) {
    before <- lag_by_lookup(d, "x", "id", "year", n)
    expect_same(panel_diff(d, "x", "year", by = "id", n = n), d$x - before)
    expect_same(panel_growth(d, "x", "year", by = "id", n = n), (d$x - before) / before * 100)
    expect_same(panel_growth(d, "x", "year", by = "id", n = n, scale = 1), (d$x - before) / before)
    k_before <- lag_by_lookup(d, "k", "id", "year", n)
    expect_same(panel_diff(d, "k", "year", by = "id", n = n), as.double(d$k) - k_before)
  }
  got <- panel_diff(d, c("x", "k"), "year", by = "id", n = c(1, -2))
  expect_same(names(got), c("x_diff1", "x_diff_lead2", "k_diff1", "k_diff_lead2"))
  expect_same(names(panel_growth(d, "x", "year", by = "id", n = 1:2)), c("x_growth1", "x_growth2"))
  # integer changes are exact doubles, never an overflow
  big <- data.frame(t = 1:2, k = c(-.Machine$integer.max, .Machine$integer.max))
  expect_same(panel_diff(big, "k", "t"), c(NA, 2 * .Machine$integer.max))
  # growth from 0 divides by 0, as the formula does
  expect_same(panel_growth(data.frame(t = 1:3, x = c(0, 5, 0)), "x", "t"), c(NA, Inf, -100))
  # collapse::fgrowth() and fdiff() on a panel with gaps
  skip_if_not_installed("collapse")
  expect_equal(panel_growth(d, "x", "year", by = "id"), collapse::fgrowth(d$x, g = d$id, t = d$year))
  expect_same(panel_diff(d, "x", "year", by = "id"), collapse::fdiff(d$x, g = d$id, t = d$year))
})

test_that("changes read values as the verbs do, and refuse what is not a number", {
  d <- data.frame(t = 1:3, s = c("a", "b", "c"), day = as.Date("2024-01-01") + 0:2)
  expect_error_no_call(panel_diff(d, "s", "t"), "`cols` must select logical, integer or double columns; not: s.")
  expect_error_no_call(panel_growth(d, "day", "t"),
                       "`cols` must select logical, integer or double columns; not: day.")
  skip_if_not_installed("haven")
  d$l <- haven::labelled_spss(c(10, 99, 12), na_values = 99)
  expect_same(panel_diff(d, "l", "t"), c(NA_real_, NA, NA))
  expect_same(panel_diff(d, "l", "t", n = 2), c(NA, NA, 2))
})

test_that("zoo's months and quarters lag by whole months and quarters, exactly", {
  skip_if_not_installed("zoo")
  # 2024 + m / 12 as a double misses 2024 + (m - 1) / 12 less 1 / 12
  ym <- zoo::as.yearmon(2024 + (0:11) / 12)
  d <- data.frame(month = ym, x = 1:12)
  expect_same(panel_lag(d, "x", "month"), c(NA, 1:11))
  expect_same(panel_lead(d, "x", "month", n = 3), c(4:12, NA, NA, NA))
  expect_same(panel_growth(d, "x", "month", n = 2, scale = 1), c(NA, NA, (3:12 - 1:10) / 1:10))
  # a missing month is a gap; quarters and years of months
  gap <- d[-5, ]
  expect_same(panel_lag(gap, "x", "month"), c(NA, 1:3, NA, 6:11))
  expect_same(panel_lag(data.frame(month = ym[c(1, 4, 12)], x = 1:3), "x", "month", unit = "quarter"),
              c(NA, 1L, NA))
  yq <- zoo::as.yearqtr(2000 + (0:7) / 4)
  q <- data.frame(id = rep(1:2, each = 4), q = yq, x = 1:8)
  expect_same(panel_lag(q, "x", "q", by = "id"), c(NA, 1:3, NA, 5:7))
  expect_same(panel_lag(data.frame(q = yq[c(1, 5)], x = 1:2), "x", "q", unit = "year"), c(NA, 1L))
  expect_same(panel_lag(q, "x", "q", n = 4), c(NA, NA, NA, NA, 1:4))
  expect_error_no_call(panel_lag(d, "x", "month", unit = "week"),
                       "`unit` must be \"month\" or \"quarter\" or \"year\" for yearmon times, which count months.")
  expect_error_no_call(panel_lag(q, "x", "q", unit = "month"),
                       "`unit` must be \"quarter\" or \"year\" for yearqtr times, which count quarters.")
  expect_error_no_call(panel_lag(data.frame(m = ym[c(1, 1)], x = 1:2), "x", "m"),
                       "`time` repeats the period Jan 2024 in rows 1 and 2.")
})
