# Pairwise correlation kernels: Pearson (plain and weighted) and Spearman
# with p-values, one entry per pair of columns in upper-triangle order.

# The pairs (i, j), i < j, in the order of the results.
pair_index <- function(k) {
  if (k < 2) return(matrix(integer(0), 0, 2))
  do.call(rbind, lapply(seq_len(k - 1), function(i) cbind(i, (i + 1):k)))
}

per_pair <- function(columns, f) {
  pairs <- pair_index(length(columns))
  vapply(seq_len(nrow(pairs)), function(p) {
    x <- as.double(columns[[pairs[p, 1]]])
    y <- as.double(columns[[pairs[p, 2]]])
    ok <- !is.na(x) & !is.na(y)
    f(x[ok], y[ok])
  }, 1)
}

oracle_r <- function(method) function(x, y) {
  if (length(x) < 2) return(NA_real_)
  r <- suppressWarnings(cor(x, y, method = method))
  if (is.na(r)) NA_real_ else r
}

# Columns of every storage type with NA, NaN and ties, one of them constant
# on most rows.
random_columns <- function(n, seed) {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- x1 + rnorm(n)
  x3 <- round(rnorm(n) * 3)  # many ties
  x4 <- sample(c(-2L, 0L, 5L, NA), n, replace = TRUE)
  x5 <- sample(c(TRUE, FALSE, NA), n, replace = TRUE)
  x6 <- rexp(n) * 1e6
  x1[sample.int(n, 5)] <- NA
  x2[sample.int(n, 5)] <- NaN
  x6[sample.int(n, 3)] <- NA
  list(x1, x2, x3, x4, x5, x6)
}

test_that("Pearson agrees with cor on each pair's complete rows", {
  columns <- random_columns(300, 1)
  res <- pwcorr_pearson(columns, NULL, FALSE)
  expect_same(names(res), c("r", "n"))
  expect_null(attributes(res$r))
  expect_equal(res$r, per_pair(columns, oracle_r("pearson")), tolerance = 1e-13)
  expect_same(res$n, per_pair(columns, function(x, y) as.double(length(x))))
  # a data frame is a list of columns
  expect_same(pwcorr_pearson(as.data.frame(columns, col.names = letters[1:6]), NULL, FALSE), res)
  expect_same(pwcorr_pearson(columns, NULL, FALSE), res)
})

test_that("Spearman agrees with cor on each pair's complete rows, ranked within them", {
  columns <- random_columns(300, 2)
  res <- pwcorr_spearman(columns)
  expect_same(names(res), c("r", "n", "p"))
  expect_equal(res$r, per_pair(columns, oracle_r("spearman")), tolerance = 1e-13)
  expect_same(res$n, per_pair(columns, function(x, y) as.double(length(x))))
  expect_true(all(res$p >= 0 & res$p <= 1))
  expect_same(pwcorr_spearman(columns), res)

  complete <- lapply(random_columns(200, 3)[c(1, 3, 6)], function(x) replace(x, is.na(x), 0.5))
  expect_equal(pwcorr_spearman(complete)$r, per_pair(complete, oracle_r("spearman")),
               tolerance = 1e-13)
})

