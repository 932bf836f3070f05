# Frequency tables.  The dense counting kernel counts (or totals weights
# over) the cells of a one-way or two-way table in one pass when the
# categories are integer-like (integer, logical, factor codes) with a range
# no wider than the data, or character with at most 4096 distinct strings;
# it answers NULL otherwise, and the table is then built from a grouping of
# the rows, with the same result.  A one-way table is counted as the
# diagonal of the variable against itself, which needs no second vector
# (against one constant category when that table would outgrow the data).

#' Frequency tables
#'
#' One-way and two-way frequency tables of integer, logical, factor or
#' character variables (other atomic types work too), counting rows or
#' totalling weights, with percentages on request. The result is a data
#' frame with one row per category (or pair of categories) that occurs in the
#' data, in category order: factor levels in level order, numbers and
#' logical values ascending, characters in byte order, `NA` last.
#'
#' @param data A data frame (tibble or data.table too), a list of
#'   equal-length columns, or a single vector to tabulate.
#' @param x The variable to tabulate (the rows of a two-way table): one
#'   column of `data`, by name or position; `NULL` when `data` is a vector.
#' @param y `NULL` for a one-way table, or the second variable (the columns
#'   of a two-way table), by name or position.
#' @param w `NULL` to count rows, or weights: the name of a column of `data`,
#'   or a numeric vector with one weight per row. Weights are totalled per
#'   cell in extended precision; a missing, negative or infinite weight is
#'   refused, naming its row.
#' @param percent `"none"`, or the percentage of each cell in the
#'   `"total"`, in its `"row"` (the cells of the same `x` category) or in
#'   its `"col"` (the cells of the same `y` category).
#' @return A data frame of class `brisvane_freq_table` with the category
#'   columns (keeping the variables' types and levels), then `n` (integer
#'   counts) or `weight` (weight totals), then `percent` when asked. Its
#'   [plot()][plot.brisvane_freq_table] method draws the table as bars.
#' @examples
#' freq_table(warpbreaks, "tension")
#' freq_table(warpbreaks, "wool", "tension", percent = "row")
#' freq_table(mtcars, "cyl", "gear", w = "wt")
#' freq_table(airquality$Month > 6)
#' @export
freq_table <- function(data, x = NULL, y = NULL, w = NULL, percent = "none") {
  if (is_partitions(data)) return(partitioned_call("freq_table", environment()))
  check_choice(percent, c("none", "total", "row", "col"), "percent")
  if (is.atomic(data) && !is.null(data)) {
    if (!is.null(x) || !is.null(y)) stop_arg("`x` and `y` must be NULL when `data` is a vector.")
    columns <- list(value = data)
    n <- NROW(data)
    if (!is.null(w) && (!is.numeric(w) || length(w) != n)) {
      stop_arg(sprintf("`w` must be a numeric vector with one weight per row (%d).", n))
    }
    weights <- checked_weights(data, w, n)
  } else {
    if (is.null(x)) stop_arg("`x` must select one column.")
    d <- data_columns(data)
    n <- d$n
    columns <- select_columns(data, x, "x")
    if (length(columns) != 1L) stop_arg("`x` must select one column.")
    if (!is.null(y)) {
      second <- select_columns(data, y, "y")
      if (length(second) != 1L) stop_arg("`y` must select one column.")
      columns <- c(columns, second)
    }
    weights <- checked_weights(data, w, n)
  }
  if (length(columns) == 1L && percent %in% c("row", "col")) {
    stop_arg("`percent` must be \"none\" or \"total\" for a one-way table.")
  }
  tabulable <- vapply(columns, is_readable_key, TRUE)
  if (!all(tabulable)) {
    stop_arg(sprintf("`%s` must select an atomic column of a class the tables read; not: %s.",
                     c("x", "y")[which(!tabulable)[1L]], names(columns)[which(!tabulable)[1L]]))
  }
  columns <- lapply(columns, declared_missing_as_na)
  cells <- dense_cells(columns, weights)
  if (is.null(cells)) cells <- general_cells(columns, weights)
  freq_result(cells, weights, percent)
}

# The kernel's view of one variable: integer-like values with their integer
# category range, or character category ids (range 1..k, every id used).
dense_variable <- function(v, n) {
  # typeof(): is.integer() is FALSE for a factor, whose codes count here
  if (typeof(v) %in% c("integer", "logical")) {
    range <- tab_integer_range(v)
    if (is.null(range)) return(NULL)
    return(list(values = v, range = range))
  }
  if (is.character(v) && is.null(attributes(v))) {
    ids <- tab_character_id(v, 4096L)
    if (is.null(ids)) return(NULL)
    return(list(values = ids[[1L]], range = c(1L, length(ids[[2L]]), 0L)))
  }
  NULL
}

