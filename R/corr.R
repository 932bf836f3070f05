#' Pairwise correlations of columns
#'
#' Correlates every pair of the selected columns, each pair on the rows where
#' both values are present (pairwise deletion). Pearson correlations may be
#' weighted; Spearman correlations are Pearson correlations of average ranks,
#' with a two-sided p-value from the permutation distribution of the rank
#' statistic.
#'
#' For a Spearman pair of at most 9 complete rows the p-value is exact: all
#' orderings of the pair's ranks (average ranks when tied) are enumerated, and
#' the p-value is the share of them whose statistic lies at least as far from
#' its mean as the observed one. Without ties it equals
#' `cor.test(method = "spearman", exact = TRUE)`. Above 9 rows it comes from a
#' beta curve fitted to the first four exact moments of the permutation
#' distribution, which is close there and costs time linear in the rows.
#'
#' The p-value of a Pearson correlation is that of the t test with `n - 2`
#' degrees of freedom, as [stats::cor.test()] reports it; with weights, `n`
#' is the number of rows that enter the pair's correlation (both values
#' present and a positive weight), or their total weight when
#' `weighted_n = TRUE`.
#'
#' @param data A data frame (tibble, data.table) or a list of columns.
#' @param cols The columns to correlate (names or positions): logical,
#'   integer or double. `NULL` takes every such column but the weight column.
#' @param method `"pearson"` or `"spearman"`.
#' @param w `NULL`, or row weights (Pearson only): the name or position of a
#'   column of `data`, or a numeric vector with one weight per row. Rows of
#'   weight 0 are left out of the correlations and their counts; a missing,
#'   negative or infinite weight is refused.
#' @param weighted_n With weights, report the total weight of a pair's rows as
#'   its `n` instead of the number of rows.
#' @param matrix `FALSE` for a long data frame, `TRUE` for square matrices.
#' @return With `matrix = FALSE`, a data frame of class `brisvane_cor` with one
#'   row per pair of columns: `var1`, `var2`, `r`, `n` and `p`. With
#'   `matrix = TRUE`, a list of class `brisvane_cor_matrix` holding the square
#'   matrices `r`, `n` and `p` (1 on the diagonal of `r`; the number of
#'   present values of positive weight, or their total weight, on the
#'   diagonal of `n`).
#'   `plot()` draws either as a heat map.
#' @examples
#' cor_pairs(mtcars, c("mpg", "hp", "wt"))
#' cor_pairs(airquality, 1:4, method = "spearman", matrix = TRUE)$r
#' cor_pairs(mtcars, c("mpg", "hp", "qsec"), w = "wt")
#' plot(cor_pairs(mtcars))
#' @export
cor_pairs <- function(data, cols = NULL, method = "pearson", w = NULL,
                      weighted_n = FALSE, matrix = FALSE) {
  check_choice(method, c("pearson", "spearman"), "method")
  check_flag(weighted_n, "weighted_n")
  check_flag(matrix, "matrix")
  input <- verb_input(data)
  if (is.null(cols) && !input$vector) {
    # Every numeric column by default: the character and factor columns of a
    # data set are left out rather than refused.
    numeric <- vapply(input$columns, is_number_column, TRUE)
    cols <- setdiff(names(input$columns)[numeric], weight_name(w))
  }
  v <- value_columns_of(input, cols)
  if (!is.null(w) && method == "spearman") {
    stop_arg("`w` is not available with method = \"spearman\".")
  }
  weights <- checked_weights(data, w, v$n)
  columns <- unname(v$columns)
  if (!is.null(weights) && any(weights == 0)) {
    # Rows of weight 0 take no part in r, so they are no part of n either
    # (nor of its p-value): the kernel sees only the rows that carry weight.
    carried <- weights > 0
    weights <- weights[carried]
    columns <- lapply(columns, function(x) x[carried])
  }
  cols <- names(v$columns)
  k <- length(cols)
  # Pairs come as the upper triangle walked row by row: (1,2), (1,3), ...
  first <- rep.int(seq_len(k), rev(seq_len(k)) - 1L)
  second <- unlist(lapply(seq_len(k), function(i) seq.int(i + 1L, length.out = k - i)))
  if (method == "spearman") {
    res <- pwcorr_spearman(columns)
    p <- exact_spearman_p_values(columns, first, second, res)
  } else {
    res <- pwcorr_pearson(columns, weights, weighted_n)
    p <- pearson_p_value(res$r, res$n)
  }
  long <- key_frame(list(var1 = cols[first], var2 = cols[second], r = res$r,
                         n = res$n, p = p), length(first))
  class(long) <- c("brisvane_cor", "data.frame")
  attr(long, "cols") <- cols
  if (!matrix) return(as_input_kind(long, data))
  diag_n <- vapply(columns, function(x) {
    present <- !is.na(x)
    if (!is.null(weights) && weighted_n) sum(weights[present]) else sum(present)
  }, 0)
  correlation_matrices(long, cols, diag_n)
}

# The p-values of the Spearman pairs, exact for pairs of at most 9 complete
# rows: there the rank statistic takes so few values that the curve fitted to
# its moments is far off (no ordering of 4 rows can give a p below 1/12), and
# all 9! orderings are quickly enumerated.
exact_spearman_p_values <- function(columns, first, second, res) {
  p <- res$p
  for (pair in which(res$n <= 9 & !is.na(res$r))) {
    x <- columns[[first[pair]]]
    y <- columns[[second[pair]]]
    complete <- !is.na(x) & !is.na(y)
    p[pair] <- spearman_exact_p(rank(as.double(x[complete])), rank(as.double(y[complete])))
  }
  p
}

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
    m <- base::matrix(NA_real_, k, k, dimnames = list(cols, cols))
    i <- cbind(match(long$var1, cols), match(long$var2, cols))
    m[i] <- v
    m[i[, 2:1, drop = FALSE]] <- v
    diag(m) <- d
    m
  }
  structure(
    list(r = square(long$r, 1), n = square(long$n, diag_n), p = square(long$p, NA_real_)),
    class = "brisvane_cor_matrix"
  )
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
#' a colour key on the right. The margins grow to fit the longest column name
#' up to a third of the figure; longer names are drawn smaller, and the
#' longest cut short with "...".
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

# The value of each cell, as large as fits the cell, white on the darker
# cells where black would be hard to read (judged by the luminance of the
# cell's own colour).
write_cell_values <- function(z, digits, col, zlim) {
  shown <- which(!is.na(z), arr.ind = TRUE)
  values <- z[shown]
  text <- formatC(values, format = "f", digits = digits)
  cell <- diff(graphics::grconvertX(0:1, "user", "inches"))
  widest <- max(graphics::strwidth(c(text, "-0.00"), units = "inches"))
  breaks <- seq(zlim[1], zlim[2], length.out = length(col) + 1L)
  fill <- col[.bincode(values, breaks, right = TRUE, include.lowest = TRUE)]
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
