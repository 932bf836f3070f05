# The "groupby" task of the public database-like operations benchmark, as
# data.table, collapse, dplyr, duckdb and polars report on it: the verbs end
# to end (grouping built in the call, a data frame in, a result out) against
# the peers' current releases, at 1 and at 2 threads for every tool.
#
#   Rscript bench/dbbench.R                 N = 1e7, K = 100, 0% and 5% NA
#   Rscript bench/dbbench.R 1e6 100 0       N, K and the share of NA
#
# Every answer is checked against data.table's before it is timed; each time
# is the median of three runs after one untimed run, and each tool's peak
# memory above the data is printed beside the times.  duckdb (SQL GROUP BY
# over an in-memory table) joins the peers where it is installed, since it
# compiles for a long time.
source("bench/common.R")
need("collapse", "data.table")
# collapse is attached because fsummarise() recognises its fast functions by
# their plain names (`collapse::fsum` inside it would run once per group).
suppressPackageStartupMessages({
  library(brisvane)
  library(data.table)
  library(collapse)
})
with_duckdb <- requireNamespace("duckdb", quietly = TRUE)

args <- commandArgs(TRUE)
N <- if (length(args) >= 1) as.numeric(args[1]) else 1e7
K <- if (length(args) >= 2) as.numeric(args[2]) else 100
shares <- if (length(args) >= 3) as.numeric(args[3]) else c(0, 0.05)

# The benchmark's table: keys id1, id2 (K strings), id3 (N / K strings), id4,
# id5 (integers 1..K), id6 (integers 1..N / K); values v1 (1..5), v2 (1..15)
# and v3 (uniform on 0..100, six decimals); rows in random order.  With NA,
# 5% of each key's distinct values and 5% of each value column are missing.
db_table <- function(N, K, na_share, seed = 108) {
  set.seed(seed)
  keys <- function(n_distinct, as_text) {
    values <- seq_len(n_distinct)
    if (na_share > 0) values[sample(n_distinct, ceiling(na_share * n_distinct))] <- NA
    drawn <- values[sample.int(n_distinct, N, TRUE)]
    if (is.null(as_text)) drawn else ifelse(is.na(drawn), NA_character_, sprintf(as_text, drawn))
  }
  with_missing <- function(v) {
    if (na_share > 0) v[sample.int(N, ceiling(na_share * N))] <- NA
    v
  }
  data.frame(
    id1 = keys(K, "id%03d"), id2 = keys(K, "id%03d"), id3 = keys(N / K, "id%010d"),
    id4 = keys(K, NULL), id5 = keys(K, NULL), id6 = keys(N / K, NULL),
    v1 = with_missing(sample.int(5L, N, TRUE)), v2 = with_missing(sample.int(15L, N, TRUE)),
    v3 = with_missing(round(runif(N, max = 100), 6)),
    stringsAsFactors = FALSE
  )
}

