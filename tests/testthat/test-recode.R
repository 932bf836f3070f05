# Recoding with ordered rules and declared missing values.

wrong_type <- "Recode data must be integer or double vectors."

rule <- function(values = numeric(0), lower = numeric(0), upper = numeric(0),
                 missing = FALSE, code) {
  list(select = list(values = values, lower = lower, upper = upper, missing = missing),
       code = code)
}

spss <- function(x, na_values = NULL, na_range = NULL) {
  structure(x, class = c("haven_labelled_spss", "haven_labelled", "vctrs_vctr", typeof(x)),
            na_values = na_values, na_range = na_range)
}

# An independent reading of the rules, vectorised over the elements.
ref_read <- function(x) {
  v <- as.double(unclass(x))
  if (!inherits(x, "haven_labelled_spss")) return(v)
  declared <- rep(FALSE, length(v))
  na_values <- attr(x, "na_values")
  if (!is.null(na_values)) {
    d <- ref_read(na_values)
    declared <- declared | v %in% d[!is.na(d)]
  }
  na_range <- attr(x, "na_range")
  if (length(na_range) == 2) {
    r <- ref_read(na_range)
    declared <- declared | (r[1] <= v & v <= r[2]) %in% TRUE
  }
  v[declared & !is.na(v)] <- NA_real_
  v
}

ref_matches <- function(rule, w) {
  s <- rule$select
  hit <- w %in% s$values[!is.na(s$values)]
  for (j in seq_along(s$lower)) hit <- hit | (s$lower[j] <= w & w <= s$upper[j]) %in% TRUE
  hit[is.na(w)] <- isTRUE(s$missing)
  hit
}

ref_recode <- function(data, rules, fallback, result_type) {
  out <- ref_read(data)
  unmatched <- rep(TRUE, length(out))
  for (r in rules) {
    hit <- unmatched & ref_matches(r, out)
    out[hit] <- ref_read(r$code)[1]
    unmatched <- unmatched & !hit
  }
  if (!is.null(fallback)) {
    fb <- ref_read(fallback)
    out[unmatched] <- if (length(fb) == 1) fb else fb[which(unmatched)]
  }
  if (!is.integer(result_type)) return(out)
  t <- trunc(out)
  fits <- !is.na(t) & abs(t) <= .Machine$integer.max
  res <- rep(NA_integer_, length(out))
  res[fits] <- as.integer(t[fits])
  res
}

# ---------------------------------------------------------------------------
# rules

test_that("single values, value sets and closed ranges select what they name", {
  x <- c(-1, 0, 1, 2, 3, 5, 5.5, 6, NA)
  cases <- list(
    list(rule(c(1, 2, 2), code = 9), c(-1, 0, 9, 9, 3, 5, 5.5, 6, NA)),
    list(rule(code = 9), x),                                  # selects nothing
    list(rule(lower = 5, upper = 5, code = 9), c(-1, 0, 1, 2, 3, 9, 5.5, 6, NA)),
    list(rule(lower = 3, upper = 1, code = 9), x),            # empty range
    list(rule(lower = c(-Inf, 5.5), upper = c(0, Inf), code = 9), c(9, 9, 1, 2, 3, 5, 9, 9, NA)),
    list(rule(lower = c(NA, 1), upper = c(9, NaN), code = 9), x),  # NA bounds match nothing
    list(rule(c(NA, NaN, 3), code = 9), c(-1, 0, 1, 2, 9, 5, 5.5, 6, NA)),
    list(rule(NA_real_, code = 9), x),
    list(rule(-0, code = 9), c(-1, 9, 1, 2, 3, 5, 5.5, 6, NA)),
    list(rule(c(-0, 7), code = 9), c(-1, 9, 1, 2, 3, 5, 5.5, 6, NA)),
    list(rule(missing = TRUE, code = 9), c(-1, 0, 1, 2, 3, 5, 5.5, 6, 9)),
    list(rule(missing = NA, code = 9), x),                    # NA counts as FALSE
    list(rule(1, code = NA), c(-1, 0, NA, 2, 3, 5, 5.5, 6, NA)),
    list(rule(1, code = c(7, 8)), c(-1, 0, 7, 2, 3, 5, 5.5, 6, NA)),
    list(rule(1, code = 7L), c(-1, 0, 7, 2, 3, 5, 5.5, 6, NA)),
    list(rule(1, code = TRUE), c(-1, 0, 1, 2, 3, 5, 5.5, 6, NA)),
    list(rule(1, code = spss(7, na_values = 7)), c(-1, 0, NA, 2, 3, 5, 5.5, 6, NA)),
    # a longer upper is read only as far as lower goes
    list(rule(lower = 2, upper = c(3, 100), code = 9), c(-1, 0, 1, 9, 9, 5, 5.5, 6, NA))
  )
  for (case in cases) expect_same(recode_apply(x, list(case[[1]]), NULL, NULL), case[[2]])
  # -0 in the data is selected by 0 and kept as -0 when nothing selects it
  expect_same(recode_apply(-0, list(rule(c(0, 1), code = 4)), NULL, NULL), 4)
  expect_same(1 / recode_apply(-0, list(rule(1, code = 4)), NULL, NULL), -Inf)
})

