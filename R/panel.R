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
#'   itself.
#' @return A vector as long as `data` has rows, of the type and class of the
#'   column (a data frame of such vectors when `cols` selects several).
#' @examples
#' # The chicks of ChickWeight are weighed on days 0, 2, 4, ... (and 21), so
#' # a one-day lag is NA, a two-day lag is the previous weighing
#' cw <- as.data.frame(ChickWeight)
#' cw$weight_2days_ago <- panel_lag(cw, "weight", time = "Time", by = "Chick", n = 2)
#' cw$weight_next <- panel_lead(cw, "weight", time = "Time", by = "Chick", n = 2)
#' head(cw, 13)
#'
#' # Inside transform(): a single series, gaps in time give NA
#' d <- data.frame(year = c(2001, 2002, 2003, 2005), sales = c(10, 12, 15, 11))
#' transform(d, last_year = panel_lag(d, "sales", time = "year"))
#' @export
panel_lag <- function(data, cols, time, by = NULL, n = 1) {
  if (!is.numeric(n) || is.object(n) || length(n) != 1L || !is.finite(n)) {
    stop_arg("`n` must be one finite number.")
  }
  v <- value_columns(data, cols, numeric = FALSE)
  periods <- select_columns(data, time, "time")
  if (length(periods) != 1L) stop_arg("`time` must select one column.")
  periods <- periods[[1L]]
  if (!(is.double(periods) || is.integer(periods)) || is.factor(periods)) {
    stop_arg("`time` must select a numeric, Date or POSIXct column.")
  }
  grouping <- resolve_grouping(data, by, "sorted", v$n)
  index <- panel_index(as_plain_double(periods), grouping, as.double(n))
  lagged <- lapply(v$columns, function(x) x[index])
  if (length(lagged) == 1L) return(lagged[[1L]])
  key_frame(lagged, v$n)
}

#' @rdname panel_lag
#' @export
panel_lead <- function(data, cols, time, by = NULL, n = 1) {
  if (!is.numeric(n) || is.object(n) || length(n) != 1L || !is.finite(n)) {
    stop_arg("`n` must be one finite number.")
  }
  panel_lag(data, cols, time, by, -n)
}

# Row of the lagged observation of every row (NA where there is none).
panel_index <- function(periods, grouping, lag) {
  rows <- length(periods)
  valid <- is.finite(periods)
  codes <- grouping$codes
  all_valid <- all(valid)
  p <- if (all_valid) periods else periods[valid]
  u <- if (all_valid) codes else codes[valid]
  index <- NULL
  if (length(p) && all(p == trunc(p)) && lag == trunc(lag)) {
    # Whole-numbered periods (years, days, seconds): shifting each unit onto
    # its own stretch of the time axis, far enough apart that no lag reaches
    # from one unit into the next, lets a single kernel call serve all units.
    # The shifted periods stay whole numbers below 2^52, so every difference
    # is exact and a lag matches only within its unit.
    low <- min(p)
    gap <- max(p) - low + abs(lag) + 1
    if (gap * grouping$n_groups < 2^52) {
      shifted <- (u - 1) * gap + (p - low)
      index <- panel_lag_index(shifted, NULL, lag)
      if (is.null(index)) stop_repeated_period(p, u, grouping)
    }
  }
  if (is.null(index)) {
    index <- rep.int(NA_integer_, length(p))
    # each unit's positions among the rows with a period
    locations <- if (all_valid) grouping$locations else {
      grouping_locations(u, grouping$n_groups)
    }
    for (g in seq_along(locations)) {
      l <- locations[[g]]
      if (!length(l)) next
      found <- panel_lag_index(p[l], NULL, lag)
      if (is.null(found)) stop_repeated_period(p, u, grouping)
      index[l] <- l[found]
    }
  }
  if (all_valid) return(index)
  kept <- which(valid)
  out <- rep.int(NA_integer_, rows)
  out[kept] <- kept[index]
  out
}

# Names the first unit, in key order, that has a period twice.
stop_repeated_period <- function(p, u, grouping) {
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
