# A short seeded run of the fuzzer of helper-fuzz.R (the long run is
# `Rscript tools/fuzz.R --calls 10000`): random calls of every registered
# routine and every exported function either return a value of their kind or
# fail with a documented message, and never warn.

test_that("random calls return or fail with documented messages", {
  targets <- fuzz_targets()
  for (target in targets) {
    run <- fuzz_target(target, calls = 25, seed = 20261216)
    expect_same(run$failures, character(0), label = target)
    expect_equal(sum(run$counts), 25)
  }
})

test_that("the message list accepts documented messages only", {
  expect_true(fuzz_documented("Group sizes must be nonnegative."))
  expect_true(fuzz_documented("Invalid input type, expected 'double' actual 'NULL'"))
  expect_false(fuzz_documented("Group sizes must be nonnegative"))
  expect_false(fuzz_documented("cannot allocate vector of size 8.0 Gb"))
})
