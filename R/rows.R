# Row statistics: one value per row across selected columns, one kernel call.

row_stat_names <- c("sum", "mean", "min", "max", "var", "sd", "median",
                    "n_distinct", "n_missing")

#' Statistics across the columns of each row
#'
#' One value per row of `data`, computed across the selected columns: the
#' sum, mean, minimum, maximum, variance, standard deviation, median, number
#' of distinct values or number of missing values. The result is a plain
#' vector, so `row_stats()` works inside `transform()`, `within()` and
#' `dplyr::mutate()`.
#'
#' Each statistic is what `sum()`, `mean()`, `min()`, `max()`, `var()`,
#' `sd()`, `median()` and `length(unique())` give on the row's values:
#' accumulated in extended precision and rounded once, so
#' `row_stats(list(1e308, 1e308), stat = "mean")` is `1e308` and
#' `row_stats(list(1e308, -1e308), stat = "sd")` is `Inf`, as `sd()` gives.
#' A missing value makes its row missing unless `na_rm = TRUE` leaves
#' missing values out: the sum, mean and extremes of a row holding `NA` are
#' `NA`, of one holding `NaN` but no `NA` `NaN`, as R's arithmetic gives;
#' the median, variance and standard deviation are `NA`. With `na_rm`, a row
#' of missing values only follows R's rule for no values, as
#' [group_summary()] does (sum 0, mean `NaN`, every other statistic `NA`).
#' Declared missing values of labelled vectors are missing. Dates and times
#' of one class have a mean, extremes and a median of that class, but no
#' sum, variance or standard deviation. For `"n_distinct"`, `NA` and `NaN`
#' are one distinct value each, as in `length(unique())`, unless
#' `na_rm = TRUE` leaves them out. For `"n_missing"`,
#' columns of any atomic type count (character and factor columns too), and
#' `indicators` adds logical columns whose `TRUE` marks a missing answer,
#' such as the flags that survey data carry beside their variables; `na_rm`
#' plays no part.
#'
#' @param data A data frame (tibble or data.table too) or a list of
#'   equal-length columns.
#' @param cols The columns to combine, by name or position: logical, integer
#'   or double (any atomic type for `"n_missing"`). `NULL` takes every
#'   column of numbers (every column but the `indicators` for
#'   `"n_missing"`), leaving out factors and text as every verb does.
#' @param stat The statistic: one of `"sum"`, `"mean"`, `"min"`, `"max"`,
#'   `"var"`, `"sd"`, `"median"`, `"n_distinct"`, `"n_missing"`.
#' @param na_rm `TRUE` to leave missing values out; `FALSE` (the default)
#'   gives `NA` for a row that holds one.
#' @param indicators For `"n_missing"`: logical columns, by name or
#'   position, whose `TRUE` values count as missing answers, one per
#'   indicator column; `NULL` for none.
#' @return A double vector with one value per row (an integer vector for
#'   `"n_distinct"` and `"n_missing"`).
#' @examples
#' aq <- airquality[1:6, ]
#' row_stats(aq, c("Ozone", "Solar.R", "Wind"), "sum")
#' row_stats(aq, c("Ozone", "Solar.R", "Wind"), "sum", na_rm = TRUE)
#' row_stats(aq, 1:4, "n_missing")
#'
#' # inside transform(); dplyr::mutate() works the same way
#' transform(aq, mean_obs = row_stats(aq, 1:4, "mean", na_rm = TRUE))
#'
#' cars <- mtcars[1:5, ]
#' row_stats(cars, c("drat", "wt", "qsec"), "median")
#' @export
row_stats <- function(data, cols = NULL, stat = "sum", na_rm = FALSE, indicators = NULL) {
  if (is_partitions(data)) return(partitioned_call("row_stats", environment()))
  check_choice(stat, row_stat_names, "stat")
  check_flag(na_rm, "na_rm")
  if (!is.null(indicators) && stat != "n_missing") {
    stop_arg("`indicators` applies to `stat = \"n_missing\"` only.")
  }
  d <- data_columns(data)
  columns <- if (is.null(cols)) {
    # as in every verb: the columns of numbers (of any kind when counting
    # missing values), never the indicator columns themselves
    default_value_columns(d$columns, exclude = if (is.character(indicators)) indicators,
                          numeric = stat != "n_missing", times = FALSE)
  } else {
    selected_columns(d$columns, cols)
  }
  if (length(columns) == 0L) stop_arg("`cols` must select at least one column.")
  if (stat == "n_missing") return(row_missing_count(d$columns, columns, indicators))
  columns <- value_columns_read(columns, "cols", times = row_time_rule[[stat]])
  # one native pass gives each row what R's function of that name gives it
  if (stat == "n_distinct") return(row_distinct_as_r(columns, na_rm))
  result <- row_stat_as_r(columns, stat, na_rm)
  in_units_of(result, stat, row_time_class(columns))
}

# Dates and times across columns: a mean, extremes and a median in their
# units, a count of distinct values; no sum or spread.
row_time_rule <- list(sum = "sum", var = "variance", sd = "standard deviation",
                      mean = TRUE, median = TRUE, min = TRUE, max = TRUE, n_distinct = TRUE)

# The one date or time class shared by the columns, as a zero-length
# vector of it, or NULL when no column is a date or time.  Columns of
# different kinds or units have no statistic in common.
row_time_class <- function(columns) {
  timed <- vapply(columns, is_time, TRUE)
  if (!any(timed)) return(NULL)
  kinds <- lapply(columns, function(x) attributes(x)[intersect(names(attributes(x)),
                                                                c("class", "tzone", "units"))])
  if (!all(timed) || length(unique(kinds)) != 1L) {
    stop_arg(sprintf("`cols` must select dates or times of one kind and unit, or numbers; not a mix of: %s.",
                     names_in_message(names(columns))), class = "brisvane_error_column")
  }
  columns[[1L]][0L]
}

# `available`: every column of `data`, where the indicators are selected.
row_missing_count <- function(available, columns, indicators) {
  columns <- lapply(columns, missing_readable)
  countable <- vapply(columns, function(v) {
    typeof(v) %in% c("double", "integer", "logical", "character")
  }, TRUE)
  if (!all(countable)) {
    stop_arg(sprintf(
      "`cols` must select logical, integer, double, character or factor columns; not: %s.",
      names_in_message(names(columns)[!countable])
    ), class = "brisvane_error_column")
  }
  flags <- if (is.null(indicators)) list() else selected_columns(available, indicators, "indicators")
  logical_flags <- vapply(flags, is.logical, TRUE)
  if (!all(logical_flags)) {
    stop_arg(sprintf("`indicators` must select logical columns; not: %s.",
                     names_in_message(names(flags)[!logical_flags])),
             class = "brisvane_error_column")
  }
  row_na_count(c(columns, flags), rep(c(FALSE, TRUE), c(length(columns), length(flags))))
}

# A column whose NA the missing count can see: declared missing values as
# NA, and integer64, whose NA is no NA of a double, as flags of presence.
missing_readable <- function(x) {
  if (!is_integer64(x)) return(declared_missing_as_na(x))
  present <- rep.int(TRUE, length(x))
  present[integer64_halves(x)$missing] <- NA
  present
}