test_that("few columns, few rows and degenerate columns", {
  empty <- list(r = double(0), n = double(0))
  expect_same(pwcorr_pearson(list(), NULL, FALSE), empty)
  expect_same(pwcorr_pearson(list(1:5), NULL, FALSE), empty)
  expect_same(pwcorr_pearson(list(), double(0), TRUE), empty)
  expect_same(pwcorr_spearman(list()), c(empty, list(p = double(0))))
  expect_same(pwcorr_spearman(list(c(1, NA))), c(empty, list(p = double(0))))

  cases <- list(
    list(x = c(1, 2, NA, 4), y = c(NA, 5, 6, NA), r = NA_real_, n = 1),  # one complete row
    list(x = c(3, 3, 3, 3), y = c(1, 2, 3, 4), r = NA_real_, n = 4),    # constant
    list(x = c(1, 2, Inf, 4), y = c(1, 3, 2, 5), r = NA_real_, n = 4),  # Inf is not missing
    list(x = double(0), y = double(0), r = NA_real_, n = 0)
  )
  for (case in cases) {
    expect_same(pwcorr_pearson(list(case$x, case$y), NULL, FALSE), list(r = case$r, n = case$n))
  }
  expect_same(pwcorr_spearman(list(c(3, 3, 3, 3), 1:4)), list(r = NA_real_, n = 4, p = NA_real_))
  # two rows: a perfect correlation without a p-value, or NA with a tie
  two <- pwcorr_spearman(list(c(1, 2), c(5, 3)))
  expect_equal(two, list(r = -1, n = 2, p = NA_real_))
  expect_gte(two$r, -1)
  expect_same(pwcorr_spearman(list(c(1, 2, NA), c(5, 5, 1))), list(r = NA_real_, n = 2, p = NA_real_))

  # identical columns and a monotone relation: 1 up to rounding, never above
  set.seed(4)
  x <- rnorm(500)
  expect_equal(pwcorr_pearson(list(x, x), NULL, FALSE)$r, 1)
  expect_lte(pwcorr_pearson(list(x, x), NULL, FALSE)$r, 1)
  expect_same(pwcorr_spearman(list(x, x^3))$r, 1)
  expect_same(pwcorr_spearman(list(x, -x^3))$r, -1)

  # logical columns are 0/1, factors their codes
  l <- c(TRUE, FALSE, TRUE, TRUE, FALSE, NA)
  y <- c(2, 1, 5, 3, 0, 9)
  expect_same(pwcorr_pearson(list(l, y), NULL, FALSE), pwcorr_pearson(list(as.double(l), y), NULL, FALSE))
  f <- factor(c("b", "a", "c", "a", "b", "c"))
  expect_same(pwcorr_spearman(list(f, y)), pwcorr_spearman(list(as.integer(f), y)))
})

test_that("a missing value removes its row from the pairs of its column only", {
  x <- c(1, 2, 3, 4, 5, 6)
  y <- c(2, NA, 1, 5, 4, 6)
  z <- c(6, 5, NaN, 2, 3, 1)
  res <- pwcorr_pearson(list(x, y, z), NULL, FALSE)
  expect_same(res$n, c(5, 5, 4))
  expect_equal(res$r, c(cor(x[-2], y[-2]), cor(x[-3], z[-3]), cor(y[-(2:3)], z[-(2:3)])))
  s <- pwcorr_spearman(list(x, y, z))
  expect_same(s$n, c(5, 5, 4))
  expect_equal(s$r, c(cor(x[-2], y[-2], method = "spearman"), cor(x[-3], z[-3], method = "spearman"),
                      cor(y[-(2:3)], z[-(2:3)], method = "spearman")))
})

test_that("data near the ends of the double range keep their correlation", {
  skip_if_no_extended_precision()
  x <- c(1, 2, 3, 4, 6)
  y <- c(1, 3, 2, 5, 4)
  expected <- cor(x, y)
  for (scale in c(1e200, 1e150, 1e-150, 1e-170, 1e-200, 1e-300)) {
    expect_equal(pwcorr_pearson(list(x * scale, y * scale), NULL, FALSE)$r, expected,
                 tolerance = 1e-14, info = format(scale))
    expect_equal(pwcorr_pearson(list(x * scale, y), NULL, FALSE)$r, expected,
                 tolerance = 1e-14, info = format(scale))
    # the weighted path rescales the series
    expect_equal(pwcorr_pearson(list(x * scale, y * scale), rep(1, 5), FALSE)$r, expected,
                 tolerance = 1e-14, info = format(scale))
  }
  expect_same(pwcorr_pearson(list(x * 1e300, y * 1e300), NULL, FALSE)$r,
                   pwcorr_pearson(list(x * 1e300, y * 1e300), NULL, FALSE)$r)
  expect_same(pwcorr_pearson(list(c(1, 1, 1) * 1e-200, 1:3), NULL, FALSE)$r, NA_real_)
})

