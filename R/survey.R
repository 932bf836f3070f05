# Design-based standard errors of weighted means and totals by group.
#
# A design names its strata, clusters (PSUs) and finite population
# correction; group_summary() then estimates each group as a domain of the
# whole sample, as survey::svyby() does, by Taylor linearisation in one
# native pass (survey_domain_variance()).  The survey package's design
# objects are read field by field, never through the package itself.

#' A survey design for design-based standard errors
#'
#' Describes how the rows were sampled, for [group_summary()]'s `design`
#' argument: strata, clusters (primary sampling units, PSUs) drawn within
#' them, and a finite population correction. Every part may be omitted: no
#' strata is one stratum, no clusters makes each row its own PSU, no `fpc`
#' samples with replacement. The weights stay the verb's `w`.
#'
#' A PSU is a (stratum, cluster) pair: cluster ids are read within their
#' stratum, as `survey::svydesign(nest = TRUE)` reads them, so the same id in
#' two strata is two PSUs.
#'
#' `fpc` gives, per stratum, either the population's number of PSUs (every
#' value 1 or more, and at least the stratum's PSUs in the sample) or the
#' sampling fraction of its PSUs (every value from 0 to 1); it must be
#' constant within strata. Without weights `w`, an `fpc` gives the weights,
#' as `svydesign()` derives them: the population's PSUs over the sample's,
#' per stratum; without either, every row weighs 1.
#'
#' A stratum of one PSU has no variance of its own; `lonely_psu` says what
#' it contributes, as `options(survey.lonely.psu)` does in the survey
#' package: `"fail"` refuses the design, naming the strata; `"remove"` and
#' `"certainty"` let them contribute nothing; `"adjust"` takes the PSU's
#' total as its deviation from zero (where the sum of a mean's scores lies);
#' `"average"` gives each domain, in place of those strata, the average
#' contribution of the other strata holding the domain. A stratum of one
#' PSU sampled with certainty (a sampling fraction of 1) contributes nothing
#' under any rule. A domain met by a single PSU of a stratum of several is
#' no lonely PSU: the stratum's other PSUs count with totals of 0, as
#' survey's default `options(survey.adjust.domain.lonely = FALSE)` has it.
#'
#' @param strata,cluster,fpc `NULL`, or the name of a column of the data: the
#'   strata, the cluster (PSU) ids, and the finite population correction.
#'   Strata and clusters may be of any type that groups rows, without
#'   missing values; `fpc` is numeric.
#' @param lonely_psu What a stratum of one PSU contributes: `"fail"`,
#'   `"remove"`, `"certainty"`, `"adjust"` or `"average"`.
#' @return A design, to pass as `group_summary(design = )`.
#' @examples
#' if (requireNamespace("survey", quietly = TRUE)) {
#'   data(api, package = "survey")
#'   group_summary(apistrat, "api00", by = "awards", w = "pw",
#'                 design = survey_design(strata = "stype", fpc = "fpc"),
#'                 stats = c("mean", "se", "ci_low", "ci_high"))
#' }
#' @export
survey_design <- function(strata = NULL, cluster = NULL, fpc = NULL, lonely_psu = "fail") {
  check_design_column(strata, "strata")
  check_design_column(cluster, "cluster")
  check_design_column(fpc, "fpc")
  check_choice(lonely_psu, lonely_psu_rules, "lonely_psu")
  structure(list(strata = strata, cluster = cluster, fpc = fpc, lonely_psu = lonely_psu),
            class = "brisvane_survey_design")
}

#' @export
print.brisvane_survey_design <- function(x, ...) {
  part <- function(name) if (is.null(x[[name]])) "none" else x[[name]]
  cat(sprintf("<survey design> strata: %s, clusters: %s, fpc: %s, lonely PSUs: %s\n",
              part("strata"), part("cluster"), part("fpc"), x$lonely_psu))
  invisible(x)
}

lonely_psu_rules <- c("fail", "remove", "certainty", "adjust", "average")

check_design_column <- function(x, arg) {
  if (!is.null(x) && !(is.character(x) && length(x) == 1L && !is.na(x))) {
    stop_arg(sprintf("`%s` must be NULL or the name of one column.", arg))
  }
}

# The survey package's design objects (and srvyr's, which extend them).
is_survey_object <- function(x) {
  inherits(x, c("survey.design", "svyrep.design", "twophase", "twophase2", "svyimputationList"))
}

