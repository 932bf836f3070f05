# The one comparison for results that must be bit-identical: base
# identical(), as data.table's test() uses.  testthat's expect_identical()
# compares through waldo, which reports no difference between NA_real_ and
# NaN or between 0 and -0, the very distinctions many of these tests pin.
expect_same <- function(object, expected, label = NULL, info = NULL) {
  same <- identical(object, expected)
  message <- ""
  if (!same) {
    shown <- waldo::compare(object, expected, x_arg = "actual", y_arg = "expected")
    detail <- if (length(shown)) paste(shown, collapse = "\n\n") else bit_differences(object, expected)
    if (is.null(label)) label <- deparse1(substitute(object))
    message <- paste0("`", label, "` is not identical() to `", deparse1(substitute(expected)), "`.\n", detail)
  }
  testthat::expect(same, message, info = info)
  invisible(object)
}

# Where waldo sees no difference, the doubles differ in what it cannot see:
# show the first positions as R prints them and whether each is NaN.
bit_differences <- function(object, expected) {
  a <- unlist(object, use.names = FALSE)
  b <- unlist(expected, use.names = FALSE)
  if (!is.double(a) || !is.double(b) || length(a) != length(b)) {
    return("They differ in a way waldo does not show.")
  }
  differ <- which(!mapply(identical, a, b))
  at <- utils::head(differ, 5L)
  describe <- function(v) ifelse(is.nan(v), "NaN", ifelse(v == 0 & 1 / v < 0, "-0", format(v)))
  paste0(
    "At ", paste(at, collapse = ", "), if (length(differ) > 5L) ", ...",
    ": actual ", paste(describe(a[at]), collapse = " "),
    ", expected ", paste(describe(b[at]), collapse = " "), "."
  )
}
