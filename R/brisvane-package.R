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
#' @keywords internal
#' @useDynLib brisvane, .registration = TRUE
"_PACKAGE"
