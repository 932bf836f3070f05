# Row kernels against the fastest R peers on 10 double columns x 2,000,000
# rows with 5% missing values.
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

for (na_rm in c(FALSE, TRUE)) {
  compare(
    sprintf("row sums, na_rm = %s", na_rm),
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
    sprintf("row means, na_rm = %s", na_rm),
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
  "row maxima",
  ours = list(row_max_dbl = quote(row_max_dbl(df))),
  peers = list(
    `matrixStats::rowMaxs(mat)` = quote(matrixStats::rowMaxs(mat, na.rm = TRUE)),
    `do.call(pmax, df)` = quote(do.call(pmax, df)),
    `do.call(pmax, df, na.rm)` = quote(do.call(pmax, c(df, na.rm = TRUE)))
  )
)
compare(
  "row minima",
  ours = list(row_min_dbl = quote(row_min_dbl(df))),
  peers = list(
    `matrixStats::rowMins(mat)` = quote(matrixStats::rowMins(mat, na.rm = TRUE)),
    `do.call(pmin, df)` = quote(do.call(pmin, df)),
    `do.call(pmin, df, na.rm)` = quote(do.call(pmin, c(df, na.rm = TRUE)))
  )
)

for (na_rm in c(FALSE, TRUE)) {
  compare(
    sprintf("row variances, na_rm = %s", na_rm),
    ours = list(row_var_dbl = quote(row_var_dbl(df, na_rm))),
    peers = list(`matrixStats::rowVars(mat)` = quote(matrixStats::rowVars(mat, na.rm = na_rm)))
  )
  compare(
    sprintf("row standard deviations, na_rm = %s", na_rm),
    ours = list(row_sd_dbl = quote(row_sd_dbl(df, na_rm))),
    peers = list(`matrixStats::rowSds(mat)` = quote(matrixStats::rowSds(mat, na.rm = na_rm)))
  )
  compare(
    sprintf("row medians, na_rm = %s", na_rm),
    ours = list(row_median_dbl = quote(row_median_dbl(df, na_rm))),
    peers = list(`matrixStats::rowMedians(mat)` = quote(matrixStats::rowMedians(mat, na.rm = na_rm)))
  )
}

# Distinct values per row, all missing values of a row counting as one: the
# fastest existing way is the largest dense rank of each row.
compare(
  "row distinct counts",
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
  "row missing-value counts",
  ours = list(row_na_count = quote(row_na_count(df, no_mask))),
  peers = list(
    `matrixStats::rowCounts(mat, NA)` = quote(matrixStats::rowCounts(mat, value = NA)),
    `rowSums(is.na(df))` = quote(rowSums(is.na(df)))
  )
)
