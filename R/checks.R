# Argument checks shared by every verb of the R interface.
#
# The verbs are the package's face to analysts; the kernels of R/cpp11.R are
# internal and take the shapes of the native layer.  A verb checks all its
# arguments here first, before any work, prepares the layout (R/groups.R),
# calls one kernel and assembles a plain result.
#
# Naming style, shared by every family of verbs:
# - snake_case names that start with the family and say what they compute:
#   row_stats(), group_sum(), group_mean(), group_cumsum(),
#   group_n_distinct(), freq_table(); the grouping object is built by
#   as_grouping().  Verbs never end in `_dbl` and never reuse a kernel's name.
# - The same argument names everywhere: `data` (a data frame, tibble or
#   data.table; a plain list of equal-length columns also works), `cols` (the
#   value columns, by name or position), `by` (grouping columns by name or
#   position, a list of key vectors, a grouping object, or NULL for one
#   group; a dplyr grouped data frame brings its own groups), `w` (a weight
#   column or vector), `na_rm`, `order` ("sorted" or "first").
# - Grouped results are plain data frames without row names: the group keys
#   first, with the user's types and levels, then one column per value
#   column (and statistic, named "<col>_<stat>" when there are several).
#   Results with one value per row (row statistics, cumulative sums) are
#   plain vectors, so that they work inside transform(), within() and
#   dplyr::mutate().
# - Every message names the argument in backticks, says what was expected,
#   and is raised with stop(..., call. = FALSE); a wrong column name lists
#   the columns that exist.
#
# Helpers other files build on:
#   stop_arg(...)                       the one way to fail
#   check_flag(x, arg)                  a single TRUE or FALSE
#   check_choice(x, choices, arg)       one string out of `choices`
#   data_columns(data, arg)             list(columns = named plain list, n = rows)
#   column_positions(data, cols, arg)   validated positions of a selection
#   select_columns(data, cols, arg)     the selected columns as a named list
#   check_numeric_columns(columns, arg) logical, integer or double, no factors
#   weight_vector(columns, w, n, arg)   weights as a double vector of length n
#                                       (`columns` from data_columns())

stop_arg <- function(...) stop(..., call. = FALSE)

# At most this many names are listed in a message, so that a data set with
# thousands of columns does not flood the console.
names_in_message <- function(x, max = 20L) {
  x <- as.character(x)
  if (length(x) > max) x <- c(x[seq_len(max)], sprintf("... (%d more)", length(x) - max))
  paste(x, collapse = ", ")
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(sprintf("`%s` must be TRUE or FALSE.", arg))
  }
  x
}

check_choice <- function(x, choices, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices)) {
    stop_arg(sprintf("`%s` must be one of: %s.", arg, paste0('"', choices, '"', collapse = ", ")))
  }
  x
}

# The columns of a data frame (tibbles and data.tables are data frames) or of
# a plain list of equal-length vectors, as a named plain list read in place.
data_columns <- function(data, arg = "data") {
  if (is.data.frame(data)) {
    columns <- unclass(data)
    attributes(columns) <- list(names = names(data))
    return(list(columns = columns, n = nrow(data)))
  }
  if (!is.list(data) || inherits(data, "brisvane_grouping")) {
    stop_arg(sprintf("`%s` must be a data frame or a list of columns.", arg))
  }
  columns <- data
  attributes(columns) <- NULL
  nm <- names(data)
  if (is.null(nm)) nm <- character(length(columns))
  unnamed <- is.na(nm) | nm == ""
  nm[unnamed] <- paste0("V", which(unnamed))
  names(columns) <- nm
  lengths <- vapply(columns, NROW, 1)
  if (length(columns) > 0L && any(lengths != lengths[1L])) {
    stop_arg(sprintf("`%s` must hold columns of equal length.", arg))
  }
  if (!all(vapply(columns, is.atomic, TRUE))) {
    stop_arg(sprintf("`%s` must hold atomic vectors as columns.", arg))
  }
  list(columns = columns, n = if (length(columns)) as.integer(lengths[1L]) else 0L)
}

