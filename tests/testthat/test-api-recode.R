# Recoding by rules: the rule builder and recode_values().

has_kernel <- function(name) exists(name, envir = asNamespace("brisvane"))

spss <- function(x, na_values = NULL, na_range = NULL) {
  structure(x, na_values = na_values, na_range = na_range,
            class = c("haven_labelled_spss", "haven_labelled", "vctrs_vctr", class(x)))
}

test_that("rules select single values, sets, closed ranges and missing values", {
  skip_if_not(has_kernel("recode_apply"))
  set.seed(1)
  x <- sample(c(-3:12, NA), 300, TRUE) + 0
  got <- recode_values(x,
    recode_rule(100, values = 0),
    recode_rule(200, values = c(1, 2, 2)),
    recode_rule(300, lower = c(3, 10), upper = c(5, 10)),
    recode_rule(-1, missing = TRUE),
    recode_rule(999, lower = -10, upper = 100))   # everything left but NA
  want <- ifelse(is.na(x), -1, ifelse(x == 0, 100, ifelse(x %in% 1:2, 200,
            ifelse((x >= 3 & x <= 5) | x == 10, 300, 999))))
  expect_same(got, want)
  # the first matching rule wins; unmatched values are kept or take the fallback
  expect_same(recode_values(c(1, 2, 3, NA), recode_rule(10, values = 1)), c(10, 2, 3, NA))
  expect_same(recode_values(c(1, 2, 3, NA), recode_rule(10, values = 1), fallback = 0),
                   c(10, 0, 0, 0))
  expect_same(recode_values(c(5, 6), recode_rule(1, values = 5), recode_rule(2, values = 5),
                                 fallback = c(7, 8)), c(1, 8))
  # a list of rules serves as well
  rules <- list(recode_rule(1, lower = 0, upper = 1), recode_rule(2, values = 2))
  expect_same(recode_values(c(0.5, 2, 9), rules), c(1, 2, 9))
})

test_that("integer results truncate; names are kept, other attributes not", {
  skip_if_not(has_kernel("recode_apply"))
  x <- c(a = 2.7, b = -2.7, c = 3e9, d = NA)
  # beyond the integer range: NA with the warning of as.integer()
  expect_warning(got <- recode_values(x, type = "integer"),
                 "^NAs introduced by coercion to integer range$")
  expect_same(got, c(a = 2L, b = -2L, c = NA, d = NA))
  expect_warning(recode_values(3e9, type = "integer"), "^NAs introduced by coercion to integer range$")
  expect_warning(recode_values(1, recode_rule(-3e9, values = 1), type = "integer"),
                 "^NAs introduced by coercion to integer range$")
  expect_warning(recode_values(c(1, NA), fallback = c(1, 2^31), type = "integer"),
                 "^NAs introduced by coercion to integer range$")
  # missing values and NA codes stay quiet, as as.integer(NA) does
  expect_no_warning(got <- recode_values(c(1, NA, 3), recode_rule(NA, values = 3), type = "integer"))
  expect_same(got, c(1L, NA, NA))
  expect_same(recode_values(c(TRUE, FALSE), recode_rule(5L, values = 1)), c(5, 0))
  expect_same(recode_values(integer(0), recode_rule(1, values = 1), type = "integer"),
                   integer(0))
})

test_that("declared missing values of labelled vectors are honoured", {
  skip_if_not(has_kernel("recode_apply"))
  x <- spss(c(1, 9, 95, 3), na_values = 9, na_range = c(90, 99))
  expect_same(recode_values(x, recode_rule(0, values = 1)), c(0, NA, NA, 3))
  expect_same(recode_values(x, recode_rule(-9, missing = TRUE)), c(1, -9, -9, 3))
  # the same values without the class are ordinary numbers
  expect_same(recode_values(unclass(x), recode_rule(0, values = 1)), c(0, 9, 95, 3))
  skip_if_not_installed("haven")
  h <- haven::labelled_spss(c(1, 2, -8, -9), labels = c(yes = 1, no = 2),
                            na_values = c(-8, -9))
  expect_same(recode_values(h, recode_rule(1, values = 1), fallback = 0, type = "integer"),
                   c(1L, 0L, 0L, 0L))
  expect_same(recode_values(h, recode_rule(1, values = 1), recode_rule(2, values = 2)),
                   c(1, 2, NA, NA))
})

