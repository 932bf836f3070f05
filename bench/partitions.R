# Partitions through the future framework: 1e8 rows in 20 RDS files of
# 5e6 rows, written once to a temporary directory, summarised by a key that
# every file holds whole (500 keys per file, 10,000 rows per group) with
# five statistics, under plan(sequential) and plan(multisession, workers =
# 2).  Reported: both times, the speed-up, and the main process's peak
# resident memory (VmHWM) during each run against the size of the union in
# memory, which a single-process call would have to hold at least; then, for
# reference, the speed-up that two forked processes get on the machine.
#
# Then groups spread over every partition: 600,000 firms over 12 yearly
# files of 480,000 rows (each year holds 80% of the firms, one row each),
# summarised by firm through partitions on plan(multisession, workers = 4)
# against reading all files, binding them and summarising once; medians of
# five runs, and the first run of each.  The floor: the same four futures
# reading and summarising their files (one thread each) and sending the
# results back through a file each, as partitions() sends them from workers
# on this machine, without combining them; and, for reference, the same
# through future's connections.
#
#   Rscript bench/partitions.R            # 20 files of 5e6 rows, then the firms
#   Rscript bench/partitions.R 1e6        # 20 files of 1e6 rows, for a short run
#   Rscript bench/partitions.R spread     # the firms only
#
# The files are written uncompressed, so that reading one is bounded by the
# disk rather than by gzip; each run reads every file once.
library(brisvane)
library(future)

spread_only <- identical(commandArgs(TRUE)[1], "spread")
rows_per_file <- suppressWarnings(as.numeric(commandArgs(TRUE)[1]))
if (is.na(rows_per_file)) rows_per_file <- 5e6
stats <- c("n", "mean", "sd", "min", "max")
if (!spread_only) {
  n_files <- 20
  keys_per_file <- 500

  dir <- tempfile("brisvane-partitions")
  dir.create(dir)
  paths <- file.path(dir, sprintf("part%02d.rds", seq_len(n_files)))
  set.seed(1)
  union_bytes <- 0
  for (i in seq_len(n_files)) {
    part <- data.frame(
      key = sample(keys_per_file * (i - 1L) + seq_len(keys_per_file), rows_per_file, TRUE),
      x = rnorm(rows_per_file, 100, 15)
    )
    union_bytes <- union_bytes + as.numeric(utils::object.size(part))
    saveRDS(part, paths[i], compress = FALSE)
  }
  rm(part)
  invisible(gc())

  # Peak resident memory of this process since the last reset: writing 5 to
  # clear_refs sets the peak back to the current resident size (Linux).
  peak_mb <- function() {
    status <- readLines("/proc/self/status")
    as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
  }
  reset_peak <- function() writeLines("5", "/proc/self/clear_refs")

  run <- function(label) {
    invisible(gc())
    reset_peak()
    start <- peak_mb()
    seconds <- system.time(
      result <- group_summary(partitions(paths), "x", by = "key", stats = stats)
    )[["elapsed"]]
    cat(sprintf("%-34s %7.2f s   main-process peak %7.0f MB (at start %4.0f MB)\n",
                label, seconds, peak_mb(), start))
    list(seconds = seconds, peak = peak_mb(), result = result)
  }

  cat(sprintf("%d files of %.0f rows (%.0f rows), %d groups; union in memory: %.0f MB\n",
              n_files, rows_per_file, n_files * rows_per_file, n_files * keys_per_file,
              union_bytes / 2^20))

  plan(sequential)
  one_by_one <- run("plan(sequential)")
  plan(multisession, workers = 2)
  # Start the workers before timing: a session pays for that once.
  invisible(group_sum(partitions(paths[1]), "x", by = "key"))
  two_workers <- run("plan(multisession, workers = 2)")
  plan(sequential)

  stopifnot(identical(one_by_one$result, two_workers$result))
  cat(sprintf("speed-up on two workers: %.2fx\n", one_by_one$seconds / two_workers$seconds))
  cat(sprintf("main-process peak / union: sequential %.2f, multisession %.2f\n",
              one_by_one$peak / (union_bytes / 2^20), two_workers$peak / (union_bytes / 2^20)))

  # What two processes gain on this machine without future: the same reads
  # and summaries forked by parallel::mclapply() against lapply().  On a
  # machine shared with other work this, not the framework, bounds the
  # speed-up above.
  summarise_file <- function(path) group_summary(readRDS(path), "x", by = "key", stats = stats)
  forked <- system.time(parallel::mclapply(paths, summarise_file, mc.cores = 2))[["elapsed"]]
  plain <- system.time(lapply(paths, summarise_file))[["elapsed"]]
  cat(sprintf("without future: lapply %.2f s, mclapply on two cores %.2f s, speed-up %.2fx\n",
              plain, forked, plain / forked))
  unlink(dir, recursive = TRUE)
}