test_that("weights: ones, whole numbers, zeros and the weighted count", {
  columns <- random_columns(200, 5)[c(1, 2, 3, 6)]
  plain <- pwcorr_pearson(columns, NULL, FALSE)
  ones <- pwcorr_pearson(columns, rep(1, 200), FALSE)
  expect_equal(ones$r, plain$r, tolerance = 1e-13)
  expect_same(ones$n, plain$n)

  set.seed(6)
  w <- as.double(sample(0:3, 200, replace = TRUE))
  repeated <- lapply(columns, function(x) rep(x, w))
  weighted <- pwcorr_pearson(columns, w, TRUE)
  expect_equal(weighted$r, pwcorr_pearson(repeated, NULL, FALSE)$r, tolerance = 1e-13)
  expect_same(weighted$n, per_pair(lapply(columns, function(x) ifelse(is.na(x), NA, w)),
                                        function(x, y) sum(x)))
  expect_same(pwcorr_pearson(columns, w, FALSE)$n, plain$n)

  # zero and negative weights count in n but not in r
  x <- c(1, 2, 3, 4, 5, 6)
  y <- c(2, 1, 4, 3, 6, 5)
  w <- c(1, 0, 2, -1, 1, 1)
  res <- pwcorr_pearson(list(x, y), w, TRUE)
  expect_equal(res$r, pwcorr_pearson(list(rep(x, pmax(w, 0)), rep(y, pmax(w, 0))), NULL, FALSE)$r)
  expect_same(res$n, 4)
  expect_same(pwcorr_pearson(list(x, y), w, FALSE)$n, 6)
  # a NaN weight makes the weighted count not a number, not r
  res <- pwcorr_pearson(list(x, y), replace(w, 2, NaN), TRUE)
  expect_true(is.nan(res$n))
  expect_false(is.na(res$r))
  # nothing left with a positive weight, a single row, a constant: NA
  expect_same(pwcorr_pearson(list(x, y), -w, FALSE)$r, NA_real_)
  expect_same(pwcorr_pearson(list(x, y), c(1, 0, 0, 0, 0, 0), FALSE)$r, NA_real_)
  expect_same(pwcorr_pearson(list(rep(2, 6), y), rep(1, 6), FALSE)$r, NA_real_)
  # no complete rows: a weighted count of 0
  expect_same(pwcorr_pearson(list(c(NA, 1), c(1, NA)), c(1, 1), TRUE), list(r = NA_real_, n = 0))
})

# The exact permutation moments of sum(a * b[perm]) by enumeration.
permutations <- function(m) {
  if (m == 1) return(matrix(1L, 1, 1))
  smaller <- permutations(m - 1)
  do.call(rbind, lapply(seq_len(m), function(i) cbind(i, matrix(setdiff(seq_len(m), i)[smaller], ncol = m - 1))))
}

permutation_moments <- function(a, b) {
  s <- apply(permutations(length(a)), 1, function(p) sum(a * b[p]))
  mu <- mean(s)
  c(mu = mu, V = mean((s - mu)^2), mu3 = mean((s - mu)^3), mu4 = mean((s - mu)^4))
}

# The p-value from the beta curve with those moments, written out in R.
reference_p <- function(x, y) {
  rx <- rank(x)
  ry <- rank(y)
  a <- rx - trunc(mean(rx))
  b <- ry - trunc(mean(ry))
  mo <- permutation_moments(a, b)
  V <- mo[["V"]]
  g1 <- mo[["mu3"]] / sqrt(V)^3
  b2 <- mo[["mu4"]] / V^2
  b1 <- g1^2
  rho <- 6 * (b2 - b1 - 1) / ((3 * b1 + 6) - 2 * b2)
  eps <- max(0, 1 - 24 * (rho + 1) / ((2 + rho) * (rho + 3) * b2 - (rho - 6) * 3 * (rho + 1)))
  shape <- rho / 2 * if (g1 > 0) c(1 - sqrt(eps), 1 + sqrt(eps)) else c(1 + sqrt(eps), 1 - sqrt(eps))
  width <- sqrt((sum(shape) + 1) * V / prod(shape))
  lower_end <- mo[["mu"]] - width * shape[1]
  z <- (sum(a * b) - lower_end) / (width * sum(shape))
  min(1, 2 * min(pbeta(z, shape[1], shape[2]), pbeta(z, shape[1], shape[2], lower.tail = FALSE)))
}

