#' Lagged and leading values within panel units
#'
#' `panel_lag()` gives every row the value of `cols` that its panel unit had
#' `n` periods earlier; `panel_lead()` the value `n` periods later. Time may
#' have gaps: when the exact earlier (later) period is absent from the unit,
#' the result is `NA`, never the nearest period present. Rows need not be
#' sorted; the result is in the order of the rows of `data`, ready for
#' [transform()], [within()] or `dplyr::mutate()`.
#'
#' A unit that has the same period twice is an error naming the period, the
#' two rows and the unit. Rows with a missing or infinite period get `NA` and
#' are nobody's lag.
#'
#' Periods are compared exactly. Whole numbers (years, period numbers, days
#' of a `Date`, calendar periods) always are; fractional ones only where
#' their doubles are exact, as halves and quarters are, for 0.3 - 0.1 is not
#' 0.2 in doubles. Where a lag of fractional periods would depend on such
#' rounding, the call is refused rather than answered with an `NA` for a lag
#' that exists: when a period less `n` misses a period of its unit by at
#' most 64 units in the last place of the largest of the period, `n` and the
#' period missed (a relative \eqn{2^{-46}}{2^-46}, about 1.4e-14), or when two
#' periods of one unit lie that close. The message shows the factor that makes the periods
#' whole: months given in fractional years, `2024 + (0:11) / 12` with
#' `n = 1/12`, lag exactly as `round(t * 12)` with `n = 1`.
#'
#' Dates and times count `n` in days and seconds unless a calendar `unit` is
#' given: then each time is turned into a whole period number first, so that
#' `n = 1, unit = "month"` is the previous calendar month whatever its
#' length, and a monthly panel dated on the 1st, the 15th or the last day of
#' each month lags the same way. A time off its unit's grid (a date in the
#' middle of a quarter of quarterly data) belongs to the period that holds it,
#' as `zoo::as.yearqtr()` has it; two times of one unit in the same period are
#' a repeated period. Weeks begin on Mondays (ISO 8601). A `POSIXct` time is
#' read on the calendar of its own time zone.
#'
#' @param data A data frame (tibble, data.table, dplyr grouped data frame)
#'   or a list of columns.
#' @param cols The column to lag, by name or position, of any type (several
#'   give a data frame with one lagged column each).
#' @param time The time column, by name or position: numbers, `Date` or
#'   `POSIXct`, in whatever unit `n` counts.
#' @param by The panel units: columns of `data` by name or position, a list of
#'   key vectors, a grouping object from [as_grouping()], or `NULL` (the groups
#'   of a dplyr grouped data frame, else a single time series). On a dplyr
#'   grouped data frame `by` adds to its groups, as `group_by(.add = TRUE)`
#'   does.
#' @param n The distance in periods of `time`: one number; 0 gives the value
#'   itself. A whole number when `unit` is given.
#' @param unit `NULL` to count in the units of `time` itself (numbers as they
#'   are, days of a `Date`, seconds of a `POSIXct`), or the calendar period
#'   of a `Date` or `POSIXct` time: `"day"`, `"week"`, `"month"`, `"quarter"`
#'   or `"year"`.
#' @return A vector as long as `data` has rows, of the type and class of the
#'   column (a data frame of such vectors when `cols` selects several), with
#'   the values copied as `x[rows]` copies them: a declared missing value of
#'   a labelled vector is lagged as it is, still declared missing.
#' @examples
#' # The chicks of ChickWeight are weighed on days 0, 2, 4, ... (and 21), so
#' # a one-day lag is NA, a two-day lag is the previous weighing
#' cw <- as.data.frame(ChickWeight)
#' cw$weight_2days_ago <- panel_lag(cw, "weight", time = "Time", by = "Chick", n = 2)
#' cw$weight_next <- panel_lead(cw, "weight", time = "Time", by = "Chick", n = 2)
#' head(cw, 13)
#'
#' # Monthly data dated on varying days; March is missing, so April has no
#' # lag, whatever the number of days between the dates
#' m <- data.frame(date = as.Date(c("2024-01-31", "2024-02-29", "2024-04-15", "2024-05-01")),
#'                 sales = c(10, 12, 15, 11))
#' panel_lag(m, "sales", time = "date", unit = "month")
#'
#' # Inside transform(): a single series, gaps in time give NA
#' d <- data.frame(year = c(2001, 2002, 2003, 2005), sales = c(10, 12, 15, 11))
#' transform(d, last_year = panel_lag(d, "sales", time = "year"))
#' @export
panel_lag <- function(data, cols, time, by = NULL, n = 1, unit = NULL) {
  check_lag_distance(n)
  if (!is.null(unit)) {
    check_choice(unit, c("day", "week", "month", "quarter", "year"), "unit")
    if (n != trunc(n)) stop_arg("`n` must be a whole number of periods when `unit` is given.")
  }
  if (missing(time)) stop_arg("`time` is missing: give the time column by name or position.")
  # A lag copies values: a declared missing value stays, declared missing.
  v <- value_columns(data, cols, numeric = FALSE, keep_declared = TRUE)
  periods <- select_columns(data, time, "time")
  if (length(periods) != 1L) stop_arg("`time` must select one column.")
  time_name <- names(periods)
  periods <- times <- periods[[1L]]
  # Times are read by value like any other column (integer64 exactly,
  # declared missing periods as NA); a difftime or an unknown class is no
  # calendar.
  if (!inherits(periods, c("Date", "POSIXct"))) {
    periods <- if (is_number_column(periods)) plain_values(periods, times = FALSE)
    if (is.null(periods)) {
      stop_arg("`time` must select a numeric, Date or POSIXct column.", class = "brisvane_error_column")
    }
  }
  periods <- if (is.null(unit)) as_plain_double(periods) else calendar_periods(periods, unit)
  grouping <- resolve_grouping(data, by, "sorted", v$n)
  index <- panel_index(periods, grouping, as.double(n))
  if (is.null(index)) stop_repeated_period(periods, grouping, times, unit)
  check_unrounded_lags(periods, grouping, as.double(n), index, time_name, times)
  lagged <- lapply(v$columns, lagged_values, index = index)
  if (length(lagged) == 1L) return(lagged[[1L]])
  as_input_kind(key_frame(lagged, v$n), data)
}

