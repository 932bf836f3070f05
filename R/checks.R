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
#   column or vector), `weights` (what they are: "sampling" or "frequency"),
#   `na_rm`, `order` ("sorted" or "first").  `cols = NULL` means the same
#   in every verb: the columns of numbers that are neither keys nor weights.
# - Grouped results are data frames without row names, of the kind of
#   `data` (a tibble, a data.table, else a plain data frame): the group keys
#   first, with the user's types and levels, then one column per value
#   column (and statistic, named "<col>_<stat>" when there are several).
#   Results with one value per row (row statistics, cumulative sums) are
#   plain vectors, so that they work inside transform(), within() and
#   dplyr::mutate().
# - Every message names the argument in backticks, says what was expected,
#   and is raised by stop_arg() without a call; a wrong column name lists
#   the columns that exist.
#
# Helpers other files build on:
#   stop_arg(..., class)                the one way to fail
#   check_flag(x, arg)                  a single TRUE or FALSE
#   check_choice(x, choices, arg)       one string out of `choices`
#   data_columns(data, arg)             list(columns = named plain list, n = rows)
#   verb_input(data)                    data_columns(), or a vector as the one
#                                       column "value": `data` read once per call
#   as_input_kind(result, data)         a result frame in the kind of `data`
#   column_positions(data, cols, arg)   validated positions of a selection
#   select_columns(data, cols, arg)     the selected columns as a named list
#   selected_columns(columns, cols, arg)  the same among columns read already
#   value_columns(data, cols, ...)      the value columns read as numbers
#   value_columns_of(input, cols, ...)  the same of data read by verb_input()
#   value_columns_read(columns, arg)    columns read as numbers, or refused
#   is_number_column(x)                 a column the numeric verbs read
#   declared_missing_as_na(x)           labelled vectors with NA for the
#                                       declared missing values
#   checked_weights(data, w, n)         weights as a double vector of length
#                                       n, every one finite and nonnegative

# The condition has no call (the message names the argument, the verb's call
# adds nothing) and the classes c(class, "brisvane_error", "error",
# "condition"), so that a caller can catch the package's refusals by kind
# (documented in ?brisvane):
#   brisvane_error_argument   an argument breaks its rule (the default)
#   brisvane_error_column     a selection names columns that do not exist, or
#                             selects columns of a type the verb cannot read
#   brisvane_error_partition  a partition failed, or a group spreads over
#                             partitions where its statistics need it whole
stop_arg <- function(..., class = "brisvane_error_argument") {
  stop(errorCondition(.makeMessage(...), class = c(class, "brisvane_error"), call = NULL))
}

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
    # the rows as nrow() counts them, without its dispatch through dim()
    return(list(columns = columns, n = .row_names_info(data, 2L)))
  }
  if (!is.list(data) || inherits(data, "brisvane_grouping")) {
    stop_arg(sprintf("`%s` must be a data frame or a list of columns.", arg))
  }
  if (is_partitions(data) && arg == "data") {
    stop_arg(sprintf("`data` is partitions, which this verb does not take: only %s take partitions.",
                     partitioned_verbs))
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

# A result data frame in the kind of the verb's `data`, as the analyst's
# own tools would return it: a tibble for a tibble, and an ungrouped tibble
# for a dplyr grouped data frame (as summarise(.groups = "drop")); a
# data.table for a data.table; a plain data frame for anything else.  The
# class is built only when the input has it, so neither package is needed
# otherwise.  Classes of the result's own (a frequency table) stay in front,
# and so do its other attributes.
as_input_kind <- function(result, data) {
  if (!is.data.frame(result)) return(result)
  kind <- if (inherits(data, "data.table")) "data.table"
          else if (inherits(data, "tbl_df")) "tibble" else "data.frame"
  if (kind == "data.frame" || !requireNamespace(kind, quietly = TRUE)) return(result)
  own <- class(result)[class(result) != "data.frame"]
  kept <- attributes(result)
  kept <- kept[!(names(kept) %in% c("names", "row.names", "class"))]
  columns <- data_columns(result)$columns
  if (kind == "tibble") {
    return(do.call(tibble::new_tibble,
                   c(list(columns, nrow = nrow(result), class = own), kept)))
  }
  # set by reference: a copy by `class<-` would lose the room that
  # data.table keeps for adding columns
  data.table::setDT(columns)
  data.table::setattr(columns, "class", c(own, class(columns)))
  for (name in names(kept)) data.table::setattr(columns, name, kept[[name]])
  columns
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
      ), class = "brisvane_error_column")
    }
    return(unrepeated(pos, available, arg))
  }
  if (is.numeric(cols) && !is.object(cols)) {
    bad <- is.na(cols) | cols != trunc(cols) | cols < 1 | cols > length(available)
    if (any(bad)) {
      stop_arg(sprintf(
        "`%s` positions must be whole numbers from 1 to %d: %s.",
        arg, length(available), names_in_message(cols[bad])
      ), class = "brisvane_error_column")
    }
    return(unrepeated(as.integer(cols), available, arg))
  }
  stop_arg(sprintf("`%s` must be column names or positions.", arg))
}

