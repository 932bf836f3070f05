#' Pairwise correlations of columns
#'
#' Correlates every pair of the selected columns, each pair on the rows where
#' both values are present (pairwise deletion). Pearson correlations may be
#' weighted; Spearman correlations are Pearson correlations of average ranks,
#' with a two-sided p-value for the hypothesis of no association from the
#' permutation distribution of the ranks; Kendall correlations are tau-b,
#' as [stats::cor()] gives them, ties included.
#'
#' @section Groups:
#' With groups (`by`, or the groups of a dplyr grouped data frame) every
#' pair is correlated within each group, on the group's rows alone: the
#' result has the group's keys first, with their types and levels, and one
#' row per group and pair. A group with fewer than two complete rows for a
#' pair has `r` and `p` `NA`, as the ungrouped verb gives on such data.
#' Grouping columns named like the result's own columns (`var1`, `var2`,
#' `r`, `n`, `p`, and `conf_low`, `conf_high` when asked for) are refused,
#' to be renamed. All groups are correlated in one pass over the rows, on
#' threads over the groups (see [brisvane_threads()]); a group's results
#' are those of its rows alone.
#' Grouped results come as the long frame only (`matrix = TRUE` is refused)
#' and are not drawn by `plot()`: correlate one group's rows alone to draw
#' them.
#'
#' @section p-values:
#' The p-value of a Pearson correlation is that of the t test with `n - 2`
#' degrees of freedom, as [stats::cor.test()] reports it; with weights, `n`
#' is the number of rows that enter the pair's correlation (both values
#' present and a positive weight), or their total weight when
#' `weighted_n = TRUE`. A pair of fewer than three rows has no p-value.
#'
#' The two-sided p-value of a Spearman pair of `n` complete rows is the
#' share of the orderings of its ranks whose statistic lies at least as far
#' from its mean as the observed one, or an approximation of it:
#' * Without ties, for `n <= 15`, it is exact: the permutation distribution of
#'   \eqn{\sum i \pi(i)}{sum(i * pi(i))} is counted by a recurrence over the
#'   subsets of ranks (once per call for each such `n`). This is also
#'   [stats::cor.test()]'s exact p-value for `n <= 9`; from 10 rows on
#'   `cor.test()` uses a series, which is off by up to 0.0011 at 10 rows and
#'   1e-4 at 15.
#' * Without ties, for `n > 15`, it comes from the Edgeworth series of Best
#'   and Roberts (1975, algorithm AS 89), which `cor.test()` uses for
#'   `9 < n < 1290`: the two are the same where the p-value is 0.05 or more.
#'   The series is within 1e-4 of the exact p-value from 16 rows on, closer
#'   as `n` grows, but in the tail it falls short of it, and far out it
#'   turns negative (where `cor.test()` reports 0) and then rises again.
#'   Below 0.05 the p-value is the larger of the series and the t
#'   approximation below, which also falls short there, but less so far
#'   out; beyond the point where the series stops falling, the t
#'   approximation alone. So it falls as \eqn{|r|}{|r|} grows, is never
#'   farther from the exact p-value than `cor.test()`'s (checked against the
#'   exact counts of 10 to 18 rows), and is never taken below
#'   \eqn{2/n!}{2/n!}, the share of the two orderings of a perfect
#'   correlation. From 1290 rows on `cor.test()` uses the t approximation
#'   alone.
#' * With ties (in either column on the pair's rows), for `n <= 9`, it is
#'   exact: all \eqn{n!}{n!} orderings of the average ranks are enumerated.
#'   (`cor.test()` has no exact p-value with ties.)
#' * With ties, for `n > 9`, it is the t approximation that `cor.test()`
#'   gives with ties: \eqn{r \sqrt{(n-2)/(1-r^2)}}{r sqrt((n-2)/(1-r^2))} on
#'   `n - 2` degrees of freedom.
#'
#' The p-value of a Kendall pair of `n` complete rows is
#' [stats::cor.test()]'s: exact for `n < 50` without ties (in either
#' column on the pair's rows), else from the normal approximation of the
#' statistic with its variance corrected for ties (no continuity
#' correction). A pair of fewer than two rows, or with a constant column,
#' has no tau and no p-value. Infinite values are ordered and tied as any
#' other values, as `cor()` orders them.
#' Kendall's tau counts its concordant pairs in \eqn{O(n \log n)}{O(n log n)}
#' time (Knight 1966), not over all pairs of rows.
#'
#' @section Confidence limits:
#' With `conf_level`, Pearson correlations get the confidence limits of
#' Fisher's z, as [stats::cor.test()] gives them:
#' \eqn{\tanh(\mathrm{atanh}(r) \mp z_{(1+level)/2} / \sqrt{n-3})}{tanh(atanh(r) -+ qnorm((1 + level) / 2) / sqrt(n - 3))},
#' `NA` for fewer than four rows. With weights, `n` is the pair's number of
#' rows, or its total weight when `weighted_n = TRUE`. Spearman and Kendall
#' correlations have no such limits: `conf_level` is refused with them.
#'
#' @param data A data frame (tibble, data.table or dplyr grouped data frame)
#'   or a list of columns.
#' @param cols The columns to correlate (names or positions): logical,
#'   integer or double. `NULL` takes every such column but the grouping and
#'   weight columns.
#' @param method `"pearson"`, `"spearman"` or `"kendall"`.
#' @param w `NULL`, or row weights (Pearson only): the name of a column of
#'   `data`, or a numeric vector with one weight per row. A single number is
#'   a weight only when `data` has one row, so a column position is refused
#'   rather than read as a weight. Rows of weight 0 are left out of the
#'   correlations and their counts; a missing, negative or infinite weight is
#'   refused.
#' @param weighted_n With weights, report the total weight of a pair's rows as
#'   its `n` instead of the number of rows.
#' @param matrix `FALSE` for a long data frame, `TRUE` for square matrices.
#' @param by The groups, as in [group_mean()]: grouping columns of `data` by
#'   name or position, a list of key vectors, a grouping object from
#'   [as_grouping()], or `NULL` (the groups of a dplyr grouped data frame,
#'   else no groups).
#' @param order `"sorted"` or `"first"`: the order of the groups, as in
#'   [group_mean()].
#' @param conf_level `NULL`, or a confidence level between 0 and 1 for the
#'   limits of Pearson correlations (see Confidence limits).
#' @return With `matrix = FALSE`, a data frame of class `brisvane_cor` with one
#'   row per pair of columns (per group and pair with groups, the keys
#'   first): `var1`, `var2`, `r`, `n` and `p`, then `conf_low` and
#'   `conf_high` with `conf_level`. `n` counts rows, an integer,
#'   unless `weighted_n = TRUE` makes it a total weight, a double. With
#'   `matrix = TRUE`, a list of class `brisvane_cor_matrix` holding the
#'   square matrices `r`, `n` and `p`, and `conf_low`, `conf_high` with
#'   `conf_level` (1 on the diagonal of `r` and of the limits; the number
#'   of present values of positive weight, or their total weight, on the
#'   diagonal of `n`).
#'   `plot()` draws either as a heat map.
#' @examples
#' cor_pairs(mtcars, c("mpg", "hp", "wt"))
#' cor_pairs(airquality, 1:4, method = "spearman", matrix = TRUE)$r
#' cor_pairs(mtcars, c("mpg", "hp", "qsec"), w = "wt")
#' cor_pairs(mtcars, c("mpg", "hp"), by = "am")
#' cor_pairs(mtcars, c("mpg", "hp", "wt"), by = "cyl", conf_level = 0.95)
#' cor_pairs(airquality, c("Ozone", "Temp"), method = "kendall", by = "Month")
#' plot(cor_pairs(mtcars))
#' @export
cor_pairs <- function(data, cols = NULL, method = "pearson", w = NULL,
                      weighted_n = FALSE, matrix = FALSE, by = NULL, order = "sorted",
                      conf_level = NULL) {
  check_choice(method, c("pearson", "spearman", "kendall"), "method")
  check_flag(weighted_n, "weighted_n")
  check_flag(matrix, "matrix")
  if (!is.null(w) && method != "pearson") {
    stop_arg(sprintf("`w` is not available with method = \"%s\".", method))
  }
  check_conf_level(conf_level, method)
  v <- prepare_grouped(data, cols, by, order, w)
  grouping <- v$grouping
  weights <- v$weights
  grouped <- length(.subset2(grouping, "keys")) > 0L
  if (grouped) {
    if (matrix) stop_arg("`matrix = TRUE` takes no groups: leave `matrix` FALSE, or correlate each group alone.")
    check_key_names(names(.subset2(grouping, "keys")), !is.null(conf_level))
  }
  cols <- names(v$columns)
  k <- length(cols)
  # Pairs come as the upper triangle walked row by row: (1,2), (1,3), ...
  first <- rep.int(seq_len(k), rev(seq_len(k)) - 1L)
  second <- unlist(lapply(seq_len(k), function(i) seq.int(i + 1L, length.out = k - i)))
  columns <- unname(v$columns)
  res <- if (grouped || method == "kendall") {
    rows <- if (!.subset2(grouping, "stored_by_group")) grouping_row_order_of(grouping)
    grouped_correlations(columns, weights, weighted_n, method, rows, .subset2(grouping, "sizes"))
  } else {
    # Rows of weight 0 take no part in r, so they are no part of n either
    # (nor of its p-value).
    if (!is.null(weights) && any(weights == 0)) {
      carried <- weights > 0
      columns <- lapply(columns, function(x) x[carried])
      weights <- weights[carried]
    }
    correlations_of(columns, weights, method, weighted_n, first, second)
  }
  p <- switch(method,
    pearson = pearson_p_value(res$r, res$n),
    spearman = spearman_p_values(res),
    kendall = res$p
  )
  n <- if (!is.null(weights) && weighted_n) res$n else as.integer(res$n)
  groups <- .subset2(grouping, "n_groups")
  values <- list(var1 = rep.int(cols[first], groups), var2 = rep.int(cols[second], groups),
                 r = res$r, n = n, p = p)
  if (!is.null(conf_level)) values <- c(values, fisher_limits(res$r, res$n, conf_level))
  long <- if (grouped) pairs_by_group(grouping, values, length(first)) else key_frame(values, length(first))
  class(long) <- c("brisvane_cor", "data.frame")
  attr(long, "cols") <- cols
  if (!matrix) return(as_input_kind(long, data))
  diag_n <- vapply(columns, function(x) {
    present <- !is.na(x)
    if (!is.null(weights) && weighted_n) sum(weights[present]) else as.double(sum(present))
  }, 0)
  if (is.integer(n)) diag_n <- as.integer(diag_n)
  correlation_matrices(long, cols, diag_n)
}

