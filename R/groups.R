# The grouping object: grouping keys -> dense group codes and group sizes,
# from which the two group layouts of the grouped kernels (location lists,
# and segment sizes for values stored group after group) are derived.
# Built once, it serves any number of grouped calls on the same rows, so
# that only the first pays for grouping.
#
# Fields of a "brisvane_grouping" (a list; internal code reads them
# directly):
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
#
# The codes are built natively (grouping_codes()), one pass per key column:
# integer, logical and factor keys through the slots of their value range,
# doubles, wide integer ranges and bit64 integers by hashing their values,
# strings by hashing R's string objects (the same text in latin1 and in
# UTF-8 is one key).  Several keys combine into one code in lexicographic
# order, made dense again.  Only the k distinct keys are sorted.  Characters
# sort by the bytes of their UTF-8 text (C locale), as order(method =
# "radix") sorts UTF-8 and ASCII strings, so that groups come out in the same
# order on every machine.

#' Build a reusable grouping of rows
#'
#' `as_grouping()` finds the groups of a data set once, so that several
#' grouped calls on the same rows pay for the grouping only once: every
#' verb with a `by` argument accepts the result.
#'
#' Keys may be integer, double, logical, factor, character or Date (any
#' atomic vector); `NA` keys form a group of their own. Groups come out in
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
#'   of key vectors, each with one element per row. `NULL` takes the groups
#'   of a dplyr grouped data frame, the vector itself when `data` is a
#'   vector, and otherwise puts every row in one group.
#' @param order `"sorted"` (groups in ascending key order) or `"first"`
#'   (groups in order of first appearance).
#' @return An object of class `brisvane_grouping`: a list whose element
#'   `keys` is a data frame with one row per group (the key columns with
#'   their types and levels), `sizes` the number of rows of each group,
#'   `codes` the group number of each row and `locations` the rows of each
#'   group.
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
  if (inherits(by, "brisvane_grouping")) {
    check_grouping_rows(by, data_rows(data))
    return(by)
  }
  if (is.list(by)) {
    n <- if (is.null(data)) NROW(by[[1L]]) else data_rows(data)
    keys <- data_columns(by, "by")
    if (length(keys$columns) > 0L && keys$n != n) {
      stop_arg(sprintf("`by` must hold key vectors with one element per row (%d), not %d.", n, keys$n))
    }
    return(grouping_from_keys(keys$columns, n, order))
  }
  d <- data_columns(data)
  keys <- select_columns(data, by, "by", at_least_one = FALSE)
  grouping_from_keys(keys, d$n, order)
}

#' @export
print.brisvane_grouping <- function(x, ...) {
  what <- if (ncol(x$keys)) paste(names(x$keys), collapse = ", ") else "(all rows)"
  cat(sprintf("<brisvane grouping: %d groups of %d rows by %s; %s>\n",
              x$n_groups, x$n_rows, what,
              if (x$order == "sorted") "sorted by key" else "in order of first appearance"))
  shown <- min(x$n_groups, 10L)
  if (shown > 0L) {
    head <- x$keys[seq_len(shown), , drop = FALSE]
    head$.size <- x$sizes[seq_len(shown)]
    print(head, row.names = FALSE)
    if (x$n_groups > shown) cat(sprintf("# ... and %d more groups\n", x$n_groups - shown))
  }
  invisible(x)
}

# The grouping used by a verb: `by` as given (a grouping object, columns, a
# list of keys), or the groups of a dplyr grouped data frame, or one group
# of all `n` rows.  `data` is the verb's data argument.
resolve_grouping <- function(data, by, order, n) {
  if (inherits(by, "brisvane_grouping")) {
    check_grouping_rows(by, n)
    return(by)
  }
  if (is.null(by) && !is_grouped_df(data)) return(single_group(n))
  as_grouping(data, by, order)
}

check_grouping_rows <- function(grouping, n) {
  if (!is.null(n) && grouping$n_rows != n) {
    stop_arg(sprintf("`by` is a grouping of %d rows, but `data` has %d rows.", grouping$n_rows, n))
  }
}

data_rows <- function(data) {
  if (is.null(data)) return(NULL)
  if (is.atomic(data)) return(NROW(data))
  data_columns(data)$n
}

is_grouped_df <- function(data) {
  inherits(data, "grouped_df") && is.data.frame(attr(data, "groups"))
}

# A data frame of k rows with automatic row names, built without
# data.frame(), which would rename duplicated or unusual names and convert
# some column types.
key_frame <- function(columns, k) {
  structure(columns, names = names(columns), class = "data.frame",
            row.names = .set_row_names(k))
}

new_grouping <- function(n, keys, codes, sizes, stored_by_group, order) {
  structure(list(
    n_rows = as.integer(n), n_groups = length(sizes), keys = keys, codes = codes,
    sizes = sizes, stored_by_group = stored_by_group, order = order
  ), class = "brisvane_grouping")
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
    locations = grouping_locations(.subset2(grouping, "codes"), .subset2(grouping, "n_groups")),
    row_order = grouping_row_order_of(grouping),
    .subset2(grouping, name)
  )
}

grouping_row_order_of <- function(grouping) {
  if (.subset2(grouping, "stored_by_group")) return(seq_len(.subset2(grouping, "n_rows")))
  grouping_row_order(.subset2(grouping, "codes"), .subset2(grouping, "n_groups"))
}

# ---------------------------------------------------------------------------
# From key columns to a grouping.

grouping_from_keys <- function(keys, n, order) {
  if (length(keys) == 0L) return(single_group(n))
  for (j in seq_along(keys)) {
    if (!is_key_column(keys[[j]])) {
      stop_arg(sprintf(
        "`by` must select atomic key columns (integer, double, logical, factor, character, Date); not: %s.",
        names(keys)[j]
      ))
    }
  }
  coded <- grouping_codes(unname(keys), order == "sorted")
  first <- coded$first
  key_values <- lapply(keys, key_values_at, first = first)
  new_grouping(n, key_frame(key_values, length(first)), coded$codes, coded$sizes,
               coded$stored_by_group, order)
}

# The key of each group from its first row: subsetting keeps the column's
# class and levels; plain vectors are read natively.
key_values_at <- function(column, first) {
  if (is.null(attributes(column))) grouping_key_values(column, first) else column[first]
}

is_key_column <- function(x) {
  is.atomic(x) && !is.null(x) && !is.complex(x) && !is.raw(x)
}

# Codes 1..k of one column's distinct values in ascending order, missing
# values last (NA and NaN in order of first appearance), or NULL for a
# column that cannot be a key.
key_codes <- function(x) {
  if (!is_key_column(x)) return(NULL)
  coded <- grouping_codes(list(x), TRUE)
  list(codes = coded$codes, k = length(coded$sizes))
}

# A dplyr grouped data frame lists each group's rows in its `groups`
# attribute (ascending rows, groups sorted by key): their codes are taken as
# they are.
grouping_from_groups <- function(data, order) {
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
  new_grouping(n, key_frame(keys, k), codes, sizes, !is.unsorted(codes), order)
}

# The result of a grouped verb: the group keys first, then the value columns.
grouped_result <- function(grouping, values) {
  key_frame(c(as.list(grouping$keys), values), grouping$n_groups)
}
