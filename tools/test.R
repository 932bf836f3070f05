# Runs the test suite against the installed package (`make test` installs the
# tree first).  The last two lines are "skipped: N" and then
# "tests: N passed, N failed"; the exit status is non-zero on any failure.
# With BRISVANE_SKIPS set to a file name, the reason of every skipped test is
# written there, one a line, for .ci/run to check.
# Not a CRAN check: tests marked skip_on_cran() (the multi-process ones) run.
Sys.setenv(NOT_CRAN = "true")
testthat::set_max_fails(Inf)
results <- testthat::test_dir(
  "tests/testthat",
  package = "brisvane",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
summary <- as.data.frame(results)
passed <- sum(summary$passed)
failed <- sum(summary$failed) + sum(summary$error)

skip_reasons <- unlist(lapply(results, function(test) {
  skips <- Filter(function(e) inherits(e, "expectation_skip"), test$results)
  vapply(skips, function(e) sub("^Reason: ", "", conditionMessage(e)), "")
}))
skips_file <- Sys.getenv("BRISVANE_SKIPS")
if (nzchar(skips_file)) writeLines(as.character(skip_reasons), skips_file)

cat(sprintf("skipped: %d\n", length(skip_reasons)))
cat(sprintf("tests: %d passed, %d failed\n", passed, failed))
if (failed > 0 || passed == 0) quit(status = 1)
