# Frequency tables.  The dense counting kernel counts (or totals weights
# over) the cells of a one-way or two-way table in one pass when the
# categories are integer-like (integer, logical, factor codes) with a range
# no wider than the data, or character with at most 4096 distinct strings;
# it answers NULL otherwise, and the table is then built from a grouping of
# the rows, with the same result.  A one-way table is counted as the
# diagonal of the variable against itself, which needs no second vector
# (against one constant category when that table would outgrow the data).
# Within groups (those of `by`, or the key columns of a grouped data frame),
# the groups are numbered by their grouping first, and the group codes count
# densely as one more variable (the pairs of group and `x` as one, in a
# two-way table).  The occurring cells are then
# completed with the empty ones (unused factor levels, labelled values
# without rows, pairs that do not occur), labelled and given their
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
#' [table()], every level of a factor is listed, unused ones with 0 (and so
#' is every labelled value of a labelled variable), and a two-way table lists
#' every pair of the categories that occur, empty cells with 0; `drop = TRUE`
#' lists only the cells that occur.
#'
#' A dplyr grouped data frame, or data with `by`, is tabulated within each
#' group, as `dplyr::count()` does: the group keys come first, in ascending
#' key order (or in the order of a grouping object), every group lists the
#' categories of the whole data, and the percentages are taken within each
#' group. Groups without rows are not listed.
#'
#' Labelled variables (haven's `labelled` and `labelled_spss`) get a column
#' beside them, named after them with `_label` appended (`q_label` for `q`),
#' with the value label of each category (`NA` where it has none). The
#' values that a `labelled_spss` variable declares missing (`na_values`,
#' `na_range`) stay categories of their own, as SPSS lists them, and are
#' marked `TRUE` in a column `missing` (as is the category `NA`); they count
#' as missing in the valid and cumulative percentages. Every value that has a
#' label is a category, with 0 where no row holds it. Each tagged missing
#' value of a double, labelled or not (`haven::tagged_na()`, Stata's `.a` to
#' `.z`), is a missing category of its own with its own label, as
#' `haven::as_factor(levels = "both")` lists them: they come after the
#' values, in the order of their tags (`NA(a)` before `NA(b)`, as Stata
#' orders `.a` and `.b`), then `NaN`, then `NA`. The percentages of rows or
#' columns take each of these missing categories as a row or column of its
#' own.
#'
#' The columns that the table adds (`n` or `weight` and `unweighted_n`,
#' `missing`, `percent`, `valid_percent`, `valid_row_percent`,
#' `valid_col_percent`, `cumulative_percent` and the `_label` columns)
#' replace no variable: a variable or group key with the name of one of them
#' is refused, as is a table of a variable against itself.
#'
#' @param data A data frame (tibble, data.table, or a dplyr grouped data
#'   frame), a list of equal-length columns, or a single vector to tabulate.
#' @param x The variable to tabulate (the rows of a two-way table): one
#'   column of `data`, by name or position; `NULL` when `data` is a vector.
#' @param y `NULL` for a one-way table, or the second variable (the columns
#'   of a two-way table), by name or position.
#' @param w `NULL` to count rows, or weights: the name of a column of `data`,
#'   or a numeric vector with one weight per row. Weights are totalled per
#'   cell in extended precision, in a column `weight`, with the cell's count
#'   of rows beside it in a column `unweighted_n`; a missing, negative or
#'   infinite weight is refused, naming its row.
#' @param percent The percentages to add, one or several of:
#'   * `"total"`: of all rows (or weight), in a column `percent`;
#'   * `"row"` or `"col"` (two-way tables, instead of `"total"`): of the
#'     cells of the same `x` category, or of the same `y` category, in the
#'     column `percent`;
#'   * `"valid"`: of the rows whose categories are not missing (SPSS's valid
#'     percent), in a column `valid_percent`, `NA` on the missing categories;
#'   * `"valid_row"` or `"valid_col"` (two-way tables, either or both): of
#'     the rows of the same `x` category, or of the same `y` category, whose
#'     categories are not missing (the row and column percentages of SPSS's
#'     crosstabs of valid cases), in a column `valid_row_percent` or
#'     `valid_col_percent`, `NA` on the cells of missing categories;
#'   * `"cumulative"` (one-way tables): the valid percentages added up over
#'     the categories in order (SPSS's cumulative percent), in a column
#'     `cumulative_percent`, `NA` on the missing categories.
#'
#'   `"none"` (the default) adds none. The percentages of an empty row,
#'   column or group are `NaN`, as in [prop.table()].
#' @param drop `FALSE` to list every category and every pair of categories,
#'   empty ones with 0; `TRUE` to list only the cells that occur in the data.
#'   A full table of more than 100 million cells is refused: it needs
#'   `drop = TRUE`. With `wide = TRUE`, where every pair of the rows and
#'   columns has a cell, `TRUE` leaves out the unused levels of factors (the
#'   categories without rows), as `xtabs(drop.unused.levels = TRUE)` does.
#' @param wide `FALSE` for the long data frame; `TRUE` for a two-way table as
#'   a `table` object (rows `x`, columns `y`, `NA` categories included) that
#'   [print()], [addmargins()], [chisq.test()] and [as.data.frame()] take.
#'   It holds the counts or weight totals, or the percentages of `percent`
#'   (`"total"`, `"row"` or `"col"`). Its rows and columns are named as
#'   [table()] names them: factor levels, formatted dates and times, `"NA(a)"`
#'   for a tagged missing value, `NA` for `NA`; numbers or times that print
#'   alike get all their digits. Labelled values are named by their labels
#'   (values without a label by their codes), a label that two categories
#'   share after the code, as `"[1] yes"`.
#' @param margins With `wide = TRUE`: `TRUE` (the default) to add the row
#'   and column totals as a last row and column named `Sum`, as
#'   [addmargins()] does (only the row totals for `percent = "row"`, only the
#'   column totals for `"col"`; totals of no cells are 0); `FALSE` for the
#'   table alone, as [chisq.test()] wants it. A long table has no totals:
#'   `margins = TRUE` without `wide = TRUE` is refused.
#' @param by `NULL`, or groups to tabulate within, as the grouped verbs
#'   take them ([group_sum()]): grouping columns of `data` by name or
#'   position, a list of key vectors, or a grouping object from
#'   [as_grouping()] (when `data` is a vector, also a vector of keys); on a
#'   dplyr grouped data frame they add to its groups. Declared missing
#'   values of labelled keys are missing keys. Not with `wide = TRUE`.
#' @param design `NULL`, or a design from [survey_design()]: then each
#'   percentage gets its design-based standard error and confidence limits
#'   (see the section Survey designs). `data` may instead be a
#'   `survey::svydesign()` object, which brings its own design and weights.
#' @param level The confidence level of the limits, with a design.
#' @param df The quantile of the limits, with a design: `"normal"` (the
#'   default) or `"design"` for Student's t on the design's degrees of
#'   freedom, its PSUs minus its strata (as `survey::degf()`).
#' @param ci The confidence limits of the percentages, with a design:
#'   `"wald"` (the default), the percentage \eqn{\mp q \, se}{-+ q se}, as
#'   `confint(svymean(...))`; or `"logit"`, those of the log odds
#'   \eqn{\log(p / (1 - p)) \mp q \, se / (p (1 - p))}{log(p / (1 - p)) -+ q se / (p (1 - p))}
#'   taken back to percentages, as `survey::svyciprop(method = "logit")`
#'   (whose default `df` is the design's). A percentage of 0 or 100 has
#'   limits equal to it.
#' @return With `wide = FALSE`, a data frame of class `brisvane_freq_table`:
#'   the group keys of a grouped data frame or of `by`, then each variable
#'   (keeping its type and levels) followed by its `_label` column when it is
#'   labelled, then `missing` when a variable declares missing values, then
#'   `n` (integer counts) or `weight` (weight totals) and `unweighted_n`
#'   (integer counts), then the percentages asked for. Its
#'   [plot()][plot.brisvane_freq_table] method draws the table as bars. With
#'   `wide = TRUE`, a two-dimensional `table`.
#' @section Survey designs:
#' With `design = survey_design(...)`, or a `survey::svydesign()` object as
#' `data` (read as [group_summary()] reads it), the cells total the
#' design's weights and each percentage column, say `percent`, is followed
#' by three: `percent_se`, its design-based standard error,
#' and `percent_low` and `percent_high`, its confidence limits, all in
#' percent like the percentage. A cell's proportion of its base (the rows
#' of its group for `"total"`, `"valid"` and `"cumulative"`, of its `x`
#' category for `"row"` and `"valid_row"`, of its `y` category for `"col"`
#' and `"valid_col"`; for the valid percentages only the rows whose
#' categories are not missing) is the weighted mean of the cell's indicator
#' (for `"cumulative"`, of the categories up to the cell's) over the base,
#' a domain mean: its standard error is `group_summary(design = )`'s `"se"`
#' of that indicator's mean with the base as the group, as
#' `svyby(~factor(y), ~x, design, svymean)` gives it, by Taylor
#' linearisation with every PSU of the design counting. A cell without rows
#' has a standard error of 0 (a cumulative percentage, that of the last
#' valid category before it); a missing or undefined percentage has `NA`
#' ones, as has an empty base or one of weight 0. The counts keep their
#' meaning. The work grows with the rows times the categories of a base (a
#' copy of the rows for each); a long table only (`wide = TRUE` is
#' refused), and not of partitions.
#' @examples
#' freq_table(warpbreaks, "tension")
#' freq_table(warpbreaks, "wool", "tension", percent = "row")
#' freq_table(mtcars, "cyl", "gear", w = "wt")
#' freq_table(mtcars, "gear", by = "am", percent = "total")
#' freq_table(airquality, "Ozone", percent = c("total", "valid", "cumulative"))[1:5, ]
#' freq_table(airquality$Month > 6)
#'
#' # a table with totals to print, and without them for a chi-squared test
#' freq_table(mtcars, "cyl", "gear", wide = TRUE)
#' chisq.test(freq_table(mtcars, "am", "vs", wide = TRUE, margins = FALSE))
#'
#' # design-based standard errors and limits of the percentages
#' if (requireNamespace("survey", quietly = TRUE)) {
#'   data(api, package = "survey")
#'   freq_table(apistrat, "awards", "sch.wide", w = "pw", percent = "row",
#'              design = survey_design(strata = "stype", fpc = "fpc"), ci = "logit")
#' }
#' @export
freq_table <- function(data, x = NULL, y = NULL, w = NULL, percent = "none", drop = FALSE,
                       wide = FALSE, margins = wide, by = NULL, design = NULL, level = 0.95,
                       df = "normal", ci = "wald") {
  if (!is.null(design) || is_survey_object(data)) {
    return(design_freq_table(data, x, y, w, percent, drop, wide, by, design, level, df, ci))
  }
  if (is_partitions(data)) return(partitioned_call("freq_table", environment()))
  check_percent(percent)
  check_flag(drop, "drop")
  wide <- check_flag(wide, "wide")
  check_margins(margins, wide)
  if (wide && !is.null(by)) {
    stop_arg("`wide = TRUE` takes no `by`: leave `by` NULL, or filter one group.")
  }
  input <- table_input(data, x, y, w, by)
  check_percent_fits(percent, input$layout, wide)
  cells <- table_cells(input)
  as_input_kind(freq_output(cells, !is.null(input$weights), percent, input$layout, drop, wide,
                            margins), data)
}

