# An error whose message is exactly `message` and that carries no call, as
# every check of the verbs and every kernel raises it.  Its class says who
# raised it: a kernel's message (one of those helper-fuzz.R lists) comes as a
# plain error; any other is a verb's refusal, of classes
# c("brisvane_error_<kind>", "brisvane_error", "error", "condition"), of the
# kind `class` when it is given.
expect_error_no_call <- function(expr, message, class = NULL) {
  err <- tryCatch(expr, error = identity)
  expect_s3_class(err, "error")
  expect_same(conditionMessage(err), message)
  expect_null(conditionCall(err))
  if (is.null(class) && fuzz_documented(message)) {
    expect_false(inherits(err, "brisvane_error"))
    return(invisible(err))
  }
  expect_same(class(err)[-1L], c("brisvane_error", "error", "condition"))
  if (is.null(class)) expect_match(class(err)[1L], "^brisvane_error_[a-z]+$")
  else expect_same(class(err)[1L], class)
  invisible(err)
}
