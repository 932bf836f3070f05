#' Grouped summaries of numeric columns
#'
#' Computes any list of statistics of one or several numeric columns for every
#' group of rows, in one pass per column: the result has one row per group,
#' the group keys first (with their types and factor levels), then one column
#' per value column and statistic, named `<column>_<statistic>`.
#'
#' Statistics: `"n"` (number of observations; the weighted count with `w`),
#' `"mean"`, `"sd"`, `"se"` (standard error of the mean), `"min"`, `"max"`,
#' `"sum"`, `"median"`, `"mad"` (median absolute deviation, scaled by 1.4826
#' as [stats::mad()]), `"iqr"`, `"skew"` (third central moment over the cube
#' of the population standard deviation), `"kurtosis"` (fourth central moment
#' over its fourth power, 3 for a normal sample) and percentiles written
#' `"p10"`, `"p2.5"`, `"p99.5"`. Percentiles, the median and the
#' interquartile range follow `quantile(type = 2)`: the inverse of the
#' empirical distribution function, averaging at its jumps.
#'
#' A missing value makes the statistics of its group missing unless `na_rm`
#' is `TRUE`, which leaves missing values out (and out of `"n"`). With
#' weights, an observation of weight 0 is left out of every statistic;
#' `rescale_weights = TRUE` rescales each group's weights to add up to its
#' number of observations, which changes `"n"`, `"sd"` and `"se"` only.
#'
#' @param data A data frame (tibbles and data.tables are data frames too).
#' @param cols The value columns: names or positions of logical, integer or
#'   double columns of `data`.
#' @param stats Names of the statistics, in the order wanted.
#' @param by Grouping columns (names or positions), or `NULL` for one group
#'   holding all rows.
#' @param w `NULL`, or weights: the name or position of a column of `data`, or
#'   a numeric vector with one finite, nonnegative weight per row.
#' @param rescale_weights Rescale each group's weights to add up to its number
#'   of observations.
#' @param na_rm Leave missing values out.
#' @param sort `TRUE` for groups sorted by key, `FALSE` for groups in order of
#'   first appearance.
#' @return A data frame with one row per group.
#' @examples
#' summarize_groups(mtcars, c("mpg", "hp"), by = "cyl",
#'                  stats = c("n", "mean", "sd", "median", "p90"))
#' summarize_groups(airquality, "Ozone", by = "Month",
#'                  stats = c("n", "mean", "iqr"), na_rm = TRUE)
#' # Weighted, with the weights in a column of the data
#' summarize_groups(mtcars, "mpg", by = c("am", "gear"), w = "wt",
#'                  stats = c("n", "mean", "sd", "median"))
#' @export
summarize_groups <- function(data, cols, by = NULL,
                             stats = c("n", "mean", "sd", "min", "max"),
                             w = NULL, rescale_weights = FALSE, na_rm = FALSE,
                             sort = TRUE) {
  data <- tmp_check_data(data)
  cols <- numeric_value_cols(data, cols)
  request <- statistic_request(stats)
  rescale_weights <- check_flag(rescale_weights, "rescale_weights")
  na_rm <- check_flag(na_rm, "na_rm")
  sort <- check_flag(sort, "sort")
  weights <- resolve_weights(data, w)
  groups <- summary_grouping(data, by, sort)

  all_rows <- NULL
  out <- vector("list", length(cols) * length(request$stats))
  j <- 0L
  for (col in cols) {
    x <- data[[col]]
    if (na_rm && anyNA(x)) {
      locations <- group_locations_of(groups, which(!is.na(x)))
    } else {
      if (is.null(all_rows)) all_rows <- group_locations_of(groups, NULL)
      locations <- all_rows
    }
    if (is.null(weights)) {
      values <- group_summary_dbl(x, locations, request$stats, request$probs,
                                  request$prob_index, FALSE)
      # The plain kernel does not count; the count is the group's size.
      counts <- lengths(locations)
      values[request$stats == "n" & request$prob_index == 0L] <- list(counts)
    } else {
      values <- group_weighted_summary_dbl(x, weights, locations, rescale_weights,
                                           FALSE, request$stats, request$probs,
                                           request$prob_index)
    }
    out[j + seq_along(values)] <- values
    j <- j + length(values)
  }
  names(out) <- paste(rep(cols, each = length(request$stats)), request$labels,
                      sep = "_")
  keyed_frame(groups$keys, out)
}