# Positions of the selected columns; `cols` holds names or whole positions.
# `available` is the vector of column names.
column_positions <- function(available, cols, arg = "cols") {
  if (is.character(cols)) {
    if (anyNA(cols)) stop_arg(sprintf("`%s` must not hold NA.", arg))
    pos <- match(cols, available)
    if (anyNA(pos)) {
      stop_arg(sprintf(
        "`%s` names columns that do not exist: %s. Available columns: %s.",
        arg, names_in_message(cols[is.na(pos)]), names_in_message(available)
      ))
    }
    return(pos)
  }
  if (is.numeric(cols) && !is.object(cols)) {
    bad <- is.na(cols) | cols != trunc(cols) | cols < 1 | cols > length(available)
    if (any(bad)) {
      stop_arg(sprintf(
        "`%s` positions must be whole numbers from 1 to %d: %s.",
        arg, length(available), names_in_message(cols[bad])
      ))
    }
    return(as.integer(cols))
  }
  stop_arg(sprintf("`%s` must be column names or positions.", arg))
}

# The selected columns of `data` as a named plain list (no copies).
select_columns <- function(data, cols, arg = "cols", at_least_one = TRUE) {
  d <- data_columns(data)
  pos <- column_positions(names(d$columns), cols, arg)
  if (at_least_one && length(pos) == 0L) {
    stop_arg(sprintf("`%s` must select at least one column.", arg))
  }
  d$columns[pos]
}

# Value columns of the numeric verbs: logical, integer or double.  Factors
# are refused although they are integer vectors: their codes are labels, not
# amounts.
check_numeric_columns <- function(columns, arg = "cols") {
  ok <- vapply(columns, function(v) {
    (is.double(v) || is.integer(v) || is.logical(v)) && !is.factor(v)
  }, TRUE)
  if (!all(ok)) {
    stop_arg(sprintf(
      "`%s` must select logical, integer or double columns; not: %s.",
      arg, names_in_message(names(columns)[!ok])
    ))
  }
  invisible(columns)
}

# Weights as a double vector of length n: `w` is NULL (no weights), one
# column of `data` by name or position, or a numeric vector of length n.
weight_vector <- function(data_columns, w, n, arg = "w") {
  if (is.null(w)) return(NULL)
  if (is.character(w) || (is.numeric(w) && length(w) == 1L && n != 1L)) {
    if (length(w) != 1L) stop_arg(sprintf("`%s` must name one column or be a numeric vector.", arg))
    w <- data_columns[[column_positions(names(data_columns), w, arg)]]
  }
  if (!(is.double(w) || is.integer(w) || is.logical(w)) || is.factor(w)) {
    stop_arg(sprintf("`%s` must be numeric.", arg))
  }
  if (length(w) != n) {
    stop_arg(sprintf("`%s` must have one weight per row (%d), not %d.", arg, n, length(w)))
  }
  if (!is.double(w)) w <- as.double(w)
  attributes(w) <- NULL
  w
}

# The value columns of a verb and the number of rows: `data` is a data frame
# or list with `cols` selecting columns (NULL: all columns but `exclude`,
# e.g. the grouping columns), or a single vector, which is the one value
# column "value".
value_columns <- function(data, cols, arg = "cols", exclude = character(), numeric = TRUE) {
  if (is.atomic(data) && !is.null(data)) {
    # A matrix of several columns is neither one vector nor a list of
    # columns: its rows (NROW) would not match its length.
    if (NROW(data) != length(data)) {
      stop_arg("`data` must be a data frame or a list of columns.")
    }
    if (!is.null(cols)) stop_arg(sprintf("`%s` must be NULL when `data` is a vector.", arg))
    columns <- list(value = data)
    n <- NROW(data)
  } else {
    d <- data_columns(data)
    if (is.null(cols)) {
      columns <- d$columns[!(names(d$columns) %in% exclude)]
      if (length(columns) == 0L) stop_arg(sprintf("`%s` must select at least one column.", arg))
    } else {
      columns <- select_columns(data, cols, arg)
    }
    n <- d$n
  }
  if (numeric) check_numeric_columns(columns, arg)
  list(columns = columns, n = n)
}

# Names of the grouping columns that `by` selects, to leave them out of the
# default value columns.
grouping_names <- function(data, by) {
  if (is.character(by)) return(by)
  if (is.numeric(by) && !is.object(by) && is.list(data)) {
    # Positions out of range (negative, 0, NA, beyond the last column) select
    # nothing here: the grouping itself reports them by name.
    whole <- !is.na(by) & by >= 1 & by <= length(data) & by == trunc(by)
    return(if (all(whole)) names(data)[by] else character())
  }
  if (is.null(by) && inherits(data, "grouped_df")) {
    return(setdiff(names(attr(data, "groups")), ".rows"))
  }
  character()
}