# Statistics that only a design gives, of the mean and of the total ("sum").
mean_design_statistics <- c("se", "ci_low", "ci_high", "cv", "deff")
total_design_statistics <- paste0("sum_", mean_design_statistics)
design_statistics <- c(mean_design_statistics, total_design_statistics)

# group_summary() with a design: the design's statistics computed here, the
# others by group_summary() itself with the design's weights.
design_summary <- function(data, cols, by, stats, w, weights, na_rm, order, design, level, df) {
  if (is_partitions(data)) {
    stop_arg("`design` takes a data frame, not partitions: a design's variance needs all its rows.")
  }
  if (!identical(weights, "sampling")) {
    stop_arg("`weights` must be \"sampling\" with a survey design: its weights stand for units of the population.")
  }
  check_flag(na_rm, "na_rm")
  quantile <- confidence_quantile(level, df)
  src <- design_source(data, design, w)
  if (!is.character(stats) || !length(stats) || anyNA(stats)) {
    stop_arg("`stats` must name at least one statistic.")
  }
  stats <- unique(stats)
  unknown <- !(stats %in% c(summary_statistics, design_statistics) |
               grepl("^p[0-9]+(\\.[0-9]+)?$", stats))
  if (any(unknown)) {
    stop_arg(sprintf(
      "`stats` holds unknown statistics: %s. Known with a design: %s, and percentiles such as p10 or p99.5.",
      names_in_message(stats[unknown]), paste(union(summary_statistics, design_statistics), collapse = ", ")
    ))
  }
  wanted <- stats[stats %in% design_statistics]
  others <- stats[!(stats %in% design_statistics)]
  labels <- stats
  if (length(others)) labels[!(stats %in% design_statistics)] <- statistic_request(others)$stats
  labels <- unique(labels)

  if (is.null(cols)) {
    cols <- names(default_value_columns(data_columns(src$data)$columns,
                                        c(grouping_names(src$data, by), weight_name(src$w),
                                          src$columns),
                                        TRUE, length(wanted) == 0L))
  }
  plan <- design_plan(src, data_columns(src$data)$n)
  if (!is.null(plan$weights)) src$w <- plan$weights
  p <- prepare_grouped(src$data, cols, by, order, src$w,
                       times = if (length(wanted)) "standard error" else TRUE)
  q <- quantile$q
  if (identical(quantile$df, "design")) q <- stats::qt(quantile$upper, plan$degf)

  design_values <- if (length(wanted)) lapply(p$columns, function(x) {
    # no rows, no PSU: groups kept by their factor levels have no estimate
    if (!length(x)) return(sapply(wanted, function(s) rep(NA_real_, p$k), simplify = FALSE))
    m <- design_moments(x, p, na_rm, wanted)
    v <- survey_domain_variance(x, p$weights, p$codes, p$k, m$mean, plan$strata, plan$psu,
                                plan$n_psu, plan$scale, plan$lonely, na_rm)
    out <- list()
    if (any(wanted %in% mean_design_statistics)) {
      out <- design_estimates(m$mean, v$mean, 1, m$n, v$weight, m$sd, q)
    }
    if (any(wanted %in% total_design_statistics)) {
      total <- design_estimates(m$sum, v$total, v$weight, m$n, v$weight, m$sd, q)
      out[paste0("sum_", names(total))] <- total
    }
    out[wanted]
  })
  plain <- if (length(others)) {
    # the grouping built once serves again, unless `by` gave key vectors,
    # which the data does not hold
    again <- if (is.list(by) && !inherits(by, "brisvane_grouping")) by else p$grouping
    result <- group_summary(src$data, names(p$columns), by = again, stats = others,
                            w = src$w, na_rm = na_rm, order = order)
    data_columns(result)$columns
  }
  values <- list()
  for (name in names(p$columns)) {
    for (label in labels) {
      key <- paste(name, label, sep = "_")
      values[[key]] <- if (label %in% design_statistics) design_values[[name]][[label]]
                       else plain[[key]]
    }
  }
  grouped_result(p$grouping, values, src$data)
}

