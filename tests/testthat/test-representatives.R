# What R/representatives.R states again of the all-pairs routines (the
# representative, the window between clusters, the cluster order, the
# reweighting floor): each held here against the routines.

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

# The library's estimator of one vector on each row of `values`, trimmed or
# not, one call per row: the representative as its rule is defined.
row_means_by_routine <- function(values, least, trimmed) {
  routine <- velmora:::routines$vector
  mean_of_row <- if (trimmed) {
    function(row) routine$trimmedmean(row, least, velmora:::representative_trim, "present")
  } else {
    function(row) routine$mean(row, least, "present")
  }
  vapply(seq_len(nrow(values)), function(i) mean_of_row(values[i, ]), 0)
}

test_that("the representative is the routine's estimate of each row, to the bit", {
  # Against the estimator of one vector called on each row, as the rule is
  # defined: ties, zeros of both signs, sorted and reversed rows, every
  # count of finite values (fewer than the fewest included), infinities, a
  # sum that overflows; lone members to clusters larger than a call's run.
  set.seed(11)
  n_rows <- 600
  for (q in c(1, 2, 3, 4, 5, 6, 7, 10, 13, 20, 33, 70, 1200)) {
    block <- matrix(rnorm(n_rows * q, 20, 3), n_rows, q)
    block[1:100, ] <- round(block[1:100, ] / 2)
    block[101:130, ] <- sample(c(0, -0, 1), 30 * q, replace = TRUE)
    block[131:160, ] <- t(apply(block[131:160, , drop = FALSE], 1, sort))
    block[161:190, ] <- t(apply(block[161:190, , drop = FALSE], 1, sort, decreasing = TRUE))
    finite <- sample(0:q, n_rows, replace = TRUE)
    for (i in 191:n_rows) block[i, sample(q, q - finite[i])] <- NA
    block[sample(191:n_rows, 40) + n_rows * sample(0:(q - 1), 40, replace = TRUE)] <-
      c(Inf, -Inf, NaN, NA)
    block[3, ] <- 1e308
    least <- velmora:::representative_least(q)
    for (offsets in list(0, rnorm(q))) {
      expect_identical(velmora:::trimmed_row_means(block, least, offsets),
                       row_means_by_routine(block - rep(offsets, each = n_rows), least,
                                            q * 0.2 >= 1),
                       label = paste("q =", q))
    }
  }
})

test_that("a lone member represents its cluster by its own values", {
  x <- matrix(c(1, NA, Inf, 4), 4, 1)
  expect_identical(velmora:::representative(x, 1L, 0.5), c(1, NA, Inf, 4))
  # Two members: the mean of their values after their offsets.
  y <- matrix(c(1, 2, 3, 10, 20, 30), 3)
  expect_identical(velmora:::representative(y, 1:2, c(1, 10)), c(0, 5.5, 11))
})

test_that("with partners = c - 1 every measure matches the all-pairs offsets", {
  # The order of the clusters (labels not in sorted order here), their
  # representatives and the MAD-trimmed mean's window between them.
  x <- partner_fixture()
  clusters <- rep(c("b", "a", "c"), length.out = ncol(x))
  # A cluster of one sample is represented by its column as it is.
  with_single <- replace(clusters, ncol(x), "d")
  for (method in c("mean", "median", "trimmedmean", "madmean", "mode")) {
    for (labels in list(NULL, clusters, with_single)) {
      label <- paste(method, "with clusters", paste(labels, collapse = ""))
      exact <- velmora(x, method, clusters = labels)
      sparse <- velmora(x, method, clusters = labels, partners = ncol(x) - 1)
      expect_equal(sparse$offsets, exact$offsets, tolerance = 1e-8, label = label)
      expect_equal(sparse$normalised, exact$normalised, tolerance = 1e-8, label = label)
      expect_identical(sparse$clusters, exact$clusters, label = label)
    }
  }
})

test_that("the sparse solve reweights as the routine's graph solve does", {
  # On every pair the sparse solve must be the dense routine, reweighting
  # steps included: heavy-tailed differences make the weights matter.
  set.seed(8)
  n <- 12
  truth <- rnorm(n)
  pairs <- which(lower.tri(diag(n)), arr.ind = TRUE)
  difference <- truth[pairs[, 1]] - truth[pairs[, 2]] + rt(nrow(pairs), df = 1) / 5
  dense <- matrix(0, n, n)
  dense[pairs] <- difference
  dense[pairs[, 2:1]] <- -difference
  for (niter_irls in c(1L, 10L)) {
    sparse <- velmora:::sparse_offsets(pairs[, 1], pairs[, 2], difference, n, niter_irls)
    expect_lt(max(abs(sparse - solve_offsets(dense, niter_irls = niter_irls))), 1e-8)
  }
})