# A confidence level is a number strictly between 0 and 1; the limits come
# from Fisher's z of a Pearson correlation only.
check_conf_level <- function(conf_level, method) {
  if (is.null(conf_level)) return(invisible())
  if (!is.numeric(conf_level) || length(conf_level) != 1L || is.na(conf_level) ||
      conf_level <= 0 || conf_level >= 1) {
    stop_arg("`conf_level` must be NULL or a number between 0 and 1.")
  }
  if (method != "pearson") {
    stop_arg(sprintf("`conf_level` is not available with method = \"%s\": the limits are those of Fisher's z for Pearson correlations.", method))
  }
}

# The confidence limits of r by Fisher's z, as cor.test() gives them:
# tanh(atanh(r) -+ qnorm((1 + level) / 2) / sqrt(n - 3)), NA below four
# rows (with weighted_n, n is the total weight).
fisher_limits <- function(r, n, conf_level) {
  low <- high <- rep.int(NA_real_, length(r))
  at <- which(!is.na(r) & n > 3)
  z <- atanh(r[at])
  half <- 1 / sqrt(n[at] - 3) * stats::qnorm((1 + conf_level) / 2)
  low[at] <- tanh(z - half)
  high[at] <- tanh(z + half)
  list(conf_low = low, conf_high = high)
}

