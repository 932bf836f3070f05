# The long fuzzing run: seeded random calls of every registered routine and
# every exported function (see tests/testthat/helper-fuzz.R for the argument
# generators, the routine table and what makes an error documented).
#
#   Rscript tools/fuzz.R [--calls 10000] [--seed 1] [--target PATTERN]
#
# --target keeps the targets that match a regular expression: "^routine:"
# for the registered routines alone, "row_sum_dbl$" for one kernel both ways.
#
# Each target runs in a child R process, so that a crash or a hang (a child
# that outlives --timeout seconds) is reported with the call that caused it
# instead of ending the run.  A failing call is replayed with
#   Rscript tools/fuzz.R --target '^<target>$' --seed <seed> --first <i> --calls 1
# Run from the repository root with the package installed.  Exits non-zero on
# any crash, hang, warning, undocumented error or result of the wrong kind.

source("tools/options.R")
option <- tool_option
calls <- as.integer(option("calls", "10000"))
seed <- as.integer(option("seed", "1"))
first <- as.integer(option("first", "1"))
timeout <- as.numeric(option("timeout", "1800"))
only <- option("target", NA)
worker <- option("worker", NA)

suppressPackageStartupMessages(library(brisvane))
source("tests/testthat/helper-fuzz.R")

if (!is.na(worker)) {
  # A child: run one target, report its counts and failures as lines.
  run <- fuzz_target(worker, calls, seed, progress = option("progress", NULL), first = first)
  cat(sprintf("COUNTS %s %d %d %d\n", worker, run$counts[["ok"]], run$counts[["error"]],
              run$counts[["failed"]]))
  if (length(run$failures)) cat(paste0("FAILURE ", run$failures, "\n"), sep = "")
  quit(status = 0)
}

targets <- if (is.na(only)) fuzz_targets() else grep(only, fuzz_targets(), value = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
progress <- tempfile("fuzz-progress")
problems <- character(0)
total <- c(ok = 0, error = 0, failed = 0)
cat(sprintf("%-44s %8s %8s %8s %8s\n", "target", "calls", "returned", "errors", "failed"))
for (target in targets) {
  unlink(progress)
  out <- suppressWarnings(system2(
    "timeout", c(timeout, rscript, "tools/fuzz.R", "--worker", target, "--calls", calls,
                 "--seed", seed, "--first", first, "--progress", progress),
    stdout = TRUE, stderr = TRUE
  ))
  status <- attr(out, "status")
  counts_line <- grep("^COUNTS ", out, value = TRUE)
  if (length(counts_line) != 1 || (!is.null(status) && status != 0)) {
    last <- if (file.exists(progress)) readLines(progress, warn = FALSE) else "?"
    what <- if (identical(status, 124L)) {
      "hang (timeout)"
    } else if (any(grepl("^Execution halted", out))) {
      "error in the fuzzer itself"  # an R error outside the guarded calls
    } else {
      sprintf("crash (status %s)", format(status))
    }
    problems <- c(problems, sprintf("%s: %s at call %s (seed %d)", target, what, last[1], seed))
    cat(tail(out, 20), sep = "\n")
    next
  }
  n <- as.numeric(strsplit(counts_line, " ")[[1]][3:5])
  total <- total + n
  cat(sprintf("%-44s %8d %8d %8d %8d\n", target, as.integer(sum(n)), as.integer(n[1]),
              as.integer(n[2]), as.integer(n[3])))
  problems <- c(problems, sub("^FAILURE ", "", grep("^FAILURE ", out, value = TRUE)))
}
cat(sprintf("fuzz: %d targets, %d calls, %d returned, %d documented errors, %d failed, %d crashes or hangs\n",
            length(targets), as.integer(sum(total)), as.integer(total[["ok"]]),
            as.integer(total[["error"]]), as.integer(total[["failed"]]),
            sum(grepl(": (crash|hang)", problems))))
if (length(problems)) {
  cat(paste0("  ", problems, "\n"), sep = "")
  quit(status = 1)
}