# What a table is made of: its variables (named), the grouping of the rows
# (NULL for none), the checked weights and the names of its groups and
# variables.
table_input <- function(data, x, y, w, by) {
  grouping <- NULL
  if (is.atomic(data) && !is.null(data)) {
    if (!is.null(x) || !is.null(y)) stop_arg("`x` and `y` must be NULL when `data` is a vector.")
    columns <- list(value = data)
    n <- NROW(data)
    if (!is.null(w) && (!is.numeric(w) || length(w) != n)) {
      stop_arg(sprintf("`w` must be a numeric vector with one weight per row (%d).", n))
    }
    weights <- checked_weights(data, w, n)
    if (!is.null(by)) grouping <- grouping_of(data, by, "sorted")
  } else {
    if (is.null(x)) stop_arg("`x` must select one column.")
    d <- data_columns(data)
    n <- d$n
    columns <- selected_columns(d$columns, x, "x")
    if (length(columns) != 1L) stop_arg("`x` must select one column.")
    if (!is.null(y)) {
      second <- selected_columns(d$columns, y, "y")
      if (length(second) != 1L) stop_arg("`y` must select one column.")
      if (names(second) == names(columns)) {
        stop_arg(sprintf("`y` must select a column other than `x`: %s.", names(second)))
      }
      columns <- c(columns, second)
    }
    if (!is.null(by)) {
      grouping <- grouping_of(data, by, "sorted", d)
    } else if (is_grouped_df(data)) {
      grouping <- grouping_from_keys(d$columns[group_names(data)], n, "sorted")
    }
    check_not_grouping(names(columns), table_group_names(grouping))
    weights <- checked_weights(data, w, n)
  }
  list(columns = columns, grouping = grouping, weights = weights, n = n,
       categories = lapply(columns, declared_as_categories),
       layout = list(groups = table_group_names(grouping), variables = names(columns)))
}

