# A user interrupt that arrives while a polling kernel runs must unwind
# through it, release its scratch memory and the protection of its result,
# and leave the next call working.
#
# The kernel runs over and over in a child R process; this process sends the
# child SIGINT, as Ctrl-C would.  The child notes whether the interrupt met
# it inside the kernel (the call of `kernel` on the stack), checks that the
# next call gives the first call's result, and after the last round reports
# how much R's heap and the process grew from the second round on: a result
# left protected or scratch left allocated by each interrupted call would add
# up over the rounds.
#
# One entry per polling kernel: an expression that makes its arguments, big
# enough that a call takes a while and that its result (R's heap) or its
# scratch (the process: 16 MB for group_unique_id, 20 MB for tab_count_dense)
# would show if an interrupted call left it behind.  An entry named
# "<kernel>, 2 threads" runs the kernel on two threads, whose scratch must
# go too.
interrupt_cases <- list(
  group_unique_id = quote({
    n <- 2e6
    list(sample.int(n, n, replace = TRUE), unname(split(seq_len(n), rep_len(seq_len(5e4), n))))
  }),
  tab_character_id = quote({
    list(sample(sprintf("level %d", 1:3000), 2e6, replace = TRUE), 4096L)
  }),
  tab_count_dense = quote({
    n <- 2e6
    x <- sample.int(1000L, n, replace = TRUE)
    y <- sample.int(1000L, n, replace = TRUE)
    list(x, c(1L, 1000L, 0L), y, c(1L, 1000L, 0L), integer(0), stats::runif(n), TRUE)
  }),
  # Summaries poll before every 256th group: many groups, each needing its
  # sort scratch (median, mad, percentiles).
  group_summary_dbl = quote({
    n <- 2e6
    list(stats::rnorm(n), unname(split(seq_len(n), rep_len(seq_len(2e4), n))),
         c("mean", "sd", "median", "mad", "p90"), 0.9, c(0L, 0L, 0L, 0L, 1L), FALSE)
  }),
  group_weighted_summary_dbl = quote({
    n <- 2e6
    list(stats::rnorm(n), stats::runif(n), unname(split(seq_len(n), rep_len(seq_len(2e4), n))),
         FALSE, FALSE, c("mean", "sd", "median", "p90"), 0.9, c(0L, 0L, 0L, 1L))
  }),
  # Groupings of many groups sort the rows by their combined keys, polling
  # within every pass, here split over two threads; the sort's scratch (64
  # MB) would show.
  grouping_codes = quote({
    options(brisvane.threads = 2)
    n <- 4e6
    list(list(sample.int(2e4, n, TRUE), sample.int(2e4, n, TRUE), stats::runif(n)), TRUE)
  }),
  # The streaming summary on two threads: the scatter by group and the
  # reducers of the stored groups poll on the main thread, the other thread
  # stops at its next batch of rows or groups.
  stream_summary_dbl = quote({
    options(brisvane.threads = 2)
    n <- 4e6
    list(stats::rnorm(n), NULL, sample.int(2e4L, n, replace = TRUE), 2e4L, FALSE, TRUE,
         c("mean", "sd", "median", "mad", "p90"), 0.9, c(0L, 0L, 0L, 0L, 1L), FALSE, TRUE)
  }),
  # Correlations poll once per pair: many columns of a few thousand rows.
  pwcorr_pearson = quote({
    list(replicate(100, stats::rnorm(1e4), simplify = FALSE), NULL, FALSE)
  }),
  pwcorr_spearman = quote({
    list(replicate(100, stats::rnorm(1e4), simplify = FALSE))
  }),
  # A string key on two threads: each numbers the string objects of its
  # rows, polling within its block, and the rows are renumbered by block.
  `grouping_codes, strings on 2 threads` = quote({
    options(brisvane.threads = 2)
    list(list(sample(sprintf("key %06d", 1:2e5), 4e6, TRUE)), TRUE)
  }),
  `group_unique_id, 2 threads` = quote({
    options(brisvane.threads = 2)
    n <- 2e6
    list(sample.int(1000L, n, replace = TRUE),
         unname(split(seq_len(n), rep_len(seq_len(5e4), n))))
  }),
  `group_summary_dbl, 2 threads` = quote({
    options(brisvane.threads = 2)
    n <- 2e6
    list(stats::rnorm(n), unname(split(seq_len(n), rep_len(seq_len(2e4), n))),
         c("mean", "sd", "median", "mad", "p90"), 0.9, c(0L, 0L, 0L, 0L, 1L), FALSE)
  }),
  # Weighted counts hand every row to the thread owning its cell (16 MB).
  `tab_count_dense, 2 threads` = quote({
    options(brisvane.threads = 2)
    n <- 2e6
    x <- sample.int(1000L, n, replace = TRUE)
    y <- sample.int(1000L, n, replace = TRUE)
    list(x, c(1L, 1000L, 0L), y, c(1L, 1000L, 0L), integer(0), stats::runif(n), TRUE)
  }),
  # The pairs of two variables' categories (16 MB), on two threads.
  `tab_pair_slots, 2 threads` = quote({
    options(brisvane.threads = 2)
    n <- 4e6
    list(sample.int(1000L, n, replace = TRUE), c(1L, 1000L, 0L),
         sample.int(1000L, n, replace = TRUE), c(1L, 1000L, 0L))
  }),
  # The p-values of the pairs come from R's pbeta, which may warn: on the
  # main thread once the threads have joined.
  `pwcorr_spearman, 2 threads` = quote({
    options(brisvane.threads = 2)
    list(replicate(100, stats::rnorm(2e4), simplify = FALSE))
  }),
  `pwcorr_pearson, 2 threads` = quote({
    options(brisvane.threads = 2)
    list(replicate(100, stats::rnorm(4e4), simplify = FALSE), NULL, FALSE)
  }),
  # Grouped correlations poll between groups, every 65,536 rows of pair
  # work; each thread's scratch holds a copy of its group's rows.
  `grouped_correlations, 2 threads` = quote({
    options(brisvane.threads = 2)
    n <- 2e6
    list(replicate(4, stats::rnorm(n), simplify = FALSE), NULL, FALSE, "kendall", NULL,
         rep(500L, n / 500))
  }),
  # Distinct doubles per group: the scatter by group (16 MB) polls within
  # its passes, the counting of the groups between them, on two threads.
  `stream_n_distinct, 2 threads` = quote({
    options(brisvane.threads = 2)
    n <- 4e6
    list(stats::runif(n), sample.int(1e5L, n, replace = TRUE), 1e5L, FALSE)
  }),
  # Recoding polls every 65,536 elements; its result (16 MB) would show.
  recode_apply = quote({
    rule <- function(code, lower, upper) {
      list(select = list(values = double(0), lower = lower, upper = upper, missing = FALSE),
           code = code)
    }
    list(stats::runif(2e6, 0, 100), lapply(0:9, function(k) rule(k, 10 * k, 10 * k + 5)),
         -1, double(0))
  }),
  # Rolling windows poll every 16,384 rows, here on two threads, with
  # windows of 100 periods: 1e6 rows in 1e4 units, a result of 8 MB.
  `panel_roll_stats, 2 threads` = quote({
    options(brisvane.threads = 2)
    n <- 1e6
    periods <- as.double(rep_len(1:100, n))
    codes <- rep(1:1e4, each = 100)
    order <- brisvane:::panel_roll_order(periods, codes, 1e4L)
    list(stats::rnorm(n), order$periods, order$rows, order$sizes, 100, "mean", FALSE)
  }),
  # Design-based variances poll after every PSU once 2^20 rows have passed,
  # here on two threads sharing the strata; the rows listed by PSU (16 MB)
  # would show.
  `survey_domain_variance, 2 threads` = quote({
    options(brisvane.threads = 2)
    n <- 4e6
    list(stats::rnorm(n), stats::runif(n), sample.int(1000L, n, TRUE), 1000L, numeric(1000),
         rep_len(1:20, 2000), sample.int(2000L, n, TRUE), 2000L, rep(1, 20), 0L, FALSE)
  }),
  # Row kernels poll every 65,536 rows, here on two threads; the result is
  # 8 MB.
  row_median_dbl = quote({
    options(brisvane.threads = 2)
    list(replicate(12, stats::rnorm(1e6), simplify = FALSE), FALSE)
  })
)