test_that("arguments are checked with messages that name them", {
  expect_error(recode_rule(), "`code` is missing: give the new value.", fixed = TRUE)
  expect_error(recode_rule(c(1, 2)), "`code` must be a single number or NA.", fixed = TRUE)
  expect_error(recode_rule("a"), "`code` must be a single number or NA.", fixed = TRUE)
  expect_error(recode_rule(1, values = "x"), "`values` must be a numeric vector.", fixed = TRUE)
  expect_error(recode_rule(1, lower = 1), "`lower` and `upper` must have the same length.",
               fixed = TRUE)
  expect_error(recode_rule(1, missing = NA), "`missing` must be TRUE or FALSE.", fixed = TRUE)
  # a function given as `missing` must not stand in for base::missing()
  expect_error(recode_rule(1:2, missing = identity), "`code` must be a single number or NA.",
               fixed = TRUE)
  expect_error(recode_rule(1, missing = identity), "`missing` must be TRUE or FALSE.", fixed = TRUE)
  expect_error(recode_values("a"), "`x` must be a logical, integer or double vector.", fixed = TRUE)
  expect_error(recode_values(1, list(code = 1)), "`...` must hold rules made by recode_rule().",
               fixed = TRUE)
  expect_error(recode_values(1:3, fallback = 1:2),
               "`fallback` must have length 1 or the length of `x`.", fixed = TRUE)
  expect_error(recode_values(1, type = "text"),
               "`type` must be one of: \"double\", \"integer\".", fixed = TRUE)
  rule <- recode_rule(7L, values = 1:2, lower = 5, upper = 6)
  expect_s3_class(rule, "brisvane_recode_rule")
  expect_same(rule$select$values, c(1, 2))
})

test_that("a rule prints what it selects and its code", {
  cases <- list(
    list(recode_rule(1, values = c(1, 4, 6)), "<brisvane recode rule: 1, 4, 6 -> 1>"),
    list(recode_rule(2L, lower = c(0, 10), upper = c(7.99, Inf)),
         "<brisvane recode rule: 0 to 7.99, 10 to Inf -> 2>"),
    list(recode_rule(-1, missing = TRUE), "<brisvane recode rule: missing values -> -1>"),
    list(recode_rule(NA, values = 0.1 + 0.2, lower = -Inf, upper = -1, missing = TRUE),
         "<brisvane recode rule: 0.3; -Inf to -1; missing values -> NA>"),
    list(recode_rule(1 / 3), "<brisvane recode rule: nothing -> 0.333333333333333>"),
    list(recode_rule(0, values = 1:25),
         "<brisvane recode rule: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ... (15 more) -> 0>")
  )
  for (case in cases) expect_same(capture.output(print(case[[1]])), case[[2]])
  rule <- recode_rule(1, values = 2)
  capture.output(shown <- withVisible(print(rule)))
  expect_false(shown$visible)
  expect_same(shown$value, rule)
})