# The occurring cells of a table, with their keys as the table shows them.
table_cells <- function(input) {
  columns <- input$columns
  tabulable <- vapply(columns, is_readable_key, TRUE)
  if (!all(tabulable)) {
    stop_arg(sprintf("`%s` must select an atomic column of a class the tables read; not: %s.",
                     c("x", "y")[which(!tabulable)[1L]], names(columns)[which(!tabulable)[1L]]),
             class = "brisvane_error_column")
  }
  categories <- input$categories
  cells <- if (is.null(input$grouping)) dense_cells(categories, input$weights)
           else cells_within(input$grouping, categories, input$weights)
  if (is.null(cells)) cells <- general_cells(categories, input$weights)
  at <- length(input$layout$groups) + seq_along(input$columns)
  cells$keys[at] <- Map(with_declarations, cells$keys[at], input$columns)
  cells
}

# Totals are rows and columns of a wide table; a long table has none.
check_margins <- function(margins, wide) {
  if (check_flag(margins, "margins") && !wide) {
    stop_arg("`margins = TRUE` needs `wide = TRUE`: a long table has no row and column totals.")
  }
  margins
}

percent_choices <- c("none", "total", "row", "col", "valid", "valid_row", "valid_col", "cumulative")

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
  if (!two_way && any(percent %in% c("row", "col", "valid_row", "valid_col"))) {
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
    if (!all(percent %in% c("none", "total", "row", "col"))) {
      stop_arg("`percent` must be \"none\", \"total\", \"row\" or \"col\" with `wide = TRUE`.")
    }
  }
}

# The groups of a table: the keys of its grouping, which `by` gives (added
# to a grouped data frame's groups) or a grouped data frame's key columns.
table_group_names <- function(grouping) names(.subset2(grouping, "keys"))

