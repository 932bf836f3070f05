#' brisvane: fast, exact descriptive statistics on data-frame columns
#'
#' Verbs for the descriptive statistics that survey and panel analyses
#' compute over and over, on data frames, tibbles and data.tables.
#'
#' The verbs, by family:
#' - statistics across the columns of each row: [row_stats()];
#' - grouped sums, means, cumulative sums and distinct counts over a
#'   reusable grouping: [as_grouping()], [group_sum()], [group_mean()],
#'   [group_cumsum()], [group_n_distinct()];
#' - frequency tables: [freq_table()];
#' - grouped summaries and quantiles, plain or weighted: [group_summary()],
#'   [group_quantiles()];
#' - pairwise Pearson and Spearman correlations with p-values: [cor_pairs()];
#' - lags and leads within panel units over time with gaps: [panel_lag()],
#'   [panel_lead()];
#' - recoding by rules that honour declared missing values:
#'   [recode_rule()], [recode_values()].
#'
#' The verbs check their arguments first and stop with a message that names
#' the argument; they then build the group layout once and hand the work to
#' compiled kernels, which accumulate sums and moments in extended precision
#' and follow R's rules for missing values.
#'
#' @section Errors:
#' A verb that cannot do what it is asked stops with an error condition that
#' carries no call and whose message names the argument and says what was
#' expected. Its classes are
#' `c("brisvane_error_<kind>", "brisvane_error", "error", "condition")`, so
#' that a program can catch every refusal with
#' `tryCatch(..., brisvane_error = function(e) ...)`, or one kind by its
#' subclass:
#' - `brisvane_error_argument`: an argument breaks its rule (a flag that is
#'   not `TRUE` or `FALSE`, an unknown statistic, bad weights, ...);
#' - `brisvane_error_column`: a selection names columns that do not exist or
#'   positions beyond the last column, or selects columns of a type the verb
#'   cannot read;
#' - `brisvane_error_partition`: the work on one of [partitions()] failed
#'   (the message names the partition), or a group spreads over partitions
#'   where its statistics need all its rows at once.
#'
#' @examples
#' tryCatch(group_mean(mtcars, "mgp", by = "cyl"),
#'          brisvane_error_column = function(e) conditionMessage(e))
#' @keywords internal
#' @useDynLib brisvane, .registration = TRUE
"_PACKAGE"
