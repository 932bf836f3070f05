#' Recode numeric values by rules
#'
#' `recode_rule()` builds one rule: the values it selects (single values, a
#' set of values, closed ranges `lower[i] <= x <= upper[i]`, missing values)
#' and the code they become. `recode_values()` gives every element of `x` the
#' code of the first rule that selects it; elements that no rule selects keep
#' their value, or take `fallback` when one is given.
#'
#' Declared missing values of labelled vectors (class `haven_labelled_spss`,
#' as read by `haven::read_spss(user_na = TRUE)`) are honoured: a value listed
#' in the vector's `na_values` or lying in its `na_range` counts as missing,
#' so only a rule with `missing = TRUE` (or the fallback) gives it a code.
#' The same holds for a labelled `fallback`.
#'
#' @param code The new value: one number (or `NA`).
#' @param values Numbers that the rule selects (any number of them). Here,
#'   in `lower`, `upper` and `code`, numbers are read as for `x`: bit64
#'   `integer64` by value, dates, times and other classes refused.
#' @param lower,upper Bounds of closed ranges, of equal length: range `i`
#'   selects the values from `lower[i]` to `upper[i]`, both included
#'   (`-Inf` and `Inf` leave a side open). A range whose `lower` exceeds its
#'   `upper` is refused, as are `NA` values and bounds, which would select
#'   nothing: missing values are selected by `missing`.
#' @param missing Whether the rule selects missing values (`NA`, `NaN` and
#'   declared missing values).
#' @return `recode_rule()`: a rule, a list of class `brisvane_recode_rule`,
#'   which prints what it selects and its code.
#' @examples
#' # Wind speed in three bands, missing ozone as its own code
#' wind_band <- recode_values(airquality$Wind,
#'   recode_rule(1, lower = 0, upper = 7.99),
#'   recode_rule(2, lower = 8, upper = 12),
#'   fallback = 3, type = "integer")
#' table(wind_band)
#' ozone <- recode_values(airquality$Ozone,
#'   recode_rule(-1, missing = TRUE),
#'   recode_rule(0, values = c(1, 4, 6)))
#' head(ozone)
#' @export
recode_rule <- function(code, values = numeric(0), lower = numeric(0),
                        upper = numeric(0), missing = FALSE) {
  # base::missing(): the argument `missing` shadows the function whenever a
  # caller passes a function as `missing`.
  if (base::missing(code)) stop_arg("`code` is missing: give the new value.")
  code <- recoded_numbers(code, "code", "`code` must be a single number or NA.")
  if (length(code) != 1L) stop_arg("`code` must be a single number or NA.")
  # Rules read numbers as recode_values() reads `x`: a date given as a value
  # or bound would select its day number.
  selections <- list(values = values, lower = lower, upper = upper)
  for (arg in names(selections)) {
    refusal <- sprintf("`%s` must be a numeric vector.", arg)
    if (is.logical(selections[[arg]]) && length(selections[[arg]])) stop_arg(refusal)
    selections[[arg]] <- recoded_numbers(selections[[arg]], arg, refusal)
  }
  values <- selections$values
  lower <- selections$lower
  upper <- selections$upper
  if (length(lower) != length(upper)) {
    stop_arg("`lower` and `upper` must have the same length.")
  }
  # A missing value or bound would select nothing, silently: missing values
  # have their own switch.
  for (arg in names(selections)) {
    if (anyNA(selections[[arg]])) {
      stop_arg(sprintf("`%s` must not hold NA; select missing values with `missing = TRUE`.", arg))
    }
  }
  reversed <- which(lower > upper)
  if (length(reversed)) {
    i <- reversed[1L]
    stop_arg(sprintf("`lower` must not exceed `upper`; range %d runs from %s down to %s.",
                     i, format(lower[i]), format(upper[i])))
  }
  if (!is.logical(missing) || length(missing) != 1L || is.na(missing)) {
    stop_arg("`missing` must be TRUE or FALSE.")
  }
  # The recoding kernel reads selections as doubles only; integer input is
  # converted here so that 1:3 and c(1, 2, 3) select alike.
  structure(
    list(
      select = list(
        values = as.double(values), lower = as.double(lower),
        upper = as.double(upper), missing = missing
      ),
      code = code
    ),
    class = "brisvane_recode_rule"
  )
}

#' @export
print.brisvane_recode_rule <- function(x, ...) {
  cat(sprintf("<brisvane recode rule: %s -> %s>\n", rule_selection(x$select), format_values(x$code)))
  invisible(x)
}

