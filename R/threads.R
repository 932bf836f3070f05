#' Threads the verbs use
#'
#' The verbs share their work between threads: rows, groups, table cells or
#' column pairs are split so that each is computed by one thread in the
#' order one thread alone would take, so results are identical for any
#' number of threads.
#'
#' The count in force is, in this order of precedence, the option
#' `brisvane.threads` (which `brisvane_threads(n)` sets), the environment
#' variable `BRISVANE_THREADS`, or else the cores available to the R
#' process: its CPU affinity is honoured, and so are `OMP_NUM_THREADS` and
#' `OMP_THREAD_LIMIT`. Under `R CMD check` (the environment variable
#' `_R_CHECK_LIMIT_CORES_` set to anything but `"false"`) it is at most 2.
#' A build of the package without OpenMP (as with the compiler of macOS
#' unless it is given an OpenMP runtime) uses one thread whatever the
#' setting. The workers of [partitions()] use one thread each unless its
#' `threads` argument asks for more, so that several workers on one machine
#' do not compete for its cores.
#'
#' @param n A whole number from 1 up: the threads to use from now on. Omit
#'   it to read the count in force.
#' @return The count in force; when `n` is given, invisibly, the count in
#'   force before.
#' @examples
#' brisvane_threads()
#' old <- brisvane_threads(1)
#' group_mean(airquality, "Temp", by = "Month")
#' brisvane_threads(old)
#' @export
brisvane_threads <- function(n) {
  if (missing(n)) return(threads_count())
  check_thread_count(n, "n")
  old <- threads_count()
  options(brisvane.threads = as.integer(n))
  invisible(old)
}

check_thread_count <- function(n, name) {
  if (!is_thread_count(n)) stop_arg(sprintf("`%s` must be a whole number from 1 up.", name))
}

# (the option holds an integer: Inf and counts beyond it are not counts)
is_thread_count <- function(n) {
  is.numeric(n) && length(n) == 1L && !is.na(n) && n >= 1 && n <= .Machine$integer.max &&
    n == trunc(n)
}