test_that("the first matching rule wins and a code is final", {
  rules <- list(
    rule(lower = 4, upper = 6, code = 1),
    rule(5, code = 2),
    rule(1, code = 5)                      # 1 becomes 5, and stays 5
  )
  expect_same(recode_apply(c(5, 1, 7), rules, NULL, NULL), c(1, 5, 7))
  expect_same(recode_apply(c(5, 1, 7), rev(rules), NULL, NULL), c(2, 5, 7))
  # a code that is a declared missing value of the data is still the code
  x <- spss(c(1, 9), na_values = 9)
  expect_same(recode_apply(x, list(rule(1, code = 9)), NULL, NULL), c(9, NA))
})

test_that("rules are checked in order, each with its message", {
  ok <- rule(1, code = 2)
  type_error <- function(expected, actual) {
    sprintf("Invalid input type, expected '%s' actual '%s'", expected, actual)
  }
  cases <- list(
    list(list(code = 1), type_error("list", "NULL")),
    list(list(select = 1, code = 1), type_error("list", "double")),
    list(list(select = list(lower = 1, upper = 1, missing = FALSE), code = 1), type_error("double", "NULL")),
    list(rule(1L, code = 1), type_error("double", "integer")),
    list(rule(lower = 1L, upper = "a", code = 1), type_error("double", "integer")),
    list(rule(lower = 1, upper = "a", code = 1), type_error("double", "character")),
    list(list(select = list(values = 1, lower = 1), code = 1), type_error("double", "NULL")),
    list(rule(missing = c(TRUE, TRUE), code = 1), "Expected single logical value"),
    list(rule(missing = 1, code = 1), "Expected single logical value"),
    list(list(select = list(values = 1, lower = 1, upper = 1), code = 1), "Expected single logical value"),
    list(rule(lower = c(1, 2), upper = 3, code = 1), "Recode ranges need an upper bound for every lower bound."),
    list(rule(lower = 1, code = "a"), "Recode ranges need an upper bound for every lower bound."),
    list(rule(1, code = 0)[1], wrong_type),                      # no code at all
    list(rule(1, code = "a"), wrong_type),
    list(rule(1, code = NULL), wrong_type),
    list(rule(1, code = spss(1, na_values = "a")), wrong_type),
    list(rule(1, code = numeric(0)), "Recode codes need at least one value.")
  )
  for (case in cases) {
    expect_error(recode_apply(1, list(ok, case[[1]]), NULL, NULL), case[[2]], fixed = TRUE)
    # rules come before the data and the fallback
    expect_error(recode_apply("a", list(case[[1]], ok), "b", NULL), case[[2]], fixed = TRUE)
    # and are read even when there is no data
    expect_error(recode_apply(numeric(0), list(case[[1]]), NULL, NULL), case[[2]], fixed = TRUE)
  }
  expect_error(recode_apply(1, list(ok, 1), NULL, NULL), type_error("list", "double"), fixed = TRUE)
  expect_error(recode_apply(1, list(ok, NULL), NULL, NULL), type_error("list", "NULL"), fixed = TRUE)
  expect_error(recode_apply(1, ok$select$values, NULL, NULL), type_error("list", "double"), fixed = TRUE)
  # unnamed fields are not found; partial names are not matched
  expect_error(recode_apply(1, list(list(list(values = 1))), NULL, NULL), type_error("list", "NULL"), fixed = TRUE)
  expect_error(recode_apply(1, list(list(sel = ok$select, code = 1)), NULL, NULL), type_error("list", "NULL"), fixed = TRUE)
  expect_same(recode_apply(1, list(ok), NULL, NULL), 2)
})

