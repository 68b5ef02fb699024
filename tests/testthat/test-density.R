test_that("linear_binning splits each value between its two neighbouring grid points", {
  k <- kernel_module()
  binned <- k$k_linear_binning(2.25, 0L, 0L, 0, 4, 5L)
  expect_identical(binned, list(binned = c(0, 0, 0.75, 0.25, 0), grid_step = 1))
  # Values at or beyond the grid ends add their whole weight to the nearer end.
  ends <- k$k_linear_binning(c(4, -1e-300, -1e9, 1e9, 0), 0L, 4L, 0, 4, 5L)$binned
  expect_identical(ends, c(3, 0, 0, 0, 2))
})

test_that("linear_binning bins positions first to last against a slow reference", {
  k <- kernel_module()
  set.seed(3)
  values <- c(rnorm(40, sd = 3), -20, 20)
  for (n_bin in c(25L, 200L, 10000L)) {
    got <- k$k_linear_binning(values, 5L, 41L, -6, 13, n_bin)
    expect_equal(got$binned, binning_reference(values[6:42], -6, 13, n_bin), tolerance = 1e-13)
    expect_identical(got$grid_step, 13 / (n_bin - 1))
  }
  expect_identical(k$k_linear_binning(values, 3L, 2L, 0, 1, 25L)$binned, numeric(25))
})

test_that("linear_binning gives no weight to a value whose grid position is not a number", {
  k <- kernel_module()
  expect_identical(k$k_linear_binning(c(1, NaN, 2, NA), 0L, 3L, 0, 4, 5L)$binned,
                   c(0, 1, 1, 0, 0))
  expect_identical(k$k_linear_binning(c(-Inf, 2, Inf), 0L, 2L, 0, 4, 5L)$binned,
                   c(1, 0, 1, 0, 1))
  # With no usable step, every position is infinite or not a number; the
  # values land on the ends or nowhere, never outside the grid.
  expect_identical(k$k_linear_binning(c(-1, 0, 1), 0L, 2L, 0, 0, 25L)$binned,
                   c(1, numeric(23), 1))
})

test_that("gauss_kernel samples the standard normal density out to its reach", {
  k <- kernel_module()
  expect_length(k$k_gauss_kernel(1, 100L, 2, 0.5), 9)
  expect_length(k$k_gauss_kernel(1, 3L, 2, 0.5), 5)   # capped at n_values - 1
  expect_identical(k$k_gauss_kernel(0, 10L, 3, 0.1), 1 / 2.5066282746310007)
  # 601 weights: long enough for Armadillo to evaluate them on several threads.
  for (args in list(list(1, 100L, 2, 0.5), list(1, 1000L, 3, 0.01), list(2, 5L, 6, 0.3))) {
    expect_equal(do.call(k$k_gauss_kernel, args), do.call(kernel_reference, args),
                 tolerance = 1e-14)
  }
  expect_identical(k$k_gauss_kernel(1, 1000L, 3, 0.01)[301], 1 / 2.5066282746310007)
})

test_that("gauss_kernel caps a huge half-width before converting it, and has none for NaN", {
  k <- kernel_module()
  wide <- k$k_gauss_kernel(1e300, 10L, 6, 1e-3)
  expect_identical(wide, rep(1 / 2.5066282746310007, 19))
  expect_length(k$k_gauss_kernel(Inf, 10L, 6, 1e-3), 19)
  expect_identical(k$k_gauss_kernel(NaN, 10L, 6, 1e-3), numeric(0))
  expect_identical(k$k_gauss_kernel(1, 10L, 6, NaN), numeric(0))
})

test_that("the smoothed density and its highest point agree with a slow reference", {
  k <- kernel_module()
  set.seed(11)
  binned <- rpois(50, 3) + 0
  for (kernel in list(1, c(1, 2, 3, 2), dnorm(-3:3), dnorm(seq(-3, 3, length.out = 121)))) {
    expected <- density_reference(binned, kernel)
    got <- k$k_fast_kde_modeareamean(binned, kernel, 1)
    expect_equal(got$density, expected, tolerance = 1e-14)
    expect_identical(got$index, which.max(expected) - 1)
    expect_identical(k$k_fast_kde_mode(binned, kernel), which.max(expected) - 1)
  }
})

test_that("the peak search keeps the first of equal maxima and stays at 0 without density", {
  k <- kernel_module()
  expect_identical(k$k_fast_kde_mode(c(0, 1, 0, 1, 0), 1), 1)
  expect_identical(k$k_fast_kde_mode(numeric(5), 1), 0)
  expect_identical(k$k_fast_kde_modeareamean(c(0, 1, 0, 1, 0), 1, 0.5)$index, 1)
})

