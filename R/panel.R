#' Lagged and leading values within panel units
#'
#' `panel_lag()` gives every row the value of `cols` that its panel unit had
#' `n` periods earlier; `panel_lead()` the value `n` periods later. Time may
#' have gaps: when the exact earlier (later) period is absent from the unit,
#' the result is `fill` (`NA` by default), never the nearest period present.
#' Rows need not be sorted; the result is in the order of the rows of
#' `data`, ready for [transform()], [within()] or `dplyr::mutate()`.
#'
#' A unit that has the same period twice is an error naming the period, the
#' two rows and the unit. Rows with a missing or infinite period get `NA`
#' (not `fill`: their period is unknown rather than absent) and are nobody's
#' lag.
#'
#' Several distances `n` give one column per distance and value column,
#' named `<column>_lag<n>` for lags and `<column>_lead<n>` for leads (a
#' negative `n` of `panel_lag()` is a lead and the reverse), as in
#' `x_lag1, x_lag2, y_lag1, y_lag2` for `cols = c("x", "y"), n = 1:2`; one
#' distance keeps the names of the columns.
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
#' Months and quarters of the zoo package (`yearmon`, `yearqtr`), which
#' store such fractional years, are read exactly that way: a `yearmon` time
#' is the whole month number `round(12 * t)` and a `yearqtr` time the
#' quarter number `round(4 * t)`, so `n` counts months or quarters, and
#' `unit = "quarter"` or `"year"` counts in those longer periods.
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
#' @param time The time column, by name or position: numbers, `Date`,
#'   `POSIXct`, or zoo's `yearmon` or `yearqtr`, in whatever unit `n` counts.
#' @param by The panel units: columns of `data` by name or position, a list of
#'   key vectors, a grouping object from [as_grouping()], or `NULL` (the groups
#'   of a dplyr grouped data frame, else a single time series). On a dplyr
#'   grouped data frame `by` adds to its groups, as `group_by(.add = TRUE)`
#'   does.
#' @param n The distances in periods of `time`: a number, or several
#'   different numbers for one column each; 0 gives the value itself. Whole
#'   numbers when `unit` is given.
#' @param unit `NULL` to count in the units of `time` itself (numbers as they
#'   are, days of a `Date`, seconds of a `POSIXct`, months of a `yearmon`,
#'   quarters of a `yearqtr`), or the calendar period of a `Date` or
#'   `POSIXct` time: `"day"`, `"week"`, `"month"`, `"quarter"` or `"year"`
#'   (of a `yearmon` time `"month"`, `"quarter"` or `"year"`, of a `yearqtr`
#'   time `"quarter"` or `"year"`).
#' @param fill The value of rows whose earlier (later) period is absent from
#'   their unit: `NA`, or one value that the column can hold as it is, of
#'   its type and class (a whole number for an integer column, a level for a
#'   factor, a date for a `Date`); any other is refused by name rather than
#'   converted.
#' @return A vector as long as `data` has rows, of the type and class of the
#'   column (a data frame of such vectors, of the kind of `data`, when `cols`
#'   selects several or `n` holds several distances), with the values copied
#'   as `x[rows]` copies them: a declared missing value of a labelled vector
#'   is lagged as it is, still declared missing.
#' @seealso [panel_diff()] and [panel_growth()] for changes over periods,
#'   [panel_roll()] for rolling windows.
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
#' # Inside transform(): a single series, gaps in time give NA, or `fill`
#' d <- data.frame(year = c(2001, 2002, 2003, 2005), sales = c(10, 12, 15, 11))
#' transform(d, last_year = panel_lag(d, "sales", time = "year"))
#' panel_lag(d, "sales", time = "year", fill = 0)
#'
#' # several lags at once
#' panel_lag(d, "sales", time = "year", n = 1:2)
#' @export
panel_lag <- function(data, cols, time, by = NULL, n = 1, unit = NULL, fill = NA) {
  if (is_partitions(data)) return(partitioned_call("panel_lag", environment()))
  check_lag_distances(n, unit)
  if (missing(time)) stop_missing_time()
  # A lag copies values: a declared missing value stays, declared missing.
  v <- value_columns(data, cols, numeric = FALSE, keep_declared = TRUE)
  panel <- panel_periods(data, time, by, unit, v$n)
  fills <- Map(checked_fill, list(fill), v$columns, names(v$columns))
  lagged <- by_distance(panel, v$columns, n, function(x, index, x_fill) {
    filled(lagged_values(x, index), x_fill, index, panel$periods)
  }, fills)
  panel_result(lagged, v, n, "lag", "lead", data)
}

