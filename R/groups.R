# The grouping object: grouping keys -> dense group codes -> the two group
# layouts that the grouped kernels take (location lists, and segment sizes
# for values stored group after group).  Built once, it serves any number of
# grouped calls on the same rows, so that only the first pays for grouping.
#
# Fields of a "brisvane_grouping" (a plain list; internal code reads them
# directly):
#   n_rows      number of rows grouped (integer)
#   n_groups    k, the number of groups (integer)
#   keys        data frame of k rows: the key columns with the user's types,
#               classes and factor levels, one row per group in group order;
#               no columns when the whole data is one group
#   codes       integer vector of n_rows: the group (1..k) of each row
#   locations   list of k integer vectors: the 1-based rows of each group in
#               ascending order (the layout of the location-list kernels)
#   sizes       integer vector of k: the number of rows of each group
#   row_order   integer vector of n_rows: all rows group after group (the
#               concatenation of `locations`), so that x[row_order] is
#               stored by group and `sizes` describe its segments
#   stored_by_group  TRUE when the data itself is stored group after group
#               (row_order is 1..n): the segment kernels then read x as it is
#   order       "sorted" (groups in ascending key order, missing keys last)
#               or "first" (groups in order of first appearance)
#   sources     named list of the key vectors the grouping was built from, as
#               the user gave them (no copies): a reused grouping is checked
#               against the data's columns of those names
#
# How the codes are built, per key column, in ascending key order:
# - factor: the level codes (missing values after the last level);
# - integer and logical: the dense integer category range of the tabulation
#   kernel gives the codes by one subtraction when the values span no more
#   slots than there are rows;
# - character: the character category ids kernel gives first-appearance ids
#   for up to 4096 distinct strings; only the distinct strings are sorted;
# - anything else (double, Date, POSIXct, wide integer ranges, many strings):
#   unique() and match(), then the distinct values are sorted.
# Several keys combine into one code in lexicographic order, made dense
# again.  Locations then come from one stable radix order() of the codes,
# sliced by group sizes: about half the time of split() on the keys.
# Characters sort by bytes (C locale), as order(method = "radix") does, so
# that groups come out in the same order on every machine.

#' Build a reusable grouping of rows
#'
#' `as_grouping()` finds the groups of a data set once, so that several
#' grouped calls on the same rows pay for the grouping only once: every
#' verb with a `by` argument accepts the result.
#'
#' Keys may be integer, double, logical, factor, character, Date, POSIXct,
#' bit64 `integer64` or labelled vectors, whose declared missing values are
#' missing keys; `NA` keys form a group of their own. Columns of other
#' classes are refused. The grouping keeps its key vectors: used on data
#' whose key columns differ from them (rows re-sorted or filtered since), it
#' is refused. Groups come out in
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
    check_grouping_data(by, data, data_rows(data))
    return(by)
  }
  # A vector has no columns to select: `by` can only be its keys, as in
  # tapply(x, g, f).
  if (is.atomic(data) && !is.null(data) && is.atomic(by) && is.null(dim(by))) by <- list(key = by)
  if (is.list(by)) {
    n <- if (is.null(data)) NROW(by[[1L]]) else data_rows(data)
    keys <- data_columns(by, "by")
    if (length(keys$columns) > 0L && keys$n != n) {
      stop_arg(sprintf("`by` must hold key vectors with one element per row (%d), not %d.", n, keys$n))
    }
    return(grouping_from_keys(keys$columns, n, order))
  }
  keys <- key_columns(data, by)
  grouping_from_keys(keys, data_rows(data), order)
}

# The grouping columns that `by` selects.  A vector of keys with one value
# per row (as tapply() and rowsum() take it) is not read as columns: it is
# refused with the way to pass it, whenever it is not a selection of
# columns (a factor, dates, or names and positions of columns that do not
# exist or repeat).  Where it could be either, it is a selection.
key_columns <- function(data, by) {
  d <- data_columns(data)
  if (is.object(by) || (length(by) == d$n && d$n > 1L && !is_column_selection(by, names(d$columns)))) {
    stop_arg(paste("`by` holds one value per row rather than grouping columns of `data`;",
                   "pass such keys in a list, as `by = list(cyl = mtcars$cyl)`."))
  }
  select_columns(data, by, "by", at_least_one = FALSE)
}

is_column_selection <- function(by, available) {
  if (anyDuplicated(by) || anyNA(by)) return(FALSE)
  if (is.character(by)) return(all(by %in% available))
  is.numeric(by) && all(by == trunc(by) & by >= 1 & by <= length(available))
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
    check_grouping_data(by, data, n)
    return(by)
  }
  if (is.null(by) && !is_grouped_df(data)) return(single_group(n))
  as_grouping(data, by, order)
}

