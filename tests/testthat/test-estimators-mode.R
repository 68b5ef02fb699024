methods <- c("nrd", "nrd_fast", "nrd_fastest")

mode_of <- function(x, bandwidth_method, mode_frac_maxdens = 1, na_mode = "unchecked",
                    min_value_count = 1L, n_bin = 200L, adjust = 1, kernel_width_in_sd = 3) {
  routine("vector_mode", x, min_value_count, n_bin, adjust, kernel_width_in_sd,
          bandwidth_method, mode_frac_maxdens, na_mode)
}

# Positions (0-based) of the retained range for samples of 50 or more.
retained_positions <- function(n) {
  fractions <- list(c(0.05, 0.95), c(0.045, 0.955), c(0.04, 0.96), c(0.035, 0.965),
                    c(0.03, 0.97), c(0.025, 0.975))
  f <- fractions[[min(6, max(1, (n - 300) %/% 100))]]
  c(floor(f[1] * n), floor(n * f[2]))
}

test_that("vector_mode checks min_value_count, the length, then its parameters in order", {
  expect_check_order("vector_mode",
                     list(x = c(1, 2, 3), min_value_count = 1L, n_bin = 200L, adjust = 1,
                          kernel_width_in_sd = 3, bandwidth_method = "nrd",
                          mode_frac_maxdens = 1, na_mode = "check"),
                     list(list("min_value_count", 0L, "min_value_count"),
                          list("n_bin", 24L, "n_bin"),
                          list("adjust", 0, "adjust"),
                          list("kernel_width_in_sd", 0, "kernel_width_in_sd"),
                          list("mode_frac_maxdens", 0, "mode_frac_maxdens"),
                          list("bandwidth_method", "bad", "bandwidth_method"),
                          list("na_mode", "bad", "na_mode")))
  expect_identical(routine("vector_mode", c(1, 2, 3), 4L, 24L, 0, 0, "bad", 0, "bad"), NaN)
})

test_that("vector_mode answers samples of at most five values with their median", {
  cases <- list(
    list(x = 7, expected = 7),
    list(x = c(5, 8), expected = 6.5),
    list(x = c(4, 1, 3, 2), expected = 2.5),
    list(x = c(1, 2, 2, 9, 50), expected = 2),
    list(x = c(7, NaN, 1, 3, Inf, 40, 41, -Inf), expected = 7)  # five finite values
  )
  for (case in cases) {
    for (method in methods) {
      expect_identical(mode_of(case$x, method, na_mode = "check"), case$expected)
    }
  }
  expect_identical(mode_of(c(7, NaN, 1, 3), "nrd", na_mode = "present", min_value_count = 4L),
                   NaN)
})

test_that("vector_mode returns the midpoint of the bounds when the retained spread is flat", {
  ten <- rep(4.25, 10)
  flat_tails <- c(5, 5, 5, 5, 5, 5, 5, 9)    # positions 1 and 6 both hold 5
  flat_middle <- c(rep(3, 58), 100, 200)     # positions 3 and 57 both hold 3
  for (method in methods) expect_identical(mode_of(ten, method), 4.25)
  for (method in c("nrd", "nrd_fast")) {
    expect_identical(mode_of(flat_tails, method), 5)
    expect_identical(mode_of(flat_middle, method), 3)
  }
})

test_that("nrd_fastest agrees with a slow reference over the whole sample", {
  set.seed(101)
  samples <- list(
    10:19 + 0,                       # grid from 7 to 26.6
    c(5, 5, 5, 5, 5, 5, 5, 9),
    rnorm(6, -3), rnorm(12), rnorm(30, 40, 5), rnorm(49, -40, 5),
    c(rnorm(60, 2), rnorm(30, 8, 0.3)), rnorm(1000, -7, 2),
    replace(rnorm(80, 1), c(3, 50, 77), c(NA, Inf, NaN))
  )
  settings <- list(list(mode_frac_maxdens = 1), list(mode_frac_maxdens = 0.5),
                   list(n_bin = 25L, adjust = 0.3, kernel_width_in_sd = 1),
                   list(n_bin = 10000L, adjust = 5, kernel_width_in_sd = 6,
                        mode_frac_maxdens = 0.3))
  for (x in samples) {
    v <- x[is.finite(x)]
    for (setting in settings) {
      got <- do.call(mode_of, c(list(x, "nrd_fastest", na_mode = "present"), setting))
      expected <- do.call(mode_reference,
                          c(list(v, min(v), max(v), length(v), sd(v)), setting))
      expect_equal(got, expected, tolerance = 1e-10,
                   info = paste(length(x), paste(unlist(setting), collapse = " ")))
    }
  }
})

