# Simple grouped verbs: sums, means, cumulative sums and distinct counts per
# group.  Each prepares its value columns, weights and grouping once
# (prepare_grouped()), then makes one streaming pass per value column over
# the rows and the grouping's dense group codes: no per-group R vector is
# made on the way.

#' Grouped sums and means
#'
#' Sums or means of one or several numeric columns per group, as
#' `sum()` and `mean()` compute them: accumulated in extended precision,
#' missing values propagated unless `na_rm = TRUE` leaves them out (a group
#' holding `NA` gets `NA`, one holding `NaN` but no `NA` gets `NaN`). A
#' group without rows (or, with `na_rm`, without a value that is not
#' missing) sums to 0 and has the mean `NaN`, as `sum(numeric(0))` and
#' `mean(numeric(0))`. The mean of an integer or logical column is that of
#' `mean()` on integers: the exact sum over the count. The verbs run on the
#' threads that [brisvane_threads()] sets, with the same results for any
#' number.
#'
#' With weights `w`, `group_sum()` gives weighted totals `sum(w * x)` and
#' `group_mean()` weighted means `sum(w * x) / sum(w)`, as
#' `collapse::fsum(w =)` and `collapse::fmean(w =)` do; rows of weight 0 take
#' no part (a missing value of weight 0 does not make its group missing), as
#' in [weighted.mean()]. A group without positive weight is a group without
#' rows: its weighted total is 0 and its weighted mean `NaN`, as
#' `weighted.mean()` gives 0 / 0. The weighted mean is the `"mean"` of
#' [group_summary()] with the same weights.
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
#'   double. `NULL` takes every column of numbers that is neither a
#'   grouping column nor the weight column (for `group_mean()`, dates and
#'   times too); columns of other kinds, such as factors and text, are left
#'   out. Must be `NULL` when `data` is a vector.
#' @param by The groups: grouping columns of `data` by name or position, a
#'   list of key vectors, a grouping object from [as_grouping()], or `NULL`
#'   (the groups of a dplyr grouped data frame, else one group of all rows).
#'   A vector of keys with one value per row, as [tapply()] takes it, is
#'   refused rather than read as column positions: pass it in a list, as
#'   `by = list(cyl = mtcars$cyl)`. When `data` is a vector, which has no
#'   columns, `by` may be a vector of keys, as in [tapply()]. A grouping
#'   object must have been built on the same key columns as `data` holds.
#'   On a dplyr grouped data frame `by` adds to its groups, as
#'   `group_by(.add = TRUE)` does (a grouping object must then hold them).
#' @param order `"sorted"` (groups in ascending key order, missing keys last)
#'   or `"first"` (in order of first appearance). A grouping object keeps the
#'   order it was built with.
#' @param na_rm Leave missing values (`NA` and `NaN`) out.
#' @param w `NULL`, or weights: the name of a column of `data`, or a numeric
#'   vector with one finite, nonnegative weight per row. A single number is
#'   a weight only when `data` has one row.
#' @return A data frame with one row per group: the key columns with their
#'   types and levels, then one double column per value column. It is of the
#'   kind of `data`: a tibble for a tibble or a dplyr grouped data frame
#'   (ungrouped, as `summarise(.groups = "drop")` leaves it), a data.table
#'   for a data.table, else a plain data frame.
#' @examples
#' group_sum(warpbreaks, "breaks", by = c("wool", "tension"))
#' group_mean(airquality, c("Ozone", "Temp"), by = "Month", na_rm = TRUE)
#'
#' # weighted means and totals
#' group_mean(mtcars, "mpg", by = "cyl", w = "wt")
#' group_sum(mtcars, "mpg", by = "cyl", w = "wt")
#'
#' # the grouping is built once and reused
#' g <- as_grouping(mtcars, "cyl")
#' group_mean(mtcars, c("mpg", "hp"), by = g)
#' group_sum(mtcars, "wt", by = g)
#' @export
group_sum <- function(data, cols = NULL, by = NULL, order = "sorted", na_rm = FALSE,
                      w = NULL) {
  if (is_partitions(data)) return(partitioned_call("group_sum", environment()))
  grouped_reduction(data, cols, by, order, na_rm, w, stream_sum_dbl, stream_weighted_sum_dbl,
                    times = "sum")
}

