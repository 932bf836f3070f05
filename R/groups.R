# The grouping object: grouping keys -> dense group codes and group sizes,
# from which the two group layouts of the grouped kernels (location lists,
# and segment sizes for values stored group after group) are derived.
# Built once, it serves any number of grouped calls on the same rows, so
# that only the first pays for grouping.
#
# Fields of a "brisvane_grouping" (a list; internal code reads them
# directly, the verbs with .subset2(), which skips the dispatch of the `$`
# method below: a grouped call reads a dozen of them):
#   n_rows      number of rows grouped (integer)
#   n_groups    k, the number of groups (integer)
#   keys        data frame of k rows: the key columns with the user's types,
#               classes and factor levels, one row per group in group order;
#               no columns when the whole data is one group
#   codes       integer vector of n_rows: the group (1..k) of each row
#   sizes       integer vector of k: the number of rows of each group
#   stored_by_group  TRUE when the data itself is stored group after group
#               (the codes never decrease): the segment kernels then read x
#               as it is
#   order       "sorted" (groups in ascending key order, missing keys last)
#               or "first" (groups in order of first appearance)
# and two fields computed from the codes each time they are asked for:
#   locations   list of k integer vectors: the 1-based rows of each group in
#               ascending order (the layout of the location-list kernels)
#   row_order   integer vector of n_rows: all rows group after group (the
#               concatenation of `locations`), so that x[row_order] is
#               stored by group and `sizes` describe its segments
#   sources     named list of the key vectors the grouping was built from, as
#               the user gave them (no copies): a reused grouping is checked
#               against the data's columns of those names
#
# The codes are built natively (grouping_codes()), one pass per key column:
# integer, logical and factor keys through the slots of their value range,
# doubles, wide integer ranges and bit64 integers by hashing their values,
# strings by hashing R's string objects (the same text in latin1 and in
# UTF-8 is one key).  Several keys combine into one code in lexicographic
# order, made dense again; only the k distinct keys of a column are sorted,
# and the rows themselves only where the combined keys take more values than
# a table of slots would fit (many groups on several keys).  Characters
# sort by the bytes of their UTF-8 text (C locale), as order(method =
# "radix") sorts UTF-8 and ASCII strings, so that groups come out in the same
# order on every machine.

#' Build a reusable grouping of rows
#'
#' `as_grouping()` finds the groups of a data set once, so that several
#' grouped calls on the same rows pay for the grouping only once: every
#' verb with a `by` argument accepts the result.
#'
#' Keys may be integer, double, logical, factor, character, Date, POSIXct,
#' bit64 `integer64` or labelled vectors, whose declared missing values are
#' missing keys; `NA` keys form a group of their own. Columns of other
#' classes are refused. The grouping keeps its key vectors, and a verb
#' applies it only to data whose key columns it can check against them: it
#' is refused on data that lacks one of its key columns (a selection of the
#' value columns alone, or a vector) and on data whose key columns differ
#' from them (rows re-sorted or filtered since). Groups come out in
#' ascending order of their keys (factor levels in level order, characters
#' in byte order as `order(method = "radix")` sorts them, missing keys last),
#' or in order of first appearance with `order = "first"`. A dplyr grouped
#' data frame brings its own groups: its `groups` attribute already lists
#' the rows of each group, and no regrouping is done (the groups keep
#' dplyr's order, unless `order = "first"`).
#'
#' @param data A data frame (a tibble, a data.table or a dplyr grouped data
#'   frame too), a list of equal-length columns, or a single vector of keys.
#' @param by The grouping columns of `data`, by name or position; or a list
#'   of key vectors, each with one element per row (a vector of keys given
#'   alone is refused, as it could read as column positions: write
#'   `by = list(cyl = mtcars$cyl)`; when `data` is a vector, which has no
#'   columns, `by` may be a vector of keys). `NULL` takes the groups
#'   of a dplyr grouped data frame, the vector itself when `data` is a
#'   vector, and otherwise puts every row in one group. On a dplyr grouped
#'   data frame `by` adds to its groups, as `group_by(.add = TRUE)` does.
#' @param order `"sorted"` (groups in ascending key order) or `"first"`
#'   (groups in order of first appearance).
#' @return An object of class `brisvane_grouping`: a list whose element
#'   `keys` is a data frame with one row per group (the key columns with
#'   their types and levels), `sizes` the number of rows of each group and
#'   `codes` the group number of each row. `g$locations` (the rows of each
#'   group, ascending) and `g$row_order` (all rows, group after group) are
#'   computed from the codes when asked for.
#' @examples
#' g <- as_grouping(warpbreaks, c("wool", "tension"))
#' g
#' g$keys
#' group_sum(warpbreaks, "breaks", by = g)
#' group_mean(warpbreaks, "breaks", by = g)
#'
#' # groups in order of first appearance
#' as_grouping(airquality, "Month", order = "first")$keys
#' @export
as_grouping <- function(data, by = NULL, order = "sorted") {
  check_choice(order, c("sorted", "first"), "order")
  if (inherits(data, "brisvane_grouping") && is.null(by)) return(data)
  if (is.null(by)) {
    if (is_grouped_df(data)) return(grouping_from_groups(data, order))
    if (is.atomic(data) && !is.null(data)) {
      return(grouping_from_keys(list(key = data), NROW(data), order))
    }
    d <- data_columns(data)
    return(single_group(d$n))
  }
  grouping_of(data, by, order)
}

