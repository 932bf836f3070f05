#' Lagged and leading values within panel units
#'
#' `panel_lag()` gives every row the value of `col` that its panel unit had
#' `n` periods earlier; `panel_lead()` the value `n` periods later. Time may
#' have gaps: when the exact earlier (later) period is absent from the unit,
#' the result is `NA`, never the nearest period present. Rows need not be
#' sorted; the result is in the order of the rows of `data`, ready for
#' [transform()], [within()] or `dplyr::mutate()`.
#'
#' A unit that has the same period twice is an error naming the unit. Rows
#' with a missing or infinite period get `NA` and are nobody's lag.
#'
#' @param data A data frame.
#' @param col The column to lag (name or position); any type.
#' @param by Columns identifying the panel unit (names or positions), or
#'   `NULL` for a single time series.
#' @param time The time column (name or position): numbers, `Date` or
#'   `POSIXct`, in whatever unit `n` counts.
#' @param n The distance in periods of `time`: one number; 0 gives the value
#'   itself.
#' @return A vector as long as `data` has rows, of the type and class of `col`.
#' @examples
#' # Grouped time series with gaps: the chicks of ChickWeight are weighed
#' # on days 0, 2, 4, ..., so a one-day lag is always NA, a two-day lag not
#' cw <- as.data.frame(ChickWeight)
#' cw$weight_2days_ago <- panel_lag(cw, "weight", by = "Chick", time = "Time", n = 2)
#' cw$weight_next <- panel_lead(cw, "weight", by = "Chick", time = "Time", n = 2)
#' head(cw)
#' @export
panel_lag <- function(data, col, time, by = NULL, n = 1) {
  data <- tmp_check_data(data)
  col <- tmp_select_cols(data, col, "col")
  if (length(col) != 1L) stop("`col` must select one column.", call. = FALSE)
  time <- tmp_select_cols(data, time, "time")
  if (length(time) != 1L) stop("`time` must select one column.", call. = FALSE)
  periods <- data[[time]]
  if (!(is.numeric(periods) || inherits(periods, c("Date", "POSIXt"))) ||
      is.factor(periods) || !(is.double(periods) || is.integer(periods))) {
    stop("`time` must select a numeric, Date or POSIXct column.", call. = FALSE)
  }
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n)) {
    stop("`n` must be one finite number.", call. = FALSE)
  }
  groups <- summary_grouping(data, by, TRUE)
  index <- panel_index(as.double(unclass(periods)), groups, as.double(n), by)
  data[[col]][index]
}

#' @rdname panel_lag
#' @export
panel_lead <- function(data, col, time, by = NULL, n = 1) {
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n)) {
    stop("`n` must be one finite number.", call. = FALSE)
  }
  panel_lag(data, col, time, by, -n)
}

# Row of the lagged observation of every row (NA where there is none).
panel_index <- function(periods, groups, lag, by) {
  rows <- length(periods)
  valid <- is.finite(periods)
  codes <- groups$codes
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
    if (gap * groups$k < 2^52) {
      shifted <- (u - 1) * gap + (p - low)
      index <- panel_lag_index(shifted, NULL, lag)
      if (is.null(index)) stop_repeated_period(p, u, groups, by)
    }
  }
  if (is.null(index)) {
    index <- rep.int(NA_integer_, length(p))
    locations <- group_locations_of(groups, if (all_valid) NULL else which(valid))
    if (!all_valid) {
      # positions within the valid rows
      remap <- cumsum(valid)
      locations <- lapply(locations, function(l) remap[l])
    }
    for (g in seq_along(locations)) {
      l <- locations[[g]]
      if (!length(l)) next
      found <- panel_lag_index(p[l], NULL, lag)
      if (is.null(found)) stop_repeated_period(p, u, groups, by)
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
stop_repeated_period <- function(p, u, groups, by) {
  o <- order(u, p, method = "radix")
  us <- u[o]
  ps <- p[o]
  m <- length(o)
  first <- which(us[-1L] == us[-m] & ps[-1L] == ps[-m])[1L]
  if (is.null(by) || !ncol(groups$keys)) {
    stop("`time` repeats a period.", call. = FALSE)
  }
  key <- groups$keys[us[first], , drop = FALSE]
  shown <- vapply(key, function(v) format(v), "")
  stop(sprintf("`time` repeats a period within the unit %s.",
               paste(names(key), "=", shown, collapse = ", ")), call. = FALSE)
}
