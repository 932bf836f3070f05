# Rolling windows over past periods of a panel with gaps: panel_roll()
# against a data.table non-equi join and collapse's lags summed by row.
#
# The panel: 10,000 units observed in about 80 of 100 years (gaps
# everywhere), 800,000 rows in random order, a double column with 1% NA.
# For each row, the sum and the mean (missing values left out) and the
# number of values of its unit's years t - 2 .. t (window = 3).  Every call
# builds its grouping from the unit column:
# - panel_roll(stats = c("sum", "mean", "n"), na_rm = TRUE);
# - data.table: a non-equi self-join on (id, lo < year <= year) that lists
#   each row's window, then sum, mean and count by row (GForce);
# - collapse: flag(x, 0:2, g = id, t = year), which respects the gaps, then
#   rowSums() and the count of values by row; comparable for these
#   statistics only.
#
# Every peer's result is checked against ours before timing (the means to
# a tolerance: the peers do not take R's second pass).  Each runs at 1 and
# 2 threads (collapse and data.table set to the same count), then with a
# window of 12 years; the memory each call allocates is reported at the
# end.
source("bench/common.R")
need("collapse", "data.table")
library(brisvane)
library(data.table)
thread_counts <- c(1L, 2L)

set.seed(42)
units <- 1e4
years <- 1921:2020
d <- rbindlist(lapply(seq_len(units), function(u) {
  list(id = u, year = sort(sample(years, 80)))
}))
d[, x := round(rnorm(.N, 100, 20), 2)]
d[sample.int(.N, .N / 100), x := NA]
d <- d[sample.int(.N)]
df <- as.data.frame(d)
cat(sprintf("rows: %d, units: %d, cores: %d\n", nrow(d), units, parallel::detectCores()))

roll_dt <- function(d, window) {
  windows <- d[, .(id, lo = year - window, year, row = .I)][
    d, on = .(id, lo < year, year >= year), .(row, x = i.x), allow.cartesian = TRUE, nomatch = NULL]
  out <- windows[, .(sum = sum(x, na.rm = TRUE), mean = mean(x, na.rm = TRUE),
                     n = sum(!is.na(x))), keyby = row]
  out
}

roll_collapse <- function(d, window) {
  lags <- collapse::flag(d$x, 0:(window - 1), g = d$id, t = d$year)
  s <- rowSums(lags, na.rm = TRUE)
  n <- rowSums(!is.na(lags))
  list(sum = s, mean = s / n, n = n)
}

roll_ours <- function(df, window) {
  panel_roll(df, "x", "year", by = "id", window = window, stats = c("sum", "mean", "n"),
             na_rm = TRUE)
}

for (window in c(3, 12)) {
  ours <- roll_ours(df, window)
  dt <- roll_dt(d, window)
  fl <- roll_collapse(d, window)
  stopifnot(
    identical(dt$row, seq_len(nrow(d))),
    isTRUE(all.equal(ours$x_sum, dt$sum)), isTRUE(all.equal(ours$x_mean, dt$mean)),
    identical(ours$x_n, dt$n),
    isTRUE(all.equal(ours$x_sum, fl$sum)), isTRUE(all.equal(ours$x_mean, fl$mean)),
    identical(as.double(ours$x_n), fl$n)
  )
  for (threads in thread_counts) {
    set_threads(threads)
    compare_interleaved(
      sprintf("rolling sum, mean, n over %d periods, %d rows, %d threads", window, nrow(d), threads),
      ours = list(panel_roll = bquote(roll_ours(df, .(window)))),
      peers = list(`data.table non-equi join` = bquote(roll_dt(d, .(window))),
                   `collapse::flag + rowSums` = bquote(roll_collapse(d, .(window))))
    )
  }
}

set_threads(1L)
cat("\n== memory allocated by R per call (window 3, 1 thread)\n")
for (e in list(panel_roll = quote(roll_ours(df, 3)), `data.table` = quote(roll_dt(d, 3)),
               collapse = quote(roll_collapse(d, 3)))) {
  cat(sprintf("  %-40s %10s\n", deparse(e), format(bench::bench_memory(eval(e))$mem_alloc)))
}
