# Tabulation kernels.

int_max <- .Machine$integer.max

# ---------------------------------------------------------------------------
# tab_integer_range

test_that("integer ranges follow the slot rule", {
  cases <- list(
    list(c(3L, 5L, 3L), c(3L, 3L, 0L)),
    list(c(3L, 5L, NA), NULL),              # 3 value slots + NA slot > 3 values
    list(c(1L, 1000L), NULL),
    list(c(NA, NA), c(0L, 0L, 1L)),
    list(c(NA, NA, NA), c(0L, 0L, 1L)),     # logical NA
    list(c(TRUE, FALSE, NA), c(0L, 2L, 1L)),
    list(c(TRUE, TRUE), c(1L, 1L, 0L)),
    list(integer(0), NULL),
    list(logical(0), NULL),
    list(c(-2L, -1L), c(-2L, 2L, 0L)),
    list(c(int_max, int_max - 1L), c(int_max - 1L, 2L, 0L)),
    list(c(-int_max, int_max), NULL),        # span beyond 32 bits
    list(c(-int_max, -int_max + 1L, NA), c(-int_max, 2L, 1L))
  )
  for (case in cases) expect_same(tab_integer_range(case[[1]]), case[[2]])
  f <- factor(c("b", "a", "c", "a", NA))
  expect_same(tab_integer_range(f), c(1L, 3L, 1L))
  expect_same(tab_integer_range(factor(c("b", "a", "a"))), c(1L, 2L, 0L))
})

test_that("integer ranges agree with range() on random data", {
  set.seed(3)
  for (i in 1:20) {
    n <- sample(5:300, 1)
    x <- sample(-5:40, n, TRUE) + sample(c(0L, 1000L), 1)
    if (i %% 2 == 0) x[sample(n, 3, TRUE)] <- NA
    r <- range(x, na.rm = TRUE)
    flag <- as.integer(anyNA(x))
    slots <- r[2] - r[1] + 1 + flag
    expected <- if (slots > n) NULL else c(r[1], r[2] - r[1] + 1L, flag)
    expect_same(tab_integer_range(x), expected)
  }
})

test_that("integer ranges refuse other types", {
  for (x in list(c(1.5, 2), 1, "a", list(1L), NULL, 1i)) {
    expect_error(tab_integer_range(x), "Integer categories required.", fixed = TRUE)
  }
  expect_same(tab_integer_range(1:2), c(1L, 2L, 0L))  # a compact sequence
})

# ---------------------------------------------------------------------------
# tab_character_id

first_occurrence_ids <- function(x) {
  list(match(x, unique(x)), which(!duplicated(x)))
}

test_that("character ids follow first occurrence", {
  cases <- list(
    list(c("b", "a", "b", NA, "a"), 10L, list(c(1L, 2L, 1L, 3L, 2L), c(1L, 2L, 4L))),
    list(c("", NA, ""), 10L, list(c(1L, 2L, 1L), c(1L, 2L))),
    list(character(0), 5L, list(integer(0), integer(0))),
    list(NA_character_, 1L, list(1L, 1L)),
    list(c("x", "y", "z"), 2L, NULL),
    list(c("x", "y", "z", "x"), 3L, list(c(1L, 2L, 3L, 1L), 1:3)),
    list(c("x", NA, "z"), 2L, NULL),           # NA counts as a category
    list(c("a", "b"), 0L, NULL),
    list(character(0), 0L, NULL),
    list(c("a", "b"), -3L, NULL)
  )
  for (case in cases) expect_same(tab_character_id(case[[1]], case[[2]]), case[[3]])
})

test_that("character ids agree with match(x, unique(x)) on random data", {
  set.seed(7)
  # long enough to cross interrupt polls; more distinct string objects than
  # the object cache starts with, so it has to grow
  pool <- c(sprintf("s%d", 1:1500), "", NA)
  x <- sample(pool, 200003, TRUE)
  expect_same(tab_character_id(x, 4096L), first_occurrence_ids(x))
  runs <- rep(sample(pool, 300, TRUE), times = sample(1:50, 300, TRUE))
  expect_same(tab_character_id(runs, 2000L), first_occurrence_ids(runs))
  # a deferred conversion (ALTREP) is read like any other vector
  expect_same(tab_character_id(as.character(c(3:1, 2L)), 10L), list(c(1:3, 2L), 1:3))
})

