#' brisvane: fast, exact descriptive statistics on data-frame columns
#'
#' Verbs for the descriptive statistics that survey and panel analyses
#' compute over and over, on data frames, tibbles and data.tables.
#'
#' The verbs, by family (an example of each family follows below):
#' - statistics across the columns of each row (sums, means, extremes,
#'   variances, medians, distinct and missing counts): [row_stats()];
#' - grouped sums, means, cumulative sums and distinct counts, over a
#'   grouping that can be built once and reused: [as_grouping()],
#'   [group_sum()], [group_mean()], [group_cumsum()], [group_n_distinct()];
#' - grouped summaries (counts, moments, extremes, percentiles) and
#'   quantiles, plain or weighted: [group_summary()], [group_quantiles()];
#' - one-way and two-way frequency tables, counted or weighted, with
#'   percentages, and their bar chart: [freq_table()],
#'   [plot()][plot.brisvane_freq_table];
#' - pairwise Pearson (weighted or not) and Spearman correlations with
#'   p-values, and their heat map: [cor_pairs()],
#'   [plot()][plot.brisvane_cor];
#' - lags and leads within panel units over time with gaps, in calendar
#'   units for dates: [panel_lag()], [panel_lead()];
#' - recoding by rules that honour declared missing values:
#'   [recode_rule()], [recode_values()];
#' - data held in many data frames or files, summarised piece by piece:
#'   [partitions()].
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
#' # Row statistics: a total and a count of missing values per day
#' head(row_stats(airquality, c("Ozone", "Solar.R"), "sum", na_rm = TRUE))
#' head(row_stats(airquality, 1:4, "n_missing"))
#'
#' # Grouped sums, means, running sums and distinct counts over one grouping
#' g <- as_grouping(warpbreaks, c("wool", "tension"))
#' group_sum(warpbreaks, "breaks", by = g)
#' group_mean(warpbreaks, "breaks", by = g)
#' head(group_cumsum(warpbreaks, "breaks", by = g))
#' group_n_distinct(warpbreaks, "breaks", by = g)
#'
#' # Summaries and quantiles per group, plain or weighted
#' group_summary(airquality, "Ozone", by = "Month",
#'               stats = c("n", "mean", "sd", "p90"), na_rm = TRUE)
#' group_quantiles(mtcars, "mpg", by = "cyl", w = "wt", probs = c(0.25, 0.75))
#'
#' # Frequency tables, with percentages within rows
#' freq_table(mtcars, "cyl", "gear", percent = "row")
#'
#' # Correlations with their counts and p-values
#' cor_pairs(airquality, c("Ozone", "Wind", "Temp"), method = "spearman")
#'
#' # Panel lags: the weight of each chick two days earlier, NA across gaps
#' head(panel_lag(ChickWeight, "weight", time = "Time", by = "Chick", n = 2), 13)
#'
#' # Recoding wind speeds into three bands
#' table(recode_values(airquality$Wind,
#'   recode_rule(1, lower = 0, upper = 7.99),
#'   recode_rule(2, lower = 8, upper = 12),
#'   fallback = 3, type = "integer"))
#'
#' # Partitions: one data frame per month, summarised piece by piece
#' group_mean(partitions(split(airquality, airquality$Month)), "Temp", by = "Month")
#'
#' # Refusals are classed conditions, caught by kind
#' tryCatch(group_mean(mtcars, "mgp", by = "cyl"),
#'          brisvane_error_column = function(e) conditionMessage(e))
#' @keywords internal
#' @useDynLib brisvane, .registration = TRUE
"_PACKAGE"