# Groups spread over the partitions: firms over yearly files.
n_firms <- 6e5
n_years <- 12
dir <- tempfile("brisvane-firms")
dir.create(dir)
years <- file.path(dir, sprintf("year%02d.rds", seq_len(n_years)))
set.seed(2)
for (i in seq_len(n_years)) {
  firm <- sort(sample(n_firms, 0.8 * n_firms))
  saveRDS(data.frame(firm = firm, x = rnorm(length(firm), 100, 15)), years[i], compress = FALSE)
}

# All files read and bound column by column, as one data frame.
read_bound <- function(paths) {
  parts <- lapply(paths, readRDS)
  columns <- lapply(stats::setNames(nm = names(parts[[1L]])), function(name) {
    unlist(lapply(parts, `[[`, name), use.names = FALSE)
  })
  as.data.frame(columns)
}

calls <- list(
  group_summary = function(data) group_summary(data, "x", by = "firm", stats = stats),
  group_mean = function(data) group_mean(data, "x", by = "firm")
)

# The partitions' results on four workers, not combined: through a file
# each, or through future's connections.
sent_back <- function(f, through_files = TRUE) {
  chunks <- split(years, rep(1:4, each = n_years / 4))
  drop <- tempfile("sent-back")
  dir.create(drop)
  on.exit(unlink(drop, recursive = TRUE))
  back <- future.apply::future_lapply(seq_along(chunks), function(k) {
    old <- brisvane_threads(1)
    on.exit(brisvane_threads(old))
    results <- lapply(chunks[[k]], function(path) f(readRDS(path)))
    if (!through_files) return(results)
    path <- file.path(drop, paste0(k, ".rds"))
    saveRDS(results, path, compress = FALSE)
    path
  }, future.packages = "brisvane", future.chunk.size = 1L)
  if (through_files) lapply(back, readRDS) else back
}
plan(multisession, workers = 4)
invisible(group_sum(partitions(years[1]), "x", by = "firm"))
cat(sprintf("\n%d firms over %d files of %.0f rows, plan(multisession, workers = 4), %d threads here\n",
            n_firms, n_years, 0.8 * n_firms, brisvane_threads()))
for (verb in names(calls)) {
  f <- calls[[verb]]
  seconds <- matrix(NA_real_, 5, 4, dimnames = list(NULL, c("bound", "partitions", "floor", "connections")))
  for (r in 1:5) {
    seconds[r, "bound"] <- system.time(bound <- f(read_bound(years)))[["elapsed"]]
    seconds[r, "partitions"] <- system.time(parted <- f(partitions(years)))[["elapsed"]]
    seconds[r, "floor"] <- system.time(sent_back(f))[["elapsed"]]
    seconds[r, "connections"] <- system.time(sent_back(f, through_files = FALSE))[["elapsed"]]
  }
  stopifnot(isTRUE(all.equal(as.list(parted), as.list(bound), tolerance = 1e-12)))
  median_s <- apply(seconds, 2, stats::median)
  cat(sprintf(paste("%-14s read, bind, summarise once %5.2f s | partitions %5.2f s (%.1fx;",
                    "first run %5.2f s) | floor %5.2f s, partitions / floor %.1fx",
                    "| through connections %5.2f s\n"),
              verb, median_s[1], median_s[2], median_s[2] / median_s[1], seconds[1, 2],
              median_s[3], median_s[2] / median_s[3], median_s[4]))
}
plan(sequential)
unlink(dir, recursive = TRUE)