test_that("character ids stop at min(max_levels, 4096) categories", {
  x <- sprintf("v%d", 1:5000)
  expect_null(tab_character_id(x, 10000L))
  expect_same(tab_character_id(x[1:4096], 10000L), list(1:4096, 1:4096))
  expect_null(tab_character_id(c(x[1:4096], NA), 10000L))
  # the limit is met only by a new category, never by a repeat
  y <- c(x[1:3], x[3:1])
  expect_same(tab_character_id(y, 3L), list(c(1:3, 3:1), 1:3))
  expect_null(tab_character_id(c(y, "new"), 3L))
  expect_same(tab_character_id(c("a", "b"), 3.0), list(1:2, 1:2))
})

test_that("character ids give NULL for more than INT_MAX strings, on the length alone", {
  # First rows are R integers: a category first met beyond row 2^31 - 1 would
  # get a wrapped row.  A deferred conversion of a compact sequence has that
  # length without holding 2^31 strings; the kernel must answer before it
  # allocates its identities or expands the input.
  long <- as.character(seq_len(2^31))
  deferred <- function(x) any(grepl("deferred string conversion", capture.output(.Internal(inspect(x)))))
  expect_true(deferred(long))
  expect_null(tab_character_id(long, 10L))
  expect_null(tab_character_id(long, 0L))
  expect_true(deferred(long))
  expect_same(tab_character_id(c("a", "b"), 10L), list(1:2, 1:2))
})

test_that("a whole-valued max_levels beyond the int range is a bound, not NA", {
  # Converted by a plain double-to-int conversion, these were undefined
  # behaviour (and NA, so NULL, on x86-64); they saturate instead.
  x <- c("b", "a", "b")
  for (big in c(2^31, 1e10, Inf)) {
    expect_same(tab_character_id(x, big), list(c(1L, 2L, 1L), 1:2))
  }
  for (small in c(-2^31, -2^31 - 1, -1e10, -Inf)) expect_null(tab_character_id(x, small))
  expect_same(tab_character_id(x, 2147483647), list(c(1L, 2L, 1L), 1:2))
  expect_null(tab_character_id(x, NA_real_))
  for (bad in list(2.5, NaN, c(1, 2), factor("a"), TRUE)) {
    expect_error(tab_character_id(x, bad), "Expected single integer value", fixed = TRUE)
  }
  expect_same(tab_character_id(x, 2L), list(c(1L, 2L, 1L), 1:2))
})

test_that("one text is one category whatever its declared encoding", {
  utf8 <- enc2utf8("caf\u00e9")
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_same(Encoding(c(utf8, latin1)), c("UTF-8", "latin1"))
  x <- c(latin1, "cafe", utf8, latin1)
  expect_same(tab_character_id(x, 10L), list(c(1L, 2L, 1L, 1L), 1:2))
})

test_that("strings marked as raw bytes give NULL", {
  raw_text <- "caf\xe9"
  Encoding(raw_text) <- "bytes"
  expect_same(Encoding(raw_text), "bytes")
  expect_null(tab_character_id(raw_text, 10L))
  expect_null(tab_character_id(c("a", "b", raw_text, "a"), 10L))
  expect_same(tab_character_id(c("a", "b"), 10L), list(1:2, 1:2))
})

test_that("character ids reject non-character input and non-scalar limits", {
  expect_error(tab_character_id(1:3, 5L),
               "Invalid input type, expected 'character' actual 'integer'", fixed = TRUE)
  expect_error(tab_character_id(factor("a"), 5L),
               "Invalid input type, expected 'character' actual 'integer'", fixed = TRUE)
  for (bad in list("a", c(1L, 2L), 2.5, TRUE, NULL)) {
    expect_error(tab_character_id("a", bad), "Expected single integer value", fixed = TRUE)
  }
  expect_null(tab_character_id("a", NA))  # NA_integer_ is not a positive limit
})

# ---------------------------------------------------------------------------
# tab_count_dense

