# Rolling windows over past periods, against a brute-force loop over each
# row's window and a data.table non-equi join.

# R's own statistics of one window's values, by the verbs' rules for
# missing values: NA beats NaN in the sum, mean, min and max, the sd of a
# window with a missing value is NA, and a window without observations has
# the sum 0, the mean NaN and no other statistic.
window_statistic <- function(v, stat, na_rm) {
  if (na_rm) v <- v[!is.na(v)]
  if (stat == "n") return(length(v))
  if (anyNA(v)) {
    if (stat == "sd") return(NA_real_)
    return(if (any(is.na(v) & !is.nan(v))) NA_real_ else NaN)
  }
  if (!length(v)) return(switch(stat, sum = 0, mean = NaN, NA_real_))
  switch(stat,
    sum = sum(as.double(v)),
    mean = mean(v),
    sd = sd(v),
    min = as.double(min(v)),
    max = as.double(max(v))
  )
}

# For every row: the values of its unit's rows whose period lies in
# (t - window, t], in period order, through a loop over the rows.
roll_by_loop <- function(x, unit, period, window, stat, na_rm = FALSE) {
  out <- vapply(seq_along(x), function(i) {
    t <- period[i]
    if (!is.finite(t)) return(NA_real_)
    same <- which(unit %in% unit[i] & is.finite(period) & period > t - window & period <= t)
    window_statistic(x[same[order(period[same])]], stat, na_rm)
  }, 1)
  if (stat == "n") as.integer(out) else out
}

# A panel of units observed in some of 30 periods, rows shuffled: units of
# one row, an NA key, rows without a period, and values with NA, NaN,
# infinities and signed zeros.
roll_panel <- function(seed, n_units = 12, integer_values = FALSE) {
  set.seed(seed)
  d <- do.call(rbind, lapply(seq_len(n_units), function(u) {
    size <- if (u %% 5 == 0) 1 else sample(2:20, 1)
    data.frame(id = u, t = sort(sample(1:30, size)))
  }))
  d$id[d$id == 3] <- NA
  m <- nrow(d)
  d$x <- if (integer_values) sample(c(-5:5, NA), m, TRUE) else round(rnorm(m), 1)
  if (!integer_values) {
    hit <- sample.int(m, 12)
    d$x[hit] <- c(NA, NA, NaN, NaN, Inf, -Inf, Inf, 0, -0, -0, 0, 1e308)
  }
  d$t[sample.int(m, 2)] <- c(NA, Inf)
  d[sample.int(m), ]
}

roll_stats <- c("mean", "sum", "n", "sd", "min", "max")

test_that("every statistic matches a loop over each row's window", {
  for (integer_values in c(FALSE, TRUE)) {
    d <- roll_panel(1, integer_values = integer_values)
    for (window in c(1, 2, 5, 40)) {
      for (na_rm in c(FALSE, TRUE)) {
        got <- panel_roll(d, "x", "t", by = "id", window = window, na_rm = na_rm)
        for (stat in roll_stats) {
          expect_same(got[[paste0("x_", stat)]],
                      roll_by_loop(d$x, d$id, d$t, window, stat, na_rm),
                      info = paste(integer_values, window, na_rm, stat))
        }
      }
    }
  }
})

test_that("sums and means are those of sum() and mean() to the bit, where sliding sums drift", {
  # values whose running sum loses the small ones: a sum slid along by
  # adding and subtracting keeps the error of the 1e16 that left the window
  d <- data.frame(t = 1:6, x = c(1e16, 1, 1, -1e16, 0.1, 0.2))
  got <- panel_roll(d, "x", "t", window = 2, stats = c("sum", "mean", "sd"))
  for (i in 1:6) {
    v <- d$x[max(1, i - 1):i]
    expect_same(got$x_sum[i], sum(v))
    expect_same(got$x_mean[i], mean(v))
    expect_same(got$x_sd[i], if (length(v) > 1) sd(v) else NA_real_)
  }
  expect_same(got$x_sum[6], 0.1 + 0.2)
  # long windows of random doubles
  set.seed(3)
  d <- data.frame(id = rep(1:3, each = 200), t = rep(1:200, 3), x = rexp(600) * 10^runif(600, -3, 3))
  got <- panel_roll(d, "x", "t", by = "id", window = 50, stats = c("sum", "mean", "sd"))
  for (stat in c("sum", "mean", "sd")) {
    expect_same(got[[paste0("x_", stat)]], roll_by_loop(d$x, d$id, d$t, 50, stat))
  }
  # integer sums beyond 2^53 in their sum, exact
  big <- data.frame(t = 1:4, x = c(.Machine$integer.max, .Machine$integer.max, 1L, -3L))
  expect_same(panel_roll(big, "x", "t", window = 3, stats = "sum"),
              c(2147483647, 4294967294, 4294967295, 2147483645))
  expect_same(panel_roll(big, "x", "t", window = 2, stats = "mean"),
              c(mean(big$x[1]), mean(big$x[1:2]), mean(big$x[2:3]), mean(big$x[3:4])))
})