#' @rdname panel_lag
#' @export
panel_lead <- function(data, cols, time, by = NULL, n = 1, unit = NULL, fill = NA) {
  if (is_partitions(data)) return(partitioned_call("panel_lead", environment()))
  check_lag_distances(n, unit)
  panel_lag(data, cols, time, by, -n, unit, fill)
}

#' Changes and growth rates over panel periods
#'
#' `panel_diff()` gives every row the change of `cols` since `n` periods
#' earlier in its panel unit, `x - panel_lag(x)`; `panel_growth()` the
#' growth rate over those periods, `(x - panel_lag(x)) / panel_lag(x) *
#' scale`, in percent by default as `collapse::fgrowth()` gives it (`scale
#' = 1` gives the rate). Both are `NA` across a gap: when the earlier period
#' is absent from the unit, never the change since the nearest period
#' present. Units, times, calendar periods and repeated periods are as for
#' [panel_lag()]; a negative `n` compares with a later period. Growth from 0
#' is an infinity (or `NaN` from 0 to 0), as the division gives it.
#'
#' Values are numbers (logical, integer, double, labelled vectors with
#' their declared missing values as `NA`, and `integer64` within
#' \eqn{\pm 2^{53}}{+-2^53}), and the results doubles: a change of integers
#' is exact, never an integer overflow. Several distances `n` give one
#' column per distance and value column, named `<column>_diff<n>` and
#' `<column>_growth<n>` (`<column>_diff_lead<n>` and
#' `<column>_growth_lead<n>` for a negative `n`).
#'
#' @inheritParams panel_lag
#' @param cols The value columns, by name or position: numbers.
#' @param scale The factor of the growth rate: 100 for percent, 1 for the
#'   rate itself.
#' @return A double vector with one value per row of `data` (a data frame of
#'   such columns, of the kind of `data`, when `cols` selects several or `n`
#'   holds several distances).
#' @examples
#' # Annual growth of GDP with a missing year: no growth across the gap
#' econ <- data.frame(country = rep(c("A", "B"), each = 4),
#'                    year = c(2001, 2002, 2003, 2005, 2001, 2002, 2003, 2004),
#'                    gdp = c(100, 103, 106.09, 110, 50, 49, 51, 52))
#' transform(econ,
#'           change = panel_diff(econ, "gdp", "year", by = "country"),
#'           growth = panel_growth(econ, "gdp", "year", by = "country"))
#'
#' # Month on month and year on year, from zoo's yearmon months
#' if (requireNamespace("zoo", quietly = TRUE)) {
#'   sales <- data.frame(month = zoo::as.yearmon(2023 + (0:23) / 12), x = 100 + 0:23)
#'   panel_growth(sales, "x", "month", n = c(1, 12))
#' }
#' @export
panel_diff <- function(data, cols, time, by = NULL, n = 1, unit = NULL) {
  if (is_partitions(data)) return(partitioned_call("panel_diff", environment()))
  panel_change(data, cols, time, by, n, unit, "diff", function(x, before) x - before)
}

#' @rdname panel_diff
#' @export
panel_growth <- function(data, cols, time, by = NULL, n = 1, unit = NULL, scale = 100) {
  if (is_partitions(data)) return(partitioned_call("panel_growth", environment()))
  if (!is.numeric(scale) || is.object(scale) || length(scale) != 1L || !is.finite(scale)) {
    stop_arg("`scale` must be one finite number.")
  }
  panel_change(data, cols, time, by, n, unit, "growth",
               function(x, before) (x - before) / before * scale)
}