test_that("nrd_fast on 50 or more values bins the order statistics of the quantile table", {
  set.seed(202)
  for (n in c(50, 499, 500, 599, 600, 699, 700, 799, 800, 899, 900, 1000)) {
    x <- rgamma(n, shape = 3)
    s <- sort(x)
    at <- retained_positions(n) + 1
    v <- s[at[1]:at[2]]
    expect_equal(mode_of(x, "nrd_fast", 0.6), mode_reference(v, v[1], v[length(v)], n, sd(v), 0.6),
                 tolerance = 1e-10, info = paste("n =", n))
  }
})

test_that("nrd_fast on at most 49 values bins the range the tail scan returns", {
  k <- kernel_module()
  set.seed(303)
  for (n in c(6, 7, 10, 15, 23, 49)) {
    x <- c(rnorm(n - 2, -1), -30, 25)[sample.int(n)]
    scan <- k$k_outlier_scan_progressive(x, n, 0.2)
    v <- scan$values[(scan$lo + 1):(scan$hi + 1)]
    expect_true(scan$found)
    expect_equal(mode_of(x, "nrd_fast"), mode_reference(v, v[1], v[length(v)], n, sd(v)),
                 tolerance = 1e-10, info = paste("n =", n))
  }
})

test_that("nrd narrows the scale to the interquartile range when that is smaller", {
  # With the upper quarter tied, the values binned after the quartile
  # selections are again the order statistics of the retained range.
  set.seed(404)
  x <- sample(c(runif(20, -40, -20), runif(55, -1, 0.9), rep(1, 25)))
  s <- sort(x)
  v <- s[6:96]
  iqr_scale <- (s[76] - s[26]) / 1.34
  expect_lt(iqr_scale, sd(v))
  expected <- mode_reference(v, v[1], v[91], 100, iqr_scale, 0.5)
  expect_equal(mode_of(x, "nrd", 0.5), expected, tolerance = 1e-10)
  expect_false(isTRUE(all.equal(mode_of(x, "nrd_fast", 0.5), expected)))
})

test_that("outlier_scan_progressive walks out from the quantiles in the selection's arrangement", {
  k <- kernel_module()
  set.seed(505)
  for (n in c(2, 3, 6, 7, 10, 11, 15, 24, 49)) {
    x <- c(rnorm(n - 1), 12)[sample.int(n)]
    scan <- k$k_outlier_scan_progressive(x, n, 0.2)
    v <- scan$values
    lo <- floor(n * 0.2)
    hi <- floor(0.8 * n)
    expect_identical(sort(v), sort(x))
    expect_identical(v[c(lo, hi) + 1], sort(x)[c(lo, hi) + 1])
    reach <- (v[hi + 1] - v[lo + 1]) * 0.5
    lo_index <- lo
    for (j in rev(seq_len(lo)) - 1) {
      if (v[lo + 1] - v[j + 1] > reach) break
      lo_index <- j
    }
    hi_index <- hi
    for (i in seq_len(n - 1 - hi) + hi) {
      if (v[i + 1] - v[hi + 1] > reach) break
      hi_index <- i
    }
    expect_identical(scan[c("found", "lo", "hi")],
                     list(found = TRUE, lo = as.integer(lo_index), hi = as.integer(hi_index)), info = paste("n =", n))
  }
})

test_that("outlier_scan_progressive reports no spread for one value or a flat middle", {
  k <- kernel_module()
  expect_identical(k$k_outlier_scan_progressive(3, 1L, 0.2)[c("found", "lo", "hi")],
                   list(found = FALSE, lo = 0L, hi = 0L))
  flat <- k$k_outlier_scan_progressive(c(9, 5, 5, 5, 5, 5, 5, 5), 8L, 0.2)
  expect_identical(flat[c("found", "lo", "hi")], list(found = FALSE, lo = 1L, hi = 6L))
})