# What the design's statistics of a column need besides its variances: the
# weighted means (the scores are centred at them), the weighted totals if
# a statistic of the total is wanted, and the counts and sampling standard
# deviations of the design effects, each as the streaming kernels give it.
design_moments <- function(x, p, na_rm, wanted) {
  weighted <- !is.null(p$weights)
  m <- list(mean = if (weighted) stream_weighted_mean_dbl(x, p$weights, p$codes, p$k, na_rm)
                   else stream_mean_dbl(x, p$codes, p$k, na_rm))
  if (any(wanted %in% total_design_statistics)) {
    m$sum <- if (weighted) stream_weighted_sum_dbl(x, p$weights, p$codes, p$k, na_rm)
             else stream_sum_dbl(x, p$codes, p$k, na_rm)
  }
  if (any(wanted %in% c("deff", "sum_deff"))) {
    spread <- stream_summary_dbl(x, p$weights, p$codes, p$k, na_rm, TRUE, c("n", "sd"),
                                 numeric(), integer(2L), FALSE, FALSE)
    m$n <- spread[[1L]]
    m$sd <- spread[[2L]]
  }
  m
}

# The design's statistics of an estimate `estimate` of variance `variance`:
# its standard error, confidence bounds at the normal or t quantile q, its
# coefficient of variation, and its design effect against simple random
# sampling without replacement of the group's n rows from a population of
# N (its total weight), whose variance is `size`^2 (1 - n / N) sd^2 / n
# (`size` 1 for a mean, N for a total).
design_estimates <- function(estimate, variance, size, n, weight, sd, q) {
  se <- sqrt(variance)
  out <- list(se = se, ci_low = estimate - q * se, ci_high = estimate + q * se,
              cv = se / estimate)
  if (!is.null(n)) out$deff <- variance / (size^2 * (1 - n / weight) * sd^2 / n)
  out
}

# The quantile of a confidence interval: of the normal distribution, or of
# Student's t on the design's degrees of freedom (known once the design is).
confidence_quantile <- function(level, df) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    stop_arg("`level` must be a number between 0 and 1.")
  }
  check_choice(df, c("normal", "design"), "df")
  upper <- (1 + level) / 2
  list(q = stats::qnorm(upper), upper = upper, df = df)
}

# The data, weights and design vectors of a call: from a survey package
# design passed as `data`, or from `data` and survey_design()'s columns.
design_source <- function(data, design, w) {
  if (is_survey_object(data)) {
    if (!is.null(design)) {
      stop_arg("`design` must be NULL when `data` is a survey design, which has its own.")
    }
    if (!is.null(w)) {
      stop_arg("`w` must be NULL when `data` is a survey design: its weights are the design's.")
    }
    return(survey_object_source(data))
  }
  if (!inherits(design, "brisvane_survey_design")) {
    stop_arg("`design` must be NULL or a design made by survey_design().")
  }
  if (is.atomic(data)) stop_arg("`data` must be a data frame with a survey design.")
  columns <- data_columns(data)$columns
  named <- unlist(design[c("strata", "cluster", "fpc")])
  column_of <- function(part) {
    if (is.null(design[[part]])) return(NULL)
    columns[[column_positions(names(columns), design[[part]], part)]]
  }
  src <- list(data = data, w = w, strata = column_of("strata"), cluster = column_of("cluster"),
              fpc = column_of("fpc"), fraction = NULL, lonely = design$lonely_psu,
              columns = unname(named), names = design[c("strata", "cluster", "fpc")])
  if (!is.null(src$fpc)) src <- fpc_fractions(src)
  src
}

# A survey::svydesign() object: its variables, weights 1 / prob (0 for the
# rows a subset() left out, of probability Inf), first-stage strata,
# clusters and fpc, and the lonely-PSU rule that survey would apply now.  A
# design whose variance is not the one-stage linearisation computed here is
# refused by name.
survey_object_source <- function(data) {
  refuse <- function(what) {
    stop_arg(sprintf(paste("`data` is %s, whose standard errors group_summary() cannot",
                           "reproduce exactly: use the survey package (svyby())."), what))
  }
  if (inherits(data, "svyrep.design")) refuse("a replicate-weight design")
  if (!inherits(data, "survey.design2")) refuse("a survey design of a kind other than svydesign()'s")
  d <- unclass(data)
  if (!is.null(d$postStrata)) refuse("a calibrated or post-stratified design")
  if (!identical(d$pps, FALSE)) refuse("a design of probability-proportional-to-size sampling")
  if (!is.data.frame(d$variables)) refuse("a design without its data (database-backed)")
  popsize <- d$fpc$popsize
  if (!is.null(popsize) && NCOL(popsize) > 1L) refuse("a multistage design with an fpc below the first stage")
  lonely <- getOption("survey.lonely.psu", "fail")
  if (!(is.character(lonely) && length(lonely) == 1L && lonely %in% lonely_psu_rules)) {
    stop_arg(sprintf("`options(survey.lonely.psu)` must be one of: %s.",
                     paste0('"', lonely_psu_rules, '"', collapse = ", ")))
  }
  weights <- 1 / as.double(d$prob)
  strata <- if (isTRUE(d$has.strata)) d$strata[[1L]]
  # the variables that made the design (its strata, clusters, weights and
  # fpc, named after them) are no default value columns
  made_of <- c(names(d$strata), names(d$cluster), names(d$allprob), colnames(popsize))
  list(data = d$variables, w = weights, strata = strata, cluster = d$cluster[[1L]], fpc = NULL,
       fraction = if (!is.null(popsize)) as.double(d$fpc$sampsize[, 1L]) / as.double(popsize[, 1L]),
       lonely = lonely, columns = intersect(made_of, names(d$variables)),
       names = list(strata = "strata", cluster = "cluster", fpc = "fpc"))
}

