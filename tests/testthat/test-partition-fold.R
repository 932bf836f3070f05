# The native folds of groups spread over partitions (src/partition_fold.cpp)
# against the pairwise combination written out in R, group by group, and
# the same for any number of threads.

# A stack of per-partition statistics: `k` spread groups of 1 to 4 parts,
# their rows scattered over the stack (as the partitions' results are),
# counts with zeros, values with NA, NaN, infinities and -0.
fold_fixture <- function(k, seed) {
  set.seed(seed)
  sizes <- sample(1:4, k, TRUE)
  m <- sum(sizes)
  row_order <- sample.int(m)
  special <- function(x) {
    hit <- stats::runif(m) < 0.05
    x[hit] <- sample(c(NA, NaN, Inf, -Inf, -0), sum(hit), TRUE)
    x
  }
  n <- sample(c(0L, 1L, 1L, 2L, 5L, 30L), m, TRUE)
  mean <- special(round(stats::rnorm(m, 10, 3), 2))
  list(
    row_order = row_order, start = as.integer(cumsum(c(1, sizes))[seq_len(k)]), sizes = sizes,
    parts = list(n = n, mean = mean, sd = ifelse(n > 1, abs(stats::rnorm(m)), NA), sum = mean * n,
                 min = mean - 1, max = special(mean + 1)),
    weighted = list(n = n, total = ifelse(n > 0, n * 0.75, 0), rows = n,
                    spread = ifelse(n > 1, abs(stats::rnorm(m)), NA), mean = mean, sd = mean)
  )
}

# The combination of parts a and b as the help of group_summary() states
# it, for one group.
merged_parts <- function(a, b) {
  w <- a$w + b$w
  share <- b$w / w
  delta <- b$mean - a$mean
  mean <- a$mean + delta * share
  if (!is.finite(delta) && !(is.finite(a$mean) && is.finite(b$mean))) {
    mean <- (a$mean * a$w + b$mean * b$w) / w
    if (is.na(mean) && (is_na_not_nan(a$mean) || is_na_not_nan(b$mean))) mean <- NA_real_
  }
  sum <- a$sum + b$sum
  if (is.na(sum) && (is_na_not_nan(a$sum) || is_na_not_nan(b$sum))) sum <- NA_real_
  extreme <- function(x, y, better) if (is.na(x) || is.na(y)) (if (is.na(y)) y else x) else if (better(y, x)) y else x
  list(w = w, mean = mean, m2 = a$m2 + b$m2 + delta^2 * a$w * share, missing = a$missing || b$missing,
       sum = sum, min = extreme(a$min, b$min, `<`), max = extreme(a$max, b$max, `>`))
}

is_na_not_nan <- function(x) is.na(x) & !is.nan(x)

reference_fold <- function(f) {
  p <- f$parts
  t(vapply(seq_along(f$sizes), function(g) {
    rows <- f$row_order[f$start[g] + seq_len(f$sizes[g]) - 1L]
    kept <- rows[p$n[rows] != 0]
    if (!length(kept)) kept <- rows[1L]
    piece <- function(i) {
      list(w = p$n[i], mean = p$mean[i], m2 = if (p$n[i] <= 1) 0 else p$sd[i]^2 * (p$n[i] - 1),
           missing = is.na(p$mean[i]) && !(is.nan(p$mean[i]) && is.nan(p$sd[i])),
           sum = p$sum[i], min = p$min[i], max = p$max[i])
    }
    s <- Reduce(merged_parts, lapply(kept[-1L], piece), piece(kept[1L]))
    n <- s$w
    sd <- if (n > 1) sqrt(s$m2 / (n - 1)) else NA_real_
    if (!is.finite(s$mean) && n > 1) sd <- NaN
    if (s$missing) sd <- NA_real_
    out <- c(n = n, mean = s$mean, sum = s$sum, min = s$min, max = s$max, sd = sd, se = sd / sqrt(n))
    if (s$w == 0) out[] <- c(0, NaN, 0, NA, NA, NA, NA)
    out
  }, double(7)))
}

