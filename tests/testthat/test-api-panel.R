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
      expect_identical(panel_lag(d, "x", "year", by = "id", n = n * step),
                       lag_by_lookup(d, "x", "id", "year", n * step), info = paste(whole, n))
    }
    expect_identical(panel_lead(d, "x", "year", by = "id", n = step),
                     lag_by_lookup(d, "x", "id", "year", -step))
  }
})

test_that("the gap example, Date time, factor values and a single series", {
  d <- data.frame(t = c(1, 2, 3, 5), x = c(10, 20, 30, 50))
  expect_identical(panel_lag(d, "x", "t"), c(NA, 10, 20, NA))
  expect_identical(panel_lag(d, "x", "t", n = 2), c(NA, NA, 10, 30))
  expect_identical(panel_lead(d, "x", "t"), c(20, 30, NA, NA))
  dates <- data.frame(day = as.Date("2024-03-01") + c(0, 1, 3),
                      g = factor(c("u", "v", "w"), levels = c("w", "v", "u")))
  got <- panel_lag(dates, "g", "day")
  expect_identical(got, factor(c(NA, "u", NA), levels = c("w", "v", "u")))
  # usable inside transform()
  out <- transform(d, x_lag = panel_lag(d, "x", "t"))
  expect_identical(out$x_lag, c(NA, 10, 20, NA))
})

test_that("fractional periods beside whole ones lag like any others", {
  d <- data.frame(t = c(1, 0.5), v = c("a", "b"))
  expect_identical(panel_lag(d, "v", time = "t", n = 0.5), c("b", NA))
  expect_identical(panel_lead(d, "v", time = "t", n = 0.5), c(NA, "a"))
  d <- data.frame(id = c(1, 1, 1, 2, 2), t = c(2002, 2001, 2000.5, 2001, 2000),
                  x = c(10, 20, 30, 40, 50))
  expect_identical(panel_lag(d, "x", "t", by = "id"), c(20, NA, NA, 50, NA))
})

test_that("a unit whose periods repeat is an error naming the unit", {
  d <- data.frame(id = c(1, 1, 2, 2, 2), wave = c("a", "a", "b", "b", "b"),
                  t = c(1, 2, 1, 2, 2), x = 1:5)
  expect_error(panel_lag(d, "x", "t", by = "id"),
               "`time` repeats a period within the unit id = 2.", fixed = TRUE)
  expect_error(panel_lag(d, "x", "t", by = c("id", "wave")),
               "`time` repeats a period within the unit id = 2, wave = b.", fixed = TRUE)
  expect_identical(panel_lag(d[1:4, ], "x", "t", by = "id"), c(NA, 1L, NA, 3L))
  d$t <- d$t / 3
  expect_error(panel_lag(d, "x", "t", by = "id"),
               "`time` repeats a period within the unit id = 2.", fixed = TRUE)
  expect_error(panel_lag(d, "x", "t"), "`time` repeats a period.", fixed = TRUE)
})

test_that("arguments are checked with messages that name them", {
  d <- data.frame(t = 1:3, x = 1:3, s = c("a", "b", "c"))
  expect_error(panel_lag(d, "x", "s"),
               "`time` must select a numeric, Date or POSIXct column.", fixed = TRUE)
  expect_error(panel_lag(d, "x", "t", n = NA), "`n` must be one finite number.", fixed = TRUE)
  expect_error(panel_lag(d, "x", c("t", "x")), "`time` must select one column.", fixed = TRUE)
  expect_error(panel_lag(d, "x", "nope"),
               "`time` names columns that do not exist: nope", fixed = TRUE)
  missing_time <- "`time` is missing: give the time column by name or position."
  expect_error(panel_lag(d, "x"), missing_time, fixed = TRUE)
  expect_error(panel_lead(d, "x", by = "s"), missing_time, fixed = TRUE)
})