# The correlations of one set of rows, pair by pair: r and n from the
# kernel and, for Spearman, whether the pair's rows hold ties and the exact
# p-value of tied pairs of at most 9 rows (spearman_p_values() finishes the
# p-values of every set of rows at once).
correlations_of <- function(columns, weights, method, weighted_n, first, second) {
  if (method == "pearson") return(pwcorr_pearson(columns, weights, weighted_n))
  res <- pwcorr_spearman(columns)
  res$tied <- pairs_tied(columns, first, second)
  res$p <- rep.int(NA_real_, length(first))
  for (pair in which(res$tied & res$n <= tied_exact_rows & !is.na(res$r))) {
    x <- columns[[first[pair]]]
    y <- columns[[second[pair]]]
    complete <- !is.na(x) & !is.na(y)
    res$p[pair] <- spearman_exact_p(rank(as.double(x[complete])), rank(as.double(y[complete])))
  }
  res
}

# Up to this many rows a tied pair's orderings are enumerated (9! of them).
tied_exact_rows <- 9

# Whether each pair's complete rows hold a tie in either column.  A column
# without ties among its present values has none on any pair's rows; a
# column with ties holds them on a pair's rows unless the other column's
# missing values removed them, which is looked at only then.
pairs_tied <- function(columns, first, second) {
  present <- lapply(columns, function(x) !is.na(x))
  tied <- vapply(seq_along(columns), function(j) anyDuplicated(columns[[j]][present[[j]]]) > 0L, TRUE)
  complete <- vapply(present, all, TRUE)
  vapply(seq_along(first), function(pair) {
    i <- first[pair]
    j <- second[pair]
    if (!tied[i] && !tied[j]) return(FALSE)
    if ((tied[i] && complete[j]) || (tied[j] && complete[i])) return(TRUE)
    rows <- present[[i]] & present[[j]]
    anyDuplicated(columns[[i]][rows]) > 0L || anyDuplicated(columns[[j]][rows]) > 0L
  }, TRUE)
}

