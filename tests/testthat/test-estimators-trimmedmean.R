kernel_trim_message <- paste0(
  "'trim' must be a value between 0 and 0.5 (i.e. at 0.5 one would trim 50% from both sides, ",
  "ergo there are no data to be used)"
)

# A heavy-tailed sample, so that trimming changes the answer, with some
# missing values of every kind when asked for.
trimmed_sample <- function(n, with_missing) {
  x <- rcauchy(n, location = 3)
  if (with_missing && n > 1) {
    x[sample.int(n, max(1, n %/% 4))] <- sample(c(NA, NaN, Inf, -Inf), max(1, n %/% 4), TRUE)
  }
  x
}

test_that("vector_trimmedmean agrees with R's trimmed mean over random vectors", {
  set.seed(20240601)
  cases <- expand.grid(n = c(1, 2, 3, 4, 5, 9, 10, 17, 50, 101),
                       trim = c(0, 0.1, 0.2, 0.25, 0.3, 0.4999),
                       na_mode = c("unchecked", "present", "check"),
                       min_value_count = c(1L, 4L), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    x <- trimmed_sample(case$n, with_missing = case$na_mode != "unchecked")
    expect_equal(
      routine("vector_trimmedmean", x, case$min_value_count, case$trim, case$na_mode),
      trimmedmean_reference(x, case$trim, case$min_value_count),
      tolerance = 1e-12, info = paste(names(case), case, collapse = " ")
    )
  }
})

test_that("vector_trimmedmean gives the documented values", {
  cases <- list(
    list(x = 1:10 + 0, trim = 0.2, expected = 5.5),           # k = 2: mean of 3 ... 8
    list(x = c(1, 2, 3, 100), trim = 0.25, expected = 2.5),   # k = 1
    list(x = c(9, 1, 4, 2, 8, 3, 7, 5, 6), trim = 0.1, expected = 5), # k = 0: plain mean
    list(x = c(0.1, 0.7), trim = 0.4, expected = (0.1 + 0.7) * 0.5),
    list(x = c(3, NA, 1, 2), trim = 0.2, expected = 2)
  )
  for (case in cases) {
    expect_identical(routine("vector_trimmedmean", case$x, 1L, case$trim, "check"),
                     case$expected)
  }
})

test_that("vector_trimmedmean checks min_value_count, then the length, then na_mode, then trim", {
  expect_check_order("vector_trimmedmean",
                     list(x = c(1, 2, 3), min_value_count = 1L, trim = 0.2, na_mode = "check"),
                     list(list("min_value_count", 0L, "min_value_count"),
                          list("na_mode", "bad", "na_mode"),
                          list("trim", 0.5, "trim")))
  expect_identical(routine("vector_trimmedmean", c(1, 2), 3L, 0.5, "bad"), NaN)
  # The entry's own check reports a bad trim, so R never sees the kernel's message.
  for (trim in c(-0.1, NaN, Inf)) {
    expect_cpp_error(routine("vector_trimmedmean", c(1, 2, 3), 1L, trim, "check"),
                     check_message$trim)
  }
})

test_that("vector_trimmedmean gives NaN when too few values are finite", {
  expect_identical(routine("vector_trimmedmean", c(3, NA, 1, Inf), 3L, 0.2, "present"), NaN)
  expect_identical(routine("vector_trimmedmean", c(NaN, NaN), 1L, 0.2, "check"), NaN)
})

test_that("vector_trimmedmean leaves its input vector untouched", {
  x <- c(5, NA, 1, 4, 2, 9, 3, 8)
  routine("vector_trimmedmean", x, 1L, 0.25, "present")
  expect_identical(x, c(5, NA, 1, 4, 2, 9, 3, 8))
})

test_that("the trimmed-mean kernels check trim before looking at the values", {
  k <- kernel_module()
  for (trim in c(0.5, -0.1, NaN)) {
    expect_cpp_error(k$k_trimmedmean_vector(numeric(0), 1L, TRUE, trim), kernel_trim_message)
    expect_cpp_error(k$k_trimmedmean_matrixrows(matrix(numeric(0), 0, 0), 1L, TRUE, trim),
                     kernel_trim_message)
  }
})

test_that("per-row trimmed means agree with R's trimmed mean of each row's finite values", {
  k <- kernel_module()
  set.seed(7)
  # The kernel is chosen once from the column count (5 x 0.2 reaches one value
  # to cut, 4 x 0.2 does not); a row with fewer finite values then cuts
  # floor(finite * trim), which R's trimmed mean of those values matches.
  for (n_col in c(2, 4, 5, 9)) {
    for (trim in c(0.1, 0.2, 0.3)) {
      m <- matrix(rcauchy(12 * n_col), 12, n_col)
      m[sample(length(m), length(m) %/% 5)] <- NA
      m[1, ] <- NA
      expected <- apply(m, 1, trimmedmean_reference, trim = trim, min_value_count = 2L)
      expect_equal(k$k_trimmedmean_matrixrows(m, 2L, TRUE, trim), expected, tolerance = 1e-12,
                   info = paste("columns", n_col, "trim", trim))
    }
  }
  expect_identical(k$k_trimmedmean_matrixrows(matrix(numeric(0), 0, 3), 1L, FALSE, 0.2),
                   numeric(0))
})