# Oracle: the cell of every row computed in R, then table() for the counts
# and tapply(sum) (extended precision, in row order) for the totals.
expected_cells <- function(x, x_range, y, y_range, y_order, w, x_major) {
  slot_of <- function(v, r) ifelse(is.na(v), r[2], v - r[1])
  u <- x_range[2] + x_range[3]
  h <- slot_of(x, x_range)
  if (length(y_range) == 0) {
    l <- length(y_order)
    g <- y_order[y]
  } else {
    l <- y_range[2] + y_range[3]
    g <- slot_of(y, y_range)
  }
  cell <- if (x_major) h * l + g else g * u + h
  cells <- sort(unique(cell))
  first <- match(cells, cell)
  value <- if (is.null(w)) {
    as.vector(table(factor(cell, levels = cells)))
  } else {
    as.vector(tapply(w, factor(cell, levels = cells), sum))
  }
  list(first, value)
}

test_that("dense counts place rows by range and cell order", {
  r12 <- c(1L, 2L, 0L)
  cases <- list(
    list(c(1L, 2L, 1L, 2L), c(1L, 1L, 1L, 2L), FALSE, list(c(1L, 2L, 4L), c(2L, 1L, 1L))),
    list(c(1L, 2L, 1L, 2L), c(1L, 1L, 1L, 2L), TRUE, list(c(1L, 2L, 4L), c(2L, 1L, 1L))),
    list(c(1L, 2L, 1L, 2L), c(2L, 1L, 2L, 1L), FALSE, list(c(2L, 1L), c(2L, 2L))),
    list(c(1L, 2L, 1L, 2L), c(2L, 1L, 2L, 1L), TRUE, list(c(1L, 2L), c(2L, 2L)))
  )
  for (case in cases) {
    expect_same(
      tab_count_dense(case[[1]], r12, case[[2]], r12, integer(0), NULL, case[[3]]),
      case[[4]]
    )
  }
})

test_that("dense counts agree with table() on random data", {
  set.seed(11)
  for (i in 1:6) {
    n <- c(1, 57, 4096, 4097, 70000, 200003)[i]
    x <- sample(c(-3:9, NA), n, TRUE)
    y <- sample(c(TRUE, FALSE, NA), n, TRUE)
    if (i == 1) x <- y <- NA
    xr <- tab_integer_range(x)
    yr <- tab_integer_range(y)
    w <- runif(n, -1, 10)
    for (x_major in c(FALSE, TRUE)) {
      expect_same(
        tab_count_dense(x, xr, y, yr, integer(0), NULL, x_major),
        expected_cells(x, xr, y, yr, integer(0), NULL, x_major)
      )
      expect_same(
        tab_count_dense(x, xr, y, yr, integer(0), w, x_major),
        expected_cells(x, xr, y, yr, integer(0), w, x_major)
      )
    }
  }
})

test_that("identity mode places identities through the order", {
  expect_same(
    tab_count_dense(c(5L, 5L, 5L), c(5L, 1L, 0L), c(2L, 1L, 2L), integer(0), c(1L, 0L), NULL, TRUE),
    list(c(1L, 2L), c(2L, 1L))
  )
  # identities sharing one slot are counted together; the empty slot is not listed
  expect_same(
    tab_count_dense(c(5L, 5L, 5L), c(5L, 1L, 0L), c(2L, 1L, 2L), integer(0), c(0L, 0L), NULL, TRUE),
    list(1L, 3L)
  )

  set.seed(5)
  labels <- sample(c(letters, NA), 100000, TRUE)
  ids <- tab_character_id(labels, 100L)
  k <- length(ids[[2]])
  y_order <- order(order(labels[ids[[2]]], na.last = TRUE)) - 1L  # sorted labels
  x <- sample(c(1:4, NA), length(labels), TRUE)
  xr <- tab_integer_range(x)
  w <- rexp(length(x))
  for (x_major in c(FALSE, TRUE)) {
    expect_same(
      tab_count_dense(x, xr, ids[[1]], integer(0), y_order, NULL, x_major),
      expected_cells(x, xr, ids[[1]], integer(0), y_order, NULL, x_major)
    )
    expect_same(
      tab_count_dense(x, xr, ids[[1]], integer(0), y_order, w, x_major),
      expected_cells(x, xr, ids[[1]], integer(0), y_order, w, x_major)
    )
  }
  # cross-check against table() in the sorted label order
  counts <- tab_count_dense(x, xr, ids[[1]], integer(0), y_order, NULL, FALSE)
  expected <- table(factor(x, exclude = NULL), factor(labels, exclude = NULL))
  expect_same(counts[[2]], as.vector(expected)[as.vector(expected) > 0])
  expect_same(k, 27L)
})

