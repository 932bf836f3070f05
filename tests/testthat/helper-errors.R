# An error whose message is exactly `message` and that carries no call, as
# every check of the verbs and every kernel raises it.
expect_error_no_call <- function(expr, message) {
  err <- tryCatch(expr, error = identity)
  expect_s3_class(err, "error")
  expect_identical(conditionMessage(err), message)
  expect_null(conditionCall(err))
}
