#' Grouped summaries of numeric columns
#'
#' Computes any list of statistics of one or several numeric columns for every
#' group of rows, in one pass per column: the result has one row per group,
#' the group keys first (with their types and factor levels), then one column
#' per value column and statistic, named `<column>_<statistic>`.
#'
#' Statistics: `"n"` (the number of observations, an integer; with
#' frequency weights the total weight, a double: see the section Weights),
#' `"mean"`, `"sd"`, `"se"` (standard error of the mean), `"min"`, `"max"`,
#' `"sum"`, `"median"`, `"mad"` (median absolute deviation, scaled by 1.4826
#' as [stats::mad()]), `"iqr"`, `"skew"` (third central moment over the cube
#' of the population standard deviation), `"kurtosis"` (fourth central moment
#' over its fourth power, 3 for a normal sample) and percentiles written
#' `"p10"`, `"p2.5"`, `"p99.5"`. Percentiles, the median and the
#' interquartile range follow `quantile(type = 2)`: the inverse of the
#' empirical distribution function, averaging at its jumps.
#'
#' A missing value makes every statistic of its group but `"n"` missing,
#' order statistics (median, mad, iqr, percentiles) included, as [median()]
#' and [quantile()] do, unless `na_rm` is `TRUE`, which leaves missing values
#' out (and out of `"n"`). The `"sum"`, `"mean"`, `"min"` and `"max"` of a
#' group holding `NA` are `NA`, of one holding `NaN` but no `NA` `NaN`, as
#' [sum()], [mean()], [min()] and [max()] give them; every other statistic
#' is `NA`. Declared missing values of labelled vectors
#' (`na_values`, `na_range`) are missing values.
#'
#' A group without observations (an empty group, only missing values with
#' `na_rm = TRUE`, or only weights of 0) follows R: `"sum"` is 0 as
#' `sum(numeric(0))`, `"n"` is 0, `"mean"` is `NaN` as `mean(numeric(0))`,
#' and every other statistic is `NA`; `"min"` and `"max"` too, where R would
#' give an infinity with a warning. [group_sum()], [group_mean()] and
#' [row_stats()] follow the same rule.
#'
#' Dates, times (`POSIXct`) and time differences keep their class where the
#' statistic is in their units: `"mean"`, `"min"`, `"max"`, `"median"` and
#' percentiles; `"iqr"` and `"mad"` are time differences (`difftime`). They
#' have no `"sum"`, `"sd"`, `"se"`, `"skew"` or `"kurtosis"`, which are
#' refused. bit64 `integer64` columns are read exactly when every value lies
#' within \eqn{\pm 2^{53}}{+-2^53} and refused otherwise; columns of other
#' classes are refused by name.
#'
#' @section Weights:
#' Weights `w` must be finite and nonnegative: a missing, negative or
#' infinite weight is refused, naming its row, as in [group_quantiles()],
#' [freq_table()] and [cor_pairs()]. A row of weight 0 is no observation:
#' every statistic, `"n"` included, is what it is without the row, for both
#' kinds of weights (zeroing the weights outside a domain is how survey users
#' pick one), and a group whose weights are all 0 is a group without
#' observations. The mean, sum, extremes, order statistics, skewness and
#' kurtosis are the same for both kinds of weights; `weights` says what they
#' are, which decides `"n"`, `"sd"` and `"se"`. For a group of \eqn{c} rows
#' of positive weight (with `na_rm`, the rows with a value) with weights
#' \eqn{w_i} and weighted mean
#' \eqn{m = \sum w_i x_i / \sum w_i}{m = sum(w * x) / sum(w)}:
#'
#' * `weights = "sampling"` (the default): survey weights, each row standing
#'   for \eqn{w_i} units of the population, as `svydesign(weights = )` takes
#'   them. `"n"` is the number of rows \eqn{c}, an integer, and the weights
#'   are rescaled to add up to it:
#'   \deqn{sd = \sqrt{\frac{c}{c - 1} \frac{\sum w_i (x_i - m)^2}{\sum w_i}},
#'   \quad se = sd / \sqrt{c}.}{sd = sqrt(c / (c - 1) * sum(w * (x - m)^2) / sum(w)),
#'   se = sd / sqrt(c).}
#' * `weights = "frequency"`: counts of identical rows, a weight of 3
#'   counting like three copies of the row. `"n"` is the total weight
#'   \eqn{N = \sum w_i}{N = sum(w)}, a double (weights need not be whole
#'   numbers), and
#'   \deqn{sd = \sqrt{\frac{\sum w_i (x_i - m)^2}{N - 1}}, \quad se = sd / \sqrt{N}.}{sd =
#'   sqrt(sum(w * (x - m)^2) / (N - 1)), se = sd / sqrt(N).}
#'
#' So `"sd"` and `"se"` are `NA` for a group of one observation (\eqn{c =
#' 1}, or \eqn{N \le 1}{N <= 1}), and 0 for several observations of one
#' value.
#'
#' Without a `design`, neither `"se"` is a design-based standard error: it takes the rows of
#' each group as an independent sample, without strata, clusters or a finite
#' population correction, and with unequal weights it can be far from the
#' standard error of the weighted mean. Within a stratum whose rows share one
#' weight, the sampling `"se"` equals the one of `survey::svymean()` without
#' a finite population correction. For strata, clusters and a finite
#' population correction, give a `design` (see the section Survey designs);
#' for replicate weights, use the survey package.
#'
#' @inheritParams group_sum
#' @param cols The value columns, by name or position: logical, integer or
#'   double (dates and times for some statistics). `NULL` takes every column
#'   of numbers that is neither a grouping column nor the weight column
#'   (dates and times too when every statistic asked for has them); columns
#'   of other kinds, such as factors and text, are left out.
#' @param stats Names of the statistics, in the order wanted. A statistic
#'   asked for twice gives one column, and so does a percentile under two
#'   spellings (`"p5"`, `"p05"`). Percentile columns are named compactly:
#'   the percent as written when it needs at most three decimals (`p2.5`,
#'   `p99.95`), else rounded to one decimal (`p33.3` for `"p33.33333"`),
#'   with more decimals only where the name would otherwise read as a whole
#'   percent or as another percentile's.
#' @param w `NULL`, or weights: the name of a column of `data`, or a numeric
#'   vector with one finite, nonnegative weight per row. A single number is
#'   a weight only when `data` has one row.
#' @param weights What the weights `w` are: `"sampling"` (survey weights,
#'   the default) or `"frequency"` (counts of identical rows); see the section
#'   Weights. Without `w` every row counts once, which both kinds of
#'   weights agree on: `weights` then changes nothing.
#' @param na_rm Leave missing values out.
#' @param design `NULL`, or a design from [survey_design()]: then `"se"` and
#'   the statistics of the section Survey designs are design-based. `data`
#'   may instead be a `survey::svydesign()` object, which brings its own
#'   design and weights.
#' @param level The confidence level of `"ci_low"` and `"ci_high"`.
#' @param df The quantile of the confidence intervals: `"normal"` (the
#'   default), or `"design"` for Student's t on the design's degrees of
#'   freedom, its PSUs minus its strata (as `survey::degf()`).
#' @return A data frame with one row per group, of the kind of `data`: a
#'   tibble for a tibble or a dplyr grouped data frame (ungrouped, as
#'   `summarise(.groups = "drop")` leaves it), a data.table for a data.table,
#'   else a plain data frame.
#' @examples
#' group_summary(mtcars, c("mpg", "hp"), by = "cyl",
#'               stats = c("n", "mean", "sd", "median", "p90"))
#' group_summary(airquality, "Ozone", by = "Month",
#'               stats = c("n", "mean", "iqr", "p2.5", "p97.5"), na_rm = TRUE)
#' # Weighted, with the weights in a column of the data: the cars stand for
#' # populations of cars (sampling weights), or each counts `wt` times
#' group_summary(mtcars, "mpg", by = c("am", "gear"), w = "wt",
#'               stats = c("n", "mean", "sd", "se", "median"))
#' group_summary(mtcars, "mpg", by = c("am", "gear"), w = "wt",
#'               weights = "frequency", stats = c("n", "mean", "sd", "se"))
#' # A grouping built once serves several calls
#' g <- as_grouping(warpbreaks, "tension")
#' group_summary(warpbreaks, "breaks", by = g, stats = c("mean", "mad"))
#' @export
group_summary <- function(data, cols = NULL, by = NULL,
                          stats = c("n", "mean", "sd", "min", "max"),
                          w = NULL, weights = "sampling", na_rm = FALSE,
                          order = "sorted", design = NULL, level = 0.95, df = "normal") {
  if (!is.null(design) || is_survey_object(data)) {
    return(design_summary(data, cols, by, stats, w, weights, na_rm, order, design, level, df))
  }
  if (is_partitions(data)) return(partitioned_call("group_summary", environment()))
  request <- statistic_request(stats)
  # With sampling weights the count of the spread is the number of rows.
  count_rows <- check_choice(weights, weight_kinds, "weights") == "sampling"
  check_flag(na_rm, "na_rm")
  # Dates and times are among the default columns only when every statistic
  # asked for has them; selected (or given as the vector), they are refused
  # by name.
  times <- !is.null(cols) || is.atomic(data) || !any(request$stats %in% time_free_statistics)
  p <- prepare_grouped(data, cols, by, order, w, times = times)
  check_time_statistics(p$columns, request$stats)

  plain_stats <- request$stats == "n" & request$prob_index == 0L
  values <- lapply(p$columns, function(x) {
    # Without weights, and with no missing value to leave out, a group's
    # count is its size, which the grouping holds: the kernel need not count.
    sizes <- if (is.null(p$weights) && (!na_rm || !anyNA(x))) .subset2(p$grouping, "sizes")
    asked <- if (is.null(sizes)) rep(TRUE, length(plain_stats)) else !plain_stats
    out <- rep(list(sizes), length(asked))
    obs <- NULL
    if (any(asked)) {
      got <- stream_summary_dbl(x, p$weights, p$codes, p$k, na_rm,
                                count_rows, request$stats[asked], request$probs,
                                request$prob_index[asked], FALSE, TRUE)
      obs <- attr(got, "observations")
      attributes(got) <- NULL
      out[asked] <- got
    }
    # A count of rows is an integer; a total of frequency weights is not.
    counted <- plain_stats & asked
    if (is.null(p$weights) || count_rows) out[counted] <- lapply(out[counted], as.integer)
    out <- apply_group_rules(out, request$stats, obs)
    if (is_time(x)) Map(in_units_of, out, request$stats, MoreArgs = list(x = x)) else out
  })
  values <- unlist(values, recursive = FALSE, use.names = FALSE)
  names(values) <- paste(rep(names(p$columns), each = length(request$stats)),
                         request$stats, sep = "_")
  grouped_result(p$grouping, values, data)
}

