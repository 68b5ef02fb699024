# What velmora() reads from the values, the same on every input path: the
# range and scale checks, and -Inf (the log of a zero) as a missing value.

# The input paths of a plain numeric matrix `x`: as it is, as a data frame,
# and as a DelayedMatrix read whole (all pairs) or in column blocks
# (partners). Each gives the offsets and normalised values as a matrix.
input_paths <- function(x) {
  paths <- list(
    matrix = function(...) velmora(x, ...),
    `data frame` = function(...) velmora(as.data.frame(x), ...),
    `matrix, partners` = function(...) velmora(x, partners = 3, ...)
  )
  if (requireNamespace("DelayedArray", quietly = TRUE)) {
    delayed <- DelayedArray::DelayedArray(x)
    paths$DelayedMatrix <- function(...) velmora(delayed, ...)
    paths$`DelayedMatrix, partners` <- function(...) velmora(delayed, partners = 3, ...)
  }
  paths
}

test_that("-Inf is missing and NA in the result, with one message, on every input path", {
  x <- shifted_matrix()
  x[c(5, 100, 250)] <- -Inf
  x[7] <- Inf
  reference <- velmora(replace(x, is.infinite(x), NA))
  for (path in names(input_paths(x))) {
    messages <- character()
    fit <- withCallingHandlers(input_paths(x)[[path]](), message = function(m) {
      messages <<- c(messages, if (inherits(m, "velmora_minus_inf_message")) conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    expect_length(messages, 1L)
    expect_match(messages, "`x` has 3 values of -Inf", fixed = TRUE)
    normalised <- as.matrix(fit$normalised)
    expect_true(all(is.na(normalised[c(5, 100, 250)]) & !is.nan(normalised[c(5, 100, 250)])),
                label = path)
    # +Inf is missing too, but no measurement is infinite: it is kept, so
    # that it stays visible.
    expect_identical(normalised[7], Inf, label = path)
    if (!grepl("partners", path)) expect_equal(fit$offsets, reference$offsets, tolerance = 1e-12)
  }
  expect_no_message(velmora(replace(x, is.infinite(x), NA)))
})

test_that("a matrix normalised in place keeps its -Inf values, and the message says so", {
  x <- shifted_matrix()
  x[5] <- -Inf
  expect_message(velmora(x, in_place = TRUE), "they stay -Inf in `x`",
                 class = "velmora_minus_inf_message")
  expect_identical(x[5], -Inf)
})

test_that("the range and the scale are checked on every input path, infinite values or not", {
  x <- shifted_matrix()
  x[c(5, 9)] <- c(-Inf, Inf)
  far <- replace(x, 12, 1e200)
  for (path in names(input_paths(far))) {
    expect_error(suppressMessages(input_paths(far)[[path]]()), "must be a matrix of values from",
                 class = "velmora_input_error", label = path)
  }
  raw <- 2^x
  for (path in names(input_paths(raw))) {
    expect_warning(suppressMessages(input_paths(raw)[[path]]()),
                   "looks like raw intensities", class = "velmora_scale_warning", label = path)
  }
})