test_that("data and fallback must be numeric, and the fallback long enough", {
  ok <- list(rule(1, code = 2))
  for (bad in list("a", NULL, list(1), 1i, as.raw(1))) {
    expect_error(recode_apply(bad, ok, NULL, NULL), wrong_type, fixed = TRUE)
  }
  for (bad in list("a", list(1), 1i, as.raw(1))) {
    expect_error(recode_apply(1, ok, bad, NULL), wrong_type, fixed = TRUE)
  }
  expect_error(recode_apply("a", ok, "b", NULL), wrong_type, fixed = TRUE)
  expect_error(recode_apply(spss(1, na_values = "a"), ok, NULL, NULL), wrong_type, fixed = TRUE)
  expect_error(recode_apply(spss(1, na_range = c("a", "b")), ok, NULL, NULL), wrong_type, fixed = TRUE)
  expect_error(recode_apply(1, ok, spss(1, na_values = list(1)), NULL), wrong_type, fixed = TRUE)
  short <- "Recode fallback must have length 1 or the length of the data."
  expect_error(recode_apply(c(5, 6, 7), ok, c(0, 0), NULL), short, fixed = TRUE)
  expect_error(recode_apply(c(5, 6, 7), ok, numeric(0), NULL), short, fixed = TRUE)
  expect_error(recode_apply(c(5, 6, 7), ok, "a", NULL), wrong_type, fixed = TRUE)
  expect_same(recode_apply(c(5, 6, 7), ok, c(0, 0, 0, 4), NULL), c(0, 0, 0))
  expect_same(recode_apply(numeric(0), ok, numeric(0), 1L), integer(0))
  expect_same(recode_apply(c(5, 1, 7), ok, 1:3, NULL), c(1, 2, 3))
})

# ---------------------------------------------------------------------------
# declared missing values

test_that("declared missing values of labelled vectors read as NA", {
  x <- c(1, -9, -8, 90, 95, 99, 99.5, 100, NA)
  plain <- recode_apply(x, list(), NULL, NULL)
  expect_same(plain, x)
  cases <- list(
    list(spss(x, na_values = c(-9, -8)), c(1, NA, NA, 90, 95, 99, 99.5, 100, NA)),
    list(spss(x, na_range = c(90, 99)), c(1, -9, -8, NA, NA, NA, 99.5, 100, NA)),
    list(spss(x, na_values = -9L, na_range = c(95L, 100L)), c(1, NA, -8, 90, NA, NA, NA, NA, NA)),
    list(spss(x, na_range = c(90, 95, 99)), x),             # not a range: ignored
    list(spss(x, na_range = c("a", "b", "c")), x),           # ignored before its type matters
    list(spss(x, na_range = c(90, NA)), x),                  # an NA bound matches nothing
    list(spss(x, na_range = c(TRUE, TRUE), na_values = c(NA, -8)), c(NA, -9, NA, 90, 95, 99, 99.5, 100, NA)),
    # the attribute's own declared missing values apply to it: -8 is NA there
    list(spss(x, na_values = spss(c(-9, -8), na_values = -8)), c(1, NA, -8, 90, 95, 99, 99.5, 100, NA)),
    # without the class the attributes mean nothing
    list(structure(x, na_values = c(-9, -8), na_range = c(90, 99)), x),
    list(structure(x, class = "haven_labelled", na_values = -9), x)
  )
  for (case in cases) expect_same(recode_apply(case[[1]], list(), NULL, NULL), case[[2]])

  y <- spss(c(1L, 9L, NA, 3L), na_values = 9L)
  expect_same(recode_apply(y, list(rule(missing = TRUE, code = -1)), NULL, NULL), c(1, -1, -1, 3))
  expect_same(recode_apply(y, list(rule(9, code = 5)), NULL, NULL), c(1, NA, NA, 3))
  expect_same(recode_apply(y, list(), 0, 1L), c(0L, 0L, 0L, 0L))
  # a fallback's own declared missing values become NA
  expect_same(recode_apply(c(1, 2, 3), list(rule(1, code = 0)), spss(c(7, 8, 9), na_values = 8), NULL),
                   c(0, NA, 9))
  expect_same(recode_apply(c(1, 2), list(), spss(8, na_range = c(0, 10)), NULL), c(NA_real_, NA_real_))
})