# A grouping serves the rows it was built on: the same number of rows, and
# the same key columns where `data` has columns of the grouping's key names
# (the very same vectors cost nothing to compare; a copy is compared by
# value).  Rows re-sorted or filtered since would be grouped silently wrong.
check_grouping_data <- function(grouping, data, n) {
  if (!is.null(n) && grouping$n_rows != n) {
    stop_arg(sprintf("`by` is a grouping of %d rows, but `data` has %d rows.", grouping$n_rows, n))
  }
  if (is.atomic(data) || !length(grouping$sources)) return(invisible())
  columns <- data_columns(data)$columns
  shared <- intersect(names(grouping$sources), names(columns))
  changed <- shared[!vapply(shared, function(key) {
    identical(columns[[key]], grouping$sources[[key]])
  }, TRUE)]
  if (length(changed)) {
    stop_arg(sprintf(
      "`by` is a grouping built on other values of %s than `data` holds; build it again with as_grouping().",
      names_in_message(changed)
    ))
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

new_grouping <- function(n, keys, codes, locations, sizes, row_order, stored_by_group, order,
                         sources = list()) {
  structure(list(
    n_rows = as.integer(n), n_groups = length(sizes), keys = keys, codes = codes,
    locations = locations, sizes = sizes, row_order = row_order,
    stored_by_group = stored_by_group, order = order, sources = sources
  ), class = "brisvane_grouping")
}

single_group <- function(n) {
  rows <- seq_len(n)
  new_grouping(n, key_frame(list(), 1L), rep.int(1L, n), list(rows), as.integer(n),
               rows, TRUE, "sorted")
}

# ---------------------------------------------------------------------------
# Codes of one key column, 1..k in ascending key order, missing values last.

key_codes <- function(x) {
  if (!is_readable_key(x)) return(NULL)
  if (is_integer64(x)) return(integer64_codes(x))
  if (is.factor(x)) {
    v <- unclass(x)
    slots <- length(levels(x))
    attributes(v) <- NULL
    if (anyNA(v)) {
      slots <- slots + 1L
      v[is.na(v)] <- slots
    }
    return(dense_codes(v, slots))
  }
  if (is.integer(x) || is.logical(x)) {
    v <- x
    if (!is.null(attributes(v))) attributes(v) <- NULL
    range <- tab_integer_range(v)
    if (is.null(range)) return(codes_by_match(v))
    slots <- range[2L] + range[3L]
    # Codes that already run from 1 (the common case) are used as they are:
    # a new vector of n codes costs more than everything else here.
    if (range[1L] != 1L || !is.integer(v)) {
      # lowest - 1 would overflow for the smallest integer; v - lowest
      # cannot (the span fits an integer)
      v <- if (range[1L] > -.Machine$integer.max) v - (range[1L] - 1L) else v - range[1L] + 1L
    }
    if (range[3L] == 1L) v[is.na(v)] <- slots
    return(dense_codes(v, slots))
  }
  if (is.character(x)) {
    v <- x
    if (!is.null(attributes(v))) attributes(v) <- NULL
    ids <- tab_character_id(v, 4096L)
    if (is.null(ids)) return(codes_by_match(v))
    return(ranked_codes(ids[[1L]], v[ids[[2L]]]))
  }
  v <- x
  if (!is.null(attributes(v))) attributes(v) <- NULL
  codes_by_match(v)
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

# 64-bit integers in ascending order of their value, NA last.
integer64_codes <- function(x) {
  h <- integer64_halves(x)
  if (!length(x)) return(list(codes = integer(0), k = 0L))
  o <- order(h$missing, h$high, h$low, method = "radix")
  n <- length(o)
  starts <- c(TRUE, h$high[o][-1L] != h$high[o][-n] | h$low[o][-1L] != h$low[o][-n] |
                      h$missing[o][-1L] != h$missing[o][-n])
  codes <- integer(n)
  codes[o] <- cumsum(starts)
  list(codes = codes, k = sum(starts))
}

# `slot` holds codes 1..slots, not all of them used: renumbered densely,
# keeping their order.
dense_codes <- function(slot, slots) {
  if (length(slot) == 0L) return(list(codes = integer(0), k = 0L))
  used <- tabulate(slot, slots) > 0L
  if (all(used)) return(list(codes = slot, k = as.integer(slots)))
  renumber <- cumsum(used)
  list(codes = renumber[slot], k = renumber[length(renumber)])
}

# First-appearance ids plus the distinct values they stand for: the ids
# renumbered in ascending order of the values (missing last).
ranked_codes <- function(ids, distinct) {
  o <- order(distinct, na.last = TRUE, method = "radix")
  rank <- integer(length(distinct))
  rank[o] <- seq_along(distinct)
  list(codes = rank[ids], k = length(distinct))
}

codes_by_match <- function(v) {
  distinct <- unique(v)
  ranked_codes(match(v, distinct), distinct)
}

# ---------------------------------------------------------------------------
# From key columns to a grouping.

grouping_from_keys <- function(keys, n, order) {
  if (length(keys) == 0L) return(single_group(n))
  sources <- keys
  keys <- lapply(keys, declared_missing_as_na)
  combined <- NULL
  for (j in seq_along(keys)) {
    one <- key_codes(keys[[j]])
    if (is.null(one)) {
      stop_arg(sprintf(
        "`by` must select atomic key columns (integer, double, logical, factor, character, Date, POSIXct, integer64); not: %s.",
        names(keys)[j]
      ))
    }
    combined <- if (is.null(combined)) one else combine_codes(combined, one, n)
  }
  grouping <- grouping_from_codes(combined$codes, combined$k, keys, n, order)
  grouping$sources <- sources
  grouping
}

# Lexicographic combination of two dense codings: (a - 1) * k_b + b, which
# stays in ascending order of (a, b); made dense again when it leaves gaps.
combine_codes <- function(a, b, n) {
  slots <- as.double(a$k) * b$k
  if (slots <= .Machine$integer.max) {
    codes <- (a$codes - 1L) * b$k + b$codes
    if (slots <= 2 * n + 1) return(dense_codes(codes, slots))
    return(codes_by_match(codes))
  }
  codes_by_match((a$codes - 1) * b$k + b$codes)
}

grouping_from_codes <- function(codes, k, keys, n, order) {
  stored_by_group <- !is.unsorted(codes)
  row_order <- if (stored_by_group) seq_len(n) else order(codes, method = "radix")
  sizes <- tabulate(codes, k)
  starts <- cumsum(sizes) - sizes + 1L
  first <- row_order[starts]
  if (order == "first" && is.unsorted(first)) {
    perm <- order(first, method = "radix")
    rank <- integer(k)
    rank[perm] <- seq_len(k)
    codes <- rank[codes]
    row_order <- row_order[sequence(sizes[perm], from = starts[perm])]
    sizes <- sizes[perm]
    first <- first[perm]
    stored_by_group <- !is.unsorted(codes)
    if (stored_by_group) row_order <- seq_len(n)
  }
  key_values <- lapply(keys, function(column) column[first])
  new_grouping(n, key_frame(key_values, k), codes, slice_rows(row_order, sizes),
               sizes, row_order, stored_by_group, order)
}

# The rows of each group, from all rows listed group after group: split()
# by a factor whose codes already run in order writes each group's vector
# front to back, which costs a fraction of splitting by the keys themselves.
slice_rows <- function(row_order, sizes) {
  k <- length(sizes)
  if (k == 0L) return(list())
  if (k == 1L) return(list(row_order))
  by_group <- structure(rep.int(seq_len(k), sizes), levels = as.character(seq_len(k)),
                        class = "factor")
  locations <- split.default(row_order, by_group)
  names(locations) <- NULL
  locations
}

# A dplyr grouped data frame lists each group's rows in its `groups`
# attribute (ascending rows, groups sorted by key): used as they are.
grouping_from_groups <- function(data, order) {
  groups <- attr(data, "groups")
  rows_column <- match(".rows", names(groups))
  locations <- groups[[rows_column]]
  attributes(locations) <- NULL
  keys <- data_columns(groups)$columns[-rows_column]
  k <- length(locations)
  n <- nrow(data)
  sizes <- lengths(locations)
  if (!is.integer(sizes)) sizes <- as.integer(sizes)
  if (order == "first" && k > 1L) {
    first <- vapply(locations, function(r) if (length(r)) r[[1L]] else NA_integer_, 1L)
    perm <- order(first, na.last = TRUE, method = "radix")
    locations <- locations[perm]
    keys <- lapply(keys, function(column) column[perm])
    sizes <- sizes[perm]
  }
  row_order <- unlist(locations, use.names = FALSE)
  if (is.null(row_order)) row_order <- integer(0)
  codes <- integer(n)
  codes[row_order] <- rep.int(seq_len(k), sizes)
  stored_by_group <- !is.unsorted(row_order) && length(row_order) == n
  key_names <- names(keys)
  new_grouping(n, key_frame(keys, k), codes, locations, sizes, row_order,
               stored_by_group, order, sources = data_columns(data)$columns[key_names])
}

# A value column that is also a grouping column has one value per group
# already; its statistic is a mistake, and would repeat the key's name.
check_not_keys <- function(columns, grouping) {
  keys <- intersect(names(columns), names(grouping$keys))
  if (length(keys)) {
    stop_arg(sprintf("`cols` must not select grouping columns: %s.", names_in_message(keys)))
  }
}

# The result of a grouped verb: the group keys first, then the value columns,
# every column with a name of its own.
grouped_result <- function(grouping, values) {
  columns <- c(as.list(grouping$keys), values)
  repeated <- unique(names(columns)[duplicated(names(columns))])
  if (length(repeated)) {
    stop_arg(sprintf(
      "`cols` and `stats` give result columns named like the grouping columns: %s.",
      names_in_message(repeated)
    ))
  }
  key_frame(columns, grouping$n_groups)
}
