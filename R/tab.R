# Frequency tables.  The dense counting kernel counts (or totals weights
# over) the cells of a one-way or two-way table in one pass when the
# categories are integer-like (integer, logical, factor codes) with a range
# no wider than the data, or character with at most 4096 distinct strings;
# it answers NULL otherwise, and the table is then built from a grouping of
# the rows, with the same result.  A one-way table is counted as the
# diagonal of the variable against itself, which needs no second vector
# (against one constant category when that table would outgrow the data).
# Grouped data frames, whose group keys add to the variables, always take
# the grouping.  The occurring cells are then completed with the empty ones
# (unused factor levels, pairs that do not occur), labelled and given their
# percentages by freq_output(), which partitioned tables share.

#' Frequency tables
#'
#' One-way and two-way frequency tables of integer, logical, factor or
#' character variables (other atomic types work too), counting rows or
#' totalling weights, with percentages on request, as a long data frame or,
#' for a two-way table, as a `table` with row and column totals.
#'
#' Categories come in category order: factor levels in level order, numbers
#' and logical values ascending, characters in byte order, `NA` last. As with
#' [table()], every level of a factor is listed, unused ones with 0, and a
#' two-way table lists every pair of the categories that occur, empty cells
#' with 0; `drop = TRUE` lists only the cells that occur.
#'
#' A dplyr grouped data frame is tabulated within each of its groups, as
#' `dplyr::count()` does: the group keys come first, every group lists the
#' categories of the whole data, and the percentages are taken within each
#' group. Groups without rows are not listed.
#'
#' Labelled variables (haven's `labelled` and `labelled_spss`) get a column
#' beside them, named after them with `_label` appended (`q_label` for `q`),
#' with the value label of each category (`NA` where it has none). The
#' values that a `labelled_spss` variable declares missing (`na_values`,
#' `na_range`) stay categories of their own, as SPSS lists them, and are
#' marked `TRUE` in a column `missing` (as is the category `NA`); they count
#' as missing in the valid and cumulative percentages. Tagged missing values (`haven::tagged_na()`)
#' are missing values and fall in the category `NA`.
#'
#' @param data A data frame (tibble, data.table, or a dplyr grouped data
#'   frame), a list of equal-length columns, or a single vector to tabulate.
#' @param x The variable to tabulate (the rows of a two-way table): one
#'   column of `data`, by name or position; `NULL` when `data` is a vector.
#' @param y `NULL` for a one-way table, or the second variable (the columns
#'   of a two-way table), by name or position.
#' @param w `NULL` to count rows, or weights: the name of a column of `data`,
#'   or a numeric vector with one weight per row. Weights are totalled per
#'   cell in extended precision; a missing, negative or infinite weight is
#'   refused, naming its row.
#' @param percent The percentages to add, one or several of:
#'   * `"total"`: of all rows (or weight), in a column `percent`;
#'   * `"row"` or `"col"` (two-way tables, instead of `"total"`): of the
#'     cells of the same `x` category, or of the same `y` category, in the
#'     column `percent`;
#'   * `"valid"`: of the rows whose categories are not missing (SPSS's valid
#'     percent), in a column `valid_percent`, `NA` on the missing categories;
#'   * `"cumulative"` (one-way tables): the valid percentages added up over
#'     the categories in order (SPSS's cumulative percent), in a column
#'     `cumulative_percent`, `NA` on the missing categories.
#'
#'   `"none"` (the default) adds none. The percentages of an empty row,
#'   column or group are `NaN`, as in [prop.table()].
#' @param drop `FALSE` to list every category and every pair of categories,
#'   empty ones with 0; `TRUE` to list only the cells that occur in the data.
#'   A full table of more than 100 million cells is refused: it needs
#'   `drop = TRUE`.
#' @param wide `FALSE` for the long data frame; `TRUE` for a two-way table as
#'   a `table` object (rows `x`, columns `y`, `NA` categories included) that
#'   [print()], [addmargins()], [chisq.test()] and [as.data.frame()] take.
#'   It holds the counts or weight totals, or the percentages of `percent`
#'   (`"total"`, `"row"` or `"col"`).
#' @param margins With `wide = TRUE`: `TRUE` to add the row and column totals
#'   as a last row and column named `Sum`, as [addmargins()] does (only the
#'   row totals for `percent = "row"`, only the column totals for `"col"`);
#'   `FALSE` for the table alone, as [chisq.test()] wants it.
#' @return With `wide = FALSE`, a data frame of class `brisvane_freq_table`:
#'   the group keys of a grouped data frame, then each variable (keeping its
#'   type and levels) followed by its `_label` column when it is labelled,
#'   then `missing` when a variable declares missing values, then `n`
#'   (integer counts) or `weight` (weight totals), then the percentages
#'   asked for. Its [plot()][plot.brisvane_freq_table] method draws the table
#'   as bars. With `wide = TRUE`, a two-dimensional `table`.
#' @examples
#' freq_table(warpbreaks, "tension")
#' freq_table(warpbreaks, "wool", "tension", percent = "row")
#' freq_table(mtcars, "cyl", "gear", w = "wt")
#' freq_table(airquality, "Ozone", percent = c("total", "valid", "cumulative"))[1:5, ]
#' freq_table(airquality$Month > 6)
#'
#' # a table with totals to print, and without them for a chi-squared test
#' freq_table(mtcars, "cyl", "gear", wide = TRUE)
#' chisq.test(freq_table(mtcars, "am", "vs", wide = TRUE, margins = FALSE))
#' @export
freq_table <- function(data, x = NULL, y = NULL, w = NULL, percent = "none", drop = FALSE,
                       wide = FALSE, margins = TRUE) {
  if (is_partitions(data)) return(partitioned_call("freq_table", environment()))
  check_percent(percent)
  check_flag(drop, "drop")
  check_flag(wide, "wide")
  check_flag(margins, "margins")
  groups <- list()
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
    columns <- selected_columns(d$columns, x, "x")
    if (length(columns) != 1L) stop_arg("`x` must select one column.")
    if (!is.null(y)) {
      second <- selected_columns(d$columns, y, "y")
      if (length(second) != 1L) stop_arg("`y` must select one column.")
      columns <- c(columns, second)
    }
    if (is_grouped_df(data)) groups <- grouped_df_keys(data, d$columns, names(columns))
    weights <- checked_weights(data, w, n)
  }
  layout <- list(groups = names(groups), variables = names(columns))
  check_percent_fits(percent, layout, wide)
  tabulable <- vapply(columns, is_readable_key, TRUE)
  if (!all(tabulable)) {
    stop_arg(sprintf("`%s` must select an atomic column of a class the tables read; not: %s.",
                     c("x", "y")[which(!tabulable)[1L]], names(columns)[which(!tabulable)[1L]]),
             class = "brisvane_error_column")
  }
  categories <- lapply(columns, declared_as_categories)
  cells <- if (length(groups)) NULL else dense_cells(categories, weights)
  if (is.null(cells)) cells <- general_cells(c(groups, categories), weights)
  at <- length(groups) + seq_along(columns)
  cells$keys[at] <- Map(with_declarations, cells$keys[at], columns)
  as_input_kind(freq_output(cells, !is.null(weights), percent, layout, drop, wide, margins), data)
}