# A column selected twice would give two result columns of one name.
unrepeated <- function(pos, available, arg) {
  if (anyDuplicated(pos)) {
    stop_arg(sprintf("`%s` selects columns more than once: %s.",
                     arg, names_in_message(available[unique(pos[duplicated(pos)])])))
  }
  pos
}

# The selected columns of `data` as a named plain list (no copies).
select_columns <- function(data, cols, arg = "cols", at_least_one = TRUE) {
  selected_columns(data_columns(data)$columns, cols, arg, at_least_one)
}

# select_columns() among columns already read by data_columns().
selected_columns <- function(columns, cols, arg = "cols", at_least_one = TRUE) {
  pos <- column_positions(names(columns), cols, arg)
  if (at_least_one && length(pos) == 0L) {
    stop_arg(sprintf("`%s` must select at least one column.", arg))
  }
  columns[pos]
}

# ---------------------------------------------------------------------------
# Reading columns by what they hold, never by their storage.
#
# - Labelled vectors (haven) keep their values; their declared missing
#   values (`na_values`, `na_range`) become NA, as for keys.
# - bit64 integer64 stores 64-bit integers in the bits of a double: read as
#   doubles they are nonsense.  As values they are converted exactly when
#   every value lies within +-2^53, and refused otherwise; as keys they are
#   ordered by their two 32-bit halves.
# - Dates, times and time differences are numbers in their units: verbs
#   whose statistic keeps that unit take them (`times = TRUE`) and give the
#   class back; the others refuse them by name.
# - Any other class is refused by name.

# Labelled vectors with their declared missing values set to NA, class and
# labels kept, so that they serve as values and as keys alike.  As in
# recode_values(), an NA among the declared values or bounds declares
# nothing.
declared_missing_as_na <- function(x) {
  if (!inherits(x, "haven_labelled_spss")) return(x)
  # Labels on a list or complex vector declare nothing comparable: such a
  # column is left to the readers, which refuse it by name.
  if (!is.atomic(x) || is.complex(x) || is.raw(x)) return(x)
  missing_values <- attr(x, "na_values", exact = TRUE)
  missing_range <- attr(x, "na_range", exact = TRUE)
  declared <- logical(length(x))
  v <- unclass(x)
  attributes(v) <- NULL
  if (length(missing_values)) declared <- v %in% missing_values[!is.na(missing_values)]
  if (length(missing_range) == 2L) {
    in_range <- v >= missing_range[1L] & v <= missing_range[2L]
    declared <- declared | (!is.na(in_range) & in_range)
  }
  if (!any(declared)) return(x)
  kept <- attributes(x)
  v[declared] <- NA
  attributes(v) <- kept
  v
}

is_integer64 <- function(x) inherits(x, "integer64")

# The two 32-bit halves of integer64 values: `high` signed, `low` unsigned
# (both as doubles, exact), and which values are NA (the smallest 64-bit
# integer, which bit64 reserves for NA).
integer64_halves <- function(x) {
  words <- readBin(writeBin(unclass(as.vector(x, "double")), raw(), endian = "little"),
                   "integer", n = 2L * length(x), endian = "little")
  # odd and even words by position: a logical index recycled over no words
  # would give one NA of each
  low <- words[seq.int(1L, by = 2L, length.out = length(x))]
  high <- words[seq.int(2L, by = 2L, length.out = length(x))]
  # readBin reads the high word -2^31 as NA_integer_
  high_min <- is.na(high)
  missing <- high_min & low == 0L
  high <- as.double(high)
  high[high_min] <- -2^31
  low <- as.double(low)
  low[low < 0] <- low[low < 0] + 2^32
  list(high = high, low = low, missing = missing)
}

# integer64 values as exact doubles, or NULL when one lies beyond +-2^53
# (judged on the halves: the double sum would already be rounded).
integer64_as_double <- function(x) {
  h <- integer64_halves(x)
  beyond <- h$high > 2^21 | (h$high == 2^21 & h$low > 0) | h$high < -2^21
  if (any(beyond & !h$missing)) return(NULL)
  value <- h$high * 2^32 + h$low
  value[h$missing] <- NA_real_
  value
}