# The change of every value column since the lagged rows, as `change(x,
# before)` computes it on doubles.
panel_change <- function(data, cols, time, by, n, unit, what, change) {
  check_lag_distances(n, unit)
  if (missing(time)) stop_missing_time()
  v <- value_columns(data, cols)
  panel <- panel_periods(data, time, by, unit, v$n)
  values <- lapply(v$columns, as_plain_double)
  changes <- by_distance(panel, values, n, function(x, index, ...) {
    change(x, panel_lag_values(x, index))
  })
  panel_result(changes, v, n, what, paste0(what, "_lead"), data)
}

check_lag_distances <- function(n, unit) {
  if (!is.numeric(n) || is.object(n) || !length(n) || !all(is.finite(n))) {
    stop_arg("`n` must be finite numbers.")
  }
  if (anyDuplicated(n)) {
    stop_arg(sprintf("`n` repeats the distance %s.", exact_text(n[duplicated(n)][1L])))
  }
  check_period_unit(unit)
  if (!is.null(unit) && any(n != trunc(n))) {
    stop_arg("`n` must be a whole number of periods when `unit` is given.")
  }
}

check_period_unit <- function(unit) {
  if (!is.null(unit)) check_choice(unit, c("day", "week", "month", "quarter", "year"), "unit")
}

stop_missing_time <- function() {
  stop_arg("`time` is missing: give the time column by name or position.")
}

# The periods of a verb's panel as numbers that compare exactly (the time
# column read by period_numbers()), with the time column as given, its name
# and the units' grouping.
panel_periods <- function(data, time, by, unit, n) {
  selected <- select_columns(data, time, "time")
  if (length(selected) != 1L) stop_arg("`time` must select one column.")
  times <- selected[[1L]]
  periods <- period_numbers(times, unit)
  list(periods = periods, times = times, name = names(selected), unit = unit,
       grouping = resolve_grouping(data, by, "sorted", n))
}

# Times are read by value like any other column (integer64 exactly,
# declared missing periods as NA); a difftime or an unknown class is no
# calendar.
period_numbers <- function(times, unit) {
  if (inherits(times, c("yearmon", "yearqtr"))) return(zoo_periods(times, unit))
  periods <- times
  if (!inherits(times, c("Date", "POSIXct"))) {
    periods <- if (is_number_column(times)) plain_values(times, times = FALSE)
    if (is.null(periods)) {
      stop_arg("`time` must select a numeric, Date or POSIXct column.", class = "brisvane_error_column")
    }
  }
  if (is.null(unit)) as_plain_double(periods) else calendar_periods(periods, unit)
}

# zoo's yearmon and yearqtr store year + (month - 1) / 12 and year +
# (quarter - 1) / 4, fractions that doubles hold inexactly: 2024 + 2 / 12
# less 1 / 12 is not 2024 + 1 / 12.  Twelve (four) times the year rounds to
# the whole month (quarter) number counted from year 0, which compares
# exactly; a longer calendar unit counts quarters or years of those.
zoo_periods <- function(times, unit) {
  months <- inherits(times, "yearmon")
  per_year <- if (months) 12 else 4
  periods <- round(per_year * as_plain_double(times))
  own <- if (months) "month" else "quarter"
  if (is.null(unit) || unit == own) return(periods)
  longer <- if (months) c("quarter", "year") else "year"
  if (!(unit %in% longer)) {
    stop_arg(sprintf("`unit` must be %s for %s times, which count %ss.",
                     paste0('"', c(own, longer), '"', collapse = " or "),
                     if (months) "yearmon" else "yearqtr", own))
  }
  floor(periods / if (unit == "year") per_year else 3)
}

# The lag index of every row at distance `lag` (NA where the earlier
# period is absent or the row has no period), checked as panel_lag()
# promises: a repeated period and a lag that rounding would hide are
# refused.
lag_index <- function(panel, lag) {
  index <- panel_index(panel$periods, panel$grouping, lag)
  if (is.null(index)) stop_repeated_period(panel$periods, panel$grouping, panel$times, panel$unit)
  check_unrounded_lags(panel$periods, panel$grouping, lag, index, panel$name, panel$times)
  index
}

