# The four classes every condition raised by a C++ exception carries.
cpp_classes <- function(first) c(first, "C++Error", "error", "condition")

# Calls a registered routine by name.
routine <- function(name, ...) .Call(paste0("_velmora_", name), ...)

# The condition a call raises, or NULL.
condition_of <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# Expects an error with exactly this message and this first class.
expect_cpp_error <- function(expr, message, class = "std::invalid_argument") {
  err <- condition_of(expr)
  expect_false(is.null(err))
  expect_identical(conditionMessage(err), message)
  expect_identical(class(err), cpp_classes(class))
}

# Expects an input error of the exported functions with exactly this
# message, and no warning on the way.
expect_input_error <- function(expr, message) {
  warnings <- character()
  err <- withCallingHandlers(condition_of(expr), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_s3_class(err, "velmora_input_error")
  expect_identical(conditionMessage(err), message)
  expect_identical(warnings, character())
}