# What a rule selects, in words: "1, 4, 6; 0 to 7.99; missing values".
rule_selection <- function(select) {
  parts <- c(
    if (length(select$values)) names_in_message(format_values(select$values), max = 10L),
    if (length(select$lower)) {
      names_in_message(paste(format_values(select$lower), "to", format_values(select$upper)),
                       max = 10L)
    },
    if (select$missing) "missing values"
  )
  if (!length(parts)) return("nothing")
  paste(parts, collapse = "; ")
}

# Each number as print() would show it alone, without padding to the others.
format_values <- function(x) vapply(x, format, "", digits = 15)

#' @rdname recode_rule
#' @param x The values to recode: a logical, integer or double vector, a
#'   labelled vector with declared missing values, or a bit64 `integer64`
#'   vector (read by value, refused beyond \eqn{\pm 2^{53}}{+-2^53}). Dates,
#'   times, factors and vectors of other classes are refused: their stored
#'   numbers (day counts, seconds, level codes) are not their values.
#' @param ... Rules made by `recode_rule()`, in priority order (lists of rules
#'   are accepted too).
#' @param fallback `NULL` to keep the values that no rule selects, or the
#'   value they become: one number, or one per element of `x`.
#' @param type `"double"` or `"integer"`, the type of the result. An integer
#'   result truncates codes toward zero; a value beyond the integer range
#'   becomes `NA` with a warning, as in [as.integer()].
#' @return `recode_values()`: a vector as long as `x`, of the chosen type,
#'   with the names of `x` and no other attributes.
#' @export
recode_values <- function(x, ..., fallback = NULL, type = "double") {
  values <- recoded_numbers(x, "x", "`x` must be a logical, integer or double vector.")
  rules <- flatten_rules(list(...))
  if (!is.null(fallback)) {
    fallback <- recoded_numbers(fallback, "fallback", "`fallback` must be NULL or a numeric vector.")
    if (length(fallback) != 1L && length(fallback) != length(x)) {
      stop_arg("`fallback` must have length 1 or the length of `x`.")
    }
  }
  check_choice(type, c("double", "integer"), "type")
  result <- recode_apply(values, rules, fallback,
                         if (type == "integer") integer(0) else double(0))
  if (type == "integer" && anyNA(result)) warn_beyond_integer(result, values, rules, fallback)
  names(result) <- names(x)
  result
}

# The numbers that rules compare with: logical, integer and double vectors,
# plain or labelled, and integer64 read by value (exactly, within +-2^53).
# Dates, times, factors and other classes store numbers that are not their
# values (day counts, seconds, level codes): rules would silently be
# compared with the storage, so such vectors are refused by their class.
recoded_numbers <- function(x, arg, refusal) {
  if (is_integer64(x)) {
    values <- integer64_as_double(x)
    if (is.null(values)) {
      stop_arg(sprintf("`%s` holds integer64 values beyond 2^53, which a double cannot hold exactly.",
                       arg))
    }
    return(values)
  }
  if (!is_plain_number(x)) stop_arg(refusal)
  if (is.object(x) && !inherits(x, c("haven_labelled", "labelled", "AsIs"))) {
    stop_arg(sprintf(paste("`%s` must hold numbers, not values of class %s, whose stored numbers",
                           "are not their values; use `unclass(%s)` if those numbers are meant."),
                     arg, class(x)[1L], arg))
  }
  x
}

# An integer result has NA where a code or kept value lies beyond the
# integer range: said with the warning of as.integer().  Only a result with
# NA pays for the comparison with the double result.
warn_beyond_integer <- function(result, x, rules, fallback) {
  as_double <- recode_apply(x, rules, fallback, double(0))
  if (any(is.na(result) & !is.na(as_double))) {
    warning("NAs introduced by coercion to integer range", call. = FALSE)
  }
}

flatten_rules <- function(rules) {
  out <- list()
  for (r in rules) {
    if (inherits(r, "brisvane_recode_rule")) {
      out[[length(out) + 1L]] <- unclass(r)
    } else if (is.list(r) && all(vapply(r, inherits, TRUE, "brisvane_recode_rule"))) {
      out <- c(out, lapply(r, unclass))
    } else {
      stop_arg("`...` must hold rules made by recode_rule().")
    }
  }
  out
}

# Logical, integer or double storage, whatever the class (labelled vectors
# and Dates included); character, lists and NULL are not numbers.
is_plain_number <- function(x) {
  is.null(dim(x)) && (is.logical(x) || is.integer(x) || is.double(x)) && !is.null(x)
}