# `compute(x, index, ...)` for every value column and distance, columns
# first: x at distances 1 and 2, then y at both.  The index of each
# distance is found once for all columns; `...` are lists with one element
# per column.
by_distance <- function(panel, columns, n, compute, ...) {
  extra <- list(...)
  per_distance <- lapply(as.double(n), function(lag) {
    index <- lag_index(panel, lag)
    do.call(Map, c(list(function(x, ...) compute(x, index, ...), columns), extra))
  })
  unlist(lapply(seq_along(columns), function(j) lapply(per_distance, `[[`, j)),
         recursive = FALSE)
}

# One vector for one column and one distance, else a frame of the kind of
# `data`: the columns' own names for one distance, else the names of
# distance_names().
panel_result <- function(results, v, n, back, forward, data) {
  if (length(results) == 1L) return(results[[1L]])
  names(results) <- if (length(n) == 1L) names(v$columns)
                    else distance_names(names(v$columns), n, back, forward)
  as_input_kind(key_frame(results, v$n), data)
}

# "x_lag1", "x_lag2" for distances 1 and 2 back, "x_lead1" for 1 forward.
distance_names <- function(columns, n, back, forward) {
  suffix <- ifelse(n < 0, paste0(forward, format_distance(-n)), paste0(back, format_distance(n)))
  paste0(rep(columns, each = length(n)), "_", suffix)
}

format_distance <- function(n) vapply(n, exact_text, "")

# `fill` as the column `x` (named `name`) stores it, or NULL when it is
# missing, which a lag gives anyway.  It must be a value of the column's
# own kind that an assignment keeps as it is: a number for numbers (a
# whole one for integers), text for text, a level for a factor, a date for
# a Date.  Whatever R would convert (1.5 into integers, a number into text,
# an unknown level into NA) is refused rather than stored otherwise.
checked_fill <- function(fill, x, name) {
  if (!is.atomic(fill) || length(fill) != 1L || !is.null(dim(fill))) {
    stop_arg("`fill` must be one value.")
  }
  if (is.na(fill) && !(is.double(fill) && is.nan(fill))) return(NULL)
  if (typeof(x) == "integer" && !is.factor(x) && is.double(fill) && !is.object(fill) &&
      isTRUE(fill == trunc(fill) && abs(fill) <= .Machine$integer.max)) {
    fill <- as.integer(fill)
  }
  text_column <- is.character(x) || is.factor(x)
  kind_fits <- if (text_column) is.character(fill) || is.factor(fill) else !is.character(fill) && !is.factor(fill)
  stored <- if (kind_fits) tryCatch({
    probe <- x[NA_integer_]
    probe[1L] <- fill
    probe
  }, warning = function(w) NULL, error = function(e) NULL)
  if (is.null(stored) || !identical(typeof(stored), typeof(x)) ||
      !identical(class(stored), class(x)) ||
      !identical(as.character(stored), as.character(fill))) {
    shown <- if (is.character(fill) || is.factor(fill)) encodeString(as.character(fill), quote = '"')
             else format(fill)
    stop_arg(sprintf("`fill` cannot be stored in the column `%s` (%s): %s.",
                     name, paste(class(x), collapse = "/"), shown))
  }
  fill
}