test_that("a range whose lower bound exceeds its upper one, or NA selections, are refused", {
  cases <- list(
    list(quote(recode_rule(1, lower = 5, upper = 3)),
         "`lower` must not exceed `upper`; range 1 runs from 5 down to 3."),
    list(quote(recode_rule(1, lower = c(0, 10.5, 20), upper = c(5, 10, 19))),
         "`lower` must not exceed `upper`; range 2 runs from 10.5 down to 10."),
    list(quote(recode_rule(1, lower = Inf, upper = -Inf)),
         "`lower` must not exceed `upper`; range 1 runs from Inf down to -Inf."),
    list(quote(recode_rule(1, values = c(1, NA))),
         "`values` must not hold NA; select missing values with `missing = TRUE`."),
    list(quote(recode_rule(1, lower = NA_real_, upper = 3)),
         "`lower` must not hold NA; select missing values with `missing = TRUE`."),
    list(quote(recode_rule(1, lower = 1, upper = NaN)),
         "`upper` must not hold NA; select missing values with `missing = TRUE`.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  # a range of one value is a range
  expect_same(recode_values(c(4, 5, 6), recode_rule(0, lower = 5, upper = 5)), c(4, 0, 6))
})

test_that("vectors whose stored numbers are not their values are refused, integer64 is read by value", {
  refusal <- function(arg, class) {
    sprintf(paste("`%s` must hold numbers, not values of class %s, whose stored numbers are not",
                  "their values; use `unclass(%s)` if those numbers are meant."), arg, class, arg)
  }
  day <- as.Date("2020-01-01")
  cases <- list(
    # 2020-01-01 is day 18262: a rule on day numbers would silently select it
    list(quote(recode_values(day + 0:2, recode_rule(0, values = 18262))), refusal("x", "Date")),
    list(quote(recode_values(as.POSIXct(day) + 1:2, recode_rule(0, values = 1))),
         refusal("x", "POSIXct")),
    list(quote(recode_values(as.difftime(1:2, units = "days"), recode_rule(0, values = 1))),
         refusal("x", "difftime")),
    list(quote(recode_values(factor(c("b", "a")), recode_rule(0, values = 1))),
         "`x` must be a logical, integer or double vector."),
    list(quote(recode_values(c(1, 2), fallback = day)), refusal("fallback", "Date")),
    # a rule of dates would select their day numbers among plain numbers
    list(quote(recode_rule(0, values = day)), refusal("values", "Date")),
    list(quote(recode_rule(0, lower = day, upper = day + 31)), refusal("lower", "Date")),
    list(quote(recode_rule(0, lower = 1, upper = as.POSIXct(day))), refusal("upper", "POSIXct")),
    list(quote(recode_rule(day, values = 1)), refusal("code", "Date")),
    list(quote(recode_rule(0, values = factor("a"))), "`values` must be a numeric vector."),
    list(quote(recode_rule(c(1, 2), values = 1)), "`code` must be a single number or NA.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  # labelled and AsIs vectors are numbers
  expect_same(recode_values(I(c(1, 2)), recode_rule(0, values = 1)), c(0, 2))
  skip_if_not_installed("bit64")
  # integer64 values are recoded by value, not by the bits of their storage
  big <- bit64::as.integer64(c(a = 1, b = 2, c = NA))
  names(big) <- c("a", "b", "c")
  expect_same(recode_values(big, recode_rule(0, values = 1), recode_rule(-1, missing = TRUE)),
              c(a = 0, b = 2, c = -1))
  expect_same(recode_values(c(5, 6), recode_rule(1, values = 5), fallback = bit64::as.integer64(7)),
              c(1, 7))
  expect_same(recode_values(bit64::integer64(0), recode_rule(1, values = 1)), numeric(0))
  # and so are rules given in integer64: the code 1 was read as 4.9e-324
  expect_same(recode_values(c(5, 6, 7), recode_rule(bit64::as.integer64(1), values = 5),
                            recode_rule(2, lower = bit64::as.integer64(6), upper = bit64::as.integer64(6))),
              c(1, 2, 7))
  expect_error_no_call(recode_rule(0, values = bit64::as.integer64(c(1, NA))),
                       "`values` must not hold NA; select missing values with `missing = TRUE`.")
  expect_error_no_call(recode_values(bit64::as.integer64("9007199254740993")),
                       "`x` holds integer64 values beyond 2^53, which a double cannot hold exactly.")
})