#' Weighted quantiles by group
#'
#' Quantiles of one or several numeric columns for every group of rows, at
#' many probabilities at once, weighted or not: one row per group, the group
#' keys first, then one column per value column and probability, named
#' `<column>_p<percent>` (`mpg_p25`, `mpg_p99.5`).
#'
#' The quantile at probability `p` is the inverse of the weighted empirical
#' distribution function, averaging at its jumps: with equal weights it is
#' `quantile(type = 2)`. Observations of weight 0 are left out; a group
#' without positive weight gives `NA`. A missing value sorts last within its
#' group, so quantiles that fall among the missing values are `NA`, unless
#' `na_rm` is `TRUE`.
#'
#' @inheritParams summarize_groups
#' @param probs Probabilities, numbers from 0 to 1.
#' @return A data frame with one row per group.
#' @examples
#' quantiles_by_group(mtcars, "mpg", by = "cyl", probs = c(0.1, 0.5, 0.9))
#' quantiles_by_group(mtcars, c("mpg", "qsec"), by = "am", w = "wt",
#'                    probs = c(0.25, 0.75))
#' @export
quantiles_by_group <- function(data, cols, by = NULL, probs = c(0.25, 0.5, 0.75),
                               w = NULL, na_rm = FALSE, sort = TRUE) {
  data <- tmp_check_data(data)
  cols <- numeric_value_cols(data, cols)
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    stop("`probs` must be probabilities: numbers from 0 to 1.", call. = FALSE)
  }
  probs <- as.double(probs)
  na_rm <- check_flag(na_rm, "na_rm")
  sort <- check_flag(sort, "sort")
  weights <- resolve_weights(data, w)
  groups <- summary_grouping(data, by, sort)
  k <- groups$k

  out <- vector("list", length(cols) * length(probs))
  j <- 0L
  for (col in cols) {
    x <- as.double(data[[col]])
    rows <- if (na_rm && anyNA(x)) which(!is.na(x)) else NULL
    codes <- if (is.null(rows)) groups$codes else groups$codes[rows]
    xr <- if (is.null(rows)) x else x[rows]
    # The kernel reads each group's values in stored order, so they are laid
    # out group after group and sorted within the group, missing values last.
    o <- order(codes, xr, method = "radix")
    wr <- if (is.null(weights)) rep.int(1, length(o))
          else if (is.null(rows)) weights[o] else weights[rows][o]
    q <- group_weighted_quantile_dbl(xr[o], wr, tabulate(codes, k), probs)
    for (i in seq_along(probs)) out[[j + i]] <- q[(i - 1L) * k + seq_len(k)]
    j <- j + length(probs)
  }
  names(out) <- paste(rep(cols, each = length(probs)), percent_labels(probs),
                      sep = "_")
  keyed_frame(groups$keys, out)
}

summary_statistics <- c("n", "mean", "sd", "se", "min", "max", "sum", "median",
                        "mad", "iqr", "skew", "kurtosis")

# Turns the user's statistic names into the kernels' request: named
# statistics with index 0, percentiles "p<percent>" as indices into a vector
# of distinct probabilities.
statistic_request <- function(stats) {
  if (!is.character(stats) || !length(stats) || anyNA(stats)) {
    stop("`stats` must name at least one statistic.", call. = FALSE)
  }
  is_pct <- grepl("^p[0-9]+(\\.[0-9]+)?$", stats)
  pct <- suppressWarnings(as.numeric(substring(stats[is_pct], 2L))) / 100
  bad <- stats[!(stats %in% summary_statistics | is_pct)]
  bad <- c(bad, stats[is_pct][pct > 1])
  if (length(bad)) {
    stop(sprintf(
      "`stats` holds unknown statistics: %s. Known: %s, and percentiles such as p10 or p99.5.",
      paste(unique(bad), collapse = ", "), paste(summary_statistics, collapse = ", ")
    ), call. = FALSE)
  }
  probs <- unique(pct)
  prob_index <- integer(length(stats))
  prob_index[is_pct] <- match(pct, probs)
  list(stats = stats, probs = probs, prob_index = prob_index, labels = stats)
}

percent_labels <- function(probs) {
  paste0("p", format_number(100 * probs))
}

format_number <- function(x) {
  vapply(x, function(v) format(v, digits = 15, trim = TRUE), "")
}

numeric_value_cols <- function(data, cols, arg = "cols") {
  cols <- tmp_select_cols(data, cols, arg)
  if (!length(cols)) stop(sprintf("`%s` must select at least one column.", arg), call. = FALSE)
  ok <- vapply(data[cols], function(x) {
    (is.numeric(x) || is.logical(x)) && !is.factor(x) && is.null(dim(x))
  }, TRUE)
  if (!all(ok)) {
    stop(sprintf("`%s` must select numeric or logical columns; not numeric: %s.",
                 arg, paste(cols[!ok], collapse = ", ")), call. = FALSE)
  }
  cols
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", arg), call. = FALSE)
  }
  x
}

resolve_weights <- function(data, w) {
  if (is.null(w)) return(NULL)
  if ((is.character(w) || is.numeric(w)) && length(w) == 1L && nrow(data) != 1L) {
    w <- data[[tmp_select_cols(data, w, "w")]]
  }
  if (!(is.numeric(w) || is.logical(w)) || is.factor(w) || length(w) != nrow(data)) {
    stop("`w` must be a column of `data` or a numeric vector with one weight per row.",
         call. = FALSE)
  }
  w <- as.double(w)
  if (anyNA(w) || any(w < 0) || any(is.infinite(w))) {
    stop("`w` must hold finite, nonnegative weights.", call. = FALSE)
  }
  w
}

summary_grouping <- function(data, by, sort) {
  tmp_grouping(data, by, sort)
}

# Rows of each group as a list of 1-based positions, all groups present
# (empty ones too); `rows` restricts it to a subset of the rows. A stable
# radix order of the group codes keeps rows in their order within a group.
group_locations_of <- function(groups, rows) {
  codes <- if (is.null(rows)) groups$codes else groups$codes[rows]
  o <- order(codes, method = "radix")
  if (!is.null(rows)) o <- rows[o]
  f <- structure(rep.int(seq_len(groups$k), tabulate(codes, groups$k)),
                 levels = as.character(seq_len(groups$k)), class = "factor")
  unname(split.default(o, f))
}

# A plain data frame: the group keys, then the computed columns.
keyed_frame <- function(keys, columns) {
  k <- if (length(columns)) length(columns[[1L]]) else nrow(keys)
  out <- c(as.list(keys), columns)
  structure(out, names = c(names(keys), names(columns)), class = "data.frame",
            row.names = .set_row_names(k))
}