percent_choices <- c("none", "total", "row", "col", "valid", "cumulative")

check_percent <- function(percent) {
  if (!is.character(percent) || length(percent) == 0L || anyNA(percent) ||
      !all(percent %in% percent_choices) || anyDuplicated(percent) ||
      ("none" %in% percent && length(percent) > 1L) ||
      sum(percent %in% c("total", "row", "col")) > 1L) {
    stop_arg(sprintf(
      "`percent` must be \"none\" or some of: %s, with at most one of \"total\", \"row\" and \"col\".",
      paste0('"', percent_choices[-1L], '"', collapse = ", ")
    ))
  }
}

# The percentages that need a second variable, or only one, or a long table.
check_percent_fits <- function(percent, layout, wide) {
  two_way <- length(layout$variables) == 2L
  if (!two_way && any(percent %in% c("row", "col"))) {
    stop_arg("`percent` must be \"none\", \"total\", \"valid\" or \"cumulative\" for a one-way table.")
  }
  if (two_way && "cumulative" %in% percent) {
    stop_arg("`percent` \"cumulative\" is for one-way tables: the cells of a two-way table have no single order.")
  }
  if (wide) {
    if (!two_way) stop_arg("`wide = TRUE` needs a two-way table: give `y`.")
    if (length(layout$groups)) {
      stop_arg("`wide = TRUE` takes no grouped data frame: ungroup it, or filter one group.")
    }
    if (any(percent %in% c("valid", "cumulative"))) {
      stop_arg("`percent` must be \"none\", \"total\", \"row\" or \"col\" with `wide = TRUE`.")
    }
  }
}