# The grouping that `by` gives on `data` (as_grouping() once its own
# arguments are checked).  `d`, the columns and rows of `data` as
# data_columns() reads them, is read only where needed, as promises are:
# verbs that have read it already pass it.
grouping_of <- function(data, by, order, d = data_columns(data)) {
  if (inherits(by, "brisvane_grouping")) {
    check_grouping_data(by, data, data_rows(data), d$columns)
    return(by)
  }
  # A vector has no columns to select: `by` can only be its keys, as in
  # tapply(x, g, f).
  if (is.atomic(data) && !is.null(data) && is.atomic(by) && is.null(dim(by))) by <- list(key = by)
  if (is.list(by)) {
    n <- if (is.null(data)) NROW(by[[1L]]) else data_rows(data)
    given <- data_columns(by, "by")
    if (length(given$columns) > 0L && given$n != n) {
      stop_arg(sprintf("`by` must hold key vectors with one element per row (%d), not %d.", n, given$n))
    }
    keys <- given$columns
  } else {
    n <- d$n
    keys <- key_columns(d, by)
  }
  if (is_grouped_df(data)) return(grouping_added_to_groups(data, keys, order))
  grouping_from_keys(keys, n, order)
}

# `by` on a dplyr grouped data frame adds its keys to the data's groups, as
# group_by(.add = TRUE) does: dplyr regroups, so that the groups are those
# dplyr itself would make (with `.drop = FALSE`, the empty groups of factor
# levels too), the data's keys first.  The keys `by` adds are read as every
# `by` is, declared missing values as missing keys.
grouping_added_to_groups <- function(data, keys, order) {
  check_readable_keys(keys)
  if (!length(keys)) return(grouping_from_groups(data, order))
  if (!requireNamespace("dplyr", quietly = TRUE)) {
    stop_arg("`by` adds to the groups of a grouped data frame, which takes the dplyr package.")
  }
  groups <- data_columns(data)$columns[group_names(data)]
  # a key of a group's name would replace that group, not add to it
  named <- intersect(names(keys), names(groups))
  replacing <- named[!vapply(named, function(key) identical(keys[[key]], groups[[key]]), TRUE)]
  if (length(replacing)) {
    stop_arg(sprintf("`by` holds keys named like the groups of `data` but of other values: %s.",
                     names_in_message(replacing)))
  }
  regrouped <- do.call(dplyr::group_by,
                       c(list(data), lapply(keys, declared_missing_as_na), list(.add = TRUE)))
  sources <- c(groups, keys)
  grouping_from_groups(regrouped, order, sources[!duplicated(names(sources))])
}

