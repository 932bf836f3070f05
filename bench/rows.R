# Row kernels against the fastest R peers on 10 double columns x 2,000,000
# rows with 5% missing values, at 1 and at 2 threads (matrixStats runs on
# one), then the row_stats() verb on 10,000,000 rows x 3 columns, whose
# results are base R's on each row.
source("bench/common.R")
need("matrixStats")
attach_kernels()

set.seed(42)
n <- 2e6
m <- 10
df <- as.data.frame(replicate(m, {
  x <- rnorm(n)
  x[runif(n) < 0.05] <- NA
  x
}, simplify = FALSE), col.names = paste0("v", seq_len(m)))
mat <- as.matrix(df)  # prebuilt: the conversion is not timed

for (threads in c(1L, 2L)) {
  set_threads(threads)
  for (na_rm in c(FALSE, TRUE)) {
    compare(
      sprintf("row sums, na_rm = %s, %d threads", na_rm, threads),
      ours = list(row_sum_dbl = quote(row_sum_dbl(df, na_rm))),
      peers = list(
        `rowSums(df)` = quote(rowSums(df, na.rm = na_rm)),
        `matrixStats::rowSums2(mat)` = quote(matrixStats::rowSums2(mat, na.rm = na_rm)),
        `Reduce(+)` = if (na_rm) {
          quote(Reduce(function(a, b) a + ifelse(is.na(b), 0, b), df, 0))
        } else {
          quote(Reduce(`+`, df))
        }
      )
    )
    compare(
      sprintf("row means, na_rm = %s, %d threads", na_rm, threads),
      ours = list(row_mean_dbl = quote(row_mean_dbl(df, na_rm))),
      peers = list(
        `rowMeans(df)` = quote(rowMeans(df, na.rm = na_rm)),
        `matrixStats::rowMeans2(mat)` = quote(matrixStats::rowMeans2(mat, na.rm = na_rm)),
        `Reduce(+) / m` = quote(Reduce(`+`, df) / m)
      )
    )
  }

  # Row extremes, dispersion, median, distinct count and missing-value count on
  # the same columns.  The extremes always leave missing values out, so their
  # matrix peers run with na.rm = TRUE; do.call(pmax, df) is there as the
  # everyday idiom.
  compare(
    sprintf("row maxima, %d threads", threads),
    ours = list(row_max_dbl = quote(row_max_dbl(df))),
    peers = list(
      `matrixStats::rowMaxs(mat)` = quote(matrixStats::rowMaxs(mat, na.rm = TRUE)),
      `do.call(pmax, df)` = quote(do.call(pmax, df)),
      `do.call(pmax, df, na.rm)` = quote(do.call(pmax, c(df, na.rm = TRUE)))
    )
  )
  compare(
    sprintf("row minima, %d threads", threads),
    ours = list(row_min_dbl = quote(row_min_dbl(df))),
    peers = list(
      `matrixStats::rowMins(mat)` = quote(matrixStats::rowMins(mat, na.rm = TRUE)),
      `do.call(pmin, df)` = quote(do.call(pmin, df)),
      `do.call(pmin, df, na.rm)` = quote(do.call(pmin, c(df, na.rm = TRUE)))
    )
  )

  for (na_rm in c(FALSE, TRUE)) {
    compare(
      sprintf("row variances, na_rm = %s, %d threads", na_rm, threads),
      ours = list(row_var_dbl = quote(row_var_dbl(df, na_rm))),
      peers = list(`matrixStats::rowVars(mat)` = quote(matrixStats::rowVars(mat, na.rm = na_rm)))
    )
    compare(
      sprintf("row standard deviations, na_rm = %s, %d threads", na_rm, threads),
      ours = list(row_sd_dbl = quote(row_sd_dbl(df, na_rm))),
      peers = list(`matrixStats::rowSds(mat)` = quote(matrixStats::rowSds(mat, na.rm = na_rm)))
    )
    compare(
      sprintf("row medians, na_rm = %s, %d threads", na_rm, threads),
      ours = list(row_median_dbl = quote(row_median_dbl(df, na_rm))),
      peers = list(`matrixStats::rowMedians(mat)` = quote(matrixStats::rowMedians(mat, na.rm = na_rm)))
    )
  }

  # Distinct values per row, all missing values of a row counting as one: the
  # fastest existing way is the largest dense rank of each row.
  compare(
    sprintf("row distinct counts, %d threads", threads),
    ours = list(row_unique_dbl = quote(row_unique_dbl(df))),
    peers = list(
      `rowMaxs(rowRanks(mat, dense))` = quote(
        matrixStats::rowMaxs(matrixStats::rowRanks(mat, ties.method = "dense"), na.rm = TRUE) +
          matrixStats::rowAnyNAs(mat)
      )
    ),
    iterations = 5
  )

  no_mask <- rep(FALSE, m)
  compare(
    sprintf("row missing-value counts, %d threads", threads),
    ours = list(row_na_count = quote(row_na_count(df, no_mask))),
    peers = list(
      `matrixStats::rowCounts(mat, NA)` = quote(matrixStats::rowCounts(mat, value = NA)),
      `rowSums(is.na(df))` = quote(rowSums(is.na(df)))
    )
  )
}

# The verb: each statistic as base R gives it on every row, on 10,000,000
# rows x 3 double columns with 5% missing values, against the bare kernel
# (whose rules differ: a one-pass mean, a scaled variance) and matrixStats.
rm(df, mat)
set.seed(7)
n3 <- 1e7
df3 <- as.data.frame(replicate(3, {
  x <- rnorm(n3)
  x[runif(n3) < 0.05] <- NA
  x
}, simplify = FALSE), col.names = c("a", "b", "c"))
mat3 <- as.matrix(df3)
for (threads in c(1L, 2L)) {
  set_threads(threads)
  for (stat in c("sum", "mean", "sd", "n_distinct")) {
    kernel_call <- switch(stat,
      sum = quote(row_sum_dbl(df3, FALSE)), mean = quote(row_mean_dbl(df3, FALSE)),
      sd = quote(row_sd_dbl(df3, FALSE)), n_distinct = quote(row_unique_dbl(df3))
    )
    peer_call <- switch(stat,
      sum = quote(matrixStats::rowSums2(mat3)), mean = quote(matrixStats::rowMeans2(mat3)),
      sd = quote(matrixStats::rowSds(mat3)),
      n_distinct = quote(matrixStats::rowMaxs(matrixStats::rowRanks(mat3, ties.method = "dense"),
                                              na.rm = TRUE) + matrixStats::rowAnyNAs(mat3))
    )
    compare(
      sprintf("row_stats(stat = \"%s\"), 1e7 rows x 3 columns, %d threads", stat, threads),
      ours = list(row_stats = bquote(row_stats(df3, NULL, .(stat))), `bare kernel` = kernel_call),
      peers = list(matrixStats = peer_call),
      iterations = 10
    )
  }
}
