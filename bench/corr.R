# Pairwise correlation kernels against the R peers that also drop missing
# values pair by pair.  Pearson: 20 double columns of 1,000,000 rows with 5%
# missing values per column, plain and weighted; Spearman: 20 columns of
# 100,000 rows, complete and with 5% missing values per column.  Every peer
# returns a full matrix; the kernels return the upper triangle only.
source("bench/common.R")
need("collapse", "Hmisc")
library(brisvane)
pwcorr_pearson <- get("pwcorr_pearson", asNamespace("brisvane"))
pwcorr_spearman <- get("pwcorr_spearman", asNamespace("brisvane"))

with_missing <- function(n, k, share, seed) {
  set.seed(seed)
  m <- matrix(rnorm(n * k), n, k)
  m[, 2:k] <- m[, 2:k] + 0.3 * m[, 1]  # some correlation
  for (j in seq_len(k)) m[sample.int(n, share * n), j] <- NA
  m
}

m <- with_missing(1e6, 20, 0.05, 1)
columns <- as.data.frame(m)
w <- runif(nrow(m))

compare(
  "Pearson, 20 x 1e6, 5% missing per column",
  ours = list(pwcorr_pearson = quote(pwcorr_pearson(columns, NULL, FALSE))),
  peers = list(
    `cor(pairwise)` = quote(cor(m, use = "pairwise.complete.obs")),
    `Hmisc::rcorr` = quote(Hmisc::rcorr(m)),
    `collapse::pwcor` = quote(collapse::pwcor(m))
  ),
  iterations = 5
)
compare(
  "weighted Pearson, 20 x 1e6, 5% missing per column",
  ours = list(pwcorr_pearson = quote(pwcorr_pearson(columns, w, TRUE))),
  peers = list(`collapse::pwcor(w =)` = quote(collapse::pwcor(m, w = w))),
  iterations = 5
)
rm(m, columns, w)

for (share in c(0, 0.05)) {
  m <- with_missing(1e5, 20, share, 2)
  columns <- as.data.frame(m)
  compare(
    sprintf("Spearman with p-values, 20 x 1e5, %g%% missing per column", 100 * share),
    ours = list(pwcorr_spearman = quote(pwcorr_spearman(columns))),
    peers = list(
      `cor(spearman, pairwise)` = quote(cor(m, method = "spearman", use = "pairwise.complete.obs")),
      `Hmisc::rcorr(spearman)` = quote(Hmisc::rcorr(m, type = "spearman"))
    ),
    iterations = 5
  )
}