#' Weighted quantiles by group
#'
#' Quantiles of one or several numeric columns for every group of rows, at
#' many probabilities at once, weighted or not: one row per group, the group
#' keys first, then one column per value column and distinct probability,
#' named `<column>_p<percent>` (`mpg_p25`, `mpg_p99.5`, `mpg_p33.3` for the
#' probability 1/3), compactly as in [group_summary()].
#'
#' The quantile at probability `p` is the inverse of the weighted empirical
#' distribution function, averaging at its jumps: with equal weights it is
#' `quantile(type = 2)`. Observations of weight 0 are left out; a group
#' without positive weight (or, with `na_rm = TRUE`, without a value) gives
#' `NA`. A missing value makes every quantile of its group `NA`, as
#' [median()] is `NA`, unless `na_rm` is `TRUE`, which leaves it out. The
#' weights, the missing values of labelled vectors and the types of the
#' columns follow the rules of [group_summary()]: dates and times give
#' quantiles of their class.
#'
#' @inheritParams group_summary
#' @param probs Probabilities, numbers from 0 to 1; one given twice gives one
#'   column.
#' @param weights What the weights `w` are: `"sampling"` (the default) or
#'   `"frequency"`, as in [group_summary()]. Quantiles are the same for both:
#'   they depend on each weight's share of its group's total only.
#' @return A data frame with one row per group, of the kind of `data` (as in
#'   [group_summary()]).
#' @examples
#' group_quantiles(mtcars, "mpg", by = "cyl", probs = c(0.1, 0.5, 0.9))
#' group_quantiles(mtcars, c("mpg", "qsec"), by = "am", w = "wt",
#'                 probs = c(0.25, 0.75))
#' @export
group_quantiles <- function(data, cols = NULL, by = NULL,
                            probs = c(0.25, 0.5, 0.75), w = NULL, weights = "sampling",
                            na_rm = FALSE, order = "sorted") {
  if (is_partitions(data)) return(partitioned_call("group_quantiles", environment()))
  if (!is.numeric(probs) || is.object(probs) || !length(probs) || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    stop_arg("`probs` must be probabilities: numbers from 0 to 1.")
  }
  probs <- distinct_probabilities(as.double(probs))
  # Either kind of weight gives the same quantiles: a group's weights are
  # only ever compared with their own total.
  check_choice(weights, weight_kinds, "weights")
  check_flag(na_rm, "na_rm")
  p <- prepare_grouped(data, cols, by, order, w, times = TRUE)

  # Every statistic a percentile, by the summaries' rule: with weights the
  # weighted one (positive weights only), without them quantile(type = 2).
  index <- seq_along(probs)
  labels <- rep("p", length(probs))
  values <- lapply(p$columns, function(column) {
    q <- stream_summary_dbl(column, p$weights, p$codes, p$k, na_rm, FALSE,
                            labels, probs, index, FALSE, TRUE)
    missing <- attr(q, "observations")$missing  # NULL where no group holds one
    attributes(q) <- NULL
    lapply(q, function(at) {
      at[missing] <- NA_real_
      in_units_of(at, "quantile", column)
    })
  })
  values <- unlist(values, recursive = FALSE, use.names = FALSE)
  names(values) <- paste(rep(names(p$columns), each = length(probs)),
                         percent_labels(probs), sep = "_")
  grouped_result(p$grouping, values, data)
}