interrupt_child <- function(routine, setup, rounds, status_file) {
  c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(brisvane))",
    "set.seed(1)",
    sprintf("args <- %s", paste(deparse(setup), collapse = "\n")),
    sprintf("symbol <- getDLLRegisteredRoutines('brisvane')$.Call[['_brisvane_%s']]",
            sub(",.*", "", routine)),
    "kernel <- function() do.call(.Call, c(list(symbol), args))",
    "expected <- kernel()",
    sprintf("status <- '%s'", status_file),
    "say <- function(...) cat(..., '\\n', file = status, append = TRUE)",
    "rss <- function() as.numeric(gsub('[^0-9]', '', grep('^VmRSS', readLines('/proc/self/status'), value = TRUE)))",
    "heap <- function() sum(gc()[, 1] * c(56, 8))",
    "inside <- 0; same <- TRUE; r <- 0",
    sprintf("while (inside < %d && r < %d) {", rounds, 3 * rounds),
    "  r <- r + 1",
    "  where <- FALSE",
    "  say('ready', r)",
    "  tryCatch(withCallingHandlers(repeat kernel(), interrupt = function(cnd) {",
    "    where <<- any(vapply(sys.calls(), function(call) identical(call[[1]], quote(kernel)), TRUE))",
    "  }), interrupt = function(cnd) NULL)",
    "  inside <- inside + where",
    "  same <- same && identical(kernel(), expected)",
    "  if (r == 2) { heap2 <- heap(); rss2 <- rss() }",
    "}",
    "say('done', inside, same, heap() - heap2, 1024 * (rss() - rss2))"
  )
}

