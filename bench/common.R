# Shared by the benchmark scripts: installs missing peers and prints each
# expression's median time with its ratio to the fastest peer.
#
# Run a script with the package installed, from the repository root, e.g.
#   Rscript bench/rows.R
# and once more with freed memory kept for reuse, so that fresh page faults
# do not dominate kernels that return large vectors:
#   MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=1099511627776 Rscript bench/rows.R

# Peers come from the repositories that R is configured with, at their
# current releases, into a library of the benchmarks' own: users choose
# between the packages as CRAN serves them today, while a distribution's
# builds (Debian's collapse and data.table) can be years old, and the tests
# must not run against whatever a benchmark installed.  The library is
# BRISVANE_BENCH_LIB, by default one per R version in the user's cache; it
# comes first on the search path, so its releases mask older ones, while
# brisvane itself is loaded from where `make install` put it.
source("tools/repos.R")

bench_library <- local({
  lib <- Sys.getenv("BRISVANE_BENCH_LIB", file.path(
    tools::R_user_dir("brisvane", "cache"), "bench-library",
    paste(R.version$major, R.version$minor, sep = ".")))
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
  lib
})

# The version of `pkg` that the search path finds, or NA.
found_version <- function(pkg) {
  tryCatch(as.character(utils::packageVersion(pkg)), error = function(e) NA_character_)
}

# Installs into the benchmark library each of `...` that is missing or older
# than the repositories' current release, loads them, and prints the
# versions the benchmark runs.
need <- function(...) {
  pkgs <- c(...)
  current <- utils::available.packages(repos = configured_repos(pkgs))[, "Version"]
  outdated <- function(p) {
    found <- found_version(p)
    is.na(found) || (p %in% names(current) && utils::compareVersion(found, current[[p]]) < 0)
  }
  stale <- Filter(outdated, pkgs)
  if (length(stale)) install_from_repos(stale, lib = bench_library)
  invisible(lapply(pkgs, requireNamespace))
  cat(sprintf("peers: %s\n", paste(pkgs, vapply(pkgs, found_version, ""), collapse = ", ")))
}

need("bench")

# Every tool at the same thread count, through its own setting (a peer that
# is not installed is left alone).
set_threads <- function(n) {
  if (requireNamespace("data.table", quietly = TRUE)) data.table::setDTthreads(n)
  if (requireNamespace("collapse", quietly = TRUE)) collapse::set_collapse(nthreads = n)
  brisvane::brisvane_threads(n)
  invisible(n)
}

# `ours` and `peers` are named lists of expressions (quoted with quote() or
# bquote()), evaluated in `env`.  All are timed in one bench::mark call so the
# ratios compare like with like.
compare <- function(title, ours, peers, env = parent.frame(), iterations = 20) {
  exprs <- c(ours, peers)
  # One untimed call each first, so that no expression pays alone for the
  # memory the process grows into on the first call.
  for (e in exprs) invisible(eval(e, env))
  timings <- bench::mark(
    exprs = exprs, env = env, iterations = iterations,
    check = FALSE, filter_gc = FALSE, memory = FALSE
  )
  median_s <- as.numeric(timings$median)
  names(median_s) <- names(exprs)
  report(title, median_s, names(peers))
}

# Like compare(), for a machine shared with other work: every round runs
# each expression once, in a fresh random order, so that a burst of load
# elsewhere falls on all of them alike rather than on the one expression
# whose iterations it happens to meet.
compare_interleaved <- function(title, ours, peers, env = parent.frame(), iterations = 10) {
  exprs <- c(ours, peers)
  for (e in exprs) invisible(eval(e, env))
  seconds <- matrix(NA_real_, iterations, length(exprs))
  for (i in seq_len(iterations)) {
    for (j in sample.int(length(exprs))) {
      start <- bench::hires_time()
      eval(exprs[[j]], env)
      seconds[i, j] <- bench::hires_time() - start
    }
  }
  median_s <- apply(seconds, 2, stats::median)
  names(median_s) <- names(exprs)
  report(title, median_s, names(peers))
}

# Prints each median with its ratio to the fastest peer; returns the ratios.
report <- function(title, median_s, peer_names) {
  fastest_peer <- min(median_s[peer_names])
  cat(sprintf("\n== %s\n", title))
  for (name in names(median_s)) {
    cat(sprintf("  %-40s %10.2f ms   %6.2fx fastest peer\n",
                name, 1e3 * median_s[[name]], median_s[[name]] / fastest_peer))
  }
  invisible(median_s / fastest_peer)
}

# The kernels are internal to the package (users call its verbs): kernel
# benchmarks reach them through the namespace.
attach_kernels <- function() {
  suppressMessages(library(brisvane))
  attach(asNamespace("brisvane"), name = "brisvane:kernels", warn.conflicts = FALSE)
}

# data.table's peer for a full grouped summary: the 11 statistics and the
# percentiles at `probs` (five of them) of column x per group g, by R's own
# functions with quantile(type = 2).  Shared by bench/summary.R (by) and
# bench/api.R (keyby, since that verb sorts its groups).
dt_full_summary <- function(dt, probs, keyby = FALSE) {
  j <- quote({
    q <- quantile(x, probs, type = 2, names = FALSE)
    s <- sd(x)
    nx <- length(x)
    sp <- s * sqrt((nx - 1) / nx)
    d <- x - mean(x)
    list(x_mean = mean(x), x_sd = s, x_se = s / sqrt(nx), x_min = min(x),
         x_max = max(x), x_sum = sum(x), x_median = median(x), x_mad = mad(x),
         x_iqr = q[4] - q[2], x_skew = sum(d^3) / (sp^3 * nx),
         x_kurtosis = sum(d^4) / (sp^4 * nx), x_p10 = q[1], x_p25 = q[2],
         x_p50 = q[3], x_p75 = q[4], x_p90 = q[5])
  })
  if (keyby) dt[, eval(j), keyby = g] else dt[, eval(j), by = g]
}

# Growth of the peak resident size of a fresh R process while it runs
# `call`, in bytes.  The process first defines the functions named in
# `helpers` (as this script has them) and runs `setup`, which makes its
# data; then the peak is reset (Linux: clear_refs 5), so that only the
# call's own memory counts, result included.  The process runs with the
# plain heap, which returns large freed blocks to the system: a warm heap
# would serve the call from memory left resident by earlier work.
peak_growth <- function(helpers, setup, call) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  definitions <- vapply(helpers, function(name) {
    paste(name, "<-", paste(deparse(get(name)), collapse = "\n"))
  }, "")
  writeLines(c(
    "suppressPackageStartupMessages(library(brisvane))",
    "status <- function(field) {",
    "  line <- grep(paste0('^', field, ':'), readLines('/proc/self/status'), value = TRUE)",
    "  1024 * as.numeric(gsub('[^0-9]', '', line))",
    "}",
    definitions,
    setup,
    "invisible(gc(full = TRUE))",
    "writeLines('5', '/proc/self/clear_refs')",
    "before <- status('VmRSS')",
    paste("result <-", call),
    "cat(status('VmHWM') - before, '\n')"
  ), script)
  out <- system2("env", c("-u", "MALLOC_MMAP_MAX_", "-u", "MALLOC_TRIM_THRESHOLD_",
                          file.path(R.home("bin"), "Rscript"), script), stdout = TRUE)
  as.numeric(out[length(out)])
}
