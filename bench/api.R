# The verbs end to end (argument checks, layout preparation and result
# assembly included) against the bare kernel calls and the fastest R peers,
# on the sizes of the kernel benchmarks.
#
#   Rscript bench/api.R              every section
#   Rscript bench/api.R rows tab     the named sections only
#   BRISVANE_BENCH_THREADS=2 Rscript bench/api.R    every tool at 2 threads
#
# `sections` is a named list of functions, one per family of verbs; each
# runs its comparisons and returns the ratios that the closing summary
# reports (named "<what>: <ratio description>").  Add a family by adding a
# section.
source("bench/common.R")
need("collapse", "data.table", "matrixStats")
suppressPackageStartupMessages(library(brisvane))
# Every tool at the same thread count: BRISVANE_BENCH_THREADS, else one.
threads <- as.integer(Sys.getenv("BRISVANE_BENCH_THREADS", "1"))
set_threads(threads)
cat(sprintf("threads: %d of %d cores\n", threads, parallel::detectCores()))
kernel <- function(name) get(name, envir = asNamespace("brisvane"))

# The machine is often shared with other work: interleaved rounds keep the
# ratios fair (see bench/common.R).
compare <- compare_interleaved

with_missing <- function(v, share) replace(v, runif(length(v)) < share, NA)

# Ratio of two entries of a compare() result (both relative to the fastest
# peer, so their quotient is the ratio of their medians).
ratio <- function(r, a, b) unname(r[[a]] / r[[b]])

sections <- list()

# Row statistics: 10 double columns x 2,000,000 rows, 5% missing values.
# (rowSums() and rowMeans() on the data frame, 10-40 times slower, are left
# to bench/rows.R.)
sections$rows <- function() {
  set.seed(42)
  n <- 2e6
  df <- as.data.frame(replicate(10, with_missing(rnorm(n), 0.05), simplify = FALSE),
                      col.names = paste0("v", 1:10))
  mat <- as.matrix(df)
  cols <- names(df)
  row_sum_dbl <- kernel("row_sum_dbl")
  row_mean_dbl <- kernel("row_mean_dbl")
  row_median_dbl <- kernel("row_median_dbl")
  out <- c()
  r <- compare(
    "row_stats(stat = \"sum\", na_rm = TRUE), 2M rows x 10 columns",
    ours = list(`row_stats(df, cols, "sum")` = quote(row_stats(df, cols, "sum", na_rm = TRUE))),
    peers = list(
      `bare row_sum_dbl(df)` = quote(row_sum_dbl(df, TRUE)),
      `matrixStats::rowSums2(mat)` = quote(matrixStats::rowSums2(mat, na.rm = TRUE))
    ), env = environment(), iterations = 30
  )
  out["row sum: verb / bare kernel"] <- ratio(r, 1, 2)
  r <- compare(
    "row_stats(stat = \"mean\"), 2M rows x 10 columns",
    ours = list(`row_stats(df, cols, "mean")` = quote(row_stats(df, cols, "mean"))),
    peers = list(
      `bare row_mean_dbl(df)` = quote(row_mean_dbl(df, FALSE)),
      `matrixStats::rowMeans2(mat)` = quote(matrixStats::rowMeans2(mat))
    ), env = environment(), iterations = 30
  )
  out["row mean: verb / bare kernel"] <- ratio(r, 1, 2)
  r <- compare(
    "row_stats(stat = \"median\", na_rm = TRUE), 2M rows x 10 columns",
    ours = list(`row_stats(df, cols, "median")` = quote(row_stats(df, cols, "median", na_rm = TRUE))),
    peers = list(
      `bare row_median_dbl(df)` = quote(row_median_dbl(df, TRUE)),
      `matrixStats::rowMedians(mat)` = quote(matrixStats::rowMedians(mat, na.rm = TRUE))
    ), env = environment(), iterations = 10
  )
  out["row median: verb / bare kernel"] <- ratio(r, 1, 2)
  out
}

