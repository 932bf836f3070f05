#' Lagged and leading values within panel units
#'
#' `panel_lag()` gives every row the value of `cols` that its panel unit had
#' `n` periods earlier; `panel_lead()` the value `n` periods later. Time may
#' have gaps: when the exact earlier (later) period is absent from the unit,
#' the result is `NA`, never the nearest period present. Rows need not be
#' sorted; the result is in the order of the rows of `data`, ready for
#' [transform()], [within()] or `dplyr::mutate()`.
#'
#' A unit that has the same period twice is an error naming the unit. Rows
#' with a missing or infinite period get `NA` and are nobody's lag.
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
#'   of a dplyr grouped data frame, else a single time series).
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
  periods <- periods[[1L]]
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
# found natively for all units at once from their codes.
panel_index <- function(periods, grouping, lag) {
  index <- panel_lag_rows(periods, grouping$codes, grouping$n_groups, lag)
  if (is.null(index)) stop_repeated_period(periods, grouping)
  index
}

# Names the first unit, in key order, that has a period twice (rows without
# a finite period take no part).
stop_repeated_period <- function(periods, grouping) {
  valid <- is.finite(periods)
  p <- periods[valid]
  u <- grouping$codes[valid]
  o <- order(u, p, method = "radix")
  us <- u[o]
  ps <- p[o]
  m <- length(o)
  first <- which(us[-1L] == us[-m] & ps[-1L] == ps[-m])[1L]
  keys <- grouping$keys
  if (!ncol(keys)) stop_arg("`time` repeats a period.")
  shown <- vapply(keys, function(v) format(v[us[first]]), "")
  stop_arg(sprintf("`time` repeats a period within the unit %s.",
                   paste(names(keys), "=", shown, collapse = ", ")))
}