test_that("the peak region ends at the first grid point not above the threshold", {
  k <- kernel_module()
  # t = 2: points 1 to 3 count; point 5 rises above t again but lies beyond point 4.
  got <- k$k_fast_kde_modeareamean(c(1, 3, 4, 3, 1, 2.5), 1, 0.5)
  expect_identical(got, list(index = 2, density = c(1, 3, 4, 3, 1, 2.5)))
  expect_identical(k$k_fast_kde_modeareamean(c(0, 3, 4, 1, 0), 1, 0.5)$index, (3 + 8) / 7)
})

test_that("the peak operations give NaN for an empty grid or kernel", {
  k <- kernel_module()
  expect_identical(k$k_fast_kde_mode(numeric(0), 1), NaN)
  expect_identical(k$k_fast_kde_mode(c(1, 2), numeric(0)), NaN)
  expect_identical(k$k_fast_kde_modeareamean(numeric(0), 1, 0.5)$index, NaN)
  expect_identical(k$k_fast_kde_modeareamean(c(1, 2), numeric(0), 0.5)$index, NaN)
})

test_that("mode_from_binned_data reports the peak half a grid step above its grid point", {
  k <- kernel_module()
  binned <- c(0, 0, 4, 3, 3, 0, 0)
  # Scale 0 gives a one-weight kernel, so the density follows the weights.
  expect_identical(k$k_mode_from_binned_data(binned, -1, 0.5, 10L, 0, 3, 1, 1), -1 + 2.5 * 0.5)
  expect_equal(k$k_mode_from_binned_data(binned, -1, 0.5, 10L, 0, 3, 1, 0.5),
               -1 + (29 / 10 + 0.5) * 0.5, tolerance = 1e-15)
  expect_identical(k$k_mode_from_binned_data(binned, -1, NaN, 10L, 1, 3, 1, 1), NaN)
})

test_that("mode_from_binned_data agrees with a slow reference", {
  k <- kernel_module()
  set.seed(19)
  values <- c(rnorm(60, 2), rnorm(30, 5, 0.5))
  binned <- binning_reference(values, -1, 8, 200)
  step <- 8 / 199
  for (frac in c(1, 0.8, 0.3)) {
    for (adjust in c(0.05, 1, 5)) {
      bandwidth <- length(values)^-0.2 * (1.06 * sd(values)) * adjust
      density <- density_reference(binned, kernel_reference(bandwidth, 90, 3, step))
      expected <- -1 + (peak_reference(density, frac) + 0.5) * step
      expect_equal(k$k_mode_from_binned_data(binned, -1, step, 90L, sd(values), 3, adjust, frac),
                   expected, tolerance = 1e-12, info = paste("frac", frac, "adjust", adjust))
    }
  }
})

test_that("each vector path of the smoothing gives the same bits", {
  # VELMORA_VECTOR_PATH=baseline forces the two-wide path; otherwise the
  # engine takes the widest the processor has (the same one where it has
  # no wider). Grids from 25 to 2000 points, kernels from one weight to
  # wider than the grid, peaks at the ends.
  set.seed(31)
  x <- cbind(rnorm(3000), rexp(3000), c(rnorm(1500, -3), rnorm(1500, 4, 0.2)),
             round(rnorm(3000), 1), rnorm(3000, 50, 1e-3))
  x[sample(length(x), 900)] <- NA
  for (setting in list(list(25L, 0.05, 1, "nrd", 0.3), list(200L, 1, 3, "nrd_fast", 0.7),
                       list(2000L, 5, 6, "nrd_fastest", 1), list(911L, 0.3, 2.5, "nrd", 0.95))) {
    mode_on <- function(path) {
      withr::with_envvar(c(VELMORA_VECTOR_PATH = path), list(
        pairwise = .Call("_velmora_pairdiff_mode", x, NULL, 1L, setting[[1]], setting[[2]],
                         setting[[3]], setting[[4]], setting[[5]], "check", PACKAGE = "velmora"),
        vector = .Call("_velmora_vector_mode", x[, 3], 1L, setting[[1]], setting[[2]],
                       setting[[3]], setting[[4]], setting[[5]], "check", PACKAGE = "velmora")))
    }
    expect_identical(mode_on("baseline"), mode_on(""), info = paste(setting, collapse = " "))
  }
})