# An fpc column as sampling fractions or population sizes, kept for
# design_plan(), which knows the strata's PSUs.
fpc_fractions <- function(src) {
  x <- src$fpc
  name <- src$names$fpc
  if (!is_number_column(x) || is_integer64(x)) stop_arg(sprintf("`fpc` must be numeric: %s.", name))
  x <- as.double(plain_values(x, FALSE))
  if (anyNA(x)) stop_arg(sprintf("`fpc` must not hold missing values: %s.", name))
  if (all(x >= 0 & x <= 1)) {
    src$fraction <- x
  } else if (all(x >= 1)) {
    src$popsize <- x
  } else {
    stop_arg(sprintf(paste("`fpc` must hold population sizes (from 1 up) or sampling fractions",
                           "(from 0 to 1), not both nor negative values: %s."), name))
  }
  src$fpc <- NULL
  src
}

# The design as survey_domain_variance() takes it: PSU codes, the stratum
# of each PSU (of each row when rows are the PSUs), each stratum's factor
# 1 - f, the lonely-PSU rule, and the degrees of freedom (PSUs minus
# strata, as survey::degf()).  Weights derive from the fpc where `w` gives
# none.  No stratum code per row is kept where there are clusters: the
# PSUs' strata are those of their first rows.
design_plan <- function(src, n) {
  check_design_column_values(src$strata, src$names$strata, n)
  check_design_column_values(src$cluster, src$names$cluster, n)
  cluster <- if (!is.null(src$cluster)) {
    grouping_codes(if (is.null(src$strata)) list(src$cluster) else list(src$strata, src$cluster), TRUE)
  }
  units <- if (is.null(cluster)) n else length(cluster$first)
  strata <- if (!is.null(src$strata)) {
    coded <- grouping_codes(list(if (is.null(cluster)) src$strata else src$strata[cluster$first]), TRUE)
    list(codes = coded$codes, first = coded$first,
         labels = as.character((if (is.null(cluster)) src$strata else src$strata[cluster$first])[coded$first]))
  }
  h <- if (is.null(strata)) 1L else length(strata$first)
  unit_stratum <- if (is.null(strata)) rep(1L, units) else strata$codes
  psus <- tabulate(unit_stratum, h)
  per_unit <- function(x) {
    if (is.null(x)) return(NULL)
    if (is.null(cluster)) return(x)
    at_first <- x[cluster$first]
    differs <- x != at_first[cluster$codes]
    if (any(differs)) refuse_varying_fpc(src, strata, unit_stratum[cluster$codes[differs]])
    at_first
  }
  fraction <- rep(0, h)
  has_fpc <- !is.null(src$fraction) || !is.null(src$popsize)
  if (has_fpc) {
    value <- stratum_constant(per_unit(if (is.null(src$fraction)) src$popsize else src$fraction),
                              unit_stratum, strata, src)
    if (is.null(src$fraction)) {
      small <- value < psus
      if (any(small)) {
        stop_arg(sprintf("`fpc` must be at least the PSUs of its stratum in the sample: %s in stratum %s.",
                         src$names$fpc, names_in_message(stratum_labels(strata)[small])))
      }
      value <- psus / value
    }
    fraction <- value
  }
  lonely <- psus == 1L & fraction < 1
  if (src$lonely == "fail" && any(lonely)) {
    stop_arg(sprintf(paste("The design has strata of one PSU: %s. Choose what they contribute",
                           "with `lonely_psu` (\"remove\", \"certainty\", \"adjust\" or \"average\")."),
                     names_in_message(stratum_labels(strata)[lonely])))
  }
  row_stratum <- function() if (is.null(cluster)) unit_stratum else unit_stratum[cluster$codes]
  list(strata = if (!is.null(strata)) strata$codes,
       psu = if (!is.null(cluster)) cluster$codes,
       n_psu = units,
       scale = 1 - fraction,
       lonely = c(fail = 0L, remove = 0L, certainty = 0L, adjust = 1L, average = 2L)[[src$lonely]],
       weights = if (is.null(src$w) && has_fpc && all(fraction > 0)) 1 / fraction[row_stratum()],
       degf = units - h)
}