# ---------------------------------------------------------------------------
# application

test_that("recoding follows the fallback and the result type", {
  x <- c(1, 2, 3, NA)
  r1 <- list(rule(1, code = 10))
  expect_same(recode_apply(x, r1, NULL, NULL), c(10, 2, 3, NA))
  expect_same(recode_apply(x, r1, 0, NULL), c(10, 0, 0, 0))
  expect_same(recode_apply(x, r1, c(5, 6, 7, 8), NULL), c(10, 6, 7, 8))
  expect_same(recode_apply(x, c(list(rule(missing = TRUE, code = -1)), r1), NULL, NULL), c(10, 2, 3, -1))
  expect_same(recode_apply(x, r1, NULL, 0L), c(10L, 2L, 3L, NA))
  expect_same(recode_apply(c(2.7, -2.7, 3e9, -3e9, NA, NaN, Inf, -Inf), list(), NULL, integer(0)),
                   c(2L, -2L, NA, NA, NA, NA, NA, NA))
  edges <- c(2147483647.9, -2147483647.9, 2147483648, -2147483648)
  expect_same(recode_apply(edges, list(), NULL, 1L), c(2147483647L, -2147483647L, NA, NA))
  expect_same(recode_apply(1:3, list(), NULL, NULL), c(1, 2, 3))
  expect_same(recode_apply(c(TRUE, FALSE, NA), list(rule(1, code = 5)), NULL, 1L), c(5L, 0L, NA))
  expect_same(recode_apply(factor(c("b", "a")), list(), NULL, 1L), c(2L, 1L))
  for (type in list(NULL, 1, "a", TRUE, list())) {
    expect_same(recode_apply(1:2, list(), NULL, type), c(1, 2))
  }
  expect_same(recode_apply(numeric(0), r1, NULL, 1L), integer(0))
  expect_same(recode_apply(integer(0), r1, NULL, NULL), numeric(0))
  # NaN is kept as it is; NA stays NA
  expect_same(recode_apply(c(NaN, NA), r1, NULL, NULL), c(NaN, NA))
})

test_that("the result carries no attributes and the input is left alone", {
  x <- spss(c(a = 1, b = 2, c = 9), na_values = 9)
  attr(x, "labels") <- c(yes = 1, no = 2)
  kept <- x
  out <- recode_apply(x, list(rule(1, code = 3)), NULL, 1L)
  expect_same(out, c(3L, 2L, NA))
  expect_null(attributes(out))
  expect_null(attributes(recode_apply(x, list(), NULL, NULL)))
  expect_same(x, kept)
})

test_that("integer NA is never taken for the whole number it is stored as", {
  # rules that name the most negative int, so that it lies within the
  # range of named whole numbers
  rules <- list(rule(c(-2147483648, -2147483647), code = 1), rule(missing = TRUE, code = 2))
  x <- c(NA, -2147483647L, 5L, NA, 6L, 7L, 8L, 9L)
  expect_same(recode_apply(x, rules, NULL, 1L), c(2L, 1L, 5L, 2L, 6L, 7L, 8L, 9L))
  expect_same(recode_apply(as.double(x), rules, NULL, 1L), c(2L, 1L, 5L, 2L, 6L, 7L, 8L, 9L))
  expect_same(recode_apply(c(-2147483648, NA), rules, NULL, NULL), c(1, 2))
})