# The grouping columns that `by` selects.  A vector of keys with one value
# per row (as tapply() and rowsum() take it) is not read as columns: it is
# refused with the way to pass it, whenever it is not a selection of
# columns (a factor, dates, or names and positions of columns that do not
# exist or repeat).  Where it could be either, it is a selection.
key_columns <- function(d, by) {
  if (is.object(by) || (length(by) == d$n && d$n > 1L && !is_column_selection(by, names(d$columns)))) {
    stop_arg(paste("`by` holds one value per row rather than grouping columns of `data`;",
                   "pass such keys in a list, as `by = list(cyl = mtcars$cyl)`."))
  }
  selected_columns(d$columns, by, "by", at_least_one = FALSE)
}

is_column_selection <- function(by, available) {
  if (anyDuplicated(by) || anyNA(by)) return(FALSE)
  if (is.character(by)) return(all(by %in% available))
  is.numeric(by) && all(by == trunc(by) & by >= 1 & by <= length(available))
}

#' @export
print.brisvane_grouping <- function(x, ...) {
  what <- if (ncol(x$keys)) paste(names(x$keys), collapse = ", ") else "(all rows)"
  cat(sprintf("<brisvane grouping: %s of %s by %s; %s>\n",
              counted(x$n_groups, "group"), counted(x$n_rows, "row"), what,
              if (x$order == "sorted") "sorted by key" else "in order of first appearance"))
  shown <- min(x$n_groups, 10L)
  if (shown > 0L) {
    head <- x$keys[seq_len(shown), , drop = FALSE]
    head$.size <- x$sizes[seq_len(shown)]
    print(head, row.names = FALSE)
    if (x$n_groups > shown) cat(sprintf("# ... and %s\n", counted(x$n_groups - shown, "more group")))
  }
  invisible(x)
}

# "1 group", "2 groups", "0 groups".
counted <- function(n, noun) {
  sprintf("%s %s%s", format(n, big.mark = ","), noun, if (n == 1) "" else "s")
}

# The grouping used by a verb: `by` as given (a grouping object, columns, a
# list of keys), or the groups of a dplyr grouped data frame, or one group
# of all `n` rows.  `data` is the verb's data argument; `d` as for
# grouping_of().
resolve_grouping <- function(data, by, order, n, d = data_columns(data)) {
  if (inherits(by, "brisvane_grouping")) {
    check_grouping_data(by, data, n, d$columns)
    return(by)
  }
  if (is.null(by)) return(if (is_grouped_df(data)) grouping_from_groups(data, order) else single_group(n))
  grouping_of(data, by, order, d)
}

# A grouping serves the rows it was built on: the same number of rows, and
# the same key columns, which `data` must hold (the very same vectors cost
# nothing to compare; a copy is compared by value).  Rows re-sorted or
# filtered since would be grouped silently wrong, and data without the key
# columns could not tell.  `columns` are those of `data` (data_columns()),
# read only for a data frame or list.
check_grouping_data <- function(grouping, data, n, columns) {
  rows <- .subset2(grouping, "n_rows")
  if (!is.null(n) && rows != n) {
    stop_arg(sprintf("`by` is a grouping of %d rows, but `data` has %d rows.", rows, n))
  }
  if (is_grouped_df(data)) {
    # `by` adds to the groups of a grouped data frame: a grouping serves it
    # only where it holds them
    ungrouped <- setdiff(group_names(data), names(.subset2(grouping, "keys")))
    if (length(ungrouped)) {
      stop_arg(sprintf(paste(
        "`by` is a grouping without the groups of `data`, a grouped data frame: %s.",
        "Build it on the grouped data, as as_grouping(data, by), or ungroup `data`."),
        names_in_message(ungrouped)))
    }
  }
  sources <- .subset2(grouping, "sources")
  if (!length(sources)) return(invisible())
  held <- if (is.null(data) || is.atomic(data)) character() else names(columns)
  lacking <- setdiff(names(sources), held)
  if (length(lacking)) {
    stop_arg(sprintf(paste(
      "`by` is a grouping whose key columns `data` lacks, so its rows cannot be checked: %s.",
      "Keep the key columns in `data`, or pass the keys themselves as `by`."),
      names_in_message(lacking)))
  }
  changed <- names(sources)[!vapply(names(sources), function(key) {
    identical(columns[[key]], sources[[key]])
  }, TRUE)]
  if (length(changed)) {
    stop_arg(sprintf(
      "`by` is a grouping built on other values of %s than `data` holds; build it again with as_grouping().",
      names_in_message(unique(changed))
    ))
  }
}