test_that("weights are totalled in extended precision and saturate", {
  x <- c(1L, 1L, 2L)
  xr <- c(1L, 2L, 0L)
  y <- c(1L, 1L, 1L)
  yr <- c(1L, 1L, 0L)
  total <- function(w) tab_count_dense(x, xr, y, yr, integer(0), w, TRUE)
  expect_same(total(c(0.5, NA, 2)), list(c(1L, 3L), c(NA, 2)))
  expect_same(total(c(1, -1, 0)), list(c(1L, 3L), c(0, 0)))   # zero totals are listed
  expect_same(total(c(1e308, 1e308, 1)), list(c(1L, 3L), c(Inf, 1)))
  expect_same(total(c(-1e308, -1e308, -Inf)), list(c(1L, 3L), c(-Inf, -Inf)))
  expect_same(total(c(Inf, -Inf, NaN))[[2]], c(NaN, NaN))
  # 1e16 + 1 is exact in extended precision only
  x4 <- c(1L, 1L, 1L, 1L, 2L)
  expect_same(
    tab_count_dense(x4, xr, rep(1L, 5), yr, integer(0), c(1e16, 1, 1, -1e16, 3), FALSE),
    list(c(1L, 5L), c(2, 3))
  )
})

test_that("missing values take the missing slot only", {
  ones <- c(1L, 1L, 0L)
  count <- function(x, x_range, y = rep(1L, length(x)), y_range = ones) {
    tab_count_dense(x, x_range, y, y_range, integer(0), NULL, TRUE)
  }
  expect_same(count(c(NA, 1L, NA), c(1L, 1L, 1L)), list(c(2L, 1L), c(1L, 2L)))
  expect_same(count(c(1L, NA, 2L, 1L, 1L, 1L), c(1L, 2L, 1L),
                         c(NA, 1L, NA, 1L, 1L, 1L), c(1L, 1L, 1L)),
                   list(c(4L, 1L, 3L, 2L), c(3L, 1L, 1L, 1L)))
  expect_error(count(c(NA, 1L, 1L), c(1L, 1L, 0L)), "Invalid category identity.", fixed = TRUE)
  # 3 lies just above the values 1 and 2: it is never counted as missing
  expect_error(count(c(1L, 2L, 3L, 1L), c(1L, 2L, 1L)), "Invalid category identity.", fixed = TRUE)
  expect_error(count(c(1L, 0L, 2L, 1L), c(1L, 2L, 1L)), "Invalid category identity.", fixed = TRUE)
  expect_error(count(c(1L, 1L, 1L), ones, c(1L, NA, 1L)), "Invalid category identity.", fixed = TRUE)
  expect_error(count(c(1L, 1L, 1L), ones, c(1L, 2L, 1L)), "Invalid category identity.", fixed = TRUE)
})

test_that("ranges at the ends of the integers are exact", {
  # a range reaching past the largest integer: values far below it wrap
  # around in 32 bits and must still be refused
  top <- c(int_max - 1L, 4L, 0L)
  ones <- c(1L, 1L, 0L)
  x <- c(int_max, int_max - 1L, int_max, int_max)
  expect_same(tab_count_dense(x, top, rep(1L, 4), ones, integer(0), NULL, TRUE),
                   list(c(2L, 1L), c(1L, 3L)))
  for (v in c(-int_max, -int_max + 1L, -int_max + 2L, 0L)) {
    expect_error(tab_count_dense(c(x[1:3], v), top, rep(1L, 4), ones, integer(0), NULL, TRUE),
                 "Invalid category identity.", fixed = TRUE)
  }
  # a lowest value equal to the NA code: that slot can never be filled, and
  # NA still takes the missing slot
  low <- c(NA, 2L, 1L)
  z <- c(-int_max, NA, -int_max)
  expect_same(tab_count_dense(z, low, rep(1L, 3), ones, integer(0), NULL, TRUE),
                   list(c(1L, 2L), c(2L, 1L)))
  expect_error(tab_count_dense(c(z[1:2], -int_max + 1L), low, rep(1L, 3), ones, integer(0), NULL, TRUE),
               "Invalid category identity.", fixed = TRUE)
})

