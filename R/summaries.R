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
#' @inheritParams group_sum
#' @param cols The value columns, by name or position: logical, integer or
#'   double. `NULL` takes every column that is neither a grouping column nor
#'   the weight column.
#' @param stats Names of the statistics, in the order wanted.
#' @param w `NULL`, or weights: the name or position of a column of `data`, or
#'   a numeric vector with one finite, nonnegative weight per row.
#' @param rescale_weights Rescale each group's weights to add up to its number
#'   of observations.
#' @param na_rm Leave missing values out.
#' @return A data frame with one row per group.
#' @examples
#' group_summary(mtcars, c("mpg", "hp"), by = "cyl",
#'               stats = c("n", "mean", "sd", "median", "p90"))
#' group_summary(airquality, "Ozone", by = "Month",
#'               stats = c("n", "mean", "iqr", "p2.5", "p97.5"), na_rm = TRUE)
#' # Weighted, with the weights in a column of the data
#' group_summary(mtcars, "mpg", by = c("am", "gear"), w = "wt",
#'               stats = c("n", "mean", "sd", "median"))
#' # A grouping built once serves several calls
#' g <- as_grouping(warpbreaks, "tension")
#' group_summary(warpbreaks, "breaks", by = g, stats = c("mean", "mad"))
#' @export
group_summary <- function(data, cols = NULL, by = NULL,
                          stats = c("n", "mean", "sd", "min", "max"),
                          w = NULL, rescale_weights = FALSE, na_rm = FALSE,
                          order = "sorted") {
  request <- statistic_request(stats)
  check_flag(rescale_weights, "rescale_weights")
  check_flag(na_rm, "na_rm")
  p <- prepare_grouped(data, cols, by, order, w)

  plain_stats <- request$stats == "n" & request$prob_index == 0L
  values <- lapply(p$columns, function(x) {
    x <- as_plain_double(x)
    out <- stream_summary_dbl(x, p$weights, p$codes, p$k, na_rm, rescale_weights,
                              request$stats, request$probs, request$prob_index, FALSE)
    # The plain count is a number of rows.
    if (is.null(p$weights)) out[plain_stats] <- lapply(out[plain_stats], as.integer)
    out
  })
  values <- unlist(values, recursive = FALSE, use.names = FALSE)
  names(values) <- paste(rep(names(p$columns), each = length(request$stats)),
                         request$stats, sep = "_")
  grouped_result(p$grouping, values)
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
#' @inheritParams group_summary
#' @param probs Probabilities, numbers from 0 to 1.
#' @return A data frame with one row per group.
#' @examples
#' group_quantiles(mtcars, "mpg", by = "cyl", probs = c(0.1, 0.5, 0.9))
#' group_quantiles(mtcars, c("mpg", "qsec"), by = "am", w = "wt",
#'                 probs = c(0.25, 0.75))
#' @export
group_quantiles <- function(data, cols = NULL, by = NULL,
                            probs = c(0.25, 0.5, 0.75), w = NULL, na_rm = FALSE,
                            order = "sorted") {
  if (!is.numeric(probs) || is.object(probs) || !length(probs) || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    stop_arg("`probs` must be probabilities: numbers from 0 to 1.")
  }
  probs <- as.double(probs)
  check_flag(na_rm, "na_rm")
  p <- prepare_grouped(data, cols, by, order, w)

  # Every statistic a percentile: the summary's rule, which with weights is
  # the weighted one (positive weights only) and without them quantile(type = 2).
  index <- seq_along(probs)
  labels <- rep("p", length(probs))
  values <- lapply(p$columns, function(x) {
    stream_summary_dbl(as_plain_double(x), p$weights, p$codes, p$k, na_rm, FALSE,
                       labels, probs, index, FALSE)
  })
  values <- unlist(values, recursive = FALSE, use.names = FALSE)
  names(values) <- paste(rep(names(p$columns), each = length(probs)),
                         percent_labels(probs), sep = "_")
  grouped_result(p$grouping, values)
}

summary_statistics <- c("n", "mean", "sd", "se", "min", "max", "sum", "median",
                        "mad", "iqr", "skew", "kurtosis")

# Turns the user's statistic names into the kernels' request: named
# statistics with index 0, percentiles "p<percent>" as indices into a vector
# of distinct probabilities.
statistic_request <- function(stats) {
  if (!is.character(stats) || !length(stats) || anyNA(stats)) {
    stop_arg("`stats` must name at least one statistic.")
  }
  is_pct <- grepl("^p[0-9]+(\\.[0-9]+)?$", stats)
  pct <- suppressWarnings(as.numeric(substring(stats[is_pct], 2L))) / 100
  bad <- stats[!(stats %in% summary_statistics | is_pct)]
  bad <- c(bad, stats[is_pct][pct > 1])
  if (length(bad)) {
    stop_arg(sprintf(
      "`stats` holds unknown statistics: %s. Known: %s, and percentiles such as p10 or p99.5.",
      names_in_message(unique(bad)), paste(summary_statistics, collapse = ", ")
    ))
  }
  probs <- unique(pct)
  prob_index <- integer(length(stats))
  prob_index[is_pct] <- match(pct, probs)
  list(stats = stats, probs = probs, prob_index = prob_index)
}

percent_labels <- function(probs) {
  paste0("p", format_number(100 * probs))
}

format_number <- function(x) {
  vapply(x, function(v) format(v, digits = 15, trim = TRUE), "")
}

# The weight column's name, to leave it out of the default value columns.
weight_name <- function(w) {
  if (is.character(w) && length(w) == 1L) w else character()
}

# Weights as a double vector, or NULL; the summary kernels would stop at the
# first bad weight of the group they are computing, so every weight is
# checked here first, with a message that names the argument.
checked_weights <- function(data, w, n) {
  if (is.null(w)) return(NULL)
  columns <- if (is.atomic(data)) list() else data_columns(data)$columns
  w <- weight_vector(columns, w, n)
  if (anyNA(w) || any(w < 0) || any(w == Inf)) {
    stop_arg("`w` must hold finite, nonnegative weights.")
  }
  w
}