test_that("a thousand normal draws give a mode near their centre with every method", {
  set.seed(42)
  for (centre in c(10, -10)) {
    x <- rnorm(1000, centre)
    for (method in methods) {
      for (frac in c(1, 0.5)) {
        expect_lt(abs(mode_of(x, method, frac) - centre), 0.3)
      }
    }
  }
})

test_that("small samples below or around zero find their mode inside the data", {
  # A tight cluster where the old rule (bounds times 0.7 and 1.4) would shift
  # or invert the grid: the lower bound moved up past the cluster, the grid
  # inverted far below zero, the upper bound moved down past the cluster.
  cluster <- function(centre) centre + seq(-0.1, 0.1, length.out = 14)
  samples <- list(
    straddling = list(x = c(cluster(-3), seq(0, 8, length.out = 16)), mode = -3),
    all_negative = list(x = c(cluster(-50), seq(-54, -46, length.out = 10)), mode = -50),
    negative_upper = list(x = c(cluster(-2), seq(-8, -2.3, length.out = 10)), mode = -2)
  )
  for (name in names(samples)) {
    x <- samples[[name]]$x
    for (method in methods) {
      m <- mode_of(x, method)
      expect_true(m >= min(x) && m <= max(x), info = paste(name, method))
      expect_lt(abs(m - samples[[name]]$mode), 0.2)
    }
  }
})

test_that("extreme spreads and unscreened NaN leave the session alive with a finite or NaN mode", {
  set.seed(606)
  samples <- list(
    c(-1e300, 1e300, runif(28, -1e300, 1e300)),
    runif(200, -1e300, 1e300),
    runif(30, 0, 1e300),
    replace(rnorm(30), c(3, 17), NaN),
    replace(rnorm(200), c(1, 100, 199), NA),
    c(NaN, rnorm(10)),
    rep(NaN, 40),
    replace(rnorm(30), 5, Inf)
  )
  modes <- run_in_subprocess(
    vapply(samples, function(x) {
      c(vapply(c("nrd", "nrd_fast", "nrd_fastest"), function(method) {
        vapply(c(1, 0.5), function(frac) {
          .Call("_velmora_vector_mode", x, 1L, 200L, 1, 3, method, frac, "unchecked")
        }, numeric(1))
      }, numeric(2)))
    }, numeric(6)),
    data = list(samples = samples), env = c(OMP_NUM_THREADS = "1")
  )
  expect_identical(dim(modes), c(6L, length(samples)))
  expect_true(all(is.finite(modes) | is.nan(modes)))
  # Spreads near +-1e300 still leave a finite grid, so their modes are finite.
  expect_true(all(is.finite(modes[, 1:3])))
})

test_that("a grid whose range overflows gives NaN", {
  set.seed(707)
  samples <- list(
    runif(100, -1.7e308, 1.7e308),        # the retained range itself overflows
    runif(30, -1.7e308, 1.7e308),
    runif(30, 1.3e308, 1.7e308),          # widening the upper bound overflows
    -runif(30, 1.3e308, 1.7e308)          # widening the lower bound overflows
  )
  modes <- run_in_subprocess(
    vapply(samples, function(x) {
      vapply(c("nrd", "nrd_fast", "nrd_fastest"), function(method) {
        .Call("_velmora_vector_mode", x, 1L, 200L, 1, 3, method, 1, "check")
      }, numeric(1))
    }, numeric(3)),
    data = list(samples = samples), env = c(OMP_NUM_THREADS = "1")
  )
  expect_identical(modes, matrix(NaN, 3, length(samples), dimnames = list(methods, NULL)))
})

test_that("vector_mode leaves its input vector untouched", {
  x <- c(5, NA, 1, 4, 2, 90, 3, 8, 2.5, 7)
  for (method in methods) mode_of(x, method, na_mode = "present")
  expect_identical(x, c(5, NA, 1, 4, 2, 90, 3, 8, 2.5, 7))
})