#' @rdname panel_lag
#' @export
panel_lead <- function(data, cols, time, by = NULL, n = 1, unit = NULL) {
  check_lag_distance(n)
  panel_lag(data, cols, time, by, -n, unit)
}

check_lag_distance <- function(n) {
  if (!is.numeric(n) || is.object(n) || length(n) != 1L || !is.finite(n)) {
    stop_arg("`n` must be one finite number.")
  }
}

# Whole period numbers of Date or POSIXct times: days since 1970-01-01,
# weeks since the Monday 1970-01-05, and months, quarters and years counted
# from year 0.  Each is read off the calendar fields of the time, in its own
# time zone, so a time anywhere inside a period gives that period's number;
# a missing or infinite time stays missing or infinite, which the lag treats
# as no period.
calendar_periods <- function(time, unit) {
  if (!inherits(time, c("Date", "POSIXct"))) {
    stop_arg("`unit` applies to Date or POSIXct times; numeric times count in their own units.")
  }
  if (unit %in% c("day", "week")) {
    days <- if (inherits(time, "Date")) floor(as_plain_double(time)) else {
      as.double(as.Date(as.POSIXlt(time)))
    }
    return(if (unit == "day") days else floor((days - 4) / 7))
  }
  fields <- as.POSIXlt(time)
  year <- fields$year + 1900
  switch(unit,
    month = year * 12 + fields$mon,
    quarter = year * 4 + fields$mon %/% 3,
    year = as.double(year)
  )
}

# The values of a column at the lagged rows: plain vectors of numbers or
# logicals gathered natively, any other column subset by R, which keeps its
# class and attributes.
lagged_values <- function(x, index) {
  if (is.null(attributes(x)) && typeof(x) %in% c("double", "integer", "logical")) {
    return(panel_lag_values(x, index))
  }
  x[index]
}

# Row of the lagged observation of every row (NA where there is none),
# found natively for all units at once from their codes; NULL when a unit
# has a period twice.
panel_index <- function(periods, grouping, lag) {
  panel_lag_rows(periods, grouping$codes, grouping$n_groups, lag)
}