# The lagged values with `fill` in the rows whose earlier period is absent;
# rows without a period of their own keep NA.
filled <- function(values, fill, index, periods) {
  if (is.null(fill)) return(values)
  absent <- is.na(index) & is.finite(periods)
  if (any(absent)) values[absent] <- fill
  values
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
  if (inherits(times, c("Date", "POSIXct", "yearmon", "yearqtr"))) return(format(times[row]))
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
# does.  Dates and times are numbers only once unclassed.  `distance` is
# the argument that counts periods.
whole_period_advice <- function(periods, lag, name, times, distance = "n") {
  if (inherits(times, c("Date", "POSIXct"))) name <- sprintf("as.numeric(%s)", name)
  values <- c(unique(periods[is.finite(periods)]), lag)
  for (per_unit in c(2, 3, 4, 5, 6, 10, 12, 20, 24, 25, 50, 52, 60, 100, 360, 365, 1000, 3600,
                     1e4, 1e5, 1e6)) {
    scaled <- values * per_unit
    if (all(abs(scaled - round(scaled)) <= 1e-9 * pmax(1, abs(scaled)))) {
      return(sprintf("Pass whole period numbers: `round(%s * %s)` as `time`, and `%s` times %s.",
                     name, format(per_unit, scientific = FALSE), distance,
                     format(per_unit, scientific = FALSE)))
    }
  }
  sprintf(paste("Pass whole period numbers, with `%s` in the same periods",
                "(as `round(t * 12)` and `%s = 1` for months given in fractional years)."),
          distance, distance)
}

#' Rolling windows over the past periods of panel units
#'
#' For every row, statistics of its panel unit's observations whose period
#' lies within the last `window` periods: the periods `s` with `t - window <
#' s <= t`, the row's own period `t` included. The window counts periods,
#' not rows: where periods are missing from a unit, its window holds fewer
#' observations, never observations from further back. Rows need not be
#' sorted; the result is in the order of the rows of `data`. Units, times,
#' calendar periods (`unit`) and repeated periods are as for
#' [panel_lag()]; the periods must be whole numbers (after the calendar or
#' zoo's months and quarters are counted), or the call is refused with the
#' factor that makes them whole. Rows with a missing or infinite period get
#' `NA` and take part in no window.
#'
#' Statistics: `"mean"`, `"sum"`, `"n"` (the number of observations in the
#' window, an integer), `"sd"`, `"min"` and `"max"`. Each is what [mean()],
#' [sum()], [sd()], [min()] and [max()] give on the window's values, to the
#' bit: sums and means of doubles are accumulated in extended precision,
#' afresh for every window (a sum slid along by adding and subtracting would
#' differ in the last bits, and its rounding would pile up along the unit),
#' so their cost grows with the window's length; sums and means of
#' integers and logicals slide along exactly in 64-bit integers. Missing
#' values follow the rule of [group_summary()]: a window holding `NA` has
#' the `"sum"`, `"mean"`, `"min"` and `"max"` `NA` (one holding `NaN` but no
#' `NA`, `NaN`) and the `"sd"` `NA`, while `"n"` counts its rows, unless
#' `na_rm = TRUE` leaves missing values out (and out of `"n"`); a window
#' without observations then has the sum 0, the mean `NaN`, `"n"` 0 and
#' the other statistics `NA`. The `"sd"` of one observation is `NA`. Dates
#' and times have a mean, minimum and maximum of their class, but no sum or
#' sd. The windows run on the threads that [brisvane_threads()] sets, with
#' the same results for any number.
#'
#' @inheritParams panel_lag
#' @param cols The value columns, by name or position: numbers (dates and
#'   times for the mean, minimum and maximum).
#' @param window The length of the window in periods of `time` (or of
#'   `unit`): a whole number from 1 up; 1 is the row's own period alone.
#' @param stats The statistics, any of `"mean"`, `"sum"`, `"n"`, `"sd"`,
#'   `"min"` and `"max"`, in the order wanted.
#' @param na_rm Leave missing values out of the windows.
#' @param unit As for [panel_lag()]: `NULL`, or the calendar period that
#'   `window` counts.
#' @return For one value column and one statistic, a vector with one value
#'   per row of `data`: an integer vector for `"n"`, else a double vector (of
#'   the class of a date or time column). Otherwise a data frame of such
#'   columns, of the kind of `data`, named `<column>_<statistic>`.
#' @examples
#' # The mean weight of each chick over its last four days: chicks are
#' # weighed every other day, so the window holds two weighings, and one
#' # after a missed weighing holds one
#' cw <- as.data.frame(ChickWeight)
#' cw$mean_4days <- panel_roll(cw, "weight", time = "Time", by = "Chick",
#'                             window = 4, stats = "mean")
#' head(cw)
#'
#' # A quarterly panel with a missing quarter: the window of 2024 Q3 holds
#' # 2024 Q2 and Q3 only, not 2023 Q4
#' q <- data.frame(firm = "a", date = as.Date(c("2023-10-01", "2024-04-01", "2024-07-01")),
#'                 sales = c(10, 12, 15))
#' panel_roll(q, "sales", "date", by = "firm", window = 3, unit = "quarter",
#'            stats = c("n", "sum", "mean"))
#' @export
panel_roll <- function(data, cols, time, by = NULL, window = 3,
                       stats = c("mean", "sum", "n", "sd", "min", "max"), na_rm = FALSE,
                       unit = NULL) {
  if (is_partitions(data)) return(partitioned_call("panel_roll", environment()))
  if (!is.numeric(window) || is.object(window) || length(window) != 1L || !is.finite(window) ||
      window < 1 || window != trunc(window)) {
    stop_arg("`window` must be one whole number of periods from 1 up.")
  }
  stats <- checked_roll_statistics(stats)
  check_flag(na_rm, "na_rm")
  check_period_unit(unit)
  if (missing(time)) stop_missing_time()
  v <- value_columns(data, cols, times = TRUE)
  check_time_statistics(v$columns, stats)
  panel <- panel_periods(data, time, by, unit, v$n)
  grouping <- panel$grouping
  order <- panel_roll_order(panel$periods, .subset2(grouping, "codes"),
                            .subset2(grouping, "n_groups"))
  if (!is.null(order) && order$fractional) check_whole_period(panel, order$fractional)
  if (is.null(order)) {
    check_whole_period(panel, first_inexact_period(panel$periods))
    stop_repeated_period(panel$periods, grouping, panel$times, unit)
  }
  rolled <- lapply(v$columns, function(x) {
    windows <- panel_roll_stats(if (is_time(x)) as_plain_double(x) else x, order$periods,
                                order$rows, order$sizes, as.double(window), stats, na_rm)
    Map(in_units_of, windows, stats, list(x))
  })
  if (length(rolled) == 1L && length(stats) == 1L) return(rolled[[1L]][[1L]])
  columns <- unlist(rolled, recursive = FALSE)
  names(columns) <- paste0(rep(names(v$columns), each = length(stats)), "_", stats)
  as_input_kind(key_frame(columns, v$n), data)
}

roll_statistics <- c("mean", "sum", "n", "sd", "min", "max")

# The statistics asked for, each once, in the order given.
checked_roll_statistics <- function(stats) {
  if (!is.character(stats) || !length(stats) || anyNA(stats)) {
    stop_arg("`stats` must name at least one statistic.")
  }
  bad <- setdiff(stats, roll_statistics)
  if (length(bad)) {
    stop_arg(sprintf("`stats` holds unknown statistics: %s. Known: %s.",
                     names_in_message(bad), paste(roll_statistics, collapse = ", ")))
  }
  unique(stats)
}

# A window counts whole periods: t - window < s compares exactly only for
# whole-number periods within 2^53, so the first period that is not one
# (at `row`, 0 for none) is refused, a fractional one with the factor that
# makes the periods whole.
check_whole_period <- function(panel, row) {
  if (!row) return(invisible())
  p <- panel$periods
  if (p[row] == trunc(p[row])) {
    stop_arg(sprintf("`time` holds periods beyond 2^53, which a window cannot count exactly: row %d has the period %s.",
                     row, exact_text(p[row])))
  }
  stop_arg(sprintf("`time` holds fractional periods, which a window cannot count exactly: row %d has the period %s. %s",
                   row, exact_text(p[row]), whole_period_advice(p, 1, panel$name, panel$times, "window")))
}

# The first row whose finite period is no whole number within 2^53, or 0.
first_inexact_period <- function(p) {
  row <- which(is.finite(p) & (p != trunc(p) | abs(p) > 2^53))[1L]
  if (is.na(row)) 0L else row
}