# The second variable of a one-way table: the variable itself, whose cells
# off the diagonal stay empty, as long as its slots squared fit the number
# of rows; else one constant category, at the price of a vector of n ones.
one_way_partner <- function(a, n) {
  slots <- as.double(a$range[2L]) + a$range[3L]
  if (slots * slots <= n) return(a)
  list(values = rep.int(1L, n), range = c(1L, 1L, 0L))
}

# list(first = first row of each occurring cell, value = its count or weight
# total) in category order, or NULL when the dense kernel does not apply.
dense_cells <- function(columns, weights) {
  n <- length(columns[[1L]])
  if (n == 0L) return(NULL)
  a <- dense_variable(columns[[1L]], n)
  if (is.null(a)) return(NULL)
  b <- if (length(columns) == 2L) dense_variable(columns[[2L]], n) else one_way_partner(a, n)
  if (is.null(b)) return(NULL)
  counted <- tab_count_dense(a$values, a$range, b$values, b$range, integer(0), weights, TRUE)
  if (is.null(counted)) return(NULL)
  first <- counted[[1L]]
  # Cells come in slot order, which is category order for integer-like
  # values but first-appearance order for character ids: the few cells are
  # put in category order here.
  keys <- lapply(columns, function(v) v[first])
  if (any(vapply(columns, is.character, TRUE))) {
    o <- do.call(order, c(unname(keys), na.last = TRUE, method = "radix"))
    if (is.unsorted(o)) {
      keys <- lapply(keys, function(k) k[o])
      counted[[2L]] <- counted[[2L]][o]
    }
  }
  list(keys = keys, value = counted[[2L]])
}

# The same cells from a grouping of the rows by the variables: counts are
# the group sizes, weight totals the grouped sums in extended precision,
# added in row order like the kernel adds them.
general_cells <- function(columns, weights) {
  g <- grouping_from_keys(columns, length(columns[[1L]]), "sorted")
  value <- if (is.null(weights)) g$sizes else group_sum_dbl(weights, g$locations)
  list(keys = as.list(g$keys), value = value)
}

freq_result <- function(cells, weights, percent) {
  value_name <- if (is.null(weights)) "n" else "weight"
  out <- cells$keys
  out[[value_name]] <- cells$value
  v <- cells$value
  if (percent == "total") {
    out$percent <- 100 * v / sum(v)
  } else if (percent != "none") {
    by <- cells$keys[[if (percent == "row") 1L else 2L]]
    within <- match(by, unique(by))
    totals <- as.vector(rowsum(as.double(v), within, reorder = TRUE))
    out$percent <- 100 * v / totals[within]
  }
  structure(key_frame(out, length(v)), class = c("brisvane_freq_table", "data.frame"),
            value = value_name)
}

#' Plot a frequency table
#'
#' Draws a frequency table from [freq_table()] as bars with base graphics:
#' one bar per category of a one-way table; for a two-way table, bars of the
#' `y` categories side by side within each `x` category, with a legend.
#' Percentages are drawn when the table has them, else counts or weight
#' totals.
#'
#' @param x A table from [freq_table()].
#' @param ... Further arguments for [graphics::barplot()].
#' @return `x`, invisibly.
#' @examples
#' plot(freq_table(warpbreaks, "tension"))
#' plot(freq_table(warpbreaks, "tension", "wool", percent = "row"))
#' @export
plot.brisvane_freq_table <- function(x, ...) {
  value_name <- attr(x, "value")
  shown <- if ("percent" %in% names(x)) "percent" else value_name
  keys <- names(x)[seq_len(match(value_name, names(x)) - 1L)]
  label <- function(v) ifelse(is.na(v), "NA", as.character(v))
  heights <- x[[shown]]
  if (length(keys) == 1L) {
    defaults <- list(height = heights, names.arg = label(x[[keys]]), xlab = keys, ylab = shown)
  } else {
    rows <- label(unique(x[[keys[1L]]]))
    y_values <- unique(x[[keys[2L]]])
    cols <- label(y_values[order(y_values, na.last = TRUE, method = "radix")])
    m <- matrix(0, length(cols), length(rows), dimnames = list(cols, rows))
    m[cbind(match(label(x[[keys[2L]]]), cols), match(label(x[[keys[1L]]]), rows))] <- heights
    defaults <- list(
      height = m, beside = TRUE, xlab = keys[1L], ylab = shown,
      # headroom above the bars for the legend
      ylim = c(0, 1.25 * max(m, 0, na.rm = TRUE)),
      legend.text = cols, args.legend = list(title = keys[2L])
    )
  }
  dots <- list(...)
  do.call(graphics::barplot, c(defaults[setdiff(names(defaults), names(dots))], dots))
  invisible(x)
}