# A design column: atomic, one value per row, no missing values.
check_design_column_values <- function(x, name, n) {
  if (is.null(x)) return(invisible())
  if (!is_readable_key(x) || length(x) != n) {
    stop_arg(sprintf("`design` columns must be atomic vectors with one value per row: %s.", name))
  }
  if (anyNA(x)) stop_arg(sprintf("`design` columns must not hold missing values: %s.", name))
}

stratum_labels <- function(strata) if (is.null(strata)) "(all rows)" else strata$labels

# A value per PSU (or row) that must be one per stratum, as the stratum's
# value.
stratum_constant <- function(x, unit_stratum, strata, src) {
  first <- if (is.null(strata)) 1L else strata$first
  per_stratum <- x[first]
  differs <- x != per_stratum[unit_stratum]
  if (any(differs)) refuse_varying_fpc(src, strata, unit_stratum[differs])
  per_stratum
}

refuse_varying_fpc <- function(src, strata, where) {
  stop_arg(sprintf("`fpc` must be constant within strata: %s differs in stratum %s.",
                   src$names$fpc, names_in_message(stratum_labels(strata)[sort(unique(where))])))
}

#' @rdname group_summary
#' @section Survey designs:
#' With `design = survey_design(...)`, or a `survey::svydesign()` object as
#' `data` (its variables, weights, first-stage strata, clusters and fpc are
#' read from the object; a srvyr `tbl_svy` is one too), every group is a
#' domain of the whole sample, estimated as `survey::svyby()` does: the
#' weighted mean \eqn{m_d = \sum w_i y_i / W_d}{m_d = sum(w * y) / W_d} and
#' the weighted total \eqn{t_d = \sum w_i y_i}{t_d = sum(w * y)} over the
#' group's rows, and their variances by Taylor linearisation, PSUs drawn
#' with replacement within strata (without, at the first stage, where an
#' fpc gives the sampling fraction \eqn{f_h}):
#' \deqn{v = \sum_h (1 - f_h) \frac{n_h}{n_h - 1} \sum_j (z_{hj} - \bar z_h)^2,}{v =
#' sum over strata h of (1 - f_h) n_h / (n_h - 1) sum over PSUs j of (z_hj - mean_h(z))^2,}
#' where \eqn{z_{hj}}{z_hj} is PSU \eqn{j}'s total of the scores
#' \eqn{w_i (y_i - m_d) / W_d} (mean) or \eqn{w_i y_i} (total) of the
#' group's rows, and \eqn{n_h} counts every PSU of stratum \eqn{h}, whether
#' it holds rows of the group or not. Strata of one PSU follow
#' [survey_design()]'s `lonely_psu` (for a svydesign object,
#' `options(survey.lonely.psu)`). The statistics:
#'
#' * `"se"` and `"sum_se"`: \eqn{\sqrt v}{sqrt(v)} of the mean and of the
#'   total (`"mean"` and `"sum"` are the weighted mean and total as without
#'   a design).
#' * `"ci_low"`, `"ci_high"`, `"sum_ci_low"`, `"sum_ci_high"`: the estimate
#'   \eqn{\mp q \, se}{-+ q se}, \eqn{q} the normal quantile of
#'   \eqn{(1 + level) / 2}, or with `df = "design"` Student's t on the
#'   design's degrees of freedom (all PSUs minus all strata), as
#'   `confint(svyby(...), df = degf(design))`.
#' * `"cv"`, `"sum_cv"`: the standard error over the estimate.
#' * `"deff"`, `"sum_deff"`: the variance over that of simple random
#'   sampling without replacement of the group's \eqn{n} rows from a
#'   population of \eqn{W_d}, \eqn{(1 - n / W_d) s^2 / n} for the mean
#'   (\eqn{W_d^2} times that for the total), \eqn{s} the sampling `"sd"`;
#'   as `svymean(deff = TRUE)`.
#'
#' A row of weight 0 takes no part but its PSU counts (as in a subset of a
#' design); a missing value makes its group's design statistics `NA`
#' unless `na_rm`, which leaves the row out of the domain, as
#' `svyby(na.rm = TRUE)`. A group without observations has `NA`. The
#' other statistics (`"n"`, `"sd"`, order statistics, ...) keep their
#' meaning, computed with the design's weights. Designs whose variance is
#' not this one are refused by name: replicate weights, calibrated or
#' post-stratified designs, pps designs and multistage designs with an fpc
#' below the first stage; with several stages and no such fpc the PSUs of
#' the first stage carry the variance, as in survey.
#' @name group_summary
NULL

