# Panel lag index.

bad_order <- "`order` must be an integer permutation of the periods."

test_that("lags follow the periods, gaps give no partner", {
  p <- c(1, 2, 3, 5)
  cases <- list(
    list(p, NULL, 1, c(NA, 1L, 2L, NA)),
    list(p, NULL, -1, c(2L, 3L, NA, NA)),
    list(p, NULL, 0, 1:4),
    list(p, NULL, 2, c(NA, NA, 1L, 3L)),
    list(c(3, 1, 2), NULL, 1, c(3L, NA, 2L)),          # sorted internally
    list(c(3, 1, 2), c(2L, 3L, 1L), 1, c(3L, NA, 2L)),
    list(c(3.5, 1.5, 2.5), NULL, 1, c(3L, NA, 2L)),     # sorted by comparison
    list(5, NULL, 0, 1L),
    list(5, NULL, 1, NA_integer_),
    list(5, NULL, NA, NA_integer_),
    list(NaN, NULL, 0, NA_integer_),                    # one period: no order to break
    list(numeric(0), NULL, 1, integer(0)),
    list(numeric(0), integer(0), 1, integer(0)),
    list(c(1, 2, 3), NULL, NA, rep(NA_integer_, 3)),
    list(c(3, 1, 2), NULL, NA, rep(NA_integer_, 3)),
    list(c(3, 1, 2), NULL, Inf, rep(NA_integer_, 3)),
    # equality is exact after one subtraction: 0.3 - 0.1 is not the double 0.2
    list(c(0.1, 0.2, 0.3), NULL, 0.1, c(NA, 1L, NA)),
    list(c(0.3, 0.1, 0.2), NULL, 0.1, c(NA, NA, 2L)),
    list(c(Inf, 0, -Inf), NULL, 1, c(1L, NA, 3L)),      # Inf - 1 is Inf
    list(c(-0, 1), NULL, 1, c(NA, 1L)),
    list(c(2, 1, -0), NULL, 1, c(2L, 3L, NA)),
    list(c(10, 20, 30), c(1L, 2L, 3L), 10, c(NA, 1L, 2L)),
    list(c(2, 1), NULL, 2^60, c(NA_integer_, NA_integer_))
  )
  for (case in cases) {
    expect_same(panel_lag_index(case[[1]], case[[2]], case[[3]]), case[[4]])
  }
})

test_that("periods that are not strictly increasing in time order give NULL", {
  cases <- list(
    list(c(1, 1, 2), NULL),
    list(c(2, 1, 2), NULL),              # tie found while placing by period
    list(c(2.5, 1.5, 2.5), NULL),        # tie found after sorting
    list(c(1, NA), NULL),
    list(c(NA, 1), NULL),
    list(c(NaN, NaN), NULL),
    # a missing period among unsorted ones: answered before any sort
    list(c(3, NaN, 1), NULL),
    list(c(3, 2, 1, NA, 7, 5), NULL),
    list(c(0, -0), NULL),
    list(c(1, 0, -0), NULL),
    list(c(3, 1, 2), c(1L, 2L, 3L)),     # an order that does not sort them
    list(c(3, 1, 2), c(2L, 2L, 1L)),     # a row twice
    list(c(1, NA, 3), c(1L, 2L, 3L))
  )
  for (case in cases) expect_null(panel_lag_index(case[[1]], case[[2]], 1))

  set.seed(11)
  p <- as.double(sample(1000))
  p[sample(1000, 1)] <- NA
  expect_null(panel_lag_index(p, NULL, 1))
  p <- runif(1000)
  p[500] <- NaN
  expect_null(panel_lag_index(p, NULL, 1))
})

test_that("lags agree with match(p - lag, p) on distinct periods", {
  set.seed(5)
  lags <- c(1, -1, 0, 2, 7, -3, 0.5, 1e6)
  layouts <- list(
    years = function(n) as.double(sort(sample(1990:2100, n))),
    gappy = function(n) as.double(sample(1e6, n)),                 # wide range: sorted by comparison
    whole = function(n) as.double(sample(-50:(2 * n), n)),         # unsorted, placed by period
    fractions = function(n) sample(seq(0, 40, by = 0.25), n),
    mixed = function(n) {
      pool <- c(-Inf, Inf, seq(-5, 5, by = 0.5), 2^53 + c(0, 2))
      sample(pool, min(n, length(pool)))
    }
  )
  for (layout in names(layouts)) {
    for (n in c(2, 3, 17, 60)) {
      p <- layouts[[layout]](n)
      for (lag in lags) {
        expected <- match(p - lag, p)
        expect_same(panel_lag_index(p, NULL, lag), expected, info = layout)
        expect_same(panel_lag_index(sort(p), NULL, lag), match(sort(p) - lag, sort(p)))
        expect_same(panel_lag_index(p, order(p), lag), expected, info = layout)
      }
    }
  }
  # long enough for the sweep and the table to matter
  p <- as.double(sample(3e5, 1e5))
  expect_same(panel_lag_index(p, NULL, 3), match(p - 3, p))
  expect_same(panel_lag_index(p, order(p), -3), match(p + 3, p))
})