# Each question as the verbs, data.table, collapse and duckdb answer it; every
# answer is a data frame of the keys (sorted) and the values.
questions <- list(
  q1 = list(
    text = "sum v1 by id1",
    brisvane = function(d) group_sum(d, "v1", by = "id1", na_rm = TRUE),
    data.table = function(dt) dt[, .(v1 = sum(v1, na.rm = TRUE)), keyby = id1],
    collapse = function(d) fsummarise(fgroup_by(d, id1), v1 = fsum(v1, fill = TRUE)),
    sql = "SELECT id1, SUM(v1) AS v1 FROM x GROUP BY id1"
  ),
  q2 = list(
    text = "sum v1 by id1:id2",
    brisvane = function(d) group_sum(d, "v1", by = c("id1", "id2"), na_rm = TRUE),
    data.table = function(dt) dt[, .(v1 = sum(v1, na.rm = TRUE)), keyby = .(id1, id2)],
    collapse = function(d) fsummarise(fgroup_by(d, id1, id2), v1 = fsum(v1, fill = TRUE)),
    sql = "SELECT id1, id2, SUM(v1) AS v1 FROM x GROUP BY id1, id2"
  ),
  q3 = list(
    text = "sum v1, mean v3 by id3",
    brisvane = function(d) {
      g <- as_grouping(d, "id3")
      cbind(group_sum(d, "v1", by = g, na_rm = TRUE), v3 = group_mean(d, "v3", by = g, na_rm = TRUE)$v3)
    },
    data.table = function(dt) dt[, .(v1 = sum(v1, na.rm = TRUE), v3 = mean(v3, na.rm = TRUE)), keyby = id3],
    collapse = function(d) fsummarise(fgroup_by(d, id3),
                                                v1 = fsum(v1, fill = TRUE), v3 = fmean(v3)),
    sql = "SELECT id3, SUM(v1) AS v1, AVG(v3) AS v3 FROM x GROUP BY id3"
  ),
  q4 = list(
    text = "mean v1:v3 by id4",
    brisvane = function(d) group_mean(d, c("v1", "v2", "v3"), by = "id4", na_rm = TRUE),
    data.table = function(dt) dt[, lapply(.SD, mean, na.rm = TRUE), keyby = id4, .SDcols = v1:v3],
    collapse = function(d) fmean(fgroup_by(fselect(d, id4, v1:v3), id4)),
    sql = "SELECT id4, AVG(v1) AS v1, AVG(v2) AS v2, AVG(v3) AS v3 FROM x GROUP BY id4"
  ),
  q5 = list(
    text = "sum v1:v3 by id6",
    brisvane = function(d) group_sum(d, c("v1", "v2", "v3"), by = "id6", na_rm = TRUE),
    data.table = function(dt) dt[, lapply(.SD, sum, na.rm = TRUE), keyby = id6, .SDcols = v1:v3],
    collapse = function(d) fsum(fgroup_by(fselect(d, id6, v1:v3), id6), fill = TRUE),
    sql = "SELECT id6, SUM(v1) AS v1, SUM(v2) AS v2, SUM(v3) AS v3 FROM x GROUP BY id6"
  ),
  q6 = list(
    text = "median v3, sd v3 by id4, id5",
    brisvane = function(d) group_summary(d, "v3", by = c("id4", "id5"), stats = c("median", "sd"),
                                         na_rm = TRUE),
    data.table = function(dt) dt[, .(median_v3 = median(v3, na.rm = TRUE), sd_v3 = sd(v3, na.rm = TRUE)),
                                 keyby = .(id4, id5)],
    collapse = function(d) fsummarise(fgroup_by(d, id4, id5),
                                                median_v3 = fmedian(v3), sd_v3 = fsd(v3)),
    sql = "SELECT id4, id5, MEDIAN(v3) AS median_v3, STDDEV_SAMP(v3) AS sd_v3 FROM x GROUP BY id4, id5"
  ),
  q7 = list(
    text = "max v1 - min v2 by id3",
    brisvane = function(d) {
      g <- as_grouping(d, "id3")
      r <- group_summary(d, "v1", by = g, stats = "max", na_rm = TRUE)
      r$range_v1_v2 <- r$v1_max - group_summary(d, "v2", by = g, stats = "min", na_rm = TRUE)$v2_min
      r[c("id3", "range_v1_v2")]
    },
    data.table = function(dt) dt[, .(range_v1_v2 = max(v1, na.rm = TRUE) - min(v2, na.rm = TRUE)),
                                 keyby = id3],
    collapse = function(d) fsummarise(fgroup_by(d, id3),
                                                range_v1_v2 = fmax(v1) - fmin(v2)),
    sql = "SELECT id3, MAX(v1) - MIN(v2) AS range_v1_v2 FROM x GROUP BY id3"
  ),
  # cor_pairs() correlates each pair on its complete rows; base R's cor()
  # does so with use = "na.or.complete" (the same as its default without NA)
  q9 = list(
    text = "squared correlation of v1 and v2 by id2, id4",
    brisvane = function(d) {
      r <- cor_pairs(d, c("v1", "v2"), by = c("id2", "id4"))
      data.frame(id2 = r$id2, id4 = r$id4, r2 = r$r^2)
    },
    data.table = function(dt) dt[, .(r2 = cor(v1, v2, use = "na.or.complete")^2), keyby = .(id2, id4)],
    collapse = function(d) fsummarise(fgroup_by(d, id2, id4),
                                                r2 = cor(v1, v2, use = "na.or.complete")^2),
    sql = "SELECT id2, id4, POWER(CORR(v1, v2), 2) AS r2 FROM x GROUP BY id2, id4"
  ),
  # the count is of v3's values, as the verbs' "n" counts them (the same as
  # the rows' count without NA)
  q10 = list(
    text = "sum v3, count by id1:id6",
    brisvane = function(d) group_summary(d, "v3", by = paste0("id", 1:6), stats = c("sum", "n"),
                                         na_rm = TRUE),
    data.table = function(dt) dt[, .(v3 = sum(v3, na.rm = TRUE), count = sum(!is.na(v3))),
                                 keyby = .(id1, id2, id3, id4, id5, id6)],
    collapse = function(d) fsummarise(fgroup_by(d, id1, id2, id3, id4, id5, id6),
                                                v3 = fsum(v3, fill = TRUE), count = fnobs(v3)),
    sql = paste("SELECT id1, id2, id3, id4, id5, id6, SUM(v3) AS v3, COUNT(v3) AS count",
                "FROM x GROUP BY id1, id2, id3, id4, id5, id6")
  )
)