test_that("identities outside 1..l are refused", {
  for (bad in list(0L, NA_integer_, 3L, -1L)) {
    expect_error(
      tab_count_dense(c(5L, 5L, 5L), c(5L, 1L, 0L), c(1L, bad, 2L), integer(0), c(1L, 0L), NULL, TRUE),
      "Invalid category identity.", fixed = TRUE
    )
  }
  # an empty order gives no row a cell
  expect_error(tab_count_dense(1L, c(1L, 1L, 0L), 1L, integer(0), integer(0), NULL, TRUE),
               "Invalid category identity.", fixed = TRUE)
  expect_same(tab_count_dense(integer(0), c(1L, 1L, 0L), integer(0), integer(0), integer(0), NULL, TRUE),
                   list(integer(0), integer(0)))
  # a bad row in a late block fails the call
  n <- 70000
  y <- rep(1L, n)
  y[n] <- 2L
  expect_error(tab_count_dense(rep(1L, n), c(1L, 1L, 0L), y, integer(0), 0L, NULL, FALSE),
               "Invalid category identity.", fixed = TRUE)
})

test_that("tables with more cells than rows give NULL before the order is read", {
  r22 <- c(1L, 2L, 0L)
  expect_null(tab_count_dense(c(1L, 2L, 1L), r22, c(1L, 2L, 1L), r22, NA_integer_, NULL, TRUE))
  expect_null(tab_count_dense(c(1L, 2L, 1L), r22, c(1L, 2L, 1L), integer(0), c(0L, 1L), NULL, TRUE))
  expect_null(tab_count_dense(integer(0), r22, integer(0), r22, integer(0), NULL, TRUE))
  expect_null(tab_count_dense(1L, c(1L, int_max, 1L), 1L, c(1L, int_max, 1L), integer(0), 1, TRUE))
  expect_same(tab_count_dense(c(1L, 2L, 1L, 2L), r22, c(1L, 2L, 1L, 1L), r22, integer(0), NULL, TRUE),
                   list(c(1L, 4L, 2L), c(2L, 1L, 1L)))
})