summary_statistics <- c("n", "mean", "sd", "se", "min", "max", "sum", "median",
                        "mad", "iqr", "skew", "kurtosis")

# The kinds of weights a weighted summary knows (see group_summary()).
weight_kinds <- c("sampling", "frequency")

# Turns the user's statistic names into the kernels' request: named
# statistics with index 0, percentiles "p<percent>" as indices into a vector
# of distinct probabilities.  A statistic asked for twice, a percentile
# under two spellings ("p5", "p05", "p5.0") included, gives one column;
# percentiles are named by percent_labels().
statistic_request <- function(stats) {
  if (!is.character(stats) || !length(stats) || anyNA(stats)) {
    stop_arg("`stats` must name at least one statistic.")
  }
  # only a name that is no named statistic can be a percentile
  known <- stats %in% summary_statistics
  is_pct <- !known
  if (any(is_pct)) is_pct[is_pct] <- grepl("^p[0-9]+(\\.[0-9]+)?$", stats[is_pct])
  # the pattern admits numbers only: as.numeric() has nothing to warn about
  pct <- as.numeric(substring(stats[is_pct], 2L)) / 100
  bad <- stats[!(known | is_pct)]
  bad <- c(bad, stats[is_pct][pct > 1])
  if (length(bad)) {
    stop_arg(sprintf(
      "`stats` holds unknown statistics: %s. Known: %s, and percentiles such as p10 or p99.5.",
      names_in_message(unique(bad)), paste(summary_statistics, collapse = ", ")
    ))
  }
  probs <- numeric()
  labels <- character()
  if (any(is_pct)) {
    probs <- distinct_probabilities(pct)
    labels <- percent_labels(probs)
    stats[is_pct] <- labels[match(same_probability(pct), same_probability(probs))]
  }
  stats <- unique(stats)
  list(stats = stats, probs = probs, prob_index = match(stats, labels, nomatch = 0L))
}

