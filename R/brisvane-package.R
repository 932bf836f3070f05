#' brisvane: fast, exact descriptive statistics on data-frame columns
#'
#' Verbs for the descriptive statistics that survey and panel analyses
#' compute over and over, on data frames, tibbles and data.tables:
#' statistics across the columns of each row ([row_stats()]), grouped sums,
#' means, cumulative sums and distinct counts ([group_sum()],
#' [group_cumsum()], [group_n_distinct()]) over a reusable grouping
#' ([as_grouping()]), and frequency tables ([freq_table()]).
#'
#' The verbs check their arguments first and stop with a message that names
#' the argument; they then build the group layout once and hand the work to
#' compiled kernels, which accumulate sums and moments in extended precision
#' and follow R's rules for missing values.
#'
#' @keywords internal
#' @useDynLib brisvane, .registration = TRUE
"_PACKAGE"
