# Parameters that differ from every default, so that a parameter forwarded
# to the wrong place shows.
mode_args <- list(n_bin = 120L, adjust = 0.7, kernel_width_in_sd = 2.5,
                  bandwidth_method = "nrd_fast", mode_frac_maxdens = 0.6)

odd_pairdiff <- function(...) pairdiff(..., threshold_std = 1.5, mode = mode_args)

# Columns with shifts, heavy tails (so the five measures disagree) and NaN,
# NA and infinite cells.
pairwise_fixture <- function(n_rows = 60, n_cols = 6, seed = 1) {
  set.seed(seed)
  x <- matrix(rt(n_rows * n_cols, df = 2), n_rows, n_cols) +
    rep(seq_len(n_cols) * 0.5, each = n_rows)
  x[sample(length(x), round(0.1 * length(x)))] <- NA
  x[1, 2] <- NaN
  x[2, 3] <- Inf
  x[3, 1] <- -Inf
  x
}

bits <- function(v) writeBin(as.vector(v), raw())

test_that("mean, median, trimmed and MAD-trimmed mean match the R estimators pair by pair", {
  x <- pairwise_fixture()
  x_before <- x + 0
  references <- list(
    mean = mean,
    median = median,
    trimmedmean = function(d) mean(d, trim = 0.2),
    madmean = function(d) madmean_reference(d, 1.5, 1L)
  )
  for (cols in list(NULL, c(5L, 2L, 6L, 1L))) {
    for (measure in names(references)) {
      got <- odd_pairdiff(measure, x, cols, min_value_count = 3L)
      expect_equal(got, ref_pairdiff(x, cols, references[[measure]], 3L),
                   tolerance = 1e-12, info = measure)
    }
  }
  expect_identical(x, x_before)
})

test_that("the mode of each pair is the vector routine's mode of its difference vector", {
  x <- pairwise_fixture()
  cols <- c(4L, 1L, 3L)
  got <- odd_pairdiff("mode", x, cols, min_value_count = 3L)
  vector_mode <- function(d) {
    do.call(routine, c(list("vector_mode", d, 3L), mode_args, list("present")))
  }
  for (r in 2:3) {
    for (s in seq_len(r - 1)) {
      v <- vector_mode(x[, cols[r]] - x[, cols[s]])
      expect_identical(got[r, s], v)
      expect_identical(got[s, r], -v)
    }
  }
})

test_that("the upper triangle is the sign-flipped lower one and the diagonal is +0", {
  x <- pairwise_fixture()
  # Column 3 keeps too few finite values: its pairs are NaN.
  x[-(1:2), 3] <- NA
  for (measure in measures) {
    p <- odd_pairdiff(measure, x, min_value_count = 3L)
    expect_true(any(is.nan(p)))
    lower <- lower.tri(p)
    expect_identical(bits(-p[lower]), bits(t(p)[lower]), info = measure)
    expect_identical(1 / diag(p), rep(Inf, ncol(x)), info = measure)
  }
})

test_that("a pair without enough finite differences is NaN in both cells and nowhere else", {
  x <- pairwise_fixture(n_rows = 12)
  # Column 3 has finite values in at most four rows.
  x[-(1:4), 3] <- NA
  # An overflowing difference counts as missing, like a missing value.
  x[1, 5] <- 1.7e308
  x[1, 6] <- -1.7e308
  for (measure in measures) {
    p <- odd_pairdiff(measure, x, min_value_count = 5L)
    pair <- row(p) == 3 | col(p) == 3
    diag(pair) <- FALSE
    expect_true(all(is.nan(p[pair])), info = measure)
    expect_false(any(is.na(p[!pair])), info = measure)
    expect_identical(diag(p), rep(0, 6), info = measure)
  }
  expect_equal(odd_pairdiff("mean", x, c(5L, 6L), 5L)[2, 1],
               mean(x[-1, 6] - x[-1, 5], na.rm = TRUE))
})