# The p-values of the Spearman pairs (see the help): the exact ones of
# tied pairs of at most 9 rows as correlations_of() found them; untied
# pairs from their distribution, computed once for each number of rows;
# tied pairs of more rows by the t approximation.
spearman_p_values <- function(res) {
  p <- res$p
  tested <- !is.na(res$r) & res$n >= 2
  untied <- which(tested & !res$tied)
  for (rows in unique(res$n[untied])) {
    at <- untied[res$n[untied] == rows]
    p[at] <- spearman_untied_p(res$r[at], as.integer(rows))
  }
  approximated <- which(tested & res$tied & res$n > tied_exact_rows)
  p[approximated] <- pearson_p_value(res$r[approximated], res$n[approximated])
  p
}

# The long result with groups: the keys of each group (with their types
# and levels) on the rows of its pairs.
pairs_by_group <- function(grouping, values, pairs) {
  keys <- unclass(.subset2(grouping, "keys"))
  at <- rep(seq_len(.subset2(grouping, "n_groups")), each = pairs)
  key_frame(c(lapply(keys, function(key) key[at]), values), length(at))
}

# The keys come first in a grouped result, beside the columns of each pair:
# a key of one of their names would be a second column of that name.
check_key_names <- function(keys, limits) {
  result <- c(pair_columns, if (limits) limit_columns)
  clash <- keys[keys %in% result]
  if (length(clash)) {
    stop_arg(sprintf("Grouping columns must not be named like the result's columns (%s): %s; rename them.",
                     paste(result, collapse = ", "), names_in_message(clash)))
  }
}

pair_columns <- c("var1", "var2", "r", "n", "p")
limit_columns <- c("conf_low", "conf_high")

pearson_p_value <- function(r, n) {
  df <- n - 2
  p <- rep.int(NA_real_, length(r))
  # No test without a correlation or without degrees of freedom (pt() would
  # warn at df = 0); a perfect correlation has p = 0, the weighted one too
  # when rounding takes it past 1, where the t statistic has no square root.
  tested <- which(!is.na(r) & df > 0)
  perfect <- abs(r[tested]) >= 1
  p[tested[perfect]] <- 0
  i <- tested[!perfect]
  t <- r[i] * sqrt(df[i] / (1 - r[i]^2))
  p[i] <- 2 * stats::pt(-abs(t), df[i])
  p
}

correlation_matrices <- function(long, cols, diag_n) {
  k <- length(cols)
  square <- function(v, d) {
    m <- base::matrix(if (is.integer(v)) NA_integer_ else NA_real_, k, k,
                      dimnames = list(cols, cols))
    i <- cbind(match(long$var1, cols), match(long$var2, cols))
    m[i] <- v
    m[i[, 2:1, drop = FALSE]] <- v
    diag(m) <- d
    m
  }
  squares <- list(r = square(long$r, 1), n = square(long$n, diag_n), p = square(long$p, NA_real_))
  if (!is.null(long$conf_low)) {
    squares$conf_low <- square(long$conf_low, 1)
    squares$conf_high <- square(long$conf_high, 1)
  }
  structure(squares, class = "brisvane_cor_matrix")
}