test_that("the fold of spread groups is the pairwise combination in partition order", {
  f <- fold_fixture(400, 1)
  got <- partition_fold_summary(f$row_order, f$start, f$sizes, f$parts, FALSE)
  want <- reference_fold(f)
  for (name in colnames(want)) expect_same(got[[name]], unname(want[, name]), info = name)
  # without the spread, the same means; sums as sum() adds them, NA first
  got <- partition_fold_summary(f$row_order, f$start, f$sizes, f$parts[c("n", "mean")], FALSE)
  expect_same(names(got), c("n", "mean"))
  expect_same(got$mean, unname(want[, "mean"]))
  sums <- partition_fold_sums(f$row_order, f$start, f$sizes, list(s = f$parts$sum, n = f$parts$n), TRUE)
  each <- lapply(seq_along(f$sizes), function(g) f$row_order[f$start[g] + seq_len(f$sizes[g]) - 1L])
  expect_same(sums$n, vapply(each, function(r) sum(f$parts$n[r]), 1L))
  expect_same(is.na(sums$s), vapply(each, function(r) anyNA(f$parts$sum[r]), TRUE))
  expect_same(is_na_not_nan(sums$s), vapply(each, function(r) any(is_na_not_nan(f$parts$sum[r])), TRUE))
})

test_that("counts beyond the integer range add exactly, as doubles", {
  big <- partition_fold_sums(1:3, c(1L, 3L), c(2L, 1L), list(n = c(.Machine$integer.max, 5L, NA)), FALSE)
  expect_same(big$n, c(2147483652, NA))
  small <- partition_fold_sums(1:3, c(1L, 3L), c(2L, 1L), list(n = c(1L, 5L, NA)), FALSE)
  expect_same(small$n, c(6L, NA))
})

test_that("the folds refuse statistics that do not fit the spread groups", {
  cases <- list(
    list(list(1:2, 1L, 3L, list(n = 1:2), FALSE), "Spread groups must index the row order."),
    list(list(c(1L, 3L), 1L, 2L, list(n = 1:2), FALSE), "Group locations must index the input."),
    list(list(1:2, 1L, 2L, list(n = 1:2, mean = 1), FALSE), "Partition statistics must have one length."),
    list(list(1:2, 1L, 2L, list(mean = c(1, 2)), FALSE), "Partition statistics must include what the fold needs."),
    list(list(1:2, 1L, 2L, list(n = 1:2, sd = c(1, 2)), FALSE), "Partition statistics must include what the fold needs."),
    list(list(1:2, 1L, 2L, list(n = 1:2, mean = c(1, 2)), TRUE), "Partition statistics must include what the fold needs."),
    list(list(1:2, 1L, 2L, list(n = c("a", "b")), FALSE), "Numeric kernels require logical, integer or double vectors."),
    list(list(c(1, 2), 1L, 2L, list(n = 1:2), FALSE), "Group locations must be integer vectors.")
  )
  for (case in cases) expect_error(do.call(partition_fold_summary, case[[1]]), case[[2]], fixed = TRUE)
  expect_error(partition_fold_sums(1:2, 1L, 2L, list(1:2, 1:3), FALSE),
               "Partition statistics must have one length.", fixed = TRUE)
})

test_that("the folds give the same results for any number of threads", {
  # enough spread groups for seven threads to share them
  f <- fold_fixture(2e5, 2)
  expect_same_for_any_threads(partition_fold_summary(f$row_order, f$start, f$sizes, f$parts, FALSE))
  expect_same_for_any_threads(partition_fold_summary(f$row_order, f$start, f$sizes, f$weighted, TRUE))
  expect_same_for_any_threads(
    partition_fold_sums(f$row_order, f$start, f$sizes, list(f$parts$sum, f$parts$n), TRUE)
  )
})