# A tabulated variable that is also a group key would give two columns of
# one name.
check_not_grouping <- function(variables, groups) {
  both <- intersect(variables, groups)
  if (length(both)) {
    stop_arg(sprintf("`%s` must not select a grouping column of `data`: %s.",
                     c("x", "y")[match(both[1L], variables)], both[1L]))
  }
}

# Declared missing values are listed as categories of their own, each with
# its code and label, as SPSS lists them: the grouping would otherwise merge
# them into NA.  A double with tagged missing values is read as category
# strings, which keep them apart (`strings = TRUE` reads any double that may
# hold tags so, for the tables of partitions to agree).
# with_declarations() reads the values back and puts the declarations back
# on the keys.
declared_as_categories <- function(v, strings = has_tagged_na(v)) {
  if (strings && may_hold_tags(v)) return(category_strings(as.vector(unclass(v))))
  if (!inherits(v, "haven_labelled_spss")) return(v)
  attr(v, "na_values") <- NULL
  attr(v, "na_range") <- NULL
  class(v) <- setdiff(class(v), "haven_labelled_spss")
  v
}

with_declarations <- function(key, column) {
  if (is.character(key) && may_hold_tags(column)) key <- from_category_strings(key)
  if (!inherits(column, "haven_labelled")) return(key)
  kept <- attributes(column)
  attributes(key) <- kept[setdiff(names(kept), c("names", "dim", "dimnames"))]
  key
}

# haven tags the missing values of plain and of labelled doubles (read_dta()
# gives both); the NA of a date or time carries no tag.
may_hold_tags <- function(v) is.double(v) && (!is.object(v) || inherits(v, "haven_labelled"))

has_tagged_na <- function(v) {
  if (!may_hold_tags(v)) return(FALSE)
  x <- as.vector(unclass(v))
  anyNA(x) && !all(is.na(na_tag_bytes(x[is.na(x)])))
}

# Tagged missing values (haven::tagged_na(), Stata's .a to .z) are NA to R
# and to the grouping, which would merge them into one category.  Category
# strings tell them apart and sort in category order, in bytes: the numbers
# ascending (16 hex digits of their bits, turned so that their order is the
# numbers'), then the tagged missing values by tag ("t" and the tag's byte in
# hex, as Stata orders .a < .b), then NaN ("u"), then NA (NA_character_).
category_strings <- function(x) {
  distinct <- unique(x)
  numbers <- distinct[!is.na(distinct)] + 0  # -0 and 0 are one category
  s <- number_strings(numbers)[match(x, numbers)]
  missing <- which(is.na(x))
  s[missing] <- missing_strings(x[missing])
  s
}

missing_strings <- function(x) {
  tags <- na_tag_bytes(x)
  ifelse(is.na(tags), ifelse(is.nan(x), "u", NA_character_), sprintf("t%02x", tags))
}

hex_pairs <- sprintf("%02x", 0:255)

# Numbers as 16 hex digits of their bits, the sign bit set for positive
# numbers and every bit flipped for negative ones: the strings then sort as
# the numbers do.
number_strings <- function(x) {
  bytes <- matrix(as.integer(writeBin(x, raw(), endian = "big")), nrow = 8L)
  negative <- bytes[1L, ] >= 128L
  bytes[, negative] <- 255L - bytes[, negative]
  bytes[1L, !negative] <- bytes[1L, !negative] + 128L
  hex <- matrix(hex_pairs[bytes + 1L], nrow = 8L)
  do.call(paste0, lapply(seq_len(8L), function(i) hex[i, ]))
}

from_category_strings <- function(s) {
  x <- rep.int(NA_real_, length(s))
  kind <- substr(s, 1L, 1L)
  number <- !is.na(s) & !(kind %in% c("t", "u"))
  pairs <- substring(rep(s[number], each = 8L), seq(1L, 15L, 2L), seq(2L, 16L, 2L))
  bytes <- matrix(match(pairs, hex_pairs) - 1L, nrow = 8L)
  negative <- bytes[1L, ] < 128L
  bytes[, negative] <- 255L - bytes[, negative]
  bytes[1L, !negative] <- bytes[1L, !negative] - 128L
  x[number] <- readBin(as.raw(bytes), "double", n = sum(number), endian = "big")
  x[which(kind == "u")] <- NaN
  tagged <- which(kind == "t")
  if (length(tagged)) {
    na <- matrix(writeBin(rep(NA_real_, length(tagged)), raw(), endian = "little"), nrow = 8L)
    na[5L, ] <- as.raw(match(substring(s[tagged], 2L, 3L), hex_pairs) - 1L)
    x[tagged] <- readBin(as.vector(na), "double", n = length(tagged), endian = "little")
  }
  x
}

