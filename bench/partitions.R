# Partitions through the future framework: 1e8 rows in 20 RDS files of
# 5e6 rows, written once to a temporary directory, summarised by a key that
# every file holds whole (500 keys per file, 10,000 rows per group) with
# five statistics, under plan(sequential) and plan(multisession, workers =
# 2).  Reported: both times, the speed-up, and the main process's peak
# resident memory (VmHWM) during each run against the size of the union in
# memory, which a single-process call would have to hold at least; then, for
# reference, the speed-up that two forked processes get on the machine.
#
#   Rscript bench/partitions.R            # 20 files of 5e6 rows
#   Rscript bench/partitions.R 1e6        # 20 files of 1e6 rows, for a short run
#
# The files are written uncompressed, so that reading one is bounded by the
# disk rather than by gzip; each run reads every file once.
library(brisvane)
library(future)

rows_per_file <- as.numeric(commandArgs(TRUE)[1])
if (is.na(rows_per_file)) rows_per_file <- 5e6
n_files <- 20
keys_per_file <- 500
stats <- c("n", "mean", "sd", "min", "max")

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
