# central_tendency() from R.

test_that("central_tendency() agrees with base R", {
  x <- c(5, NA, 1, 9, 2, Inf, 7, 3, 100, 4, -Inf, 6)
  finite <- x[is.finite(x)]
  expect_identical(central_tendency(x), stats::median(finite))
  expect_equal(central_tendency(x, "mean"), mean(finite))
  expect_equal(central_tendency(x, "trimmedmean", trim = 0.2), mean(finite, trim = 0.2))
  expect_equal(central_tendency(1:10, "trimmedmean", trim = 0.2), 5.5)
  window <- abs(finite - stats::median(finite)) <= 3 * stats::mad(finite)
  expect_equal(central_tendency(x, "madmean"), mean(finite[window]))
  expect_identical(central_tendency(c(NA, 1), min_value_count = 2L), NaN)
})
