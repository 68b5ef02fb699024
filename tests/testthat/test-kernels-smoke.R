test_that("the test-only module builds from the package sources", {
  k <- kernel_module()
  moved <- k$k_move_nonfinite_to_end(c(NaN, 1, Inf, 2, 3))
  expect_identical(moved$values, c(3, 1, 2, Inf, NaN))
  expect_identical(moved$count, 3)
})