#' @export
print.brisvane_cor_matrix <- function(x, digits = 3, ...) {
  cat("Correlations (r):\n")
  print(round(x$r, digits), ...)
  cat("\nCounts (n):\n")
  print(x$n, ...)
  cat("\np-values (p):\n")
  print(signif(x$p, digits), ...)
  invisible(x)
}

#' Draw a correlation matrix as a heat map
#'
#' Draws the correlations of [cor_pairs()] as a square of coloured cells, blue
#' for negative and red for positive, with the value written in each cell and
#' a colour key on the right. A pair without a correlation (a constant
#' column, or fewer than two complete rows) is a grey cell marked "NA", told
#' apart from a correlation of 0. The correlations of several groups are
#' refused: correlate one group's rows alone to draw them. The margins grow
#' to fit the longest column name up to a third of the figure; longer names
#' are drawn smaller, and the longest cut short with "...".
#'
#' @param x The result of [cor_pairs()], long or as matrices.
#' @param digits Digits of the values written in the cells.
#' @param main Title of the plot.
#' @param ... Further graphical parameters for [graphics::image()]: `xlab`
#'   and `ylab` title the axes below and beside the names, `col` gives the
#'   colours from `zlim[1]` to `zlim[2]` (by default -1 to 1), and the key
#'   follows both.
#' @return `x`, invisibly.
#' @examples
#' plot(cor_pairs(mtcars, c("mpg", "cyl", "disp", "hp", "wt")))
#' plot(cor_pairs(airquality, method = "spearman"), main = "airquality",
#'      col = hcl.colors(21, "Blue-Red 3"))
#' @export
plot.brisvane_cor <- function(x, digits = 2, main = "Correlations", ...) {
  if (anyDuplicated(data.frame(x$var1, x$var2))) {
    stop_arg("`x` holds several correlations of one pair of columns (one per group); plot the correlations of one group.")
  }
  cols <- attr(x, "cols")
  if (is.null(cols)) cols <- unique(c(x$var1, x$var2))
  draw_correlation_map(correlation_matrices(x, cols, 1)$r, digits, main, ...)
  invisible(x)
}

#' @rdname plot.brisvane_cor
#' @export
plot.brisvane_cor_matrix <- function(x, digits = 2, main = "Correlations", ...) {
  draw_correlation_map(x$r, digits, main, ...)
  invisible(x)
}

draw_correlation_map <- function(r, digits, main, ...) {
  k <- nrow(r)
  if (k == 0L) stop_arg("`x` holds no columns to draw.")
  # The caller's graphical parameters win over these defaults, so that
  # `xlab` or `col` given in `...` replace them rather than clash with them.
  # The axis titles are drawn apart, outside the column names.
  args <- utils::modifyList(
    list(zlim = c(-1, 1), xlab = "", ylab = "", main = main, axes = FALSE,
         col = grDevices::colorRampPalette(c("#2166AC", "#F7F7F7", "#B2182B"))(101)),
    list(...)
  )
  titles <- list(xlab = args$xlab, ylab = args$ylab)
  args$xlab <- ""
  args$ylab <- ""
  names_fit <- fit_margins(colnames(r), titles, args$main, args$zlim)
  on.exit(graphics::par(names_fit$old))
  # Rows are drawn top down, as the matrix is printed.
  z <- t(r[rev(seq_len(k)), , drop = FALSE])
  do.call(graphics::image, c(list(seq_len(k), seq_len(k), z), args))
  graphics::axis(1, at = seq_len(k), labels = names_fit$labels, las = 2, tick = FALSE,
                 cex.axis = names_fit$cex)
  graphics::axis(2, at = seq_len(k), labels = rev(names_fit$labels), las = 1, tick = FALSE,
                 cex.axis = names_fit$cex)
  graphics::title(xlab = titles$xlab, line = names_fit$title_line)
  graphics::title(ylab = titles$ylab, line = names_fit$title_line)
  graphics::box()
  write_cell_values(z, digits, args$col, args$zlim)
  draw_colour_key(args$col, args$zlim)
}

