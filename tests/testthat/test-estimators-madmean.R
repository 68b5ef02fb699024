# Normal values with a few gross outliers, rounded now and then so that ties
# (and a MAD of 0) occur, with missing values of every kind when asked for.
madmean_sample <- function(n, with_missing) {
  x <- rnorm(n, mean = -2)
  x[sample.int(n, n %/% 6)] <- rnorm(n %/% 6, sd = 40)
  if (runif(1) < 0.3) x <- round(x)
  if (with_missing && n > 1) {
    x[sample.int(n, max(1, n %/% 4))] <- sample(c(NA, NaN, Inf, -Inf), max(1, n %/% 4), TRUE)
  }
  x
}

test_that("vector_madmean agrees with a slow R reference over random vectors", {
  set.seed(31)
  cases <- expand.grid(n = c(1, 2, 3, 4, 5, 8, 25, 100),
                       threshold_std = c(0.1, 0.5, 1, 3, 50),
                       na_mode = c("unchecked", "present", "check"),
                       min_value_count = c(1L, 4L), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    x <- madmean_sample(case$n, with_missing = case$na_mode != "unchecked")
    expect_equal(
      routine("vector_madmean", x, case$min_value_count, case$threshold_std, case$na_mode),
      madmean_reference(x, case$threshold_std, case$min_value_count),
      tolerance = 1e-12, info = paste(names(case), case, collapse = " ")
    )
  }
})

test_that("vector_madmean gives the documented values", {
  cases <- list(
    list(x = c(1, 2, 3, 4, 100), threshold_std = 3, expected = 2.5),  # 100 is outside
    list(x = c(1, 2, 3, 4), threshold_std = 1, expected = 2.5),       # 1 and 4 are outside
    list(x = c(5, 5, 5, 5, 9), threshold_std = 3, expected = 5),      # MAD 0: the median
    list(x = c(8, -40, 1e6), threshold_std = 0.1, expected = 8),      # three values: the median
    list(x = c(0, 0, 10, 10), threshold_std = 0.5, expected = NaN)    # an empty window
  )
  for (case in cases) {
    expect_identical(routine("vector_madmean", case$x, 1L, case$threshold_std, "check"),
                     case$expected)
  }
})

test_that("the window mean is accumulated in extended precision", {
  # Values 1 + d * 2^-52 near 1, whose sum near 600 is exact in a 64-bit
  # significand but loses up to 9 low bits per addition in a double; the
  # exact mean is a double, so the estimate must be exactly that.
  set.seed(5)
  n <- 600
  d <- sample(2^40, n)
  d[n] <- d[n] - sum(d) %% n
  x <- 1 + d * 2^-52
  exact <- 1 + (sum(d) / n) * 2^-52
  expect_false(identical(Reduce(`+`, x) / n, exact))
  expect_false(identical(Reduce(`+`, sort(x)) / n, exact))
  expect_identical(routine("vector_madmean", x, 1L, 50, "unchecked"), exact)
})

test_that("vector_madmean checks min_value_count, then the length, then threshold_std, then na_mode", {
  expect_check_order("vector_madmean",
                     list(x = c(1, 2, 3), min_value_count = 1L, threshold_std = 3,
                          na_mode = "check"),
                     list(list("min_value_count", 0L, "min_value_count"),
                          list("threshold_std", 0.05, "threshold_std"),
                          list("na_mode", "bad", "na_mode")))
  expect_identical(routine("vector_madmean", c(1, 2), 3L, 0.05, "bad"), NaN)
})

test_that("vector_madmean leaves its input vector untouched", {
  x <- c(5, NA, 1, 4, 2, 90, 3, 8)
  routine("vector_madmean", x, 1L, 3, "present")
  expect_identical(x, c(5, NA, 1, 4, 2, 90, 3, 8))
})