test_that("fewer rows than min_value_count give the all-NaN matrix, diagonal included", {
  x <- pairwise_fixture(n_rows = 4)
  for (measure in measures) {
    p <- odd_pairdiff(measure, x, c(2L, 5L, 1L), min_value_count = 10L)
    expect_identical(dim(p), c(3L, 3L))
    expect_true(all(is.nan(p)), info = measure)
  }
})

test_that("the result follows the order of cols and carries no dimnames", {
  x <- pairwise_fixture()
  dimnames(x) <- list(paste0("f", seq_len(nrow(x))), paste0("s", seq_len(ncol(x))))
  p <- odd_pairdiff("median", x, c(3L, 1L))
  expect_null(dimnames(p))
  expect_identical(dim(p), c(2L, 2L))
  d <- x[, 1] - x[, 3]
  expect_identical(p[2, 1], median(d[is.finite(d)]))
  expect_identical(p[1, 2], -p[2, 1])
  all_cols <- odd_pairdiff("median", x)
  expect_identical(dim(all_cols), c(6L, 6L))
  expect_identical(all_cols[c(3, 1), c(3, 1)], p)
})

test_that("the result does not depend on the number of threads", {
  x <- pairwise_fixture(n_rows = 80, n_cols = 14, seed = 7)
  cols <- c(14L, 2:12, 1L)
  every_measure <- quote({
    mode_call <- function(...) .Call("_velmora_pairdiff_mode", ...)
    list(
      threads = Sys.getenv("OMP_NUM_THREADS"),
      mean = .Call("_velmora_pairdiff_mean", x, cols, 2L, "check"),
      median = .Call("_velmora_pairdiff_median", x, cols, 2L, "check"),
      trimmedmean = .Call("_velmora_pairdiff_trimmedmean", x, cols, 2L, 0.2, "check"),
      madmean = .Call("_velmora_pairdiff_madmean", x, cols, 2L, 1.5, "check"),
      mode = mode_call(x, cols, 2L, 120L, 0.7, 2.5, "nrd_fast", 0.6, "check")
    )
  })
  data <- list(x = x, cols = cols)
  one <- eval(bquote(run_in_subprocess(.(every_measure), data, c(OMP_NUM_THREADS = "1"))))
  two <- eval(bquote(run_in_subprocess(.(every_measure), data, c(OMP_NUM_THREADS = "2"))))
  expect_identical(c(one$threads, two$threads), c("1", "2"))
  for (measure in measures) {
    expect_identical(bits(one[[measure]]), bits(two[[measure]]), info = measure)
    expect_identical(dim(one[[measure]]), c(13L, 13L))
  }
})

test_that("each pairwise routine runs its checks in its own order, cols last", {
  x <- pairwise_fixture(n_rows = 6, n_cols = 3)
  one_row <- x[1, , drop = FALSE]
  shared <- list(x = x, cols = c(1L, 2L), min_value_count = 1L)
  first <- list("min_value_count", 0L, "min_value_count")
  na_mode <- list("na_mode", "Check", "na_mode")
  shape <- list("x", one_row, "shape")
  cols <- list("cols", c(1L, 1L), "cols")
  for (name in c("pairdiff_mean", "pairdiff_median")) {
    expect_check_order(name, c(shared, na_mode = "check"), list(first, na_mode, shape, cols))
  }
  expect_check_order("pairdiff_trimmedmean", c(shared, trim = 0.2, na_mode = "check"),
                     list(first, na_mode, list("trim", 0.7, "trim"), shape, cols))
  expect_check_order("pairdiff_madmean", c(shared, threshold_std = 3, na_mode = "check"),
                     list(first, list("threshold_std", 100, "threshold_std"), na_mode, shape,
                          cols))
  expect_check_order(
    "pairdiff_mode", c(shared, mode_args, na_mode = "check"),
    list(first, list("n_bin", 24L, "n_bin"), list("adjust", 0.01, "adjust"),
         list("kernel_width_in_sd", 0.5, "kernel_width_in_sd"),
         list("mode_frac_maxdens", 0.2, "mode_frac_maxdens"),
         list("bandwidth_method", "NRD", "bandwidth_method"), na_mode, shape, cols)
  )
})