test_that("dense counting checks its inputs in order", {
  r <- c(1L, 2L, 0L)
  x <- c(1L, 2L, 1L, 2L)
  count <- function(x = c(1L, 2L, 1L, 2L), x_range = r, y = x, y_range = r,
                    y_order = integer(0), weights = NULL) {
    tab_count_dense(x, x_range, y, y_range, y_order, weights, TRUE)
  }
  cases <- list(
    list(quote(count(x = as.double(x))), "Integer categories required."),
    list(quote(count(y = as.double(x), y_range = 1:2)), "Integer categories required."),
    list(quote(count(y = as.character(x))), "Integer categories required."),
    list(quote(count(y = factor(x), x_range = 1:2)), "Invalid integer category range."),
    list(quote(count(y = x[1:3], x_range = 1:2)), "Category identities must have equal lengths."),
    list(quote(count(x_range = 1:2, y_range = 1:2)), "Invalid integer category range."),
    list(quote(count(x_range = c(1L, 3L, 2L))), "Invalid integer category range."),
    list(quote(count(x_range = c(1L, -1L, 0L))), "Invalid integer category range."),
    list(quote(count(x_range = c(1L, NA, 0L))), "Invalid integer category range."),
    list(quote(count(x_range = c(1L, 2L, NA))), "Invalid integer category range."),
    list(quote(count(y_range = c(1L, 2L), weights = 1:4)), "Invalid integer category range."),
    list(quote(count(y_range = c(1L, 2L, 0L, 0L))), "Invalid integer category range."),
    list(quote(count(weights = 1:4, y_order = NA_integer_)), "Weights must match category identities."),
    list(quote(count(weights = c(1, 2, 3))), "Weights must match category identities."),
    list(quote(count(weights = list(1, 2, 3, 4))), "Weights must match category identities."),
    list(quote(count(y_order = c(0L, NA))), "Invalid category order."),
    list(quote(count(y_order = -1L)), "Invalid category order."),
    list(quote(count(y_order = 2L)), "Invalid category order."),
    list(quote(count(x = c(1L, 2L, 3L, 1L), y_order = 2L)), "Invalid category order."),
    list(quote(count(x = c(1L, 2L, 3L, 1L))), "Invalid category identity.")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_error(tab_count_dense(x, as.double(r), x, r, integer(0), NULL, TRUE),
               "Invalid input type, expected 'integer' actual 'double'", fixed = TRUE)
  expect_error(tab_count_dense(x, r, x, r, integer(0), NULL, NA_integer_),
               "Expected single logical value", fixed = TRUE)
  # nothing is left behind by the failures
  expect_same(count(y_order = 1L), list(c(1L, 2L), c(2L, 2L)))
  expect_same(count(weights = c(1, 2, 3, 4.5)), list(c(1L, 2L), c(4, 6.5)))
})

# ---------------------------------------------------------------------------
# tab_pair_slots

test_that("pairs of categories are numbered as the cells of the dense table", {
  set.seed(31)
  n <- 3000
  x <- sample(c(-2:3, NA), n, TRUE)
  y <- sample(c(TRUE, FALSE, NA), n, TRUE)
  f <- factor(sample(c("a", "b", "c"), n, TRUE))
  slot <- function(v, range) ifelse(is.na(v), range[2], as.integer(v) - range[1])
  for (pair in list(list(x, y), list(y, x), list(f, x), list(x, f))) {
    a <- pair[[1]]
    b <- pair[[2]]
    ra <- tab_integer_range(a)
    rb <- tab_integer_range(b)
    pairs <- tab_pair_slots(a, ra, b, rb)
    l <- rb[2] + rb[3]
    expect_same(pairs, slot(a, ra) * l + slot(b, rb) + 1L)
    # the dense table of the pairs is that of the two variables
    expect_same(tab_count_dense(pairs, c(1L, (ra[2] + ra[3]) * l, 0L), rep(1L, n), c(1L, 1L, 0L),
                                integer(0), NULL, TRUE),
                tab_count_dense(a, ra, b, rb, integer(0), NULL, TRUE))
  }
  # more pairs than rows, or no rows
  expect_null(tab_pair_slots(1:3, c(1L, 3L, 0L), 1:3, c(1L, 3L, 0L)))
  expect_same(tab_pair_slots(integer(0), c(1L, 0L, 0L), integer(0), c(1L, 0L, 0L)), integer(0))
})

test_that("pairs of categories check their inputs", {
  r <- c(1L, 2L, 0L)
  x <- c(1L, 2L, 1L, 2L)
  cases <- list(
    list(quote(tab_pair_slots(as.double(x), r, x, r)), "Integer categories required."),
    list(quote(tab_pair_slots(x, r, as.character(x), r)), "Integer categories required."),
    list(quote(tab_pair_slots(x, r, x[1:3], r)), "Category identities must have equal lengths."),
    list(quote(tab_pair_slots(x, 1:2, x, r)), "Invalid integer category range."),
    list(quote(tab_pair_slots(x, r, x, c(1L, NA, 0L))), "Invalid integer category range."),
    list(quote(tab_pair_slots(c(1L, 2L, NA, 1L), r, x, r)), "Invalid category identity."),
    list(quote(tab_pair_slots(x, r, c(1L, 2L, 3L, 1L), r)), "Invalid category identity.")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_same(tab_pair_slots(x, r, rev(x), r), c(2L, 3L, 2L, 3L))
})

test_that("results stay intact when garbage collection runs at every allocation", {
  gctorture(TRUE)
  ids <- tab_character_id(c("b", "a", "b"), 5L)
  counts <- tab_count_dense(c(1L, 2L, 1L), c(1L, 2L, 0L), c(1L, 1L, 1L), c(1L, 1L, 0L),
                            integer(0), NULL, TRUE)
  totals <- tab_count_dense(c(1L, 2L, 1L), c(1L, 2L, 0L), c(1L, 1L, 1L), c(1L, 1L, 0L),
                            integer(0), c(1, 2, 3), TRUE)
  range <- tab_integer_range(c(4L, NA, 5L))
  gctorture(FALSE)
  expect_same(ids, list(c(1L, 2L, 1L), 1:2))
  expect_same(counts, list(1:2, c(2L, 1L)))
  expect_same(totals, list(1:2, c(4, 2)))
  expect_same(range, c(4L, 2L, 1L))
})
