test_that("a failing subprocess's error carries what it printed", {
  expect_error(run_in_subprocess(stop("the reason it failed"), timeout = 60),
               "the reason it failed", fixed = TRUE)
})