# The values of an answer, in the order of its keys (data.table's keyby and
# the verbs sort; collapse's and duckdb's order is put right here), for the
# check against data.table.
answer_values <- function(a, n_keys) {
  a <- as.data.frame(a)
  keys <- a[seq_len(n_keys)]
  a <- a[do.call(order, c(unname(as.list(keys)), list(na.last = TRUE, method = "radix"))), , drop = FALSE]
  lapply(unname(as.list(a[-seq_len(n_keys)])), as.numeric)
}

check_answer <- function(name, tool, got, want, n_keys) {
  same <- isTRUE(all.equal(answer_values(got, n_keys), answer_values(want, n_keys), tolerance = 1e-9))
  if (!same) stop(sprintf("%s: %s's answer differs from data.table's", name, tool), call. = FALSE)
}

seconds <- function(f) {
  invisible(f())
  stats::median(vapply(1:3, function(i) bench::system_time(f())[["real"]], 0))
}

# The memory a call adds at its peak (MB), scratch and threads' stacks
# included: the process's high-water mark over its resident size before the
# call, after resetting the mark (Linux only; NA elsewhere).
peak_mb <- function(f) {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  status_mb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  gc()
  before <- status_mb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  invisible(f())
  status_mb("VmHWM") - before
}

# Seconds (the median of three runs after one untimed run) or peak memory
# (MB above the data, one run) of every tool on every question, at 1 and 2
# threads.
run_share <- function(na_share, measure) {
  d <- db_table(N, K, na_share)
  dt <- as.data.table(d)
  con <- NULL
  if (with_duckdb) {
    con <- DBI::dbConnect(duckdb::duckdb())
    on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
    duckdb::duckdb_register(con, "x", d)
  }
  rows <- list()
  for (threads in c(1L, 2L)) {
    set_threads(threads)
    if (!is.null(con)) DBI::dbExecute(con, sprintf("SET threads TO %d", threads))
    for (name in names(questions)) {
      q <- questions[[name]]
      n_keys <- if (name == "q10") 6L else if (name %in% c("q2", "q6", "q9")) 2L else 1L
      tools <- list(brisvane = function() q$brisvane(d), data.table = function() q$data.table(dt),
                    collapse = function() q$collapse(d))
      if (!is.null(con)) tools$duckdb <- function() DBI::dbGetQuery(con, q$sql)
      if (measure == "seconds") {
        want <- q$data.table(dt)
        for (tool in setdiff(names(tools), "data.table")) check_answer(name, tool, tools[[tool]](), want, n_keys)
      }
      values <- vapply(tools, if (measure == "seconds") seconds else peak_mb, 0)
      rows[[length(rows) + 1L]] <- data.frame(
        na = na_share, threads = threads, q = name, question = q$text, as.list(values),
        check.names = FALSE
      )
    }
  }
  do.call(rbind, rows)
}

# The peak memory is read off the process's resident size, so that native
# scratch counts too; it shows only if freed blocks go back to the system,
# which needs glibc's mmap threshold fixed (it rises to 32 MB as large blocks
# are freed, and keeps them).  A fixed threshold also slows every tool's
# large allocations, unevenly, so the memory is measured in a process of its
# own and the times in this one.
memory_file <- Sys.getenv("BRISVANE_DBBENCH_MEMORY")
if (nzchar(memory_file)) {
  saveRDS(do.call(rbind, lapply(shares, run_share, measure = "memory")), memory_file)
  quit(save = "no")
}

memory_of <- function(na_share) {
  if (.Platform$OS.type != "unix") return(NULL)
  file <- tempfile(fileext = ".rds")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  system2(file.path(R.home("bin"), "Rscript"), c(script, N, K, na_share),
          env = c("MALLOC_MMAP_THRESHOLD_=131072", paste0("BRISVANE_DBBENCH_MEMORY=", file)))
  readRDS(file)
}

report_share <- function(na_share) {
  times <- run_share(na_share, "seconds")
  tools <- setdiff(names(times), c("na", "threads", "q", "question"))
  out <- times
  out[tools] <- lapply(times[tools], signif, 3)
  out$ratio <- round(times$brisvane / do.call(pmin, unname(times[setdiff(tools, "brisvane")])), 2)
  memory <- memory_of(na_share)
  if (!is.null(memory)) out[paste(tools, "MB")] <- lapply(memory[tools], round)
  out
}

available <- if (requireNamespace("parallelly", quietly = TRUE)) parallelly::availableCores() else NA
options(width = 200)
cat(sprintf("N = %g, K = %g; %s cores available to this process (%d in the machine)\n",
            N, K, available, parallel::detectCores()))
for (na_share in shares) {
  print(report_share(na_share), row.names = FALSE)
}
