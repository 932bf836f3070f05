# Runs `code` with `n` threads in force, restoring the setting after.
with_threads <- function(n, code) {
  old <- options(brisvane.threads = n)
  on.exit(options(old))
  force(code)
}

# The thread counts whose results must all equal one thread's: two, the
# cores of a CI machine, and counts that do not divide the work evenly.
thread_counts <- c(2L, 3L, 7L)

# `expr` gives the same result, bit for bit, whatever the thread count.
expect_same_for_any_threads <- function(expr, info = NULL) {
  expr <- substitute(expr)
  env <- parent.frame()
  one <- with_threads(1L, eval(expr, env))
  for (n in thread_counts) {
    expect_same(with_threads(n, eval(expr, env)), one,
                label = sprintf("%s with %d threads", deparse1(expr), n), info = info)
  }
  invisible(one)
}