# Sets the margins (in inches, so that they hold whatever the device size):
# below and left the longest column name, with room for an axis title; on
# the right the colour key and its numbers.  Names wider than a third of the
# figure are drawn smaller, down to 0.6 of the size, and beyond that cut
# short with "...", rather than pushing the map off the page.
fit_margins <- function(labels, titles, main, zlim) {
  line <- graphics::par("csi")
  room <- min(graphics::par("fin")) / 3
  cex <- max(0.6, min(1, room / max(graphics::strwidth(labels, units = "inches"))))
  labels <- fit_labels(labels, room / cex)
  widest <- max(graphics::strwidth(labels, units = "inches")) * cex
  # axis() writes the names `mgp[2]` lines off the map
  names_in <- widest + (graphics::par("mgp")[2] + 0.3) * line
  titled <- function(t) length(t) > 0L && !identical(t, "")
  side <- names_in + line * (if (titled(titles$xlab) || titled(titles$ylab)) 1.8 else 0.5)
  key_numbers <- max(graphics::strwidth(format(pretty(zlim)), units = "inches"))
  top <- line * (if (titled(main)) 2.5 else 1)
  old <- graphics::par(mai = c(side, side, top, 0.55 + key_numbers + line))
  list(old = old, cex = cex, labels = labels, title_line = names_in / line + 0.4)
}

# The labels, each cut to at most `inches` wide (at size 1) with "...".
fit_labels <- function(labels, inches) {
  vapply(labels, function(label) {
    kept <- label
    while (nchar(kept) > 1L && graphics::strwidth(kept, units = "inches") > inches) {
      label <- substr(label, 1L, nchar(label) - 1L)
      kept <- paste0(label, "...")
    }
    kept
  }, "", USE.NAMES = FALSE)
}

# The colour of a cell without a correlation: a grey that no palette from
# blue over white to red gives, so that it cannot read as r = 0.
missing_fill <- "grey60"

# The value of each cell, as large as fits the cell, white on the darker
# cells where black would be hard to read (judged by the luminance of the
# cell's own colour).  A cell without a correlation, which image() leaves
# unpainted, is painted grey and marked "NA".
write_cell_values <- function(z, digits, col, zlim) {
  shown <- arrayInd(seq_along(z), dim(z))
  values <- z[shown]
  missing <- is.na(values)
  if (any(missing)) {
    at <- shown[missing, , drop = FALSE]
    graphics::rect(at[, 1] - 0.5, at[, 2] - 0.5, at[, 1] + 0.5, at[, 2] + 0.5,
                   col = missing_fill, border = NA)
  }
  text <- ifelse(missing, "NA", formatC(values, format = "f", digits = digits))
  cell <- diff(graphics::grconvertX(0:1, "user", "inches"))
  widest <- max(graphics::strwidth(c(text, "-0.00"), units = "inches"))
  breaks <- seq(zlim[1], zlim[2], length.out = length(col) + 1L)
  fill <- col[.bincode(values, breaks, right = TRUE, include.lowest = TRUE)]
  fill[missing] <- missing_fill
  rgb <- grDevices::col2rgb(fill) / 255
  dark <- !is.na(fill) & colSums(rgb * c(0.299, 0.587, 0.114)) < 0.5
  graphics::text(shown[, 1], shown[, 2], text, cex = min(1, 0.85 * cell / widest),
                 col = ifelse(dark, "white", "black"))
}

# A vertical bar of the colours right of the map, as tall as the map, with
# the values of `zlim` they stand for.
draw_colour_key <- function(col, zlim) {
  usr <- graphics::par("usr")
  edge <- graphics::grconvertX(usr[2], "user", "inches")
  left <- graphics::grconvertX(edge + 0.15, "inches", "user")
  right <- graphics::grconvertX(edge + 0.35, "inches", "user")
  steps <- seq(usr[3], usr[4], length.out = length(col) + 1L)
  graphics::rect(left, utils::head(steps, -1L), right, steps[-1L], col = col, border = col,
                 xpd = NA)
  graphics::rect(left, usr[3], right, usr[4], xpd = NA)
  ticks <- pretty(zlim)
  ticks <- ticks[ticks >= min(zlim) & ticks <= max(zlim)]
  at <- usr[3] + (ticks - zlim[1]) / (zlim[2] - zlim[1]) * (usr[4] - usr[3])
  graphics::segments(right, at, right + (right - left) / 4, at, xpd = NA)
  graphics::text(right + (right - left) / 2, at, format(ticks), adj = 0, xpd = NA)
}