# The group key columns of a dplyr grouped data frame; a tabulated variable
# that is also a group key would give two columns of one name.
grouped_df_keys <- function(data, columns, variables) {
  keys <- grouping_names(data, NULL)
  both <- intersect(variables, keys)
  if (length(both)) {
    stop_arg(sprintf("`%s` must not select a grouping column of `data`: %s.",
                     c("x", "y")[match(both[1L], variables)], both[1L]))
  }
  columns[keys]
}

# Declared missing values are listed as categories of their own, each with
# its code and label, as SPSS lists them: the grouping would otherwise merge
# them into NA.  with_declarations() puts the declarations back on the keys.
declared_as_categories <- function(v) {
  if (!inherits(v, "haven_labelled_spss")) return(v)
  attr(v, "na_values") <- NULL
  attr(v, "na_range") <- NULL
  class(v) <- setdiff(class(v), "haven_labelled_spss")
  v
}

with_declarations <- function(key, column) {
  if (!inherits(column, "haven_labelled_spss")) return(key)
  kept <- attributes(column)
  attributes(key) <- kept[setdiff(names(kept), c("names", "dim", "dimnames"))]
  key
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

# The table from its cells (group keys and variables, in category order,
# with their counts or weight totals): completed with the empty cells unless
# `drop`, then labelled and given its percentages, long or wide.  Partitioned
# data come here too, with the cells of all partitions added up.
freq_output <- function(cells, weighted, percent, layout, drop = FALSE, wide = FALSE,
                        margins = TRUE) {
  if (!drop || wide) cells <- completed_cells(cells, length(layout$groups))
  table <- freq_long(cells, weighted, percent, layout)
  if (wide) wide_table(table, margins, percent) else table
}

# One axis of the full table: the category codes of the cells and the
# categories in order.  Every level of a factor is a category; otherwise the
# categories are the values that occur.
category_axis <- function(v) {
  if (is.factor(v)) {
    k <- nlevels(v)
    codes <- as.integer(v)
    categories <- factor(levels(v), levels = levels(v))
    if (anyNA(codes)) {
      codes[is.na(codes)] <- k + 1L
      categories <- categories[c(seq_len(k), NA)]
    }
    return(list(codes = codes, categories = categories, size = length(categories)))
  }
  g <- grouping_from_keys(list(declared_as_categories(v)), length(v), "sorted")
  list(codes = g$codes, categories = v[vapply(g$locations, `[[`, 1L, 1L)], size = g$n_groups)
}

# The cells with every combination of the groups' and variables' categories,
# the absent ones with 0, in the same order: groups, then `x`, then `y`.
completed_cells <- function(cells, n_groups) {
  k <- length(cells$value)
  keys <- cells$keys
  # The categories of a variable other than a factor are the values that
  # occur: alone, it has a cell for each already.
  if (length(keys) == 1L && !is.factor(keys[[1L]])) return(cells)
  axes <- lapply(keys[seq_along(keys) > n_groups], category_axis)
  if (n_groups) {
    g <- grouping_from_keys(keys[seq_len(n_groups)], k, "sorted")
    first <- vapply(g$locations, `[[`, 1L, 1L)
    groups <- list(codes = g$codes, categories = lapply(keys[seq_len(n_groups)], `[`, first),
                   size = g$n_groups)
    axes <- c(list(groups), axes)
  }
  sizes <- vapply(axes, `[[`, 1, "size")
  cells_in_full <- prod(sizes)
  if (cells_in_full == k) return(cells)
  # a full table of this size would take gigabytes: almost surely a variable
  # of unique values, which only the occurring cells can show
  if (cells_in_full > 1e8) {
    stop_arg(sprintf(
      "`drop` must be TRUE for this table: listing every combination of categories would make %.0f cells.",
      cells_in_full
    ))
  }
  # position of each cell in the full table, axes varying last-fastest
  position <- rep.int(0L, k)
  for (j in seq_along(axes)) position <- position * as.integer(sizes[j]) + axes[[j]]$codes - 1L
  value <- vector(typeof(cells$value), cells_in_full)
  value[position + 1L] <- cells$value
  inner <- rev(cumprod(rev(c(sizes[-1L], 1))))
  full_keys <- list()
  for (j in seq_along(axes)) {
    at <- rep(rep(seq_len(sizes[j]), each = inner[j]), times = cells_in_full / (inner[j] * sizes[j]))
    categories <- axes[[j]]$categories
    full_keys <- c(full_keys, if (is.list(categories)) lapply(categories, `[`, at)
                              else list(categories[at]))
  }
  names(full_keys) <- names(keys)
  list(keys = full_keys, value = value)
}

freq_long <- function(cells, weighted, percent, layout) {
  value_name <- if (weighted) "weight" else "n"
  keys <- cells$keys
  v <- cells$value
  group <- keys[seq_along(layout$groups)]
  variables <- keys[length(group) + seq_along(layout$variables)]
  # built by appending: `x` and `y` may be one column tabulated against itself
  out <- group
  for (j in seq_along(variables)) {
    out <- c(out, variables[j])
    if (inherits(variables[[j]], "haven_labelled")) {
      out[[paste0(names(variables)[j], "_label")]] <- value_labels(variables[[j]])
    }
  }
  missing <- Reduce(`|`, lapply(variables, function(x) is.na(declared_missing_as_na(x))))
  if (any(vapply(variables, inherits, TRUE, "haven_labelled_spss"))) out$missing <- missing
  out[[value_name]] <- v
  if (any(percent %in% c("total", "row", "col"))) {
    within <- switch(percent[percent %in% c("total", "row", "col")],
                     total = group, row = c(group, variables[1L]), col = c(group, variables[2L]))
    out$percent <- percent_of(v, cell_codes(within, length(v)))
  }
  if (any(percent %in% c("valid", "cumulative"))) {
    valid <- ifelse(missing, 0, as.double(v))
    codes <- cell_codes(group, length(v))
    if ("valid" %in% percent) out$valid_percent <- ifelse(missing, NA, percent_of(valid, codes))
    if ("cumulative" %in% percent) {
      cumulated <- stats::ave(valid, codes, FUN = cumsum)
      out$cumulative_percent <- ifelse(missing, NA, 100 * cumulated / group_totals(valid, codes))
    }
  }
  table <- key_frame(out, length(v))
  class(table) <- c("brisvane_freq_table", "data.frame")
  attr(table, "value") <- value_name
  attr(table, "groups") <- layout$groups
  attr(table, "variables") <- layout$variables
  table
}

# Dense codes of the cells by the given key columns (one code for none).
cell_codes <- function(keys, k) {
  if (length(keys) == 0L) return(rep.int(1L, k))
  grouping_from_keys(keys, k, "sorted")$codes
}

group_totals <- function(v, codes) {
  as.vector(rowsum(as.double(v), codes, reorder = TRUE))[codes]
}

percent_of <- function(v, codes) 100 * v / group_totals(v, codes)

# The value label of each category of a labelled vector, NA for a value
# without one and for missing values.
value_labels <- function(x) {
  labels <- attr(x, "labels", exact = TRUE)
  values <- as.vector(unclass(x))
  label <- names(labels)[match(values, as.vector(unclass(labels)))]
  label[is.na(values)] <- NA_character_
  label
}

# The long two-way table as a `table` object with the categories as names,
# with totals over the axes the percentages do not already sum to 100 over.
wide_table <- function(table, margins, percent) {
  variables <- attr(table, "variables")
  shown <- if ("percent" %in% names(table)) "percent" else attr(table, "value")
  axis_names <- lapply(variables, function(name) {
    categories <- unique(table[[name]])
    if (is.factor(categories)) as.character(categories) else as.character(unclass(categories))
  })
  names(axis_names) <- variables
  t <- matrix(table[[shown]], nrow = length(axis_names[[1L]]), byrow = TRUE, dimnames = axis_names)
  class(t) <- "table"
  if (!margins) return(t)
  margin <- if ("row" %in% percent) 2L else if ("col" %in% percent) 1L else 1:2
  stats::addmargins(t, margin = margin, quiet = TRUE)
}

#' Plot a frequency table
#'
#' Draws a frequency table from [freq_table()] as bars with base graphics:
#' one bar per category of a one-way table; for a two-way table, or a one-way
#' table of a grouped data frame, bars of the `y` categories (or of the
#' groups) side by side within each `x` category, in colours from
#' [hcl.colors()] that stay apart for a dozen categories, with a legend.
#' Labelled categories are named by their labels. Percentages are drawn when
#' the table has them, else counts or weight totals.
#'
#' @param x A table from [freq_table()].
#' @param ... Further arguments for [graphics::barplot()], such as
#'   `horiz = TRUE` for horizontal bars (the categories then label the
#'   vertical axis, written horizontally) or `col`, `main`, `xlab`, `ylab`.
#' @return `x`, invisibly.
#' @examples
#' plot(freq_table(warpbreaks, "tension"))
#' plot(freq_table(warpbreaks, "tension", "wool", percent = "row"))
#' plot(freq_table(mtcars, "carb", "gear"), horiz = TRUE)
#' @export
plot.brisvane_freq_table <- function(x, ...) {
  value_name <- attr(x, "value")
  shown <- if ("percent" %in% names(x)) "percent" else value_name
  variables <- attr(x, "variables")
  groups <- attr(x, "groups")
  if (length(groups) && length(variables) == 2L) {
    stop_arg("`x` must be a one-way table of groups or a two-way table without groups to plot.")
  }
  n_groups <- length(groups)
  bars <- category_names(x, n_groups + 1L)
  heights <- x[[shown]]
  dots <- list(...)
  horiz <- isTRUE(dots$horiz)
  mar <- graphics::par("mar")
  if (length(variables) == 1L && !n_groups) {
    defaults <- list(height = heights, names.arg = bars, col = bar_colours(1L))
  } else {
    series <- if (n_groups) do.call(paste, c(unname(as.list(x)[seq_len(n_groups)]), sep = ", "))
              else category_names(x, 2L)
    title <- if (n_groups) paste(groups, collapse = ", ") else variables[2L]
    rows <- unique(bars)
    cols <- unique(series)
    m <- matrix(0, length(cols), length(rows), dimnames = list(cols, rows))
    m[cbind(match(series, cols), match(bars, rows))] <- heights
    # the legend stands right of the bars, in a margin that fits it, so that
    # it hides none of them however many series there are
    defaults <- list(height = m, beside = TRUE, col = bar_colours(length(cols)), legend.text = cols,
                     args.legend = list(x = "topleft", inset = c(1.02, 0), xpd = TRUE, title = title))
    mar[4L] <- max(mar[4L], lines_for(c(cols, title)) + 5)
  }
  defaults <- c(defaults, list(xlab = variables[1L], ylab = shown))
  name_axis <- is.null(dots$ylab) && horiz
  if (horiz) {
    # the category names stand horizontally left of the bars, in a margin
    # that fits the longest; the axis title goes left of them
    defaults[c("xlab", "ylab", "las")] <- list(shown, "", 1L)
    mar[2L] <- max(mar[2L], lines_for(bars) + 3)
  }
  old <- graphics::par(mar = mar)
  on.exit(graphics::par(old))
  do.call(graphics::barplot, c(defaults[setdiff(names(defaults), names(dots))], dots))
  if (name_axis) graphics::mtext(variables[1L], side = 2L, line = mar[2L] - 1.5)
  invisible(x)
}

# The names of the categories in column `j` of a table: value labels where
# there are some, "NA" for missing categories.
category_names <- function(table, j) {
  v <- table[[j]]
  label_column <- paste0(names(table)[j], "_label")
  names <- if (inherits(v, "haven_labelled")) as.character(unclass(v)) else as.character(v)
  if (inherits(v, "haven_labelled") && label_column %in% names(table)) {
    labels <- table[[label_column]]
    names[!is.na(labels)] <- labels[!is.na(labels)]
  }
  ifelse(is.na(names), "NA", names)
}

# Colours of distinct hues; beyond six, every second one lighter, so that
# series of neighbouring hues (a dozen hues lie close) still differ.
bar_colours <- function(k) {
  colours <- grDevices::hcl.colors(k, "Dark 3")
  if (k > 6L) {
    lighter <- seq(2L, k, by = 2L)
    colours[lighter] <- grDevices::hcl.colors(k, "Set 3")[lighter]
  }
  colours
}

# Margin lines taken by the widest of some texts.
lines_for <- function(texts) {
  max(graphics::strwidth(texts, units = "inches"), 0) / graphics::par("csi")
}
