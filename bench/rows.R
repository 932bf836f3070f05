# Row kernels against the fastest R peers on 10 double columns x 2,000,000
# rows with 5% missing values.
source("bench/common.R")
need("matrixStats")
library(brisvane)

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
