# The thread count in force, and where it comes from.

# A child R process with the given environment reports the count in force.
threads_in_child <- function(env = character(), code = "cat(brisvane::brisvane_threads())") {
  # a child that stops (a bad setting) reports its error as its output
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  env = c("_R_CHECK_LIMIT_CORES_=false", env),
                                  stdout = TRUE, stderr = TRUE))
  paste(out, collapse = "\n")
}

# A build without OpenMP runs one thread whatever the setting.
has_openmp <- with_threads(2L, brisvane_threads()) == 2L
threads_or_one <- function(n) as.character(if (has_openmp) n else 1L)

test_that("the option, then the environment variable, then the cores set the count", {
  expect_gte(as.integer(threads_in_child()), 1L)
  cases <- list(
    list(env = "BRISVANE_THREADS=3", threads = 3L),
    list(env = "OMP_THREAD_LIMIT=1", threads = 1L),
    list(env = "OMP_NUM_THREADS=1", threads = 1L),
    list(env = c("BRISVANE_THREADS=3", "OMP_THREAD_LIMIT=2"), threads = 2L),
    list(env = c("BRISVANE_THREADS=3", "_R_CHECK_LIMIT_CORES_=TRUE"), threads = 2L),
    list(env = c("BRISVANE_THREADS=3", "_R_CHECK_LIMIT_CORES_=false"), threads = 3L)
  )
  for (case in cases) {
    expect_equal(threads_in_child(case$env), threads_or_one(case$threads), info = case$env)
  }
  expect_equal(threads_in_child("BRISVANE_THREADS=3",
                                "options(brisvane.threads = 5); cat(brisvane::brisvane_threads())"),
               threads_or_one(5L))
})

test_that("brisvane_threads() sets the option and returns the old count", {
  with_threads(1L, {
    expect_identical(withVisible(brisvane_threads(2)), list(value = 1L, visible = FALSE))
    expect_identical(getOption("brisvane.threads"), 2L)
    expect_identical(brisvane_threads(), as.integer(threads_or_one(2L)))
  })
})

test_that("bad thread counts are refused by name", {
  for (bad in list(0, 1.5, NA, "2", c(1, 2), -1, Inf, 2^31)) {
    expect_error(brisvane_threads(bad), "`n` must be a whole number from 1 up.", fixed = TRUE,
                 class = "brisvane_error_argument")
  }
  with_threads("many", expect_error(
    brisvane_threads(), "The option `brisvane.threads` must be a whole number from 1 up.",
    fixed = TRUE
  ))
  expect_match(threads_in_child("BRISVANE_THREADS=lots"),
               "The environment variable `BRISVANE_THREADS` must be a whole number from 1 up.",
               fixed = TRUE)
})
