# TEMPORARY stand-ins until the shared checks and grouping object arrive.

tmp_check_data <- function(data) {
  if (!is.data.frame(data)) stop("`data` must be a data frame.", call. = FALSE)
  data
}

tmp_select_cols <- function(data, cols, arg = "cols") {
  nm <- names(data)
  if (is.character(cols)) {
    bad <- setdiff(cols, nm)
    if (length(bad)) {
      stop(sprintf("`%s` names columns that do not exist: %s. Columns are: %s.",
                   arg, paste(bad, collapse = ", "), paste(nm, collapse = ", ")),
           call. = FALSE)
    }
    return(cols)
  }
  if (is.numeric(cols) && all(cols >= 1 & cols <= length(nm) & cols == round(cols))) {
    return(nm[cols])
  }
  stop(sprintf("`%s` must name or number columns of `data`.", arg), call. = FALSE)
}

tmp_grouping <- function(data, by, sort = TRUE) {
  n <- nrow(data)
  if (is.null(by) || !length(by)) {
    return(list(codes = rep.int(1L, n), k = 1L, keys = data.frame(row.names = 1L)[, 0]))
  }
  by <- tmp_select_cols(data, by, "by")
  key <- lapply(by, function(b) {
    x <- data[[b]]
    u <- unique(x)
    match(x, u)
  })
  id <- if (length(key) == 1L) key[[1]] else {
    s <- do.call(paste, c(key, sep = "\r"))
    match(s, unique(s))
  }
  first <- which(!duplicated(id))
  keys <- data[first, by, drop = FALSE]
  rownames(keys) <- NULL
  k <- length(first)
  if (sort) {
    o <- do.call(order, c(unname(as.list(keys)), list(na.last = TRUE, method = "radix")))
    keys <- keys[o, , drop = FALSE]
    rownames(keys) <- NULL
    id <- match(id, o)
  }
  keys <- as.data.frame(keys)
  list(codes = id, k = k, keys = keys)
}