# Names the first unit, in key order, that has a period twice, with the
# period and both rows (rows without a finite period take no part).  With a
# calendar `unit` the two times differ and share their period: both are
# shown.
stop_repeated_period <- function(periods, grouping, times, unit) {
  rows <- which(is.finite(periods))
  rows <- rows[order(grouping$codes[rows], periods[rows], rows, method = "radix")]
  m <- length(rows)
  first <- which(grouping$codes[rows[-1L]] == grouping$codes[rows[-m]] &
                 periods[rows[-1L]] == periods[rows[-m]])[1L]
  pair <- rows[c(first, first + 1L)]
  where <- sprintf("rows %d and %d%s", pair[1L], pair[2L], unit_named(grouping, pair[1L]))
  if (is.null(unit)) {
    stop_arg(sprintf("`time` repeats the period %s in %s.", time_text(times, periods, pair[1L]), where))
  }
  stop_arg(sprintf("`time` repeats a %s in %s: %s and %s fall in the same %s.", unit, where,
                   time_text(times, periods, pair[1L]), time_text(times, periods, pair[2L]), unit))
}

# " of the unit id = 2, wave = b" for the unit of a row, "" for a single
# series.
unit_named <- function(grouping, row) {
  keys <- grouping$keys
  if (!ncol(keys)) return("")
  shown <- vapply(keys, function(v) format(v[grouping$codes[row]]), "")
  paste(" of the unit", paste(names(keys), "=", shown, collapse = ", "))
}

# A time as the analyst wrote it: a date or time in its own format, a number
# with the digits that tell it from its neighbours.
time_text <- function(times, periods, row) {
  if (inherits(times, c("Date", "POSIXct"))) return(format(times[row]))
  exact_text(periods[row])
}

# The shortest decimal text that reads back as the same double, so that two
# doubles that differ only by rounding are shown to differ.
exact_text <- function(x) {
  for (digits in 15:17) {
    text <- format(x, digits = digits)
    if (as.double(text) == x) break
  }
  text
}

# Lags of fractional periods are exact comparisons of doubles, in which
# 0.3 - 0.1 is not 0.2: where the answer would depend on such rounding (a
# missed lag, or two periods of one unit that differ only by rounding) the
# call is refused with the way to pass whole period numbers, which compare
# exactly.  Whole periods and lags cost the check one native pass.
check_unrounded_lags <- function(periods, grouping, lag, index, name, times) {
  pair <- panel_lag_rounding(periods, grouping$codes, grouping$n_groups, lag, index)
  if (!length(pair)) return(invisible())
  p <- periods[pair]
  target <- p[1L] - lag
  what <- if (abs(p[1L] - p[2L]) < abs(target - p[2L])) {
    pair <- sort(pair)
    sprintf("the periods %s of row %d and %s of row %d differ only by the rounding of doubles",
            exact_text(periods[pair[1L]]), pair[1L], exact_text(periods[pair[2L]]), pair[2L])
  } else {
    sprintf("row %d has the period %s, and %s %s %s is %s in doubles, not the period %s of row %d",
            pair[1L], exact_text(p[1L]), exact_text(p[1L]), if (lag < 0) "+" else "-",
            exact_text(abs(lag)), exact_text(target), exact_text(p[2L]), pair[2L])
  }
  stop_arg(sprintf("`time` holds fractional periods that do not compare exactly: %s. %s",
                   what, whole_period_advice(periods, lag, name, times)))
}

# The way to whole period numbers: the smallest common number of periods
# per unit of `time` that makes every period and the lag whole, where one
# does.  Dates and times are numbers only once unclassed.
whole_period_advice <- function(periods, lag, name, times) {
  if (inherits(times, c("Date", "POSIXct"))) name <- sprintf("as.numeric(%s)", name)
  values <- c(unique(periods[is.finite(periods)]), lag)
  for (per_unit in c(2, 3, 4, 5, 6, 10, 12, 20, 24, 25, 50, 52, 60, 100, 360, 365, 1000, 3600,
                     1e4, 1e5, 1e6)) {
    scaled <- values * per_unit
    if (all(abs(scaled - round(scaled)) <= 1e-9 * pmax(1, abs(scaled)))) {
      return(sprintf("Pass whole period numbers: `round(%s * %s)` as `time`, and `n` times %s.",
                     name, format(per_unit, scientific = FALSE), format(per_unit, scientific = FALSE)))
    }
  }
  paste("Pass whole period numbers, with `n` in the same periods",
        "(as `round(t * 12)` and `n = 1` for months given in fractional years).")
}