# Probabilities that differ only by the rounding of their arithmetic (0.3
# and 0.1 * 3) are one probability: its percent to 15 significant digits.
same_probability <- function(probs) signif(100 * probs, 15)

# The distinct probabilities, each as first given.
distinct_probabilities <- function(probs) probs[!duplicated(same_probability(probs))]

# Names of percentiles, short and one per distinct probability: the percent
# as it is when it needs at most three decimals ("p2.5", "p99.95"), else
# rounded to one decimal ("p33.3"), with more decimals where that would
# read as a whole percent or as the name of another probability.
percent_labels <- function(probs) {
  if (!length(probs)) return(character())
  percent <- same_probability(probs)
  exact <- vapply(percent, exact_decimals, 1L)
  rounded <- is.na(exact)
  decimals <- ifelse(rounded, 1L, exact)
  repeat {
    labels <- format_decimals(percent, decimals)
    unclear <- rounded & decimals < 15L &
      (round(percent, decimals) == round(percent) | labels %in% labels[duplicated(labels)])
    if (!any(unclear)) break
    decimals[unclear] <- decimals[unclear] + 1L
  }
  paste0("p", labels)
}

# The fewest decimals, up to three, that write the percent exactly; NA when
# it needs more (a repeating fraction such as 100 / 3 among them).
exact_decimals <- function(percent) {
  for (d in 0:3) if (round(percent, d) == percent) return(d)
  NA_integer_
}