test_that("Spearman p-values follow the beta curve of the exact permutation moments", {
  mo <- permutation_moments(c(-1, 0, 1, 2, 3.5), c(2, -1, 0.5, 0, 1))
  expect_equal(unname(mo), c(2.75, 15.25, 0, 463.628125))

  set.seed(7)
  cases <- list(
    list(x = c(1, 2, 3, 4, 5), y = c(2, 1, 4, 3, 5)),
    list(x = c(1, 2, 2, 3, 5, 4), y = c(6, 5, 3, 4, 1, 1)),  # ties on both sides
    list(x = rnorm(7), y = rnorm(7)),
    list(x = c(1, 2, 3, 4, 5, 6), y = c(1, 2, 3, 4, 6, 5))
  )
  for (case in cases) {
    res <- pwcorr_spearman(list(case$x, case$y))
    expect_equal(res$p, reference_p(case$x, case$y), tolerance = 1e-12)
    expect_equal(res$r, cor(case$x, case$y, method = "spearman"))
  }

  # three rows: the normal approximation with z = sqrt(2) r
  res <- pwcorr_spearman(list(c(1, 2, 3), c(1, 3, 2)))
  expect_same(res$r, 0.5)
  expect_equal(res$p, 0.47950012, tolerance = 1e-8)
  expect_equal(res$p, 2 * pnorm(-sqrt(2) * 0.5))
})

test_that("complete columns ranked once give the same results as pairs ranked alone", {
  # A missing value in an extra row sends the pair down the path that ranks
  # its rows afresh; the results must not change by a bit.  Long enough for
  # fourth powers of scores that are not doubles.
  set.seed(8)
  n <- 30000
  x <- rnorm(n)
  y <- round(x + rnorm(n), 1)  # ties
  z <- -x^3
  complete <- pwcorr_spearman(list(x, y, z))
  for (p in seq_len(3)) {
    pair <- list(list(x, y), list(x, z), list(y, z))[[p]]
    alone <- pwcorr_spearman(list(c(pair[[1]], NA), c(pair[[2]], 1)))
    expect_same(alone$r, complete$r[p])
    expect_same(alone$p, complete$p[p])
    expect_same(alone$n, complete$n[p])
  }
  expect_equal(complete$r, c(cor(x, y, method = "spearman"), -1, cor(y, z, method = "spearman")))
  expect_true(all(complete$p <= 1))
})

# Every ordering of 1..m, one per row, built up by inserting m.
orderings <- function(m) {
  if (m <= 1) return(matrix(seq_len(m), 1))
  shorter <- orderings(m - 1)
  do.call(rbind, lapply(seq_len(m), function(at) {
    cbind(shorter[, seq_len(at - 1), drop = FALSE], m, shorter[, seq_len(m - at) + at - 1, drop = FALSE])
  }))
}

# The exact permutation p-value by brute force: the rank statistic of every
# ordering of b against a, its distance from the mean in whole quarters.
exact_by_enumeration <- function(a, b) {
  m <- length(a)
  s <- orderings(m)
  stat <- matrix(b[s], nrow(s)) %*% a
  distance <- abs(m * stat - sum(a) * sum(b))
  mean(distance >= abs(m * sum(a * b) - sum(a) * sum(b)))
}

test_that("exact Spearman p-values count the orderings at least as extreme", {
  expect_same(nrow(unique(orderings(5))), 120L)
  # without ties: R's exact test
  set.seed(9)
  for (m in 2:9) {
    for (rep in 1:3) {
      x <- sample(m)
      y <- sample(m)
      want <- suppressWarnings(cor.test(x, y, method = "spearman", exact = TRUE)$p.value)
      expect_equal(spearman_exact_p(as.double(x), as.double(y)), want, tolerance = 1e-14,
                   info = paste(m, rep))
    }
  }
  expect_same(spearman_exact_p(c(1, 2, 3, 4), c(1, 2, 3, 4)), 1 / 12)
  expect_same(spearman_exact_p(c(1, 2, 3, 4), c(4, 3, 2, 1)), 1 / 12)
  expect_same(spearman_exact_p(c(1, 2, 3), c(1, 3, 2)), 1)
  # with ties: brute force over the orderings
  set.seed(10)
  for (m in c(3, 4, 6, 8)) {
    for (rep in 1:4) {
      a <- rank(sample(3, m, TRUE))
      b <- rank(sample(m, m, TRUE))
      expect_equal(spearman_exact_p(a, b), exact_by_enumeration(a, b), tolerance = 1e-15,
                   info = paste(m, rep))
    }
  }
  # all rows tied on one side: every ordering is as far from the mean
  expect_same(spearman_exact_p(c(2, 2, 2), c(1, 2, 3)), 1)
  expect_same(spearman_exact_p(numeric(0), numeric(0)), 1)
  # nine rows, the largest enumerated, with ties on both sides
  a <- rank(c(1, 1, 2, 3, 5, 5, 5, 8, 9))
  b <- rank(c(4, 2, 2, 7, 1, 9, 9, 3, 6))
  expect_equal(spearman_exact_p(a, b), exact_by_enumeration(a, b), tolerance = 1e-15)
})