# Grouped sums, means and cumulative sums: 10,000,000 values in 100,000
# groups of random sizes, rows assigned to groups at random.
sections$groups <- function() {
  set.seed(42)
  n <- 1e7
  k <- 1e5
  df <- data.frame(g = sample.int(k, n, replace = TRUE, prob = runif(k)), x = rnorm(n))
  dt <- data.table::as.data.table(df)
  grouping <- as_grouping(df, "g")
  grp <- collapse::GRP(df$g)
  locations <- grouping$locations
  group_sum_dbl <- kernel("group_sum_dbl")
  group_cumsum_dbl <- kernel("group_cumsum_dbl")
  x <- df$x
  g <- df$g
  out <- c()
  r <- compare(
    "group_sum() with a reused grouping, 10M values in 100k groups",
    ours = list(`group_sum(df, "x", by = grouping)` = quote(group_sum(df, "x", by = grouping))),
    peers = list(
      `bare group_sum_dbl(x, locations)` = quote(group_sum_dbl(x, locations)),
      `collapse::fsum(x, GRP)` = quote(collapse::fsum(x, grp, na.rm = FALSE))
    ), env = environment(), iterations = 15
  )
  out["group sum, reused grouping: verb / bare kernel"] <- ratio(r, 1, 2)
  r <- compare(
    "group_cumsum() with a reused grouping, 10M values in 100k groups",
    ours = list(`group_cumsum(df, "x", by = grouping)` = quote(group_cumsum(df, "x", by = grouping))),
    peers = list(
      `bare group_cumsum_dbl(x, locations)` = quote(group_cumsum_dbl(x, locations)),
      `collapse::fcumsum(x, GRP)` = quote(collapse::fcumsum(x, grp, na.rm = FALSE))
    ), env = environment(), iterations = 5
  )
  out["group cumsum, reused grouping: verb / bare kernel"] <- ratio(r, 1, 2)
  r <- compare(
    "grouping built in the call: group_sum(by = \"g\"), 10M values in 100k groups",
    ours = list(
      `group_sum(df, "x", by = "g")` = quote(group_sum(df, "x", by = "g")),
      `as_grouping(df, "g")` = quote(as_grouping(df, "g"))
    ),
    peers = list(
      `collapse::fsum(x, g)` = quote(collapse::fsum(x, g, na.rm = FALSE)),
      `data.table sum by g` = quote(dt[, sum(x), by = g]),
      `split(seq_along(g), g)` = quote(split(seq_along(g), g))
    ), env = environment(), iterations = 3
  )
  out["group sum, grouping in the call: verb / fastest peer"] <- unname(r[[1]])
  out
}