test_that("fractional lowest or highest periods among whole ones", {
  # Whole periods above a fractional lowest one (or below a fractional
  # highest one) must not be placed in a table built for whole numbers.
  expect_same(panel_lag_index(c(1, 0.5), NULL, 0.5), c(2L, NA))
  expect_same(panel_lag_index(c(2002, 2001, 2000.5), NULL, 1), c(2L, NA, NA))
  expect_same(panel_lag_index(c(3, 1, 3.5, 2), NULL, 1), c(4L, NA, NA, 2L))

  # Unsorted mixtures of whole numbers and halves, quarters or thirds over a
  # short range, so that the lowest or highest period is often fractional;
  # thirds are not exact doubles, which match() treats just as exactly.
  set.seed(17)
  cases <- lapply(seq_len(3000), function(i) {
    step <- sample(c(1 / 2, 1 / 4, 1 / 3), 1)
    start <- sample(-30:30, 1) + sample(c(0, step), 1)
    grid <- start + step * 0:sample(2:40, 1)
    pool <- unique(c(grid, seq(ceiling(min(grid)), floor(max(grid)))))
    list(p = sample(pool, sample(seq_len(min(12, length(pool))), 1)),
         lag = sample(c(0, 1, -1, 2, step, -step, 2 * step, 0.5), 1))
  })
  got <- lapply(cases, function(case) panel_lag_index(case$p, NULL, case$lag))
  want <- lapply(cases, function(case) match(case$p - case$lag, case$p))
  expect_same(got, want)
})

test_that("the result is a bare integer vector and inputs are left alone", {
  p <- c(b = 2, a = 1, c = 3)
  kept <- p
  out <- panel_lag_index(p, NULL, 1)
  expect_same(out, c(2L, NA, 1L))
  expect_null(attributes(out))
  expect_same(p, kept)
  expect_same(panel_lag_index(p, NULL, 1), out)  # deterministic
})

test_that("a bad order is refused before any period is read", {
  p <- c(3, 1, 2)
  orders <- list(
    c(1, 2, 3),           # double
    1:2,                  # too short
    1:4,                  # too long
    c(1L, NA, 2L),        # NA - 1 would overflow
    c(0L, 1L, 2L),
    c(1L, 2L, 4L),
    c(-1L, 1L, 2L),
    c(.Machine$integer.max, 1L, 2L),
    "1",
    list(1L, 2L, 3L)
  )
  for (o in orders) expect_error(panel_lag_index(p, o, 1), bad_order, fixed = TRUE)
  # range checked even where the periods would give NULL
  expect_error(panel_lag_index(c(1, 1, NA), c(1L, 2L, NA), 1), bad_order, fixed = TRUE)
  expect_same(panel_lag_index(p, c(2L, 3L, 1L), 1), c(3L, NA, 2L))
})

test_that("periods and lag go through the entry conversions", {
  expect_error(panel_lag_index(c(1L, 2L), NULL, 1),
               "Invalid input type, expected 'double' actual 'integer'", fixed = TRUE)
  expect_error(panel_lag_index(c(1, 2), NULL, "a"), "Expected single double value", fixed = TRUE)
  expect_error(panel_lag_index(c(1, 2), NULL, c(1, 2)), "Expected single double value", fixed = TRUE)
  expect_same(panel_lag_index(c(1, 2), NULL, 1L), c(NA, 1L))
  expect_same(panel_lag_index(c(1, 2), NULL, NA), c(NA_integer_, NA_integer_))
})

test_that("a bad order is an error without a call", {
  err <- tryCatch(panel_lag_index(c(3, 1, 2), 1:2, 1), error = identity)
  expect_same(conditionMessage(err), bad_order)
  expect_null(conditionCall(err))
})
