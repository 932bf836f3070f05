# Runs the test suite against the installed package and ends with one line
# "tests: N passed, N failed"; the exit status is non-zero on any failure.
# Not a CRAN check: tests marked skip_on_cran() (the multi-process ones) run.
Sys.setenv(NOT_CRAN = "true")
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
cat(sprintf("tests: %d passed, %d failed\n", passed, failed))
if (failed > 0 || passed == 0) quit(status = 1)