run_interrupted <- function(routine, rounds = 5) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  status_file <- file.path(dir, "status")
  script <- file.path(dir, "child.R")
  writeLines(interrupt_child(routine, interrupt_cases[[routine]], rounds, status_file), script)
  file.create(status_file)
  pid_file <- file.path(dir, "pid")
  # The shell's exec makes the recorded pid the R process itself.
  system2("sh", c("-c", shQuote(sprintf("echo $$ > %s; exec %s --no-save --no-restore -f %s >%s 2>&1",
                                        pid_file, file.path(R.home("bin"), "R"), script,
                                        file.path(dir, "log")))),
          wait = FALSE)
  pid <- function() suppressWarnings(as.integer(readLines(pid_file, warn = FALSE)[1]))
  signalled <- 0
  # Until the child is done or gone; bounded so that a child that never gets
  # ready fails the test rather than hanging it.
  for (step in seq_len(6000)) {
    Sys.sleep(0.05)
    lines <- readLines(status_file, warn = FALSE)
    if (any(startsWith(lines, "done"))) break
    if (!file.exists(pid_file) || is.na(pid())) next
    if (!tools::pskill(pid(), 0L)) break
    ready <- sum(startsWith(lines, "ready"))
    if (ready > signalled) {
      Sys.sleep(0.2)  # let the loop get into the kernel
      tools::pskill(pid(), tools::SIGINT)
      signalled <- ready
    }
  }
  done <- grep("^done", readLines(status_file, warn = FALSE), value = TRUE)
  if (length(done) != 1) {
    if (!is.na(pid())) tools::pskill(pid(), tools::SIGKILL)
    return(list(log = tail(readLines(file.path(dir, "log"), warn = FALSE), 5)))
  }
  fields <- strsplit(trimws(done), " +")[[1]]
  list(inside = as.integer(fields[2]), same = as.logical(fields[3]),
       heap_growth = as.numeric(fields[4]), rss_growth = as.numeric(fields[5]))
}

test_that("interrupted polling kernels release everything and keep working", {
  # Heavy: a child process per kernel, each interrupted round by round.  The
  # growth of the process is read from /proc/self/status (Linux).
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "/proc/self/status is not available")
  for (routine in names(interrupt_cases)) {
    rounds <- 5
    run <- run_interrupted(routine, rounds)
    expect_null(run$log, label = routine)
    if (!is.null(run$log)) next
    expect_same(run$inside, as.integer(rounds), label = routine)
    expect_true(run$same, label = routine)
    # Three rounds after the second: a result (4 MB or more) or a scratch
    # vector (16 MB or more) left behind by each interrupted call would pass
    # these bounds; the process size moves by a few MB on its own.
    expect_lt(run$heap_growth, 2^20)
    # AddressSanitizer's allocator holds freed memory back on purpose (its
    # quarantine), so under tools/check-sanitizers.sh the process grows
    # anyway; there the heap bound stands alone.
    if (!grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
      expect_lt(run$rss_growth, 32 * 2^20)
    }
  }
})