format_decimals <- function(x, decimals) {
  vapply(seq_along(x), function(i) {
    formatC(round(x[i], decimals[i]), format = "f", digits = decimals[i])
  }, "")
}

# The weight column's name, to leave it out of the default value columns.
weight_name <- function(w) {
  if (is.character(w) && length(w) == 1L) w else character()
}

# ---------------------------------------------------------------------------
# The rules every verb follows for empty groups, missing values and times.

order_statistics <- function(stats) {
  stats %in% c("median", "mad", "iqr") | grepl("^p[0-9]", stats)
}

# R's answers for a group without observations: sum() is 0, the count 0,
# mean() NaN, every other statistic NA (min and max too, where R would give
# an infinity and a warning).  A missing value without `na_rm` makes the
# order statistics NA, as median() and quantile() do.  `obs` tells, per
# group, whether no observation enters the statistics (`empty`: none at all,
# only missing values with `na_rm`, or only weights of 0) and whether a
# missing value does (`missing`), as the summary kernel reports them; NULL,
# as the kernel leaves it, when no group is empty and none holds a missing
# value.
apply_group_rules <- function(out, stats, obs) {
  any_empty <- any(obs$empty)
  if (!any_empty && !any(obs$missing)) return(out)
  ordered <- order_statistics(stats)
  for (i in seq_along(stats)) {
    if (ordered[i]) out[[i]][obs$missing] <- NA_real_
    if (any_empty) out[[i]][obs$empty] <- switch(stats[i], sum = 0, n = 0L, mean = NaN, NA_real_)
  }
  out
}

time_free_statistics <- c("sum", "sd", "se", "skew", "kurtosis")

# Dates and times have a mean, extremes, a median and percentiles in their
# own units, but no sum, spread or shape.
check_time_statistics <- function(columns, stats) {
  timed <- vapply(columns, is_time, TRUE)
  if (!any(timed)) return(invisible())
  bad <- intersect(stats, time_free_statistics)
  if (length(bad)) {
    stop_arg(sprintf("`stats` holds %s, which dates and times do not have: %s.",
                     paste(bad, collapse = ", "), names_in_message(names(columns)[timed])))
  }
}

# A statistic of x in x's units: the class of a date or time for a
# location (mean, extremes, median, percentiles), a time difference for a
# spread (iqr, mad); plain numbers otherwise.
in_units_of <- function(values, stat, x) {
  if (!is_time(x) || stat == "n") return(values)
  if (stat %in% c("iqr", "mad")) {
    units <- if (inherits(x, "difftime")) units(x) else if (inherits(x, "Date")) "days" else "secs"
    return(structure(values, units = units, class = "difftime"))
  }
  attributes(values) <- attributes(x)[intersect(names(attributes(x)), c("class", "tzone", "units"))]
  values
}