is_time <- function(x) inherits(x, c("Date", "POSIXct", "difftime"))

# Columns of numbers: logical, integer and double vectors, plain, labelled
# (haven's values with labels, or Hmisc's label alone) or AsIs, and
# integer64.  Factors, dates and times and any other class are not, nor
# matrices, whose rows would each hold several values.
is_number_column <- function(x) {
  if (!is.null(dim(x))) return(FALSE)
  if (is_integer64(x)) return(TRUE)
  (is.double(x) || is.integer(x) || is.logical(x)) &&
    (!is.object(x) || inherits(x, c("haven_labelled", "labelled", "AsIs")))
}

# A value column as the plain logical, integer or double vector the kernels
# read; a time column (with `times = TRUE`) as it is.  NULL: not a column of
# numbers, or integer64 values that a double cannot hold.
plain_values <- function(x, times) {
  # the common column, read as it is: a vector without attributes has no
  # class, labels or dimensions to look into
  if (is.null(attributes(x)) && (is.double(x) || is.integer(x) || is.logical(x))) return(x)
  if (is_time(x)) return(if (times) x else NULL)
  if (!is_number_column(x)) return(NULL)
  if (is_integer64(x)) return(integer64_as_double(x))
  x <- declared_missing_as_na(x)
  if (!is.null(attributes(x))) attributes(x) <- NULL
  x
}

# The value columns read by plain_values(), or a refusal naming the
# columns that cannot be read.  `times` is TRUE to take dates and times,
# FALSE to refuse them with the other columns, or the statistic that has no
# meaning for them (for its own message).
value_columns_read <- function(columns, arg = "cols", times = FALSE) {
  read <- lapply(columns, plain_values, times = isTRUE(times))
  unread <- vapply(read, is.null, TRUE)
  if (any(unread)) refuse_unread_columns(columns, unread, arg, times)
  read
}

# Why plain_values() could not read the `unread` columns, the first reason
# that applies: integer64 values beyond 2^53, dates or times where the
# statistic `times` has no meaning for them, else a type the verbs do not
# read.
refuse_unread_columns <- function(columns, unread, arg, times) {
  big <- vapply(columns, is_integer64, TRUE) & unread
  if (any(big)) {
    stop_arg(sprintf(
      "`%s` selects integer64 columns with values beyond 2^53, which a double cannot hold exactly: %s.",
      arg, names_in_message(names(columns)[big])
    ), class = "brisvane_error_column")
  }
  timed <- vapply(columns, is_time, TRUE)
  if (is.character(times) && any(timed)) {
    stop_arg(sprintf("`%s` selects dates or times, which have no %s: %s.",
                     arg, times, names_in_message(names(columns)[timed])),
             class = "brisvane_error_column")
  }
  stop_arg(sprintf(
    "`%s` must select logical, integer or double columns; not: %s.",
    arg, names_in_message(names(columns)[unread])
  ), class = "brisvane_error_column")
}

# Weights as a double vector of length n: `w` is NULL (no weights), the name
# of one column of `data`, or a numeric vector with one weight per row.  A
# single number is a weight only on data of one row: as a column position
# it would read as a weight elsewhere, so positions are not taken.
weight_vector <- function(data_columns, w, n, arg = "w") {
  if (is.null(w)) return(NULL)
  if (is.character(w)) {
    if (length(w) != 1L) stop_arg(sprintf("`%s` must name one column or be a numeric vector.", arg))
    w <- data_columns[[column_positions(names(data_columns), w, arg)]]
  } else if (length(w) != n && is.numeric(w) && length(w) == 1L) {
    stop_arg(sprintf(
      "`%s` must be the name of a weight column or a numeric vector with one weight per row (%d), not one number.",
      arg, n
    ))
  }
  w <- if (is_integer64(w)) integer64_as_double(w) else declared_missing_as_na(w)
  if (is.null(w) || !(is.double(w) || is.integer(w) || is.logical(w)) || is.factor(w) ||
      is_time(w)) {
    stop_arg(sprintf("`%s` must be numeric.", arg))
  }
  if (length(w) != n) {
    stop_arg(sprintf("`%s` must have one weight per row (%d), not %d.", arg, n, length(w)))
  }
  # A weight column is shared with the data: clearing attributes it does not
  # have would copy it.
  if (!is.double(w)) w <- as.double(w)
  if (!is.null(attributes(w))) attributes(w) <- NULL
  w
}