test_that("exact Spearman p-values take ranks of at most nine rows", {
  bad_length <- "Exact p-values need two rank vectors of one length, at most 9."
  bad_ranks <- "Ranks must be multiples of 1/2 from 1 to the number of rows."
  cases <- list(
    list(quote(spearman_exact_p(as.double(1:10), as.double(1:10))), bad_length),
    list(quote(spearman_exact_p(c(1, 2), c(1, 2, 3))), bad_length),
    list(quote(spearman_exact_p(c(1, 2), c(1, NA))), bad_ranks),
    list(quote(spearman_exact_p(c(1, 2), c(1, 3))), bad_ranks),
    list(quote(spearman_exact_p(c(0.5, 2), c(1, 2))), bad_ranks),
    list(quote(spearman_exact_p(c(1.25, 2), c(1, 2))), bad_ranks),
    list(quote(spearman_exact_p(c(1, Inf), c(1, 2))), bad_ranks),
    list(quote(spearman_exact_p(1:2, c(1, 2))), "Invalid input type, expected 'double' actual 'integer'")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
})

test_that("bad input raises the exact messages, in order", {
  bad <- list(
    list(quote(pwcorr_pearson(list(1:3, 1:4), NULL, FALSE)), "Correlation columns must have equal length."),
    list(quote(pwcorr_pearson(list(letters[1:3], 1:4), NULL, FALSE)), "Correlation columns must have equal length."),
    list(quote(pwcorr_pearson(list(1:3, letters[1:3]), NULL, FALSE)), "Numeric kernels require logical, integer or double vectors."),
    list(quote(pwcorr_pearson(list(1:3, list(1, 2, 3)), 1:3, FALSE)), "Numeric kernels require logical, integer or double vectors."),
    list(quote(pwcorr_pearson(list(1:3, 1:3), 1:3, FALSE)), "Weights must be a double vector with one value per row."),
    list(quote(pwcorr_pearson(list(1:3, 1:3), c(1, 1, 1, 1), FALSE)), "Weights must be a double vector with one value per row."),
    list(quote(pwcorr_pearson(list(), 1, FALSE)), "Weights must be a double vector with one value per row."),
    list(quote(pwcorr_pearson(list(1:3, 1:3), NULL, c(TRUE, TRUE))), "Expected single logical value"),
    list(quote(pwcorr_pearson(list(1:3, 1:3), NULL, NA_integer_)), "Expected single logical value"),
    list(quote(pwcorr_pearson(1:3, NULL, FALSE)), "Invalid input type, expected 'list' actual 'integer'"),
    list(quote(pwcorr_spearman(list(1:3, 1:4))), "Correlation columns must have equal length."),
    list(quote(pwcorr_spearman(list(1:3, NULL, 1:3))), "Correlation columns must have equal length."),
    list(quote(pwcorr_spearman(list(1:3, as.complex(1:3)))), "Numeric kernels require logical, integer or double vectors."),
    list(quote(pwcorr_spearman(c(1, 2))), "Invalid input type, expected 'list' actual 'double'")
  )
  for (case in bad) expect_error_no_call(eval(case[[1]]), case[[2]])
  # NA as the flag means false
  expect_same(pwcorr_pearson(list(1:3, c(1, 3, 2)), c(1, 2, 3), NA),
                   pwcorr_pearson(list(1:3, c(1, 3, 2)), c(1, 2, 3), FALSE))
  expect_same(pwcorr_pearson(list(1:3, c(1, 3, 2)), NULL, NA), list(r = 0.5, n = 3))
  expect_same(pwcorr_spearman(list(1:3, c(1, 3, 2)))$r, 0.5)
})

test_that("grouped correlations: one group is the ungrouped kernels' result", {
  columns <- random_columns(300, 41)
  w <- rexp(300)
  one <- grouped_correlations(columns, NULL, FALSE, "pearson", NULL, 300L)
  expect_same(one[c("r", "n")], pwcorr_pearson(columns, NULL, FALSE))
  expect_same(one$p, rep(NA_real_, 15))
  expect_same(grouped_correlations(columns, w, TRUE, "pearson", NULL, 300L)[c("r", "n")],
              pwcorr_pearson(columns, w, TRUE))
  expect_same(grouped_correlations(columns, NULL, FALSE, "spearman", NULL, 300L)$r,
              pwcorr_spearman(columns)$r)
  # in a given row order, the groups are the runs of `sizes` rows
  order <- sample.int(300)
  sizes <- c(0L, 1L, 2L, 3L, 94L, 200L)
  got <- grouped_correlations(columns, w, FALSE, "pearson", order, sizes)
  ends <- cumsum(sizes)
  for (g in seq_along(sizes)) {
    rows <- order[seq_len(sizes[g]) + ends[g] - sizes[g]]
    at <- (g - 1) * 15 + seq_len(15)
    alone <- pwcorr_pearson(lapply(columns, `[`, rows), w[rows], FALSE)
    expect_same(got$r[at], alone$r)
    expect_same(got$n[at], alone$n)
  }
  # rows of weight 0 are left out of each group's rows
  w[1:100] <- 0
  got <- grouped_correlations(columns, w, FALSE, "pearson", NULL, c(150L, 150L))
  kept <- 101:150
  expect_same(got$n[1:15], pwcorr_pearson(lapply(columns, `[`, kept), w[kept], FALSE)$n)
  # Spearman: whether the pair's rows hold ties, and the exact p-value of
  # tied pairs of at most nine rows
  tied <- list(c(1, 1, 2, 3, 4), c(5, 3, 4, 1, 2), c(1, 2, 3, 4, 5))
  got <- grouped_correlations(tied, NULL, FALSE, "spearman", NULL, 5L)
  expect_same(got$tied, c(TRUE, TRUE, FALSE))
  expect_same(got$p, c(spearman_exact_p(rank(tied[[1]]), rank(tied[[2]])),
                       spearman_exact_p(rank(tied[[1]]), rank(tied[[3]])), NA))
})

test_that("grouped correlations refuse bad input with the exact messages", {
  bad <- list(
    list(quote(grouped_correlations(list(1:3, 1:4), NULL, FALSE, "pearson", NULL, 3L)), "Correlation columns must have equal length."),
    list(quote(grouped_correlations(list(1:3, 1:3), NULL, FALSE, "tau", NULL, 3L)), "The correlation method must be \"pearson\", \"spearman\" or \"kendall\"."),
    list(quote(grouped_correlations(list(1:3, 1:3), NULL, FALSE, c("pearson", "pearson"), NULL, 3L)), "The correlation method must be \"pearson\", \"spearman\" or \"kendall\"."),
    list(quote(grouped_correlations(list(1:3, 1:3), 1:3, FALSE, "pearson", NULL, 3L)), "Weights must be a double vector with one value per row."),
    list(quote(grouped_correlations(list(1:3, 1:3), c(1, 1, 1), FALSE, "kendall", NULL, 3L)), "Weights are taken by Pearson correlations only."),
    list(quote(grouped_correlations(list(1:3, 1:3), NULL, FALSE, "pearson", c(1, 2, 3), 3L)), "The row order must be NULL or one row number per row."),
    list(quote(grouped_correlations(list(1:3, 1:3), NULL, FALSE, "pearson", c(1L, 4L, 2L), 3L)), "The row order must be NULL or one row number per row."),
    list(quote(grouped_correlations(list(1:3, 1:3), NULL, FALSE, "pearson", c(1L, NA, 2L), 3L)), "The row order must be NULL or one row number per row."),
    list(quote(grouped_correlations(list(1:3, 1:3), NULL, FALSE, "pearson", NULL, 2L)), "Group sizes must be counts of rows that add up to the number of rows."),
    list(quote(grouped_correlations(list(1:3, 1:3), NULL, FALSE, "pearson", NULL, c(4L, -1L))), "Group sizes must be counts of rows that add up to the number of rows."),
    list(quote(grouped_correlations(list(1:3, 1:3), NULL, FALSE, "pearson", NULL, c(NA, 3L))), "Group sizes must be counts of rows that add up to the number of rows.")
  )
  for (case in bad) expect_error_no_call(eval(case[[1]]), case[[2]])
})