test_that("windows match a data.table non-equi join of each row's past periods", {
  skip_if_not_installed("data.table")
  set.seed(5)
  d <- data.frame(firm = sample(c("a", "b", "c", "d"), 400, TRUE), year = as.double(sample(1980:2020, 400, TRUE)))
  d <- d[!duplicated(d[c("firm", "year")]), ]
  d$x <- round(rnorm(nrow(d), 50, 10), 2)
  d$row <- seq_len(nrow(d))
  for (window in c(3, 10)) {
    # evaluated where data.table's syntax is known
    want <- eval(quote({
      dt <- data.table::as.data.table(d)
      dt[, lo := year - window]
      # the rows of x whose window (lo, year] holds the year of a row of i
      pairs <- dt[dt, on = .(firm, lo < year, year >= year), .(row = x.row, x = i.x, year = i.year),
                  allow.cartesian = TRUE, nomatch = NULL]
      data.table::setorder(pairs, row, year)
      # R's own functions, not data.table's optimised versions of them
      pairs[, .(sum = base::sum(x), mean = base::mean(x), n = .N, sd = stats::sd(x)), keyby = row]
    }), list(d = d, window = window), globalenv())
    got <- panel_roll(d, "x", "year", by = "firm", window = window, stats = c("sum", "mean", "n", "sd"))
    expect_same(got$x_n, want$n)
    expect_same(got$x_sum, want$sum)
    expect_same(got$x_mean, want$mean)
    expect_same(got$x_sd, want$sd)
  }
})

test_that("calendar units and zoo's months count whole periods across gaps", {
  set.seed(7)
  months <- seq(as.Date("2020-01-01"), by = "month", length.out = 36)
  d <- do.call(rbind, lapply(1:4, function(u) {
    m <- sort(sample(months, 20))
    data.frame(id = u, date = m + sample(0:27, 20, TRUE), x = round(runif(20, 0, 100)))
  }))
  d <- d[sample.int(nrow(d)), ]
  month <- as.numeric(format(d$date, "%Y")) * 12 + as.numeric(format(d$date, "%m"))
  for (stat in c("mean", "n", "max")) {
    expect_same(panel_roll(d, "x", "date", by = "id", window = 3, stats = stat, unit = "month"),
                roll_by_loop(d$x, d$id, month, 3, stat))
  }
  quarter <- floor((month - 1) / 3)
  once <- !duplicated(data.frame(d$id, quarter))
  expect_same(panel_roll(d[once, ], "x", "date", by = "id", window = 2, stats = "sum", unit = "quarter"),
              roll_by_loop(d$x[once], d$id[once], quarter[once], 2, "sum"))
  skip_if_not_installed("zoo")
  d$ym <- zoo::as.yearmon(d$date)
  expect_same(panel_roll(d, "x", "ym", by = "id", window = 3, stats = "mean"),
              roll_by_loop(d$x, d$id, month, 3, "mean"))
  d$yq <- zoo::as.yearqtr(d$date)
  d2 <- d[!duplicated(d[c("id", "yq")]), ]
  q2 <- floor((as.numeric(format(d2$date, "%Y")) * 12 + as.numeric(format(d2$date, "%m")) - 1) / 3)
  expect_same(panel_roll(d2, "x", "yq", by = "id", window = 4, stats = "sum"),
              roll_by_loop(d2$x, d2$id, q2, 4, "sum"))
})

test_that("keys of every type, empty and one-row units, tibbles and grouped data frames", {
  d <- roll_panel(2)
  want <- roll_by_loop(d$x, d$id, d$t, 4, "mean", TRUE)
  keyed <- list(
    integer = as.integer(d$id), character = as.character(d$id),
    factor = factor(d$id, levels = c(0:20)), double = d$id + 0.5
  )
  for (type in names(keyed)) {
    d$key <- keyed[[type]]
    expect_same(panel_roll(d, "x", "t", by = "key", window = 4, stats = "mean", na_rm = TRUE),
                roll_by_loop(d$x, d$key, d$t, 4, "mean", TRUE), info = type)
  }
  # a single series
  s <- d[d$id %in% 1, ]
  expect_same(panel_roll(s, "x", "t", window = 2, stats = "n"),
              roll_by_loop(s$x, s$id, s$t, 2, "n"))
  skip_if_not_installed("dplyr")
  tb <- dplyr::as_tibble(d)
  got <- panel_roll(dplyr::group_by(tb, id), "x", "t", window = 4, stats = c("mean", "n"), na_rm = TRUE)
  expect_s3_class(got, "tbl_df")
  expect_same(got$x_mean, want)
  expect_same(names(got), c("x_mean", "x_n"))
  expect_same(panel_roll(d, c("x", "t"), "t", by = "id", stats = "n")$t_n,
              panel_roll(d, "x", "t", by = "id", stats = "n"))
})