#' @rdname group_sum
#' @export
group_mean <- function(data, cols = NULL, by = NULL, order = "sorted", na_rm = FALSE,
                       w = NULL) {
  if (is_partitions(data)) return(partitioned_call("group_mean", environment()))
  grouped_reduction(data, cols, by, order, na_rm, w, stream_mean_dbl, stream_weighted_mean_dbl,
                    times = TRUE)
}

# `times`: TRUE when the statistic keeps the units of dates and times,
# else the statistic's name for the message that refuses them.
grouped_reduction <- function(data, cols, by, order, na_rm, w, plain, weighted, times) {
  check_flag(na_rm, "na_rm")
  p <- prepare_grouped(data, cols, by, order, w, times = times)
  # The kernels read logical, integer and double columns as they are stored
  # (see value_columns_read()): no column is copied.
  values <- lapply(p$columns, function(x) {
    out <- if (is.null(p$weights)) plain(x, p$codes, p$k, na_rm)
           else weighted(x, p$weights, p$codes, p$k, na_rm)
    in_units_of(out, "mean", x)
  })
  grouped_result(p$grouping, values, data)
}

# What every grouped verb needs, prepared once: the value columns (by
# default those that are neither grouping keys, however `by` gives them, nor
# the weight column), the checked weights (or NULL), the grouping, and the
# grouping's dense codes and number of groups for the streaming kernels.
# `numeric` and `times` say how the value columns are read
# (value_columns()).  With `codes_only`, for a verb whose result depends
# neither on the order of the groups nor on their keys, a key column that
# already numbers its groups serves as the codes and no grouping is built
# (`grouping` is then NULL).
prepare_grouped <- function(data, cols, by, order = "sorted", w = NULL, numeric = TRUE,
                            times = FALSE, codes_only = FALSE) {
  check_choice(order, c("sorted", "first"), "order")
  input <- verb_input(data)
  keys <- grouping_names(data, by)
  v <- value_columns_of(input, cols, exclude = c(keys, weight_name(w)),
                        numeric = numeric, times = times)
  weights <- checked_weights(data, w, v$n)
  # a grouped data frame's groups come first, whatever key `by` adds
  coded <- if (codes_only && !is_grouped_df(data)) key_as_codes(input, by)
  if (!is.null(coded)) {
    check_not_keys(v$columns, keys)
    return(list(columns = v$columns, n = v$n, weights = weights, grouping = NULL,
                codes = coded$codes, k = coded$k))
  }
  # The grouping selects its keys from the same reading of `data`; a
  # vector's column "value" is no key column, so for a vector it reads `data`
  # itself (which only a selection of key columns does, to refuse it).
  grouping <- resolve_grouping(data, by, order, v$n,
                               d = if (input$vector) data_columns(data) else input)
  check_not_keys(v$columns, names(.subset2(grouping, "keys")))
  list(columns = v$columns, n = v$n, weights = weights, grouping = grouping,
       codes = .subset2(grouping, "codes"), k = .subset2(grouping, "n_groups"))
}

# One key column, named by `by`, that numbers its groups 1..k as it stands:
# a factor without missing values, or whole numbers from 1 up (as panel and
# person ids usually are); NULL for any other `by`.  `input` is the verb's
# reading of `data` (verb_input()).
key_as_codes <- function(input, by) {
  if (input$vector || !is.character(by) || length(by) != 1L) return(NULL)
  if (sum(names(input$columns) == by, na.rm = TRUE) != 1L) return(NULL)
  key <- .subset2(input$columns, by)
  if (!is.integer(key) || (is.object(key) && !is.factor(key))) return(NULL)
  k <- dense_key_bound(key)
  if (k == 0L) NULL else list(codes = key, k = k)
}

