# The correlation kernels on threads: each pair computed by one thread as one
# thread computes it, so results are identical for any thread count.  The
# inputs are big enough that 2, 3 and 7 threads all start.

thread_columns <- function(n, seed) {
  set.seed(seed)
  x <- rnorm(n)
  spoil <- function(v, share = 0.05) {
    v[sample.int(n, share * n)] <- NA
    v
  }
  list(
    a = x,
    b = spoil(x + rnorm(n)),
    c = replace(spoil(rnorm(n) * 1e6), sample.int(n, 20), c(NaN, Inf, -Inf, -0)),
    i = spoil(sample(c(-3:3), n, replace = TRUE)),
    l = sample(c(TRUE, FALSE), n, replace = TRUE),
    ties = round(x, 1),
    constant = rep(2, n),
    few = replace(rep(NA_real_, n), 1:3, c(1, 2, 3))
  )
}

cols_threads <- thread_columns(2e5, 21)

test_that("Pearson correlations are the same for any thread count", {
  set.seed(22)
  w <- rexp(2e5)
  w[sample.int(2e5, 2e4)] <- 0
  one <- expect_same_for_any_threads(pwcorr_pearson(cols_threads, NULL, FALSE))
  expect_same_for_any_threads(pwcorr_pearson(cols_threads, w, FALSE))
  expect_same_for_any_threads(pwcorr_pearson(cols_threads, w, TRUE))
  # An odd number of columns pairs the first passes up differently.
  expect_same_for_any_threads(pwcorr_pearson(cols_threads[-1], NULL, FALSE))
  # The oracle: R's cor() on each pair's complete rows.
  pairs <- combn(length(cols_threads), 2)
  expected <- apply(pairs, 2, function(p) {
    x <- as.double(cols_threads[[p[1]]])
    y <- as.double(cols_threads[[p[2]]])
    keep <- !is.na(x) & !is.na(y)
    if (sum(keep) < 2) NA_real_ else suppressWarnings(cor(x[keep], y[keep]))
  })
  got <- with_threads(7L, pwcorr_pearson(cols_threads, NULL, FALSE))
  expect_equal(got$r, expected, tolerance = 1e-12)
})

test_that("Spearman correlations are the same for any thread count", {
  expect_same_for_any_threads(pwcorr_spearman(cols_threads))
  complete <- cols_threads[c("a", "l", "ties", "constant")]
  expect_same_for_any_threads(pwcorr_spearman(complete))
  got <- with_threads(7L, pwcorr_spearman(cols_threads))
  pairs <- combn(length(cols_threads), 2)
  expected <- apply(pairs, 2, function(p) {
    x <- as.double(cols_threads[[p[1]]])
    y <- as.double(cols_threads[[p[2]]])
    keep <- !is.na(x) & !is.na(y)
    if (sum(keep) < 2) NA_real_ else suppressWarnings(cor(x[keep], y[keep], method = "spearman"))
  })
  expect_equal(got$r, expected, tolerance = 1e-12)
})

test_that("cor_pairs() gives the same result for any thread count", {
  d <- as.data.frame(cols_threads[c("a", "b", "c", "i", "ties")])
  expect_same_for_any_threads(cor_pairs(d))
  expect_same_for_any_threads(cor_pairs(d, method = "spearman"))
})

# Every ordering of 1..m, one per row.
all_orderings <- function(m) {
  p <- matrix(1L, 1, 1)
  for (k in seq_len(m)[-1]) {
    p <- do.call(rbind, lapply(seq_len(k), function(at) {
      right <- seq_len(k - 1) >= at
      cbind(p[, !right, drop = FALSE], k, p[, right, drop = FALSE], deparse.level = 0)
    }))
  }
  p
}

test_that("exact Spearman p-values of nine rows are the same for any thread count", {
  orderings <- all_orderings(9)
  set.seed(23)
  cases <- list(
    untied = list(rank(rnorm(9)), rank(rnorm(9))),
    tied = list(rank(c(1, 1, 2, 3, 3, 3, 4, 5, 6)), rank(c(2, 1, 1, 4, 4, 5, 6, 7, 7))),
    all_tied_y = list(rank(1:9), rep(5, 9))
  )
  for (case in names(cases)) {
    x <- cases[[case]][[1]]
    y <- cases[[case]][[2]]
    got <- expect_same_for_any_threads(spearman_exact_p(x, y), info = case)
    # The oracle: the distances of all orderings, in whole numbers.
    s <- as.vector(matrix(y[t(orderings)], ncol = 9, byrow = TRUE) %*% (2 * x)) * 2
    distance <- abs(9 * s - sum(2 * x) * sum(2 * y))
    observed <- abs(9 * sum(4 * x * y) - sum(2 * x) * sum(2 * y))
    expect_same(got, mean(distance >= observed), info = case)
  }
})

test_that("grouped correlations are the same for any thread count", {
  # groups of some dozens to hundreds of rows (weights of 0 empty some), an
  # NA key and keys of several types; threads over groups start from 4096
  # rows of pair work, so small data starts all of them
  n <- 2e4
  d <- as.data.frame(thread_columns(n, 23)[c("b", "c", "i", "l", "ties", "few")])
  key <- sample(c(1:200, rep(201:210, 50), NA), n, replace = TRUE)
  d$k_int <- key
  d$k_chr <- sprintf("k%05d", key)
  d$k_dbl <- key / 4
  w <- rexp(n)
  w[sample.int(n, n / 10)] <- 0
  w[key %in% 1:5] <- 0
  cols <- c("b", "c", "i", "l", "ties", "few")
  for (by in c("k_int", "k_chr", "k_dbl")) {
    expect_same_for_any_threads(cor_pairs(d, cols, by = by))
  }
  expect_same_for_any_threads(cor_pairs(d, cols, by = "k_int", w = w))
  expect_same_for_any_threads(cor_pairs(d, cols, by = "k_int", w = w, weighted_n = TRUE))
  expect_same_for_any_threads(cor_pairs(d, cols[1:4], by = "k_chr", method = "spearman"))
  expect_same_for_any_threads(cor_pairs(d, cols[3:6], by = "k_int", method = "kendall"))
  # groups of one to a dozen rows: exact p-values of tied Spearman pairs
  # and of untied Kendall pairs
  d$k_small <- sample.int(4e3, n, replace = TRUE)
  expect_same_for_any_threads(cor_pairs(d, c("b", "i", "l", "ties"), by = "k_small",
                                        method = "spearman"))
  expect_same_for_any_threads(cor_pairs(d, c("b", "c", "ties"), by = "k_small",
                                        method = "kendall"))
  # without groups, Kendall's threads share the pairs
  expect_same_for_any_threads(cor_pairs(cols_threads[c("b", "ties", "few")], method = "kendall"))
  # on threads each group is still its own rows alone
  got <- with_threads(7L, cor_pairs(d, c("b", "ties"), by = "k_int", method = "kendall"))
  for (g in c(201, 7)) {
    rows <- d[d$k_int %in% g, ]
    expect_same(got$r[got$k_int %in% g], cor_pairs(rows, c("b", "ties"), method = "kendall")$r)
  }
})