# The tag byte of each of some missing doubles (NA for NaN and for an
# untagged NA): haven keeps the tag in the fifth byte, in little-endian
# order, of an NA (whose low word is 1954).
na_tag_bytes <- function(x) {
  bytes <- writeBin(x, raw(), endian = "little")
  at <- seq.int(0L, by = 8L, length.out = length(x))
  is_na <- bytes[at + 1L] == as.raw(0xa2) & bytes[at + 2L] == as.raw(0x07) &
    bytes[at + 3L] == as.raw(0L) & bytes[at + 4L] == as.raw(0L)
  tag <- as.integer(bytes[at + 5L])
  tag[!is_na | tag == 0L] <- NA_integer_
  tag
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

# Two variables of the kernel as one, whose slots are the pairs of theirs
# with the first's varying slowest; NULL when the pairs would outnumber the
# rows.
paired_variable <- function(a, b) {
  pairs <- tab_pair_slots(a$values, a$range, b$values, b$range)
  if (is.null(pairs)) return(NULL)
  slots <- (as.double(a$range[2L]) + a$range[3L]) * (as.double(b$range[2L]) + b$range[3L])
  list(values = pairs, range = c(1L, as.integer(slots), 0L))
}

# The second variable of a one-way table: the variable itself, whose cells
# off the diagonal stay empty, as long as its slots squared fit the number
# of rows; else one constant category, at the price of a vector of n ones.
one_way_partner <- function(a, n) {
  slots <- as.double(a$range[2L]) + a$range[3L]
  if (slots * slots <= n) return(a)
  list(values = rep.int(1L, n), range = c(1L, 1L, 0L))
}

# list(keys = the categories of each occurring cell, value = its count or
# weight total, count = with weights, its count of rows) in category order,
# or NULL when the dense kernel does not apply.  `columns` are one or two
# variables, or a group code and one or two variables.
dense_cells <- function(columns, weights) {
  n <- length(columns[[1L]])
  if (n == 0L) return(NULL)
  variables <- list()
  for (v in columns) {
    read <- dense_variable(v, n)
    if (is.null(read)) return(NULL)
    variables <- c(variables, list(read))
  }
  # a group and two variables: the pairs of the group and the first variable
  # are the rows of a two-way table
  if (length(variables) == 3L) {
    variables <- c(list(paired_variable(variables[[1L]], variables[[2L]])), variables[3L])
  }
  a <- variables[[1L]]
  if (is.null(a)) return(NULL)
  b <- if (length(variables) == 2L) variables[[2L]] else one_way_partner(a, n)
  counted <- tab_count_dense(a$values, a$range, b$values, b$range, integer(0), weights, TRUE)
  if (is.null(counted)) return(NULL)
  # a cell occurs when it has rows, whatever their weights: the counts list
  # the same cells in the same order
  if (!is.null(weights)) {
    counts <- tab_count_dense(a$values, a$range, b$values, b$range, integer(0), NULL, TRUE)
    counted[[3L]] <- counts[[2L]]
  }
  first <- counted[[1L]]
  # Cells come in slot order, which is category order for integer-like
  # values but first-appearance order for character ids: the few cells are
  # put in category order here.
  keys <- lapply(columns, function(v) v[first])
  if (any(vapply(columns, is.character, TRUE))) {
    o <- do.call(order, c(unname(keys), na.last = TRUE, method = "radix"))
    if (is.unsorted(o)) {
      keys <- lapply(keys, function(k) k[o])
      counted[-1L] <- lapply(counted[-1L], function(v) v[o])
    }
  }
  cells <- list(keys = keys, value = counted[[2L]])
  if (!is.null(weights)) cells$count <- counted[[3L]]
  cells
}

# The same cells from a grouping of the rows by the variables: counts are
# the group sizes, weight totals the grouped sums in extended precision,
# added in row order like the kernel adds them.
general_cells <- function(columns, weights) {
  g <- grouping_from_keys(columns, length(columns[[1L]]), "sorted")
  if (is.null(weights)) return(list(keys = as.list(g$keys), value = g$sizes))
  list(keys = as.list(g$keys), value = group_sum_dbl(weights, g$locations), count = g$sizes)
}

# The cells within groups: those of the group codes, which the grouping
# numbers in key order (or in the order of a grouping object), and the
# variables; the groups' keys then take the place of their codes.
cells_within <- function(grouping, categories, weights) {
  columns <- c(list(.subset2(grouping, "codes")), categories)
  cells <- dense_cells(columns, weights)
  if (is.null(cells)) cells <- general_cells(columns, weights)
  groups <- lapply(as.list(.subset2(grouping, "keys")), `[`, cells$keys[[1L]])
  cells$keys <- c(groups, cells$keys[-1L])
  cells
}

# The table from its cells (group keys and variables, in category order,
# with their counts or weight totals): completed with the empty cells unless
# `drop`, then labelled and given its percentages, long or wide.  Partitioned
# data come here too, with the cells of all partitions added up.
freq_output <- function(cells, weighted, percent, layout, drop = FALSE, wide = FALSE,
                        margins = wide) {
  if (wide) {
    return(wide_table(completed_cells(cells, 0L, wide = TRUE, unused = !drop), percent, margins))
  }
  if (!drop) cells <- completed_cells(cells, length(layout$groups))
  freq_long(cells, weighted, percent, layout)
}

# One axis of the full table: the category codes of the cells and the
# categories in order.  The categories are the values that occur and, unless
# `unused` is FALSE (as xtabs(drop.unused.levels = TRUE) drops them), every
# level of a factor and every labelled value of a labelled vector.
category_axis <- function(v, unused = TRUE) {
  if (is.factor(v)) {
    if (!unused) v <- droplevels(v)
    k <- nlevels(v)
    codes <- as.integer(v)
    categories <- factor(levels(v), levels = levels(v))
    if (anyNA(codes)) {
      codes[is.na(codes)] <- k + 1L
      categories <- categories[c(seq_len(k), NA)]
    }
    return(list(codes = codes, categories = categories, size = length(categories)))
  }
  listed <- if (unused) with_labelled_values(v) else v
  g <- grouping_from_keys(list(declared_as_categories(listed)), length(listed), "sorted")
  list(codes = g$codes[seq_along(v)], categories = listed[vapply(g$locations, `[[`, 1L, 1L)],
       size = g$n_groups)
}

# A labelled vector followed by the values of its labels, so that the
# labelled values without rows are categories too.
with_labelled_values <- function(v) {
  labels <- attr(v, "labels", exact = TRUE)
  if (!inherits(v, "haven_labelled") || !length(labels)) return(v)
  listed <- c(as.vector(unclass(v)), as.vector(unclass(labels)))
  attributes(listed) <- attributes(v)
  listed
}

# Variables whose categories may lack rows: factors, with their levels, and
# labelled vectors, with their labelled values.
may_have_unused <- function(v) is.factor(v) || inherits(v, "haven_labelled")

# The cells with every combination of the groups' and variables' categories,
# the absent ones with 0, in the same order: groups, then `x`, then `y`;
# with the variables' axes (category_axis()).
completed_cells <- function(cells, n_groups, wide = FALSE, unused = TRUE) {
  k <- length(cells$value)
  keys <- cells$keys
  # The categories of a variable other than a factor or labelled vector are
  # the values that occur: alone, it has a cell for each already.
  if (length(keys) == 1L && !may_have_unused(keys[[1L]])) return(cells)
  axes <- lapply(keys[seq_along(keys) > n_groups], category_axis, unused = unused)
  cells$axes <- axes
  if (n_groups) {
    # the cells come group after group, in the groups' order
    g <- grouping_from_keys(keys[seq_len(n_groups)], k, "first")
    first <- vapply(g$locations, `[[`, 1L, 1L)
    groups <- list(codes = g$codes, categories = lapply(keys[seq_len(n_groups)], `[`, first),
                   size = g$n_groups)
    axes <- c(list(groups), axes)
  }
  sizes <- vapply(axes, `[[`, 1, "size")
  cells_in_full <- prod(sizes)
  if (cells_in_full == k) return(cells)
  # a full table of this size would take gigabytes: almost surely a variable
  # of unique values, which only the occurring cells of a long table can show
  if (cells_in_full > 1e8) {
    stop_arg(sprintf(if (wide) {
      "`wide` must be FALSE for this table: its rows and columns would make %.0f cells; the long table with `drop = TRUE` lists the cells that occur."
    } else {
      "`drop` must be TRUE for this table: listing every combination of categories would make %.0f cells."
    }, cells_in_full))
  }
  # position of each cell in the full table, axes varying last-fastest
  position <- rep.int(0L, k)
  for (j in seq_along(axes)) position <- position * as.integer(sizes[j]) + axes[[j]]$codes - 1L
  in_full <- function(v) {
    full <- vector(typeof(v), cells_in_full)
    full[position + 1L] <- v
    full
  }
  inner <- rev(cumprod(rev(c(sizes[-1L], 1))))
  full_keys <- list()
  for (j in seq_along(axes)) {
    at <- rep(rep(seq_len(sizes[j]), each = inner[j]), times = cells_in_full / (inner[j] * sizes[j]))
    categories <- axes[[j]]$categories
    full_keys <- c(full_keys, if (is.list(categories)) lapply(categories, `[`, at)
                              else list(categories[at]))
  }
  names(full_keys) <- names(keys)
  full <- list(keys = full_keys, value = in_full(cells$value), axes = cells$axes)
  if (!is.null(cells$count)) full$count <- in_full(cells$count)
  full
}

freq_long <- function(cells, weighted, percent, layout) {
  value_name <- if (weighted) "weight" else "n"
  keys <- cells$keys
  v <- cells$value
  group <- keys[seq_along(layout$groups)]
  variables <- keys[length(group) + seq_along(layout$variables)]
  # built by appending, so that a column the table adds replaces no variable
  # of the same name: check_table_names() refuses the clash instead
  out <- group
  for (j in seq_along(variables)) {
    out <- c(out, variables[j])
    if (inherits(variables[[j]], "haven_labelled")) {
      out <- c(out, stats::setNames(list(value_labels(variables[[j]])),
                                    paste0(names(variables)[j], "_label")))
    }
  }
  added <- list()
  missing <- Reduce(`|`, lapply(variables, function(x) is.na(declared_missing_as_na(x))))
  if (any(vapply(variables, inherits, TRUE, "haven_labelled_spss"))) added$missing <- missing
  added[[value_name]] <- v
  added$unweighted_n <- cells$count
  share <- percent[percent %in% c("total", "row", "col")]
  if (length(share)) added$percent <- shares(v, share, group, variables)
  if (any(percent %in% c("valid", "valid_row", "valid_col", "cumulative"))) {
    valid <- ifelse(missing, 0, as.double(v))
    codes <- cell_codes(group, length(v))
    if ("valid" %in% percent) added$valid_percent <- ifelse(missing, NA, percent_of(valid, codes))
    for (choice in intersect(c("valid_row", "valid_col"), percent)) {
      added[[paste0(choice, "_percent")]] <-
        ifelse(missing, NA, shares(valid, sub("valid_", "", choice, fixed = TRUE), group, variables))
    }
    if ("cumulative" %in% percent) {
      cumulated <- stats::ave(valid, codes, FUN = cumsum)
      added$cumulative_percent <- ifelse(missing, NA, 100 * cumulated / group_totals(valid, codes))
    }
  }
  out <- c(out, added)
  check_table_names(names(out), layout)
  table <- key_frame(out, length(v))
  class(table) <- c("brisvane_freq_table", "data.frame")
  attr(table, "value") <- value_name
  attr(table, "groups") <- layout$groups
  attr(table, "variables") <- layout$variables
  table
}

# A group key or variable named like a column that the table adds (`n`,
# `weight`, `missing`, a percentage, the `_label` column of a labelled
# variable) would be taken for it: such a name is refused.
check_table_names <- function(names, layout) {
  if (!anyDuplicated(names)) return(invisible())
  taken <- names[duplicated(names)][1L]
  if (taken %in% layout$groups) {
    stop_arg(sprintf("`data` must not be grouped by a column named like a column that the table adds: %s.",
                     taken))
  }
  stop_arg(sprintf("`%s` must not select a column named like a column that the table adds: %s.",
                   c("x", "y")[match(taken, layout$variables)], taken))
}

# The percentages "total", "row" or "col": of the cells of the same group,
# of the same `x` category or of the same `y` category.
shares <- function(v, percent, group, variables) {
  within <- switch(percent, total = group, row = c(group, variables[1L]), col = c(group, variables[2L]))
  percent_of(v, cell_codes(within, length(v)))
}

# Dense codes of the cells by the given key columns (one code for none),
# the declared missing values and tagged missing values of labelled
# variables each a category of its own, as they are in the table.
cell_codes <- function(keys, k) {
  if (length(keys) == 0L) return(rep.int(1L, k))
  grouping_from_keys(lapply(keys, declared_as_categories), k, "sorted")$codes
}

group_totals <- function(v, codes) {
  as.vector(rowsum(as.double(v), codes, reorder = TRUE))[codes]
}

percent_of <- function(v, codes) 100 * v / group_totals(v, codes)

# The value label of each category of a labelled vector, NA for a value
# without one and for NA; each tagged missing value has its own.
value_labels <- function(x) {
  labels <- attr(x, "labels", exact = TRUE)
  if (is.null(labels)) return(rep.int(NA_character_, length(x)))
  values <- as.vector(unclass(x))
  codes <- as.vector(unclass(labels))
  label <- names(labels)[match(values, codes, incomparables = NA)]
  if (is.double(values) && anyNA(codes)) {
    # match() takes every tagged missing value for NA: they match by tag
    missing <- which(is.na(values))
    label[missing] <- names(labels)[match(missing_strings(values[missing]),
                                          category_strings(as.double(codes)), incomparables = NA)]
  }
  label
}

# The full two-way table as a `table` object with the categories as names,
# with totals over the axes the percentages do not already sum to 100 over.
wide_table <- function(cells, percent, margins) {
  share <- percent[percent %in% c("total", "row", "col")]
  shown <- if (length(share)) shares(cells$value, share, list(), cells$keys) else cells$value
  axis_names <- lapply(cells$axes, function(axis) labels_or_names(axis$categories, distinct = TRUE))
  t <- matrix(shown, length(axis_names[[1L]]), length(axis_names[[2L]]), byrow = TRUE,
              dimnames = axis_names)
  class(t) <- "table"
  if (!margins) return(t)
  with_totals(t, if ("row" %in% share) 2L else if ("col" %in% share) 1L else 1:2)
}

# addmargins(), which cannot total a table without rows or columns: the
# totals of no cells are 0.
with_totals <- function(t, margin) {
  if (all(dim(t) > 0L)) return(stats::addmargins(t, margin = margin, quiet = TRUE))
  axes <- dimnames(t)
  axes[margin] <- lapply(axes[margin], c, "Sum")
  structure(array(0, unname(lengths(axes)), axes), class = "table")
}

# The names of categories as a plot and a wide table show them: the value
# label of a labelled category where it has one, else category_labels().
# The bars of a plot are told apart by their values; the rows and columns
# of a wide table (`distinct`, each category once) by their names, so there
# a label that names two categories comes after the category's code, as "[1] yes"
# (haven::as_factor(levels = "both") writes them so).
labels_or_names <- function(v, distinct = FALSE) {
  names <- category_labels(v)
  if (!inherits(v, "haven_labelled")) return(names)
  labels <- value_labels(v)
  labelled <- !is.na(labels)
  shown <- names
  shown[labelled] <- labels[labelled]
  if (distinct) {
    shared <- labelled & shown %in% shown[duplicated(shown)]
    shown[shared] <- sprintf("[%s] %s", names[shared], labels[shared])
  }
  shown
}

# The names of categories, as table() gives them (labelled values by their
# codes, the dates and times formatted), each tagged missing value as
# haven prints it ("NA(a)"), NA for NA.  Times or numbers that differ below
# the printed precision get every digit, so that no two categories share a
# name.
category_labels <- function(v) {
  names <- if (inherits(v, "haven_labelled")) as.character(as.vector(unclass(v))) else as.character(v)
  if (may_hold_tags(v)) {
    plain <- as.vector(unclass(v))
    tags <- rep.int(NA_integer_, length(plain))
    tags[is.na(plain)] <- na_tag_bytes(plain[is.na(plain)])
    names[!is.na(tags)] <- sprintf("NA(%s)", rawToChar(as.raw(tags[!is.na(tags)]), multiple = TRUE))
  }
  if (is.double(v)) {
    plain <- as.vector(unclass(v))
    numbers <- which(!is.na(plain))
    # the categories may repeat (the cells of a long table): names shared by
    # distinct values only are reset
    if (anyDuplicated(names[numbers][!duplicated(plain[numbers])])) {
      names[numbers] <- if (inherits(v, "POSIXct")) format(v[numbers], "%Y-%m-%d %H:%M:%OS6")
                        else sprintf("%.17g", plain[numbers])
    }
  }
  names
}

#' Plot a frequency table
#'
#' Draws a frequency table from [freq_table()] as bars with base graphics:
#' one bar per category of a one-way table; for a two-way table, or a one-way
#' table of a grouped data frame, bars of the `y` categories (or of the
#' groups) side by side within each `x` category, in colours from
#' [hcl.colors()] that stay apart for a dozen categories, with a legend.
#' Labelled categories are named by their labels. The percentages are drawn
#' when the table has them (`percent`, else `valid_percent`, else
#' `cumulative_percent`; missing categories have no valid percentage and get
#' no bar), else counts or weight totals.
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
  shown <- drawn_column(x)
  variables <- attr(x, "variables")
  groups <- attr(x, "groups")
  if (length(groups) && length(variables) == 2L) {
    stop_arg("`x` must be a one-way table of groups or a two-way table without groups to plot.")
  }
  heights <- bar_heights(x)
  dots <- list(...)
  horiz <- isTRUE(dots$horiz)
  mar <- graphics::par("mar")
  if (is.matrix(heights)) {
    bars <- colnames(heights)
    series <- rownames(heights)
    title <- if (length(groups)) paste(groups, collapse = ", ") else variables[2L]
    # the legend stands right of the bars, in a margin that fits it, so that
    # it hides none of them however many series there are
    defaults <- list(height = heights, beside = TRUE, col = bar_colours(length(series)),
                     legend.text = series,
                     args.legend = list(x = "topleft", inset = c(1.02, 0), xpd = TRUE, title = title))
    mar[4L] <- max(mar[4L], lines_for(c(series, title)) + 5)
  } else {
    bars <- names(heights)
    defaults <- list(height = heights, col = bar_colours(1L))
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

# The heights of the bars of a table, as barplot() takes them: named by the
# `x` categories for a one-way table; else a matrix with a column per `x`
# category and a row per `y` category (or group), a pair without a cell
# (`drop = TRUE`) 0.  Categories are told apart by their values, not their
# names, which two of them may share.
bar_heights <- function(table) {
  variables <- attr(table, "variables")
  groups <- attr(table, "groups")
  heights <- table[[drawn_column(table)]]
  bars <- category_names(table, variables[1L])
  if (length(variables) == 1L && !length(groups)) return(stats::setNames(heights, bars))
  at <- cell_codes(as.list(table)[variables[1L]], nrow(table))
  if (length(groups)) {
    series_keys <- as.list(table)[groups]
    series <- do.call(paste, c(lapply(unname(series_keys), category_labels), sep = ", "))
  } else {
    series_keys <- as.list(table)[variables[2L]]
    series <- category_names(table, variables[2L])
  }
  within <- cell_codes(series_keys, nrow(table))
  m <- matrix(0, max(within, 0L), max(at, 0L),
              dimnames = list(series[match(seq_len(max(within, 0L)), within)],
                              bars[match(seq_len(max(at, 0L)), at)]))
  m[cbind(within, at)] <- heights
  m
}

# The column a plot draws: the first percentages of the table, else its
# counts or weight totals.
drawn_column <- function(table) {
  percentages <- intersect(c("percent", "valid_percent", "cumulative_percent"), names(table))
  if (length(percentages)) percentages[1L] else attr(table, "value")
}

# The names of the categories of a table's variable, "NA" for NA.
category_names <- function(table, variable) {
  names <- labels_or_names(table[[variable]])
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