# The rows of `data`: NULL for no data, else as data_columns() counts them
# (for a data frame without reading its columns).
data_rows <- function(data) {
  if (is.null(data)) return(NULL)
  if (is.atomic(data)) return(NROW(data))
  if (is.data.frame(data)) return(.row_names_info(data, 2L))
  data_columns(data)$n
}

is_grouped_df <- function(data) {
  inherits(data, "grouped_df") && is.data.frame(attr(data, "groups"))
}

# The names of the key columns of a dplyr grouped data frame's groups.
group_names <- function(data) setdiff(names(attr(data, "groups")), ".rows")

# A data frame of k rows with automatic row names, built without
# data.frame(), which would rename duplicated or unusual names and convert
# some column types.
key_frame <- function(columns, k) {
  # set one by one: structure() would cost more than the frame itself
  class(columns) <- "data.frame"
  attr(columns, "row.names") <- .set_row_names(k)
  columns
}

new_grouping <- function(n, keys, codes, sizes, stored_by_group, order, sources = list()) {
  grouping <- list(
    n_rows = as.integer(n), n_groups = length(sizes), keys = keys, codes = codes,
    sizes = sizes, stored_by_group = stored_by_group, order = order, sources = sources
  )
  class(grouping) <- "brisvane_grouping"
  grouping
}

single_group <- function(n) {
  new_grouping(n, key_frame(list(), 1L), rep.int(1L, n), as.integer(n), TRUE, "sorted")
}

# The location list and the row order are derived from the codes when asked
# for, by one counting sort, rather than stored: a grouped verb that streams
# over the codes never needs them, and k small vectors cost more to build
# than the codes themselves.  Each request builds them anew, so the object
# stays a plain list of values (two groupings of the same rows are
# identical()).
#' @export
`$.brisvane_grouping` <- function(x, name) grouping_field(x, name)

#' @export
`[[.brisvane_grouping` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) grouping_field(x, i) else .subset2(x, i, ...)
}

grouping_field <- function(grouping, name) {
  switch(name,
    locations = grouping_locations(.subset2(grouping, "codes"), .subset2(grouping, "sizes")),
    row_order = grouping_row_order_of(grouping),
    .subset2(grouping, name)
  )
}

grouping_row_order_of <- function(grouping) {
  if (.subset2(grouping, "stored_by_group")) return(seq_len(.subset2(grouping, "n_rows")))
  grouping_row_order(.subset2(grouping, "codes"), .subset2(grouping, "sizes"))
}

# ---------------------------------------------------------------------------
# From key columns to a grouping.

grouping_from_keys <- function(keys, n, order) {
  if (length(keys) == 0L) return(single_group(n))
  sources <- keys
  keys <- lapply(keys, declared_missing_as_na)
  check_readable_keys(keys)
  coded <- grouping_codes(unname(keys), order == "sorted")
  first <- coded$first
  key_values <- lapply(keys, key_values_at, first = first)
  new_grouping(n, key_frame(key_values, length(first)), coded$codes, coded$sizes,
               coded$stored_by_group, order, sources)
}

# The key of each group from its first row: subsetting keeps the column's
# class and levels; plain vectors are read natively.
key_values_at <- function(column, first) {
  if (is.null(attributes(column))) grouping_key_values(column, first) else column[first]
}