# Weights checked as every weighted verb takes them: NULL, or a double
# vector of finite, nonnegative weights.  The first bad weight is reported
# with its row, so that it can be found in the data.
checked_weights <- function(data, w, n) {
  if (is.null(w)) return(NULL)
  columns <- if (is.atomic(data)) list() else data_columns(data)$columns
  w <- weight_vector(columns, w, n)
  row <- first_invalid_weight(w)
  if (row == 0) return(w)
  what <- if (is.na(w[row])) "missing" else if (w[row] < 0) "negative" else "infinite"
  stop_arg(sprintf("`w` must hold finite, nonnegative weights; the weight of row %.0f is %s.",
                   row, what))
}

# The value columns of a verb and the number of rows: `data` is a data frame
# or list with `cols` selecting columns (NULL: the columns of
# default_value_columns()), or a single vector, which is the one value
# column "value".  With `numeric = TRUE` the columns are read as numbers by
# value_columns_read() (`times` as there); otherwise they come as they are,
# declared missing values set to NA unless `keep_declared` (for verbs that
# copy values rather than read them).
value_columns <- function(data, cols, arg = "cols", exclude = character(), numeric = TRUE,
                          times = FALSE, keep_declared = FALSE) {
  value_columns_of(verb_input(data), cols, arg, exclude, numeric, times, keep_declared)
}

# A verb's `data` read once per call, for every step that needs its columns:
# a data frame or list as data_columns() reads it, or a single vector
# (`vector = TRUE`) as the one column "value".
verb_input <- function(data) {
  if (is.atomic(data) && !is.null(data)) {
    # A matrix of several columns is neither one vector nor a list of
    # columns: its rows (NROW) would not match its length.
    if (NROW(data) != length(data)) {
      stop_arg("`data` must be a data frame or a list of columns.")
    }
    return(list(columns = list(value = data), n = NROW(data), vector = TRUE))
  }
  input <- data_columns(data)
  input$vector <- FALSE
  input
}

# value_columns() of data read by verb_input().
value_columns_of <- function(input, cols, arg = "cols", exclude = character(), numeric = TRUE,
                             times = FALSE, keep_declared = FALSE) {
  if (input$vector) {
    if (!is.null(cols)) stop_arg(sprintf("`%s` must be NULL when `data` is a vector.", arg))
    columns <- input$columns
  } else if (is.null(cols)) {
    columns <- default_value_columns(input$columns, exclude, numeric, times)
    if (length(columns) == 0L) {
      stop_arg(sprintf(paste("`%s` must select at least one column: `data` has no columns of",
                             "numbers besides the grouping and weight columns."), arg))
    }
  } else {
    columns <- selected_columns(input$columns, cols, arg)
  }
  columns <- if (numeric) value_columns_read(columns, arg, times)
             else if (!keep_declared) lapply(columns, declared_missing_as_na)
             else columns
  list(columns = columns, n = input$n)
}

# The value columns a verb takes when `cols` is NULL, the same in every verb:
# every column but `exclude` (the keys and the weight column) that the verb
# reads, that is every column of numbers, and dates and times where the
# verb's statistic has them (`times = TRUE`).  Columns of any other kind
# (factors, text) are left out, not refused: they describe the rows, as
# keys do.  A verb that reads any column (`numeric = FALSE`) takes them all.
default_value_columns <- function(columns, exclude, numeric, times) {
  columns <- columns[!(names(columns) %in% exclude)]
  if (!numeric) return(columns)
  read <- vapply(columns, function(x) is_number_column(x) || (isTRUE(times) && is_time(x)), TRUE)
  columns[read]
}

# Names of the grouping columns that `by` selects (or names, for a grouping
# object or a list of key vectors), and those of a dplyr grouped data
# frame's groups, which `by` adds to, to leave them out of the default value
# columns.
grouping_names <- function(data, by) {
  keys <- names_selected_by(data, by)
  if (is_grouped_df(data)) union(group_names(data), keys) else keys
}

names_selected_by <- function(data, by) {
  if (inherits(by, "brisvane_grouping")) return(names(.subset2(by, "keys")))
  if (is.list(by)) return(as.character(names(by)))
  if (is.character(by)) return(by)
  if (is.numeric(by) && !is.object(by) && is.list(data)) {
    # Positions out of range (negative, 0, NA, beyond the last column) select
    # nothing here: the grouping itself reports them by name.
    whole <- !is.na(by) & by >= 1 & by <= length(data) & by == trunc(by)
    return(if (all(whole)) names(data)[by] else character())
  }
  character()
}
