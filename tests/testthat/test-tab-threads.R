# The table kernels on threads give the results of one thread: counts are
# exact whatever the split, weight totals keep each cell's row order, and
# identities follow first occurrence over all rows.  The inputs are big
# enough that 2, 3 and 7 threads all start (weighted tables take at most 4).

n_tab_rows <- 2.2e6

test_that("integer ranges are the same for any thread count", {
  set.seed(11)
  x <- sample(c(NA, -5:200), n_tab_rows, replace = TRUE)
  lgl <- sample(c(TRUE, FALSE, NA), n_tab_rows, replace = TRUE)
  cases <- list(x = x, no_na = x[!is.na(x)], all_na = rep(NA_integer_, n_tab_rows), lgl = lgl,
                extreme = c(x, .Machine$integer.max, -.Machine$integer.max))
  for (case in names(cases)) {
    expect_same_for_any_threads(tab_integer_range(cases[[case]]), info = case)
  }
  expect_same(with_threads(7L, tab_integer_range(x)), c(-5L, 206L, 1L))
})

test_that("character identities are the same for any thread count", {
  set.seed(12)
  levels <- c(sprintf("level %d", 1:300), "caf\u00e9", NA)
  x <- sample(levels, n_tab_rows, replace = TRUE, prob = c(runif(301), 3))
  # The same text in two encodings is one category.
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  x[sample.int(n_tab_rows, 1000)] <- latin1
  # A category first met late, in the last thread's rows.
  x[n_tab_rows - 5] <- "late"
  one <- expect_same_for_any_threads(tab_character_id(x, 4096L))
  first <- one[[2]]
  expect_same(one[[1]], match(x, x[first]))
  expect_same(first, which(!duplicated(enc2utf8(x))))
  # Limits: too many categories, or raw bytes anywhere, give NULL.
  expect_null(with_threads(7L, tab_character_id(x, 300L)))
  bytes <- x
  bytes[n_tab_rows - 1] <- iconv("caf\u00e9", "UTF-8", "latin1", toRaw = FALSE)
  Encoding(bytes[n_tab_rows - 1]) <- "bytes"
  expect_null(with_threads(7L, tab_character_id(bytes, 4096L)))
  many <- sprintf("v%d", sample.int(1e5, n_tab_rows, replace = TRUE))
  expect_null(with_threads(7L, tab_character_id(many, 4096L)))
})

test_that("dense counts and weight totals are the same for any thread count", {
  set.seed(13)
  x <- sample(c(NA, 1:40), n_tab_rows, replace = TRUE)
  y <- sample(c(NA, 0:9), n_tab_rows, replace = TRUE)
  w <- rexp(n_tab_rows) * 10^sample(-8:8, n_tab_rows, replace = TRUE)
  w[sample.int(n_tab_rows, 1e5)] <- 0
  w[sample.int(n_tab_rows, 100)] <- -0
  x_range <- tab_integer_range(x)
  y_range <- tab_integer_range(y)
  order <- sample.int(11L) - 1L
  yid <- sample(c(1:11), n_tab_rows, replace = TRUE)
  for (x_major in c(TRUE, FALSE)) {
    counts <- expect_same_for_any_threads(
      tab_count_dense(x, x_range, y, y_range, integer(0), NULL, x_major))
    totals <- expect_same_for_any_threads(
      tab_count_dense(x, x_range, y, y_range, integer(0), w, x_major))
    expect_same_for_any_threads(
      tab_count_dense(x, x_range, yid, integer(0), order, w, x_major))
    expect_same_for_any_threads(
      tab_count_dense(x, x_range, yid, integer(0), order, NULL, x_major))
  }
  # The oracle: cells by x slot, then y slot within it; NA last in each.
  with_threads(7L, {
    cells <- tab_count_dense(x, x_range, y, y_range, integer(0), w, TRUE)
    counts <- tab_count_dense(x, x_range, y, y_range, integer(0), NULL, TRUE)
  })
  key <- (match(x, c(1:40, NA)) - 1L) * 11L + match(y, c(0:9, NA))
  expect_same(counts[[2]], as.vector(table(key), "integer"))
  expect_same(counts[[1]], which(!duplicated(key))[order(key[!duplicated(key)])])
  expect_equal(cells[[2]], as.vector(tapply(w, key, sum)), tolerance = 1e-13)
  # Many cells, few rows each: the threads own ranges of cells.
  a <- sample.int(1000L, n_tab_rows, replace = TRUE)
  b <- sample.int(500L, n_tab_rows, replace = TRUE)
  expect_same_for_any_threads(tab_count_dense(a, tab_integer_range(a), b, tab_integer_range(b),
                                              integer(0), w, FALSE))
  expect_same_for_any_threads(tab_count_dense(a, tab_integer_range(a), b, tab_integer_range(b),
                                              integer(0), NULL, FALSE))
})

test_that("a row without a cell fails the same way on any thread count", {
  x <- rep_len(1:5, n_tab_rows)
  y <- rep_len(1:3, n_tab_rows)
  y[n_tab_rows - 10] <- 4L
  for (threads in c(1L, 2L, 7L)) {
    for (w in list(NULL, rep(1, n_tab_rows))) {
      expect_error_no_call(
        with_threads(threads, tab_count_dense(x, c(1L, 5L, 0L), y, c(1L, 3L, 0L), integer(0),
                                              w, TRUE)),
        "Invalid category identity.")
    }
  }
})

test_that("freq_table() gives the same table for any thread count", {
  set.seed(14)
  d <- data.frame(a = sample(c(letters[1:5], NA), n_tab_rows, replace = TRUE),
                  b = factor(sample(1:4, n_tab_rows, replace = TRUE), levels = 1:6),
                  w = runif(n_tab_rows))
  expect_same_for_any_threads(freq_table(d, "a", "b", w = "w"))
  expect_same_for_any_threads(freq_table(d, "a", "b", percent = "row"))
})

test_that("pairs of categories and tables within groups are the same for any thread count", {
  set.seed(14)
  x <- sample(c(NA, 1:40), n_tab_rows, replace = TRUE)
  f <- factor(sample(c("lo", "hi", NA), n_tab_rows, replace = TRUE), levels = c("lo", "hi", "unused"))
  lgl <- sample(c(TRUE, FALSE, NA), n_tab_rows, replace = TRUE)
  for (pair in list(list(x, f), list(lgl, x))) {
    expect_same_for_any_threads(tab_pair_slots(pair[[1]], tab_integer_range(pair[[1]]),
                                               pair[[2]], tab_integer_range(pair[[2]])))
  }
  d <- list(g = sample(c("b", "a", NA), n_tab_rows, replace = TRUE), x = x, f = f,
            w = rexp(n_tab_rows) * sample(0:1, n_tab_rows, replace = TRUE))
  expect_same_for_any_threads(freq_table(d, "x", "f", by = "g", w = "w", percent = c("total", "valid_row")))
})
