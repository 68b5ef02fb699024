# The cluster representative is written in R for the partners design and
# kept by the engine for all pairs: the two must agree.

test_that("the representative rule in R is the engine's, to rounding", {
  k <- kernel_module()
  set.seed(5)
  for (q in c(2, 3, 4, 5, 6, 9, 14)) {
    block <- matrix(rnorm(400 * q, 20, 3), 400, q)
    # Rows with every count of finite values, from none to q, and infinities.
    finite <- sample(0:q, 400, replace = TRUE)
    for (i in seq_len(400)) block[i, sample(q, q - finite[i])] <- NA
    block[sample(length(block), 21)] <- c(Inf, -Inf, NaN)
    least <- velmora:::representative_least(q)
    expected <- k$k_trimmedmean_matrixrows(block, least, TRUE, 0.2)
    got <- velmora:::trimmed_row_means(block, least)
    expect_equal(got, expected, tolerance = 1e-12, label = paste("q =", q))
    expect_identical(is.nan(got), is.nan(expected), label = paste("q =", q))
  }
  expect_identical(vapply(1:8, velmora:::representative_least, 0L), c(1L, 1L, 1L, 2L, 2L, 3L, 3L, 3L))
})

test_that("a lone member represents its cluster by its own values", {
  x <- matrix(c(1, NA, Inf, 4), 4, 1)
  expect_identical(velmora:::representative(x, 1L, 0.5), c(1, NA, Inf, 4))
  # Two members: the mean of their values after their offsets.
  y <- matrix(c(1, 2, 3, 10, 20, 30), 3)
  expect_identical(velmora:::representative(y, 1:2, c(1, 10)), c(0, 5.5, 11))
})