# Values as double vectors without attributes: a double column without
# attributes is passed as it is, anything else is converted once.
as_plain_double <- function(x) {
  if (!is.double(x)) return(as.double(x))
  if (!is.null(attributes(x))) attributes(x) <- NULL
  x
}

#' Grouped cumulative sums
#'
#' The running sum of a numeric column inside each group, in row order, as
#' `cumsum()` computes it: from the first missing value of a group on, `NA`
#' or `NaN` (a `NaN` may also come from adding `Inf` and `-Inf`), every
#' value of the group repeats it.
#' With `na_rm = TRUE` a missing value is skipped: its row is `NA` and the
#' running sum goes on past it, as `collapse::fcumsum()` does. The result has
#' one value per row, so it works inside `transform()`, `within()` and
#' `dplyr::mutate()`.
#'
#' @inheritParams group_sum
#' @param cols The value column, by name or position (several give a data
#'   frame with one column each). `NULL` takes every column of numbers that
#'   is not a grouping column.
#' @return A double vector with one value per row of `data` (a data frame of
#'   such columns, of the kind of `data`, when `cols` selects several).
#' @examples
#' warpbreaks$running <- group_cumsum(warpbreaks, "breaks", by = "tension")
#' head(warpbreaks)
#'
#' aq <- airquality[1:10, ]
#' transform(aq, ozone_to_date = group_cumsum(aq, "Ozone", by = "Month", na_rm = TRUE))
#' @export
group_cumsum <- function(data, cols = NULL, by = NULL, na_rm = FALSE) {
  if (is_partitions(data)) return(partitioned_call("group_cumsum", environment()))
  check_flag(na_rm, "na_rm")
  p <- prepare_grouped(data, cols, by, times = "cumulative sum", codes_only = TRUE)
  sums <- lapply(p$columns, function(x) stream_cumsum_dbl(x, p$codes, p$k, na_rm))
  if (length(sums) == 1L) return(sums[[1L]])
  as_input_kind(key_frame(sums, p$n), data)
}

#' Distinct values per group
#'
#' The number of distinct values of one or several columns of any atomic
#' type in each group; `NA` counts as one value, as in
#' `length(unique(x))`, unless `na_rm = TRUE` leaves missing values out (as
#' `dplyr::n_distinct(na.rm = TRUE)` and `collapse::fndistinct()` do).
#'
#' @inheritParams group_sum
#' @param cols The columns whose distinct values are counted, by name or
#'   position: integer, double, logical, factor, character, Date, ... `NULL`
#'   takes every column that is not a grouping column.
#' @return A data frame with one row per group, of the kind of `data` (as
#'   for [group_sum()]): the key columns, then one integer column per
#'   selected column.
#' @examples
#' group_n_distinct(warpbreaks, "tension", by = "wool")
#' group_n_distinct(airquality, c("Ozone", "Wind"), by = "Month", na_rm = TRUE)
#' @export
group_n_distinct <- function(data, cols = NULL, by = NULL, order = "sorted", na_rm = FALSE) {
  if (is_partitions(data)) return(partitioned_call("group_n_distinct", environment()))
  check_flag(na_rm, "na_rm")
  p <- prepare_grouped(data, cols, by, order, numeric = FALSE)
  counts <- lapply(names(p$columns), function(name) {
    x <- p$columns[[name]]
    if (!is_readable_key(x)) {
      stop_arg(sprintf("`cols` must select atomic columns; not: %s.", name),
               class = "brisvane_error_column")
    }
    stream_n_distinct(x, p$codes, p$k, na_rm)
  })
  names(counts) <- names(p$columns)
  grouped_result(p$grouping, counts, data)
}