# freq_table() with a design: the table of the design's weights, and beside
# each percentage its design-based standard error and confidence limits.
# A cell's share of its base (its group, its row or column, their valid
# rows) is the weighted mean of the cell's indicator over the base's rows, a
# domain mean: the indicators of all targets (the categories within a base)
# are stacked, one copy of the rows per target, each (target, base) pair a
# domain, and survey_domain_variance() takes them in one pass.  The copies
# keep the rows' PSUs (a row is its own PSU where the design has no
# clusters), so each domain's variance is that of group_summary() of the
# indicator.
design_freq_table <- function(data, x, y, w, percent, drop, wide, by, design, level, df, ci) {
  if (is_partitions(data)) {
    stop_arg("`design` takes a data frame, not partitions: a design's variance needs all its rows.")
  }
  if (check_flag(wide, "wide")) {
    stop_arg("`wide = TRUE` takes no design: the standard errors and confidence limits are columns of the long table.")
  }
  check_percent(percent)
  check_flag(drop, "drop")
  check_choice(ci, c("wald", "logit"), "ci")
  quantile <- confidence_quantile(level, df)
  src <- design_source(data, design, w)
  plan <- design_plan(src, data_columns(src$data)$n)
  if (!is.null(plan$weights)) src$w <- plan$weights
  input <- table_input(src$data, x, y, src$w, by)
  check_percent_fits(percent, input$layout, FALSE)
  table <- freq_output(table_cells(input), !is.null(input$weights), percent, input$layout, drop)
  q <- if (identical(quantile$df, "design")) stats::qt(quantile$upper, plan$degf) else quantile$q
  rows <- table_row_codes(input)
  occurring <- (if (is.null(input$weights)) table$n else table$unweighted_n) > 0L
  table_groups <- cell_codes(as.list(table)[input$layout$groups], nrow(table))
  added <- list()
  for (column in intersect(names(percentage_bases), names(table))) {
    base <- percentage_bases[[column]]
    if (column == "percent") base <- base[[intersect(c("total", "row", "col"), percent)]]
    se <- percentage_se(rows, base, plan, input$weights, occurring, table[[column]], table_groups)
    added[[column]] <- c(list(se), percentage_limits(table[[column]], se, q, ci))
    names(added[[column]]) <- paste0(column, c("_se", "_low", "_high"))
  }
  as_input_kind(with_columns_after(table, added, input$layout), src$data)
}

# The base of each percentage column of a table, as the keys that define it
# (1 the group, 2 `x`, 3 `y`), whether it holds only the valid rows, and
# whether the indicator is of the categories up to the cell's (cumulative).
percentage_bases <- list(
  percent = list(total = list(keys = 1L, valid = FALSE, cumulative = FALSE),
                 row = list(keys = 1:2, valid = FALSE, cumulative = FALSE),
                 col = list(keys = c(1L, 3L), valid = FALSE, cumulative = FALSE)),
  valid_percent = list(keys = 1L, valid = TRUE, cumulative = FALSE),
  valid_row_percent = list(keys = 1:2, valid = TRUE, cumulative = FALSE),
  valid_col_percent = list(keys = c(1L, 3L), valid = TRUE, cumulative = FALSE),
  cumulative_percent = list(keys = 1L, valid = TRUE, cumulative = TRUE)
)

