# Design-based standard errors by domain: group_summary(design =) against
# survey::svyby(), which estimates one domain after another in R.
#
# (a) 50,000 rows in 50 strata of 20 PSUs, a weighted count (the total of a
#     column of ones) with its standard error in 6,760 domains (260 x 26
#     keys).  svyby() is timed on the domains of 10 of the 260 first keys
#     (260 domains) and its time scaled to all 6,760, as it grows with the
#     domains (stated in the output).
# (b) the mean with its standard error of one variable in 1,000 domains of
#     1e7 rows in 100 strata of 100 PSUs each, at 1 thread and at all
#     cores, and the growth of a fresh process's peak resident size while it
#     runs (beyond the data).
#
# Run from the repository root: Rscript bench/survey.R
source("bench/common.R")
need("survey")
suppressPackageStartupMessages({
  library(brisvane)
  library(survey)
})

seconds <- function(expr, times = 5) {
  expr <- substitute(expr)
  env <- parent.frame()
  eval(expr, env)
  stats::median(vapply(seq_len(times), function(i) {
    start <- bench::hires_time()
    eval(expr, env)
    bench::hires_time() - start
  }, 0))
}

# (a)
set.seed(42)
n <- 50000
a <- data.frame(h = sample.int(50L, n, TRUE), psu = sample.int(20L, n, TRUE),
                k1 = sample.int(260L, n, TRUE), k2 = sample(letters, n, TRUE),
                w = runif(n, 1, 10), one = 1)
design <- survey_design(strata = "h", cluster = "psu")
cat("\n== (a) weighted count with se, 50,000 rows, 6,760 domains, 50 strata x 20 PSUs\n")
for (threads in c(1L, brisvane_threads())) {
  old <- brisvane_threads(threads)
  t <- seconds(group_summary(a, "one", by = c("k1", "k2"), w = "w", design = design,
                             stats = c("sum", "sum_se")))
  brisvane_threads(old)
  cat(sprintf("  group_summary(design =), %2d threads  %10.2f ms\n", threads, 1e3 * t))
}
svy <- svydesign(ids = ~psu, strata = ~h, weights = ~w, data = a, nest = TRUE)
part <- subset(svy, k1 <= 10)
t_svyby <- seconds(svyby(~one, ~k1 + k2, part, svytotal), times = 1)
cat(sprintf("  svyby(svytotal), 260 domains          %10.2f ms (x 26 for 6,760: %.1f s)\n",
            1e3 * t_svyby, 26 * t_svyby))

# (b)
setup_b <- "
set.seed(1)
n <- 1e7
b <- data.frame(h = sample.int(100L, n, TRUE), psu = sample.int(100L, n, TRUE),
                g = sample.int(1000L, n, TRUE), w = runif(n, 1, 3), y = rnorm(n))
design <- survey_design(strata = 'h', cluster = 'psu')
"
call_b <- "group_summary(b, 'y', by = 'g', w = 'w', design = design, stats = c('mean', 'se'))"
eval(parse(text = setup_b))
cat("\n== (b) mean with se, 1e7 rows, 1,000 domains, 100 strata x 100 PSUs\n")
for (threads in c(1L, brisvane_threads())) {
  old <- brisvane_threads(threads)
  t <- seconds(eval(parse(text = call_b)), times = 3)
  brisvane_threads(old)
  cat(sprintf("  group_summary(design =), %2d threads  %10.2f ms\n", threads, 1e3 * t))
}
rm(b)
invisible(gc())

if (file.exists("/proc/self/clear_refs")) {
  growth <- peak_growth(character(), setup_b, call_b)
  cat(sprintf("  peak resident growth                  %10.1f MB (%.1f bytes a row)\n",
              growth / 2^20, growth / 1e7))
}