test_that("recoding agrees with an independent reading on random data", {
  set.seed(17)
  pick <- function(pool, k) pool[sample.int(length(pool), k, TRUE)]
  random_rule <- function() {
    k <- sample(0:4, 1)
    values <- pick(c(-10:40, 2.5, -0, NA, NaN, Inf, 1e12), k)
    m <- sample(0:2, 1)
    lower <- pick(c(-20:45, -Inf, NA, 7.5), m)
    upper <- lower + pick(c(0:10, -1, Inf, NA), m)
    code <- pick(list(3, 7L, NA, TRUE, 2.5, c(-1, 4), 3e9, spss(6, na_values = 6)), 1)[[1]]
    rule(values, lower, upper, pick(c(TRUE, FALSE, NA), 1), code)
  }
  random_data <- function(n, type) {
    x <- pick(c(-15:50, 2.5, 7.25, -0, NA, NaN, Inf, -Inf, 1e12, -1e12), n)
    x <- switch(type,
      double = x,
      integer = as.integer(ifelse(is.finite(x) & abs(x) < 1e9, x, NA)),
      logical = as.logical(ifelse(is.finite(x), x %% 2, NA))
    )
    switch(sample(3, 1),
      x,
      spss(x, na_values = pick(c(-9, -8, 99, NA, 30), 2)),
      spss(x, na_values = 0L, na_range = sort(pick(0:45, 2)))
    )
  }
  for (i in 1:40) {
    rules <- replicate(sample(0:5, 1), random_rule(), simplify = FALSE)
    # short data takes the full scan, long data the table of whole numbers
    n <- pick(c(0, 1, 7, 40, 500, 3000), 1)
    data <- random_data(n, pick(c("double", "double", "integer", "logical"), 1))
    fallback <- switch(sample(4, 1), NULL, -5, random_data(n + sample(0:2, 1), "double"), spss(NA_real_))
    result_type <- pick(list(NULL, 1L, 1), 1)[[1]]
    expect_same(recode_apply(data, rules, fallback, result_type),
                     ref_recode(data, rules, fallback, result_type), info = i)
  }
})

test_that("long data crosses interrupt polls without a change of result", {
  set.seed(3)
  x <- sample(c(1:99, NA), 200003, TRUE)
  x <- spss(as.double(x), na_values = 99, na_range = c(90, 95))
  rules <- list(
    rule(1, code = 10), rule(c(2, 3, 4), code = 20), rule(lower = c(5, 40), upper = c(30, 60), code = 30),
    rule(missing = TRUE, code = -1)
  )
  expect_same(recode_apply(x, rules, NULL, 1L), ref_recode(x, rules, NULL, 1L))
  expect_same(recode_apply(x, rules, 0, NULL), ref_recode(x, rules, 0, NULL))
})

test_that("recoding gives one thread's result for any thread count", {
  set.seed(4)
  n <- 5 * 65536 + 13
  codes <- sample(c(1:99, NA, -9, -8), n, TRUE)
  doubles <- as.double(codes)
  doubles[sample.int(n, 500)] <- sample(c(NaN, Inf, -Inf, -0, 0.5, 2.5, 1e10, -1e10), 500, TRUE)
  labelled <- spss(doubles, na_values = c(-9, -8), na_range = c(90, 95))
  rules <- list(
    rule(1, code = 10), rule(c(2, 3, 4), code = 20), rule(lower = c(5, 40), upper = c(30, 60), code = 30),
    rule(missing = TRUE, code = -1)
  )
  per_element <- spss(round(rnorm(n), 1), na_values = 0)
  cases <- list(
    list(labelled, NULL, 1L), list(labelled, 0, NULL), list(labelled, per_element, 1L),
    list(doubles, NULL, NULL), list(codes, per_element, NULL), list(codes > 50L, 7, 1L),
    # fractions everywhere: no table of whole numbers
    list(doubles / 7, NULL, NULL)
  )
  for (case in cases) {
    one <- expect_same_for_any_threads(recode_apply(case[[1]], rules, case[[2]], case[[3]]))
    expect_same(one, ref_recode(case[[1]], rules, case[[2]], case[[3]]))
  }
})

test_that("errors carry no call", {
  err <- tryCatch(recode_apply(1, list(rule(1, code = numeric(0))), NULL, NULL), error = identity)
  expect_same(conditionMessage(err), "Recode codes need at least one value.")
  expect_null(conditionCall(err))
  err <- tryCatch(recode_apply(1, list(list()), NULL, NULL), error = identity)
  expect_same(conditionMessage(err), "Invalid input type, expected 'list' actual 'NULL'")
  expect_null(conditionCall(err))
})
