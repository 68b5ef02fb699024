# Random vectors of several lengths in which a share of the values is NA,
# NaN or an infinity.
random_vectors <- function(seed) {
  set.seed(seed)
  out <- list()
  for (n in c(1, 2, 3, 4, 5, 8, 11, 50, 101, 1000)) {
    for (share in c(0, 0.2, 0.6, 1)) {
      v <- round(rnorm(n, sd = 10), if (n > 20) 1 else 3)
      hit <- runif(n) < share
      v[hit] <- sample(c(NA, NaN, Inf, -Inf), sum(hit), replace = TRUE)
      out[[length(out) + 1]] <- v
    }
  }
  out
}

test_that("move_nonfinite_to_end leaves the documented order", {
  k <- kernel_module()
  expect_identical(k$k_move_nonfinite_to_end(c(NaN, 1, Inf, 2, 3)),
                   list(values = c(3, 1, 2, Inf, NaN), count = 3))
  expect_identical(k$k_move_nonfinite_to_end(numeric()), list(values = numeric(), count = 0))
  expect_identical(k$k_move_nonfinite_to_end(c(NA, -Inf, NaN)),
                   list(values = c(NA, -Inf, NaN), count = 0))
  expect_identical(k$k_move_nonfinite_to_end(c(1, .Machine$double.xmax, -2)),
                   list(values = c(1, .Machine$double.xmax, -2), count = 3))
  for (v in random_vectors(1)) {
    expect_identical(k$k_move_nonfinite_to_end(v), move_nonfinite_reference(v))
  }
})

test_that("median_in_partialvector is the median of the first n values", {
  k <- kernel_module()
  expect_identical(k$k_median_in_partialvector(c(4, 1, 3, 2), 4L), 2.5)
  expect_identical(k$k_median_in_partialvector(c(9, 100, -100), 1L), 9)
  expect_identical(k$k_median_in_partialvector(c(5, 7, 1000), 2L), 6)
  expect_identical(k$k_median_in_partialvector(c(2, 2, 2, 1, 3, 3), 6L), 2)
  set.seed(2)
  for (n in c(1:12, 99, 100, 1001)) {
    v <- round(rnorm(n + 3), 1)
    expect_identical(k$k_median_in_partialvector(v, n), median(v[seq_len(n)]), info = n)
  }
})

test_that("arma_vec_minmax reads the first n values and skips NaN", {
  k <- kernel_module()
  big <- .Machine$double.xmax
  cases <- list(
    list(values = c(NaN, 2, -1), n = 3L, expected = c(-1, 2)),
    list(values = c(5, 1, 9), n = 2L, expected = c(1, 5)),
    list(values = c(3, NA, 3), n = 3L, expected = c(3, 3)),
    list(values = c(Inf, -Inf, 0), n = 3L, expected = c(-Inf, Inf)),
    list(values = c(NaN, NA), n = 2L, expected = c(big, -big)),
    list(values = c(1, 2), n = 0L, expected = c(big, -big)),
    list(values = numeric(), n = 0L, expected = c(big, -big))
  )
  for (case in cases) {
    expect_identical(k$k_arma_vec_minmax(case$values, case$n), case$expected,
                     info = deparse(case$values))
  }
})

test_that("vector_median gives the documented answers", {
  expect_identical(routine("vector_median", c(3, NA, 1, 2), 1L, "present"), 2)
  expect_identical(routine("vector_median", c(3, NA, 1, 2), 4L, "present"), NaN)
  expect_identical(routine("vector_median", c(3, NA, 1, 2), 3L, "check"), 2)
  expect_identical(routine("vector_median", c(4, 1, 3, 2), 1L, "unchecked"), 2.5)
  expect_identical(routine("vector_median", c(5, 7), 1L, "check"), 6)
  expect_identical(routine("vector_median", 9, 1L, "check"), 9)
  expect_identical(routine("vector_median", c(NaN, -Inf, 9, Inf), 1L, "check"), 9)
})

test_that("vector_mean gives the documented answers", {
  expect_identical(routine("vector_mean", c(1, Inf, 3), 1L, "present"), 2)
  expect_identical(routine("vector_mean", c(1, NA, 3), 1L, "present"), 2)
  expect_identical(routine("vector_mean", c(1, Inf, 3), 3L, "present"), NaN)
  expect_identical(routine("vector_mean", 7, 1L, "check"), 7)
  expect_identical(routine("vector_mean", c(NA, NaN, -Inf), 1L, "check"), NaN)
})

test_that("the mean of values near the largest double does not overflow", {
  expect_identical(routine("vector_mean", c(1e308, 1e308), 1L, "check"), 1e308)
  expect_identical(routine("vector_mean", c(-1e308, NA, -1e308), 1L, "present"), -1e308)
  expect_equal(routine("vector_mean", c(1e308, 1e308, 1e308, 1.6e308), 1L, "check"), 1.15e308)
  k <- kernel_module()
  expect_identical(k$k_mean_vector(c(1e308, 1e308), 1L, FALSE), 1e308)
})

test_that("vector_mean and vector_median agree with R on the finite values", {
  for (x in random_vectors(3)) {
    finite <- x[is.finite(x)]
    for (min_value_count in c(1L, 3L, 50L)) {
      too_few <- length(finite) < min_value_count
      for (na_mode in c("present", "check", if (length(finite) == length(x)) "unchecked")) {
        what <- paste(length(x), sum(!is.finite(x)), min_value_count, na_mode)
        median_got <- routine("vector_median", x, min_value_count, na_mode)
        mean_got <- routine("vector_mean", x, min_value_count, na_mode)
        if (too_few) {
          expect_identical(median_got, NaN, info = what)
          expect_identical(mean_got, NaN, info = what)
        } else {
          expect_identical(median_got, median(finite), info = what)
          expect_equal(mean_got, mean(finite), tolerance = 1e-14, info = what)
        }
      }
    }
  }
})

test_that("the kernels answer NaN when too few finite values remain", {
  k <- kernel_module()
  for (kernel in list(k$k_mean_vector, k$k_median_vector)) {
    expect_identical(kernel(c(NaN, 1, 2), 3L, TRUE), NaN)
    expect_identical(kernel(c(Inf, 1, NA, 2, -Inf), 2L, TRUE), 1.5)
    expect_identical(kernel(c(1, 2, 4), 4L, FALSE), NaN)
    expect_identical(kernel(numeric(), 1L, TRUE), NaN)
  }
})

test_that("the entries leave x unchanged", {
  fresh <- function() c(NaN, 5, Inf, 1, 3, NA, 2, -Inf, 4)
  for (name in c("vector_mean", "vector_median")) {
    for (na_mode in c("present", "check", "unchecked")) {
      x <- fresh()
      routine(name, x, 1L, na_mode)
      expect_identical(x, fresh(), info = paste(name, na_mode))
    }
  }
})

test_that("na_mode unchecked on non-finite data still returns one double", {
  for (x in random_vectors(4)) {
    for (name in c("vector_mean", "vector_median")) {
      result <- routine(name, x, 1L, "unchecked")
      expect_true(is.double(result) && length(result) == 1L)
    }
  }
})