test_that("dates keep their class in means and extremes; repeats and fractions are refused", {
  d <- data.frame(id = c(1, 1, 1, 2), t = c(1, 2, 4, 1),
                  day = as.Date(c("2024-01-01", "2024-01-03", "2024-01-10", "2024-02-01")))
  got <- panel_roll(d, "day", "t", by = "id", window = 2, stats = c("min", "max", "mean"))
  expect_same(got$day_min, as.Date(c("2024-01-01", "2024-01-01", "2024-01-10", "2024-02-01")))
  expect_same(got$day_mean, structure(c(19723, 19724, 19732, 19754), class = "Date"))
  expect_error(panel_roll(d, "day", "t", by = "id", stats = "sum"),
               "`stats` holds sum, which dates and times do not have: day.", fixed = TRUE)
  expect_error_no_call(panel_roll(data.frame(id = c(1, 2, 2), t = c(1, 3, 3), x = 1:3), "x", "t", by = "id"),
                       "`time` repeats the period 3 in rows 2 and 3 of the unit id = 2.")
  expect_error_no_call(panel_roll(data.frame(t = c(2001, 2001.5), x = 1:2), "x", "t"), paste(
    "`time` holds fractional periods, which a window cannot count exactly: row 2 has the period 2001.5.",
    "Pass whole period numbers: `round(t * 2)` as `time`, and `window` times 2."))
  expect_error_no_call(panel_roll(data.frame(t = c(1, 2^54), x = 1:2), "x", "t"),
    "`time` holds periods beyond 2^53, which a window cannot count exactly: row 2 has the period 18014398509481984.")
})

test_that("arguments are checked with messages that name them", {
  d <- data.frame(t = 1:3, x = c(1, 2, 3), s = c("a", "b", "c"))
  cases <- list(
    list(quote(panel_roll(d, "x", "t", window = 0)), "`window` must be one whole number of periods from 1 up."),
    list(quote(panel_roll(d, "x", "t", window = 2.5)), "`window` must be one whole number of periods from 1 up."),
    list(quote(panel_roll(d, "x", "t", window = c(2, 3))), "`window` must be one whole number of periods from 1 up."),
    list(quote(panel_roll(d, "x", "t", stats = c("mean", "median"))),
         "`stats` holds unknown statistics: median. Known: mean, sum, n, sd, min, max."),
    list(quote(panel_roll(d, "x", "t", stats = character())), "`stats` must name at least one statistic."),
    list(quote(panel_roll(d, "x", "t", na_rm = NA)), "`na_rm` must be TRUE or FALSE."),
    list(quote(panel_roll(d, "s", "t")), "`cols` must select logical, integer or double columns; not: s."),
    list(quote(panel_roll(d, "x")), "`time` is missing: give the time column by name or position."),
    list(quote(panel_roll(d, "x", "t", unit = "month")),
         "`unit` applies to Date or POSIXct times; numeric times count in their own units.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  # a statistic asked for twice gives one column
  expect_same(names(panel_roll(d, "x", "t", stats = c("n", "sum", "n"))), c("x_n", "x_sum"))
})

test_that("windows are identical on any thread count", {
  set.seed(11)
  n <- 40000
  d <- data.frame(id = sample(c(1:2000, NA), n, TRUE), t = sample(1:60, n, TRUE))
  d <- d[!duplicated(d), ]
  d$x <- replace(rnorm(nrow(d)) * 1e3, sample.int(nrow(d), 50), c(NA, NaN, Inf, -Inf, -0))
  d$i <- sample(c(-1000:1000, NA), nrow(d), TRUE)
  d$t[sample.int(nrow(d), 10)] <- NA
  for (na_rm in c(FALSE, TRUE)) {
    expect_same_for_any_threads(panel_roll(d, c("x", "i"), "t", by = "id", window = 7, na_rm = na_rm))
  }
  # one long series
  s <- data.frame(t = 1:30000, x = rnorm(30000))
  expect_same_for_any_threads(panel_roll(s, "x", "t", window = 5, stats = c("sum", "sd")))
})