check_readable_keys <- function(keys) {
  readable <- vapply(keys, is_readable_key, TRUE)
  if (!all(readable)) {
    stop_arg(sprintf(
      "`by` must select atomic key columns (integer, double, logical, factor, character, Date, POSIXct, integer64); not: %s.",
      names(keys)[which(!readable)[1L]]
    ), class = "brisvane_error_column")
  }
}

# Atomic keys of the classes whose stored numbers sort as their values do;
# any other class is refused, not grouped by its storage, and so is a
# matrix, which holds several keys per row.
key_classes <- c("factor", "Date", "POSIXct", "difftime", "integer64", "haven_labelled",
                 "labelled", "AsIs")

is_readable_key <- function(x) {
  is.atomic(x) && !is.null(x) && is.null(dim(x)) && !is.complex(x) && !is.raw(x) &&
    (!is.object(x) || inherits(x, key_classes))
}

# Codes 1..k of one column's distinct values in ascending order, missing
# values last (NA and NaN in order of first appearance), or NULL for a
# column that cannot be a key.
key_codes <- function(x) {
  if (!is_readable_key(x)) return(NULL)
  coded <- grouping_codes(list(x), TRUE)
  list(codes = coded$codes, k = length(coded$sizes))
}

# Codes of the pairs of two codings (lists of codes and k), in ascending
# order of the pairs.
combine_codes <- function(a, b, n) {
  coded <- grouping_codes(list(a$codes, b$codes), TRUE)
  list(codes = coded$codes, k = length(coded$sizes))
}

# A dplyr grouped data frame lists each group's rows in its `groups`
# attribute (ascending rows, groups sorted by key): their codes are taken as
# they are.  `sources` are the key vectors a reuse of the grouping is
# checked against: the data's own key columns.
grouping_from_groups <- function(data, order,
                                 sources = data_columns(data)$columns[group_names(data)]) {
  groups <- attr(data, "groups")
  rows_column <- match(".rows", names(groups))
  locations <- groups[[rows_column]]
  attributes(locations) <- NULL
  keys <- data_columns(groups)$columns[-rows_column]
  k <- length(locations)
  n <- nrow(data)
  codes <- grouping_codes_of_rows(locations, n)
  if (is.null(codes)) {
    stop_arg("`data` is a grouped data frame whose groups do not split its rows into ascending sets.")
  }
  sizes <- lengths(locations)
  if (!is.integer(sizes)) sizes <- as.integer(sizes)
  if (order == "first" && k > 1L) {
    # the first row of each group: the last assignment of a row to its group
    # wins, going from the last row to the first; empty groups stay NA
    first <- rep.int(NA_integer_, k)
    first[rev(codes)] <- rev(seq_len(n))
    perm <- order(first, na.last = TRUE, method = "radix")
    rank <- integer(k)
    rank[perm] <- seq_len(k)
    codes <- rank[codes]
    keys <- lapply(keys, function(column) column[perm])
    sizes <- sizes[perm]
  }
  new_grouping(n, key_frame(keys, k), codes, sizes, !is.unsorted(codes), order, sources)
}

# A value column that is also a grouping column has one value per group
# already; its statistic is a mistake, and would repeat the key's name.
check_not_keys <- function(columns, keys) {
  keys <- names(columns)[names(columns) %in% keys]
  if (length(keys)) {
    stop_arg(sprintf("`cols` must not select grouping columns: %s.",
                     names_in_message(unique(keys))))
  }
}

# The result of a grouped verb: the group keys first, then the value columns,
# every column with a name of its own, in the kind of the verb's `data`.
grouped_result <- function(grouping, values, data = NULL) {
  # c() keeps the names of the key frame's columns and drops its other
  # attributes, as as.list() would
  columns <- c(unclass(.subset2(grouping, "keys")), values)
  if (anyDuplicated(names(columns))) {
    stop_arg(sprintf(
      "`cols` and `stats` give result columns named like the grouping columns: %s.",
      names_in_message(unique(names(columns)[duplicated(names(columns))]))
    ))
  }
  as_input_kind(key_frame(columns, .subset2(grouping, "n_groups")), data)
}