# Peak memory of one call: what bench::mark counts as allocated by R, and
# the growth of the process's peak resident size (VmHWM, reset to the
# current size first; Linux only, NA elsewhere).  Run without the warm-heap
# settings for the resident size: with them, freed memory stays resident and
# a call that reuses it shows no growth.
resident_kb <- function(field) {
  status <- "/proc/self/status"
  if (!file.exists(status)) return(NA_real_)
  line <- grep(paste0("^", field, ":"), readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

peak_memory <- function(title, exprs, env = parent.frame()) {
  cat(sprintf("\n== peak memory: %s\n", title))
  for (name in names(exprs)) {
    gc()
    allocated <- bench::mark(exprs = exprs[name], env = env, iterations = 1,
                             check = FALSE, filter_gc = FALSE)$mem_alloc
    gc()
    reset <- file.exists("/proc/self/clear_refs") &&
      !inherits(try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE), "try-error")
    before <- resident_kb("VmRSS")
    invisible(eval(exprs[[name]], env))
    growth <- if (reset) (resident_kb("VmHWM") - before) / 1024 else NA_real_
    cat(sprintf("  %-40s mem_alloc %8.1f MB   peak resident growth %8.1f MB\n",
                name, as.numeric(allocated) / 2^20, growth))
  }
}

# Building a grouping: 1e7 rows in random order, one integer key in 1e5
# groups, and two keys (1e4 strings x 1e3 integers) into 6.3 million groups.
sections$grouping <- function() {
  set.seed(42)
  n <- 1e7
  df <- data.frame(g = sample.int(1e5L, n, TRUE),
                   s = sprintf("id%05d", sample.int(1e4L, n, TRUE)),
                   i = sample.int(1e3L, n, TRUE))
  out <- c()
  one <- list(`as_grouping(df, "g")` = quote(as_grouping(df, "g")))
  one_peer <- list(`collapse::GRP(df, "g")` = quote(collapse::GRP(df, "g")))
  r <- compare("as_grouping(), one integer key, 1e7 rows in 1e5 groups",
               ours = one, peers = one_peer, env = environment(), iterations = 10)
  out["as_grouping, one integer key: verb / collapse::GRP"] <- unname(r[[1]])
  two <- list(`as_grouping(df, c("s", "i"))` = quote(as_grouping(df, c("s", "i"))))
  two_peer <- list(`collapse::GRP(df, c("s", "i"))` = quote(collapse::GRP(df, c("s", "i"))))
  # Floors: the native codes alone (no keys gathered, no R-level checks), and
  # the one pass of scattered counts into the 1e7 cells that any dense coding
  # of the pairs needs, run by the cross-table kernel on the strings' codes.
  grouping_codes <- kernel("grouping_codes")
  tab_count_dense <- kernel("tab_count_dense")
  tab_integer_range <- kernel("tab_integer_range")
  s_codes <- grouping_codes(list(df$s), TRUE)$codes
  s_range <- tab_integer_range(s_codes)
  i_range <- tab_integer_range(df$i)
  floors <- list(
    `bare grouping_codes(s, i)` = quote(grouping_codes(list(df$s, df$i), TRUE)),
    `floor: count the cells (tab_count_dense)` =
      quote(tab_count_dense(s_codes, s_range, df$i, i_range, integer(0), NULL, TRUE))
  )
  r <- compare("as_grouping(), strings x integers, 1e7 rows in 6.3e6 groups",
               ours = c(two, floors), peers = two_peer, env = environment(), iterations = 10)
  out["as_grouping, two keys: verb / collapse::GRP"] <- unname(r[[1]])
  out["as_grouping, two keys: bare codes / collapse::GRP"] <- unname(r[[2]])
  out["as_grouping, two keys: bare codes / counting floor"] <- ratio(r, 2, 3)
  peak_memory("groupings of 1e7 rows (input 40 MB per integer column)",
              c(one, one_peer, two, two_peer), env = environment())
  out
}

# Frequency tables of 10,000,000 rows: 50 x 20 integer categories with 5%
# missing values in each, and 1,000 distinct strings.
sections$tab <- function() {
  set.seed(42)
  n <- 1e7
  df <- data.frame(
    x = with_missing(sample.int(50L, n, TRUE), 0.05),
    y = with_missing(sample.int(20L, n, TRUE), 0.05),
    w = runif(n, 0.5, 3),
    s = sample(sprintf("category %04d", seq_len(1000)), n, TRUE)
  )
  x <- df$x
  y <- df$y
  w <- df$w
  s <- df$s
  out <- c()
  r <- compare(
    "one-way freq_table(), 10M rows, 50 categories + NA",
    ours = list(`freq_table(df, "x")` = quote(freq_table(df, "x"))),
    peers = list(
      `collapse::qtab(x)` = quote(collapse::qtab(x, na.exclude = FALSE)),
      `table(x, useNA)` = quote(table(x, useNA = "ifany"))
    ), env = environment(), iterations = 5
  )
  out["one-way table: verb / collapse::qtab"] <- unname(r[[1]])
  r <- compare(
    "two-way freq_table(), 10M rows, 51 x 21 cells",
    ours = list(`freq_table(df, "x", "y")` = quote(freq_table(df, "x", "y"))),
    peers = list(
      `collapse::qtab(x, y)` = quote(collapse::qtab(x, y, na.exclude = FALSE)),
      `table(x, y, useNA)` = quote(table(x, y, useNA = "ifany"))
    ), env = environment(), iterations = 5
  )
  out["two-way table: verb / collapse::qtab"] <- unname(r[[1]])
  r <- compare(
    "weighted two-way freq_table(), 10M rows, 51 x 21 cells",
    ours = list(`freq_table(df, "x", "y", w = "w")` = quote(freq_table(df, "x", "y", w = "w"))),
    peers = list(
      `collapse::qtab(x, y, w = w)` = quote(collapse::qtab(x, y, w = w, na.exclude = FALSE))
    ), env = environment(), iterations = 5
  )
  out["weighted two-way table: verb / collapse::qtab"] <- unname(r[[1]])
  r <- compare(
    "one-way freq_table() of strings, 10M rows, 1,000 categories",
    ours = list(`freq_table(df, "s")` = quote(freq_table(df, "s"))),
    peers = list(
      `collapse::qtab(s)` = quote(collapse::qtab(s, na.exclude = FALSE)),
      `table(s)` = quote(table(s, useNA = "ifany"))
    ), env = environment(), iterations = 3
  )
  out["one-way table of strings: verb / collapse::qtab"] <- unname(r[[1]])
  out
}

# Median seconds per call of each expression, timed call by call in rounds
# that run every expression `calls_per_round` times in a fresh random order,
# so that a burst of load elsewhere on the machine falls on all of them
# alike (calls of microseconds, too short for compare_interleaved()'s one
# call per round).
interleaved_medians <- function(exprs, env, rounds, calls_per_round) {
  calls <- lapply(exprs, function(e) eval(call("function", NULL, e), env))
  for (f in calls) for (i in seq_len(calls_per_round)) f()
  seconds <- matrix(NA_real_, rounds * calls_per_round, length(calls))
  for (round in seq_len(rounds)) {
    for (j in sample.int(length(calls))) {
      f <- calls[[j]]
      for (i in seq_len(calls_per_round)) {
        start <- bench::hires_time()
        f()
        seconds[(round - 1L) * calls_per_round + i, j] <- bench::hires_time() - start
      }
    }
  }
  stats::setNames(apply(seconds, 2L, stats::median), names(exprs))
}

# The verbs' own cost per call (checks, layout lookup, result assembly) on
# data so small that the kernels take next to nothing: what the verbs add to
# a kernel call of any size.  The two differences to the bare kernels are
# the ratios tracked; the other calls show the same cost where the verbs
# also build the grouping, parse statistics, tabulate or return a tibble.
sections$overhead <- function() {
  aq <- airquality
  tb <- if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(aq)
  cols <- c("Ozone", "Solar.R", "Wind", "Temp")
  columns <- unclass(aq[cols])
  grouping <- as_grouping(aq, "Month")
  ozone <- as.double(aq$Ozone)
  row_sum_dbl <- kernel("row_sum_dbl")
  group_sum_dbl <- kernel("group_sum_dbl")
  calls <- list(
    `row_stats(aq, cols, "sum")` = quote(row_stats(aq, cols, "sum")),
    `row_sum_dbl(columns)` = quote(row_sum_dbl(columns, FALSE)),
    `group_sum(aq, "Ozone", by = grouping)` = quote(group_sum(aq, "Ozone", by = grouping)),
    `group_sum_dbl(ozone, locations)` = quote(group_sum_dbl(ozone, grouping$locations)),
    `group_sum(aq, "Ozone", by = "Month")` = quote(group_sum(aq, "Ozone", by = "Month")),
    `group_mean(aq, "Ozone", by = "Month")` = quote(group_mean(aq, "Ozone", by = "Month", na_rm = TRUE)),
    `group_summary(n, mean, sd)` = quote(group_summary(aq, "Ozone", by = "Month", stats = c("n", "mean", "sd"))),
    `freq_table(mtcars, "cyl")` = quote(freq_table(mtcars, "cyl"))
  )
  if (!is.null(tb)) {
    calls$`group_sum(tibble, "Ozone", by = "Month")` <- quote(group_sum(tb, "Ozone", by = "Month"))
  }
  median_us <- 1e6 * interleaved_medians(calls, environment(), rounds = 200, calls_per_round = 10)
  cat("\n== Verb overhead per call, airquality (153 rows)\n")
  cat(sprintf("  %-45s %10.1f us\n", names(median_us), median_us), sep = "")
  c(`row_stats() overhead over the kernel, us` = median_us[[1]] - median_us[[2]],
    `group_sum() overhead over the kernel (reused grouping), us` = median_us[[3]] - median_us[[4]])
}

# Grouped summaries: 1,000,000 values in 10,000 groups, rows in random order,
# 11 statistics and 5 percentiles, the grouping built in the call.  The
# collapse entry is the chain of calls that gives the same table (collapse
# has no grouped mad, skewness or kurtosis: they come from its medians,
# within-group deviations and sums); its GRP object is built in the call too.
sections$summaries <- function() {
  set.seed(42)
  n <- 1e6
  k <- 1e4
  df <- data.frame(g = sample.int(k, n, replace = TRUE), x = rnorm(n), w = runif(n))
  dt <- data.table::as.data.table(df)
  probs <- c(0.1, 0.25, 0.5, 0.75, 0.9)
  full_stats <- c("mean", "sd", "se", "min", "max", "sum", "median", "mad", "iqr",
                  "skew", "kurtosis", "p10", "p25", "p50", "p75", "p90")
  collapse_full <- function(df) {
    x <- df$x
    grp <- collapse::GRP(df$g)
    s <- collapse::fsd(x, grp, use.g.names = FALSE)
    nobs <- collapse::fnobs(x, grp, use.g.names = FALSE)
    centred <- abs(x - collapse::fmedian(x, grp, TRA = "replace_fill"))
    d <- collapse::fwithin(x, grp)
    sp <- s * sqrt((nobs - 1) / nobs)
    q <- lapply(probs, function(p) collapse::fnth(x, p, grp, use.g.names = FALSE, ties = "mean"))
    data.frame(
      g = grp$groups[[1L]], x_mean = collapse::fmean(x, grp, use.g.names = FALSE),
      x_sd = s, x_se = s / sqrt(nobs),
      x_min = collapse::fmin(x, grp, use.g.names = FALSE),
      x_max = collapse::fmax(x, grp, use.g.names = FALSE),
      x_sum = collapse::fsum(x, grp, use.g.names = FALSE),
      x_median = collapse::fmedian(x, grp, use.g.names = FALSE),
      x_mad = 1.4826 * collapse::fmedian(centred, grp, use.g.names = FALSE),
      x_iqr = q[[4]] - q[[2]],
      x_skew = collapse::fsum(d^3, grp, use.g.names = FALSE) / (sp^3 * nobs),
      x_kurtosis = collapse::fsum(d^4, grp, use.g.names = FALSE) / (sp^4 * nobs),
      x_p10 = q[[1]], x_p25 = q[[2]], x_p50 = q[[3]], x_p75 = q[[4]], x_p90 = q[[5]]
    )
  }
  # The three give one table, checked once, untimed.  collapse's fnth() has
  # no rule equal to quantile(type = 2): its "mean" ties differ from ours in
  # the percentiles and the iqr only, at the same cost.
  ours <- group_summary(df, "x", by = "g", stats = full_stats)
  same_rule <- setdiff(names(ours), c("x_iqr", "x_p10", "x_p25", "x_p75", "x_p90"))
  stopifnot(
    isTRUE(all.equal(ours[same_rule], collapse_full(df)[same_rule], check.attributes = FALSE)),
    isTRUE(all.equal(ours, as.data.frame(dt_full_summary(dt, probs, keyby = TRUE)), check.attributes = FALSE))
  )
  # The bare kernel call on a prepared location list shows the kernel's
  # share of the verb's time.
  group_summary_dbl <- kernel("group_summary_dbl")
  locations <- as_grouping(df, "g")$locations
  index <- c(integer(11), 1:5)
  x <- df$x
  out <- c()
  r <- compare(
    "group_summary(): 11 statistics + 5 percentiles, 1e6 values in 1e4 groups",
    ours = list(
      `group_summary(df, "x", by = "g")` = quote(group_summary(df, "x", by = "g", stats = full_stats)),
      `bare group_summary_dbl(x, locations)` = quote(group_summary_dbl(x, locations, full_stats, probs, index, FALSE))
    ),
    peers = list(
      `collapse GRP + calls` = quote(collapse_full(df)),
      `data.table keyby g` = quote(dt_full_summary(dt, probs, keyby = TRUE))
    ), env = environment(), iterations = 10
  )
  out["full grouped summary, grouping in the call: verb / fastest peer"] <- unname(r[[1]])
  out["full grouped summary: bare kernel / fastest peer"] <- unname(r[[2]])
  r <- compare(
    "group_quantiles(): 5 weighted quantiles, 1e6 values in 1e4 groups",
    ours = list(`group_quantiles(df, "x", by = "g", w = "w")` =
                  quote(group_quantiles(df, "x", by = "g", probs = probs, w = "w"))),
    peers = list(
      `collapse GRP + fnth x 5` = quote({
        grp <- collapse::GRP(df$g)
        lapply(probs, function(p) collapse::fnth(df$x, p, grp, w = df$w,
                                                 use.g.names = FALSE, ties = "mean"))
      })
    ), env = environment(), iterations = 10
  )
  out["weighted group quantiles: verb / fastest peer"] <- unname(r[[1]])
  out
}

# Pairwise correlations, 10 columns x 1,000,000 rows with 5% missing values
# (Pearson) and 5 columns (Spearman, with p-values).
sections$cor <- function() {
  set.seed(42)
  n <- 1e6
  df <- as.data.frame(replicate(10, with_missing(rnorm(n), 0.05), simplify = FALSE),
                      col.names = paste0("v", 1:10))
  pwcorr_pearson <- kernel("pwcorr_pearson")
  columns <- unclass(df)
  attributes(columns) <- list(names = names(df))
  five <- paste0("v", 1:5)
  out <- c()
  r <- compare(
    "cor_pairs(), Pearson, 10 columns x 1e6 rows, 5% missing",
    ours = list(`cor_pairs(df)` = quote(cor_pairs(df))),
    peers = list(
      `bare pwcorr_pearson(columns)` = quote(pwcorr_pearson(columns, NULL, FALSE)),
      `cor(df, use = "pairwise")` = quote(stats::cor(df, use = "pairwise.complete.obs"))
    ), env = environment(), iterations = 5
  )
  out["Pearson correlations: verb / fastest peer"] <- unname(r[[1]])
  r <- compare(
    "cor_pairs(), Spearman with p-values, 5 columns x 1e6 rows, 5% missing",
    ours = list(`cor_pairs(df, five, "spearman")` = quote(cor_pairs(df, five, method = "spearman"))),
    peers = list(
      `cor(method = "spearman", pairwise)` =
        quote(stats::cor(df[five], method = "spearman", use = "pairwise.complete.obs"))
    ), env = environment(), iterations = 3
  )
  out["Spearman correlations: verb / fastest peer"] <- unname(r[[1]])
  out
}

# The panel of the panel lags: 1,000,000 rows, 100,000 units observed in 10
# of 12 years (so with gaps), rows in random order.
panel_data <- function() {
  set.seed(42)
  units <- 1e5
  years <- lapply(seq_len(units), function(i) sort(sample(2001:2012, 10)))
  df <- data.frame(id = rep(seq_len(units), each = 10), year = unlist(years),
                   x = rnorm(units * 10))
  df <- df[sample.int(nrow(df)), ]
  rownames(df) <- NULL
  df
}

# Panel lags, with the memory they take; and recoding 10,000,000 values by
# four rules.
sections$panel <- function() {
  df <- panel_data()
  dt <- data.table::as.data.table(df)
  # The verb's two native steps alone, on the unit codes and periods it
  # prepares: what the argument checks, the grouping and the conversion of
  # the time column add is the difference.
  grouping <- as_grouping(df, "id")
  periods <- as.double(df$year)
  panel_lag_rows <- kernel("panel_lag_rows")
  panel_lag_values <- kernel("panel_lag_values")
  out <- c()
  r <- compare(
    "panel_lag(), 1e6 rows in 1e5 units with gaps",
    ours = list(
      `panel_lag(df, "x", "year", "id")` = quote(panel_lag(df, "x", "year", by = "id")),
      `bare panel_lag_rows + panel_lag_values` = quote(panel_lag_values(
        df$x, panel_lag_rows(periods, grouping$codes, grouping$n_groups, 1)))
    ),
    peers = list(
      `collapse::flag(x, g = id, t = year)` =
        quote(collapse::flag(df$x, 1, g = df$id, t = df$year)),
      `data.table join on (id, year - 1)` =
        quote(dt[.(id = id, year = year - 1), on = c("id", "year"), x])
    ), env = environment(), iterations = 15
  )
  # (the memory a lag costs beyond its input)
  panel_growth <- function(call) peak_growth("panel_data", "df <- panel_data()", call)
  ours <- panel_growth('panel_lag(df, "x", "year", by = "id")')
  theirs <- panel_growth("collapse::flag(df$x, 1, g = df$id, t = df$year)")
  cat(sprintf(paste0("  peak resident growth, panel_lag           %8.1f MB\n",
                     "  peak resident growth, collapse::flag      %8.1f MB\n"),
              ours / 1e6, theirs / 1e6))
  out["panel lag: verb / fastest peer"] <- unname(r[[1]])

  v <- with_missing(as.double(sample.int(9, 1e7, TRUE)), 0.05)
  rules <- list(recode_rule(10, values = 1), recode_rule(20, values = c(2, 3)),
                recode_rule(30, lower = 4, upper = 6), recode_rule(-1, missing = TRUE))
  r <- compare(
    "recode_values(), 1e7 values, four rules",
    ours = list(`recode_values(v, rules)` = quote(recode_values(v, rules))),
    peers = list(
      `data.table::fcase` = quote(data.table::fcase(
        is.na(v), -1, v == 1, 10, v == 2 | v == 3, 20, v >= 4 & v <= 6, 30, !is.na(v), v))
    ), env = environment(), iterations = 5
  )
  out["recode: verb / fastest peer"] <- unname(r[[1]])
  out
}

# ---------------------------------------------------------------------------
# Grouped verbs end to end on 10,000,000 rows in 100,000 groups, rows in
# random order, 5% missing values, the grouping built inside every call as
# users call the verbs (collapse's and data.table's own grouping included in
# theirs).  Missing values are left out on both sides (na_rm = TRUE, as
# collapse does by default).  Where a verb is slower than the target of its
# comparison, the floor shows what the required work costs by itself: a bare
# loop over the same codes doing the same extended-precision arithmetic
# (bench/api.R compiles it with cpp11), so that kernel / floor tells the
# kernel's own overhead apart from the price of R's arithmetic.

streams_floor <- function() {
  cpp11::cpp_source(code = '
#include <cpp11.hpp>
#include <algorithm>
#include <memory>
#include <vector>

// One pass over the rows of non-missing value: add(t[g], x[i], i), with the
// accumulators of a row fetched 16 rows ahead.
template <class Acc, class Add>
void pass(const int* code, const double* x, R_xlen_t n, Acc* t, Add add) {
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + 16 < n) __builtin_prefetch(t + code[i + 16] - 1, 1);
    const double v = x[i];
    if (v == v) add(t[code[i] - 1], v, i);
  }
}

// kind 0: sums; 1: two-pass means (sums and counts, deviations);
// 2: running sums; 3: n, mean, sd, min, max (counts, sums and extremes,
// then deviations and squared deviations in one pass); 4: medians
// (counting sort of the values by group, then selection); 5: weighted mean
// and sd (totals, scaled totals, then rescaled counts and weighted squared
// deviations in one pass).
[[cpp11::register]] double floor_stream(cpp11::doubles values, cpp11::doubles weights,
                                        cpp11::integers codes, int k, int kind) {
  const double* x = REAL_RO(values);
  const double* w = REAL_RO(weights);
  const int* code = INTEGER_RO(codes);
  const R_xlen_t n = values.size();
  struct Two { long double a = 0, b = 0; };
  struct Four { long double a = 0, b = 0; double c = 0, d = 0; };
  double check = 0;
  if (kind == 0) {
    std::vector<long double> t(k);
    pass(code, x, n, t.data(), [](long double& a, double v, R_xlen_t) { a += v; });
    check = (double) t[0];
  } else if (kind == 1 || kind == 3) {
    std::vector<Four> t(k);
    if (kind == 1) {
      struct SumCount { long double a = 0; double c = 0; };
      std::vector<SumCount> sc(k);
      pass(code, x, n, sc.data(), [](SumCount& a, double v, R_xlen_t) { a.a += v; a.c += 1; });
      for (int g = 0; g < k; ++g) { t[g].a = sc[g].a; t[g].c = sc[g].c; }
    } else {
      pass(code, x, n, t.data(), [](Four& a, double v, R_xlen_t) {
        a.a += v; a.c += 1; a.b = std::min((double) a.b, v); a.d = std::max(a.d, v); });
    }
    std::vector<Two> d(k);
    for (int g = 0; g < k; ++g) d[g].a = t[g].a / t[g].c;
    if (kind == 1) {
      pass(code, x, n, d.data(), [](Two& a, double v, R_xlen_t) { a.b += v - a.a; });
    } else {
      // the deviations and the squared deviations from the rough mean
      // rounded to double, in one pass
      struct alignas(64) Spread { long double a = 0, b = 0, q = 0; double c = 0; };
      std::vector<Spread> s(k);
      for (int g = 0; g < k; ++g) { s[g].a = d[g].a; s[g].c = (double) d[g].a; }
      pass(code, x, n, s.data(), [](Spread& a, double v, R_xlen_t) {
        a.b += v - a.a; const long double e = v - (long double) a.c; a.q += e * e; });
      for (int g = 0; g < k; ++g) d[g].b = s[g].b + s[g].q;
    }
    check = (double) d[0].b;
  } else if (kind == 2) {
    std::vector<long double> t(k);
    cpp11::writable::doubles out(n);
    double* o = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (i + 16 < n) __builtin_prefetch(t.data() + code[i + 16] - 1, 1);
      const double v = x[i];
      if (v == v) o[i] = (double) (t[code[i] - 1] += v); else o[i] = NA_REAL;
    }
    check = o[0];
  } else if (kind == 4) {
    std::vector<int> start(k + 1, 0);
    for (R_xlen_t i = 0; i < n; ++i) start[code[i]] += x[i] == x[i];
    for (int g = 0; g < k; ++g) start[g + 1] += start[g];
    std::vector<int> at(start.begin(), start.end() - 1);
    std::unique_ptr<double[]> y(new double[start[k]]);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (i + 32 < n) __builtin_prefetch(at.data() + code[i + 32] - 1, 1);
      if (x[i] == x[i]) y[at[code[i] - 1]++] = x[i];
    }
    for (int g = 0; g < k; ++g) {
      double* b = y.get() + start[g];
      const int m = start[g + 1] - start[g];
      if (m > 0) { std::nth_element(b, b + m / 2, b + m); check += b[m / 2]; }
    }
  } else {
    std::vector<Four> t(k);
    pass(code, x, n, t.data(), [w](Four& a, double v, R_xlen_t i) {
      a.a += w[i]; a.b += w[i] * v; a.c = std::max(a.c, w[i]); a.d += 1; });
    std::vector<Two> s(k);
    for (int g = 0; g < k; ++g) s[g].a = t[g].c;
    pass(code, x, n, s.data(), [w](Two& a, double, R_xlen_t i) { a.b += w[i] / (double) a.a; });
    // the rescaled counts and the weighted squared deviations in one pass
    struct alignas(64) Second { long double a = 0, b = 0; double factor = 0, centre = 0, largest = 1; };
    std::vector<Second> c(k);
    for (int g = 0; g < k; ++g) {
      c[g].factor = t[g].d / (double) s[g].b; c[g].centre = (double) (t[g].b / t[g].a); c[g].largest = t[g].c;
    }
    pass(code, x, n, c.data(), [w](Second& a, double v, R_xlen_t i) {
      a.a += a.factor * (w[i] / a.largest); const double e = v - a.centre; a.b += w[i] * (e * e); });
    for (int g = 0; g < k; ++g) s[g].b = c[g].a + c[g].b;
    check = (double) s[0].b;
  }
  return check;
}
')
  floor_stream
}

