# Shared by the benchmark scripts: installs missing peers and prints each
# expression's median time with its ratio to the fastest peer.
#
# Run a script with the package installed, from the repository root, e.g.
#   Rscript bench/rows.R
# and once more with freed memory kept for reuse, so that fresh page faults
# do not dominate kernels that return large vectors:
#   MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=1099511627776 Rscript bench/rows.R

# Missing peers come from the repositories that R is configured with.
source("tools/repos.R")

need <- function(...) {
  pkgs <- c(...)
  missing <- pkgs[!vapply(pkgs, requireNamespace, TRUE, quietly = TRUE)]
  if (length(missing)) install_from_repos(missing)
  invisible(lapply(pkgs, requireNamespace))
}

need("bench")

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
  fastest_peer <- min(median_s[names(peers)])
  cat(sprintf("\n== %s\n", title))
  for (name in names(exprs)) {
    cat(sprintf("  %-34s %10.2f ms   %6.2fx fastest peer\n",
                name, 1e3 * median_s[[name]], median_s[[name]] / fastest_peer))
  }
  invisible(median_s / fastest_peer)
}