# Per row of the data: the codes of its group and of its categories (in
# category order, each declared or tagged missing value its own), whether
# a category is missing, and its cell, numbered as the table lists the
# cells that occur.
table_row_codes <- function(input) {
  n <- input$n
  group <- if (is.null(input$grouping)) rep.int(1L, n) else .subset2(input$grouping, "codes")
  keys <- c(list(group), lapply(input$categories, function(v) {
    grouping_from_keys(list(v), n, "sorted")$codes
  }))
  cell <- grouping_from_keys(keys, n, "sorted")$codes
  list(n = n, keys = keys, cell = cell, first = match(seq_len(max(cell, 0L)), cell),
       missing = Reduce(`|`, lapply(input$columns, function(v) is.na(declared_missing_as_na(v)))))
}

# The standard errors of a percentage column, in percent.  Cells without
# rows have 0 within a base that has some, or for a cumulative percentage
# that of the last valid cell before them in their group; NA where the
# percentage is missing or undefined, and without rows.
percentage_se <- function(rows, base, plan, weights, occurring, shown, table_groups) {
  n <- rows$n
  if (n == 0L) return(rep.int(NA_real_, length(shown)))  # a design of no PSUs has no variance
  keys <- rows$keys[intersect(base$keys, seq_along(rows$keys))]
  target_keys <- rows$keys[setdiff(seq_along(rows$keys), c(1L, base$keys))]
  domain <- grouping_from_keys(keys, n, "sorted")$codes
  b <- max(domain, 0L)
  if (base$valid) {
    # the rows of missing categories are a domain of their own
    domain[rows$missing] <- b + 1L
    b <- b + 1L
  }
  target <- grouping_from_keys(target_keys, n, "sorted")$codes
  targets <- max(target, 0L)
  copy <- rep(seq_len(targets), each = n)
  values <- as.double(if (base$cumulative) target <= copy else target == copy)
  codes <- rep.int(domain, targets) + (copy - 1L) * b
  k <- b * targets
  w <- if (!is.null(weights)) rep.int(weights, targets)
  means <- if (is.null(w)) stream_mean_dbl(values, codes, k, FALSE)
           else stream_weighted_mean_dbl(values, w, codes, k, FALSE)
  own <- is.null(plan$psu)
  v <- survey_domain_variance(values, w, codes, k, means, plan$strata,
                              rep.int(if (own) seq_len(n) else plan$psu, targets),
                              if (own) n else plan$n_psu, plan$scale, plan$lonely, FALSE)
  first <- rows$first
  se <- rep.int(NA_real_, length(shown))
  se[occurring] <- 100 * sqrt(v$mean[domain[first] + (target[first] - 1L) * b])
  empty <- !occurring & !is.na(shown)
  if (base$cumulative) {
    valid <- occurring & !is.na(shown)
    at <- seq_along(shown)
    last <- cummax(ifelse(valid, at, 0L))
    before <- last > 0L & table_groups[pmax(last, 1L)] == table_groups
    se[empty] <- ifelse(before, se[pmax(last, 1L)], 0)[empty]
  } else {
    se[empty] <- 0
  }
  se[is.na(shown)] <- NA_real_
  se
}

# Confidence limits of percentages: Wald's, p -+ q se, as confint() of
# svymean(); or the logit's, those of log(p / (1 - p)) -+ q se / (p (1 - p))
# taken back, as svyciprop(method = "logit"), which a proportion of 0 or 1
# makes a single point.
percentage_limits <- function(shown, se, q, ci) {
  if (ci == "wald") return(list(shown - q * se, shown + q * se))
  p <- shown / 100
  half <- q * (se / 100) / (p * (1 - p))
  low <- 100 * stats::plogis(stats::qlogis(p) - half)
  high <- 100 * stats::plogis(stats::qlogis(p) + half)
  ends <- !is.na(p) & (p == 0 | p == 1)
  low[ends] <- shown[ends]
  high[ends] <- shown[ends]
  list(low, high)
}

# The table with each group of added columns right after the column it
# belongs to; a variable or key named like one of them is refused.
with_columns_after <- function(table, added, layout) {
  columns <- list()
  for (name in names(table)) columns <- c(columns, as.list(table)[name], added[[name]])
  check_table_names(names(columns), layout)
  kept <- attributes(table)
  out <- key_frame(columns, nrow(table))
  for (a in setdiff(names(kept), c("names", "row.names"))) attr(out, a) <- kept[[a]]
  out
}