grouped_data <- function(n, k, seed = 42) {
  set.seed(seed)
  data.frame(
    g = sample.int(k, n, replace = TRUE),
    x = with_missing(rnorm(n), 0.05),
    i = with_missing(sample.int(1000L, n, replace = TRUE), 0.05),
    w = runif(n, 0.5, 2)
  )
}

sections$grouped_verbs <- function() {
  df <- grouped_data(1e7, 1e5)
  dt <- data.table::as.data.table(df)
  floor_stream <- streams_floor()
  stream <- function(name) kernel(name)
  codes <- as_grouping(df, "g")$codes
  k <- max(codes)
  x <- df$x
  w <- df$w
  out <- c()
  peer_ratio <- function(label, title, ours, peers, iterations = 5) {
    r <- compare(title, ours = ours, peers = peers, env = parent.frame(), iterations = iterations)
    out[paste0(label, ": verb / fastest peer")] <<- unname(r[[1]])
    r
  }
  floor_ratio <- function(label, kernel_call, floor_call, iterations = 5) {
    r <- compare(paste(label, "- kernel on the codes against its floor"),
                 ours = list(kernel = kernel_call), peers = list(floor = floor_call),
                 env = parent.frame(), iterations = iterations)
    out[paste0(label, ": kernel / floor")] <<- unname(r[[1]])
  }

  peer_ratio("group_sum", "group_sum(na_rm = TRUE), 1e7 rows, 1e5 groups, grouping in the call",
    ours = list(`group_sum(df, "x", by = "g")` = quote(group_sum(df, "x", by = "g", na_rm = TRUE))),
    peers = list(`collapse::fsum(x, g)` = quote(collapse::fsum(df$x, df$g)),
                 `data.table sum keyby g` = quote(dt[, sum(x, na.rm = TRUE), keyby = g])))
  floor_ratio("group_sum", quote(stream("stream_sum_dbl")(x, codes, k, TRUE)),
              quote(floor_stream(x, w, codes, k, 0L)))

  peer_ratio("group_mean", "group_mean(na_rm = TRUE), 1e7 rows, 1e5 groups, grouping in the call",
    ours = list(`group_mean(df, "x", by = "g")` = quote(group_mean(df, "x", by = "g", na_rm = TRUE))),
    peers = list(`collapse::fmean(x, g)` = quote(collapse::fmean(df$x, df$g)),
                 `data.table mean keyby g` = quote(dt[, mean(x, na.rm = TRUE), keyby = g])))
  floor_ratio("group_mean", quote(stream("stream_mean_dbl")(x, codes, k, TRUE)),
              quote(floor_stream(x, w, codes, k, 1L)))

  peer_ratio("group_cumsum", "group_cumsum(na_rm = TRUE), 1e7 rows, 1e5 groups",
    ours = list(`group_cumsum(df, "x", by = "g")` = quote(group_cumsum(df, "x", by = "g", na_rm = TRUE))),
    peers = list(`collapse::fcumsum(x, g)` = quote(collapse::fcumsum(df$x, df$g))))
  floor_ratio("group_cumsum", quote(stream("stream_cumsum_dbl")(x, codes, k, TRUE)),
              quote(floor_stream(x, w, codes, k, 2L)))

  peer_ratio("group_n_distinct", "group_n_distinct(na_rm = TRUE) of integers 1..1000, 1e7 rows",
    ours = list(`group_n_distinct(df, "i", by = "g")` = quote(group_n_distinct(df, "i", by = "g", na_rm = TRUE))),
    peers = list(`collapse::fndistinct(i, g)` = quote(collapse::fndistinct(df$i, df$g)),
                 `data.table uniqueN keyby g` = quote(dt[, data.table::uniqueN(i, na.rm = TRUE), keyby = g])),
    iterations = 3)

  five <- c("n", "mean", "sd", "min", "max")
  peer_ratio("five-statistic summary", "group_summary(n, mean, sd, min, max, na_rm = TRUE)",
    ours = list(`group_summary(df, "x", by = "g")` = quote(group_summary(df, "x", by = "g", stats = five, na_rm = TRUE))),
    peers = list(`collapse GRP + 5 calls` = quote({
      grp <- collapse::GRP(df$g)
      list(collapse::fnobs(df$x, grp), collapse::fmean(df$x, grp), collapse::fsd(df$x, grp),
           collapse::fmin(df$x, grp), collapse::fmax(df$x, grp))
    }), `data.table keyby g` = quote(dt[, list(n = sum(!is.na(x)), mean = mean(x, na.rm = TRUE),
      sd = sd(x, na.rm = TRUE), min = min(x, na.rm = TRUE), max = max(x, na.rm = TRUE)), keyby = g])))
  floor_ratio("five-statistic summary",
              quote(stream("stream_summary_dbl")(x, NULL, codes, k, TRUE, FALSE, five[-1],
                                                 numeric(0), integer(4), FALSE, TRUE)),
              quote(floor_stream(x, w, codes, k, 3L)))

  peer_ratio("median", "group_summary(stats = \"median\", na_rm = TRUE)",
    ours = list(`group_summary(df, "x", by = "g", "median")` = quote(group_summary(df, "x", by = "g", stats = "median", na_rm = TRUE))),
    peers = list(`collapse::fmedian(x, g)` = quote(collapse::fmedian(df$x, df$g)),
                 `data.table median keyby g` = quote(dt[, median(x, na.rm = TRUE), keyby = g])))
  floor_ratio("median", quote(stream("stream_summary_dbl")(x, NULL, codes, k, TRUE, FALSE, "median",
                                                           numeric(0), 0L, FALSE, TRUE)),
              quote(floor_stream(x, w, codes, k, 4L)))

  peer_ratio("weighted mean and sd", "group_summary(w = \"w\", stats = c(\"mean\", \"sd\"), na_rm = TRUE)",
    ours = list(`group_summary(df, "x", by = "g", w = "w")` = quote(group_summary(df, "x", by = "g", w = "w", stats = c("mean", "sd"), na_rm = TRUE))),
    peers = list(`collapse GRP + fmean(w) + fsd(w)` = quote({
      grp <- collapse::GRP(df$g)
      list(collapse::fmean(df$x, grp, w = df$w), collapse::fsd(df$x, grp, w = df$w))
    })))
  floor_ratio("weighted mean and sd",
              quote(stream("stream_summary_dbl")(x, w, codes, k, TRUE, TRUE, c("mean", "sd"),
                                                 numeric(0), integer(2), FALSE, TRUE)),
              quote(floor_stream(x, w, codes, k, 5L)))

  big <- grouped_data(1e7, 1e6)
  peer_ratio("group_mean, 1e6 groups", "group_mean(na_rm = TRUE), 1e7 rows, 1e6 groups",
    ours = list(`group_mean(big, "x", by = "g")` = quote(group_mean(big, "x", by = "g", na_rm = TRUE))),
    peers = list(`collapse::fmean(x, g)` = quote(collapse::fmean(big$x, big$g))), iterations = 3)
  rm(big)

  # Memory of group_mean beyond its 1e7-row input: R's own allocations, and
  # the growth of a fresh process's peak resident size (native scratch too).
  input <- object.size(df[c("g", "x")])
  alloc <- bench::mark(group_mean(df, "x", by = "g", na_rm = TRUE), iterations = 1,
                       check = FALSE, memory = TRUE)$mem_alloc
  grouped_growth <- function(call) {
    peak_growth(c("with_missing", "grouped_data"), "df <- grouped_data(1e7, 1e5)", call)
  }
  ours <- grouped_growth('group_mean(df, "x", by = "g", na_rm = TRUE)')
  theirs <- grouped_growth("collapse::fmean(df$x, df$g)")
  cat(sprintf(paste0("\n== Memory of group_mean, 1e7 rows (input %.0f MB)\n",
                     "  bench::mark mem_alloc                    %8.1f MB\n",
                     "  peak resident growth, group_mean         %8.1f MB (%.1f bytes per row)\n",
                     "  peak resident growth, collapse::fmean    %8.1f MB\n"),
              input / 1e6, as.numeric(alloc) / 1e6, ours / 1e6, ours / 1e7, theirs / 1e6))
  out["group_mean peak resident growth: bytes per row"] <- ours / 1e7
  out
}

chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen) == 0L) chosen <- names(sections)
unknown <- setdiff(chosen, names(sections))
if (length(unknown)) stop("no such section: ", paste(unknown, collapse = ", "))

ratios <- c()
for (name in chosen) {
  ratios <- c(ratios, sections[[name]]())
  gc()
}
cat("\n== Summary\n")
for (what in names(ratios)) cat(sprintf("  %-62s %8.2f\n", what, ratios[[what]]))
