# Small calls of every registered routine under gctorture(TRUE), which runs
# the garbage collector at every allocation, so that a value left
# unprotected across an allocation is freed (and its memory reused) at once.
# Each call must give exactly what the same call gives without torture: the
# same value, or an error with the same message.
#
#   Rscript tools/gctorture.R [--calls 12] [--seed 1]
#
# The calls are the fuzzer's (tests/testthat/helper-fuzz.R) over at most 8
# rows, three well-formed for one broken, so that the error paths are
# tortured too.  Run from the repository root with the package installed.
source("tools/options.R")
option <- tool_option
calls <- as.integer(option("calls", "12"))
seed <- as.integer(option("seed", "1"))

suppressPackageStartupMessages(library(brisvane))
source("tests/testthat/helper-fuzz.R")

describe <- function(outcome) {
  if (is.null(outcome$error)) "a value" else sprintf("error \"%s\"", outcome$error)
}

outcome <- function(f, args, torture) {
  tryCatch({
    if (torture) {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
    }
    list(value = do.call(f, args))
  }, error = function(e) list(error = conditionMessage(e)))
}

failures <- character(0)
total <- 0
for (target in paste0("routine:", fuzz_routines$routine)) {
  plan <- fuzz_target_plan(target)
  returned <- 0
  for (i in seq_len(calls)) {
    fuzz_seed(seed, target, i)
    mode <- if (i %% 4 == 0) "bad" else "valid"
    call_args <- suppressWarnings(fuzz_arguments(plan$routine, plan$kinds, mode,
                                                 n = fuzz_pick(c(0, 1, 2, 3, 5, 8))))
    plain <- outcome(plan$fun, call_args, FALSE)
    tortured <- outcome(plan$fun, call_args, TRUE)
    returned <- returned + is.null(plain$error)
    if (!identical(plain, tortured)) {
      failures <- c(failures, sprintf("%s call %d (seed %d, %s): %s under torture, %s without",
                                      target, i, seed, mode,
                                      describe(tortured), describe(plain)))
    }
  }
  total <- total + calls
  cat(sprintf("%-40s %3d calls, %3d returned\n", target, calls, returned))
}
cat(sprintf("gctorture: %d calls, %d differ from the same call without torture\n",
            total, length(failures)))
if (length(failures)) {
  cat(paste0("  ", failures, "\n"), sep = "")
  quit(status = 1)
}
