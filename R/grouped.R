# Simple grouped verbs: sums, means, cumulative sums and distinct counts per
# group.  Each builds (or reuses) the grouping, then makes one kernel call per
# value column over the grouping's location list.

#' Grouped sums and means
#'
#' Sums or means of one or several numeric columns per group, as
#' `sum()` and `mean()` compute them: accumulated in extended precision,
#' missing values propagated (a group holding `NA` gets `NA`). A group
#' without rows sums to 0 and has the mean `NaN`, as `sum(numeric(0))` and
#' `mean(numeric(0))`.
#'
#' Declared missing values of labelled vectors are missing; bit64
#' `integer64` columns are read exactly when every value lies within
#' \eqn{\pm 2^{53}}{+-2^53} and refused otherwise. Dates and times have a
#' mean of their class, but no sum. Columns of other classes are refused by
#' name, as is a value column that is also a grouping column.
#'
#' @param data A data frame (tibble, data.table or dplyr grouped data frame),
#'   a list of equal-length columns, or a numeric vector.
#' @param cols The value columns, by name or position: logical, integer or
#'   double. `NULL` takes every column that is not a grouping column; must
#'   be `NULL` when `data` is a vector.
#' @param by The groups: grouping columns of `data` by name or position, a
#'   list of key vectors, a grouping object from [as_grouping()], or `NULL`
#'   (the groups of a dplyr grouped data frame, else one group of all rows).
#'   A vector of keys with one value per row, as [tapply()] takes it, is
#'   refused rather than read as column positions: pass it in a list, as
#'   `by = list(cyl = mtcars$cyl)`. When `data` is a vector, which has no
#'   columns, `by` may be a vector of keys, as in [tapply()]. A grouping
#'   object must have been built on the same key columns as `data` holds.
#' @param order `"sorted"` (groups in ascending key order, missing keys last)
#'   or `"first"` (in order of first appearance). A grouping object keeps the
#'   order it was built with.
#' @return A data frame with one row per group: the key columns with their
#'   types and levels, then one double column per value column.
#' @examples
#' group_sum(warpbreaks, "breaks", by = c("wool", "tension"))
#' group_mean(airquality, c("Ozone", "Temp"), by = "Month")
#'
#' # the grouping is built once and reused
#' g <- as_grouping(mtcars, "cyl")
#' group_mean(mtcars, c("mpg", "hp"), by = g)
#' group_sum(mtcars, "wt", by = g)
#' @export
group_sum <- function(data, cols = NULL, by = NULL, order = "sorted") {
  if (is_partitions(data)) return(partitioned_call("group_sum", environment()))
  grouped_reduction(data, cols, by, order, group_sum_dbl, times = "sum")
}

#' @rdname group_sum
#' @export
group_mean <- function(data, cols = NULL, by = NULL, order = "sorted") {
  if (is_partitions(data)) return(partitioned_call("group_mean", environment()))
  grouped_reduction(data, cols, by, order, group_mean_dbl, times = TRUE)
}

# `times`: TRUE when the statistic keeps the units of dates and times,
# else the statistic's name for the message that refuses them.
grouped_reduction <- function(data, cols, by, order, kernel, times) {
  check_choice(order, c("sorted", "first"), "order")
  v <- value_columns(data, cols, exclude = grouping_names(data, by), times = times)
  grouping <- resolve_grouping(data, by, order, v$n)
  check_not_keys(v$columns, grouping)
  locations <- grouping$locations
  values <- lapply(v$columns, function(x) {
    in_units_of(kernel(as_plain_double(x), locations), "mean", x)
  })
  grouped_result(grouping, values)
}

# Values as the double vectors the kernels read: a double column without
# attributes is passed as it is, anything else is converted once.
as_plain_double <- function(x) {
  if (!is.double(x)) return(as.double(x))
  if (!is.null(attributes(x))) attributes(x) <- NULL
  x
}

#' Grouped cumulative sums
#'
#' The running sum of a numeric column inside each group, in row order, as
#' `cumsum()` computes it: after an `NA` every value of its group is `NA`.
#' The result has one value per row, so it works inside `transform()`,
#' `within()` and `dplyr::mutate()`.
#'
#' @inheritParams group_sum
#' @param cols The value column, by name or position (several give a data
#'   frame with one column each).
#' @return A double vector with one value per row of `data` (a data frame of
#'   such columns when `cols` selects several).
#' @examples
#' warpbreaks$running <- group_cumsum(warpbreaks, "breaks", by = "tension")
#' head(warpbreaks)
#'
#' aq <- airquality[1:10, ]
#' transform(aq, temp_to_date = group_cumsum(aq, "Temp", by = "Month"))
#' @export
group_cumsum <- function(data, cols = NULL, by = NULL) {
  v <- value_columns(data, cols, exclude = grouping_names(data, by), times = "cumulative sum")
  grouping <- resolve_grouping(data, by, "sorted", v$n)
  locations <- grouping$locations
  sums <- lapply(v$columns, function(x) group_cumsum_dbl(as_plain_double(x), locations))
  if (length(sums) == 1L) return(sums[[1L]])
  key_frame(sums, v$n)
}

#' Distinct values per group
#'
#' The number of distinct values of one or several columns of any atomic
#' type in each group; `NA` counts as one value, as in
#' `length(unique(x))`.
#'
#' @inheritParams group_sum
#' @param cols The columns whose distinct values are counted, by name or
#'   position: integer, double, logical, factor, character, Date, ...
#' @return A data frame with one row per group: the key columns, then one
#'   integer column per selected column.
#' @examples
#' group_n_distinct(warpbreaks, "tension", by = "wool")
#' group_n_distinct(airquality, c("Temp", "Wind"), by = "Month")
#' @export
group_n_distinct <- function(data, cols = NULL, by = NULL, order = "sorted") {
  if (is_partitions(data)) return(partitioned_call("group_n_distinct", environment()))
  check_choice(order, c("sorted", "first"), "order")
  v <- value_columns(data, cols, exclude = grouping_names(data, by), numeric = FALSE)
  grouping <- resolve_grouping(data, by, order, v$n)
  check_not_keys(v$columns, grouping)
  locations <- grouping$locations
  counts <- lapply(names(v$columns), function(name) {
    ids <- key_codes(v$columns[[name]])
    if (is.null(ids)) {
      stop_arg(sprintf("`cols` must select atomic columns; not: %s.", name), class = "brisvane_error_column")
    }
    group_unique_id(ids$codes, locations)
  })
  names(counts) <- names(v$columns)
  grouped_result(grouping, counts)
}
