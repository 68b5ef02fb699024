# The medians behind the registered routines select over a sampled bracket
# instead of running std::nth_element over every value. They must give the
# very same bits as the plain kernel, which the test-only module still
# reaches: `_median_vector` is the plain std::nth_element path. Setting
# non-finite values aside scans a word of flags at a time and must leave the
# order of the one-at-a-time procedure.

# Bitwise equality: tells -0 from +0 and one NaN payload from another.
same_bits <- function(a, b) identical(a, b, num.eq = FALSE, single.NA = FALSE)

# Collects the labels of the cases whose two results differ in any bit, so
# that one expectation reports every failing case by name.
mismatch_log <- function() {
  labels <- character()
  list(
    check = function(actual, expected, label) {
      if (!same_bits(actual, expected)) labels <<- c(labels, label)
    },
    labels = function() labels
  )
}

# Value shapes that stress a sampled bracket: ties, zeros of both signs,
# heavy tails, order, one repeated value, and a pattern that puts the same
# value at every sampled position so that the bracket misses.
shapes <- list(
  normal = function(n) rnorm(n, 5, 2),
  ties = function(n) round(rnorm(n) * 3),
  signed_zeros = function(n) {
    x <- round(rnorm(n) * 0.6)
    x[x == 0 & runif(n) < 0.5] <- -0
    x
  },
  heavy = function(n) rcauchy(n),
  sorted = function(n) sort(rnorm(n)),
  constant = function(n) rep(2.5, n),
  mostly_zero = function(n) ifelse(runif(n) < 0.7, 0, rnorm(n)),
  misleading_sample = function(n) {
    x <- 1000 + seq_len(n)
    x[seq(1, n, by = 2)] <- -1
    x
  }
)

# Non-finite patterns laid over a vector.
damage <- list(
  none = function(x) x,
  missing = function(x) { x[runif(length(x)) < 0.1] <- NA; x[runif(length(x)) < 0.02] <- NaN; x },
  infinite = function(x) { x[runif(length(x)) < 0.03] <- Inf; x[runif(length(x)) < 0.03] <- -Inf; x },
  mostly_missing = function(x) { x[runif(length(x)) < 0.8] <- NA; x }
)

lengths <- c(3, 4, 511, 512, 513, 1024, 1025, 5000, 5001, 40000, 40001)

test_that("the vector median gives the plain selection's bits on many vectors", {
  k <- kernel_module()
  set.seed(20240611)
  log <- mismatch_log()
  for (shape in names(shapes)) for (hurt in names(damage)) for (n in lengths) {
    x <- damage[[hurt]](shapes[[shape]](n))
    n_finite <- sum(is.finite(x))
    for (min_count in unique(c(1L, max(1L, n_finite), n_finite + 1L))) {
      label <- sprintf("%s/%s, n = %d, min_value_count = %d", shape, hurt, n, min_count)
      log$check(routine("vector_median", x, min_count, "present"),
                k$k_median_vector(x, min_count, TRUE), label)
      # "unchecked" vouches for finite data; on other data the estimate is
      # unspecified, but the fast path declines and the plain one answers.
      log$check(routine("vector_median", x, min_count, "unchecked"),
                k$k_median_vector(x, min_count, FALSE), paste(label, "unchecked"))
    }
  }
  expect_identical(log$labels(), character())
})

test_that("the pairwise median gives the plain selection's bits for every pair", {
  k <- kernel_module()
  set.seed(7)
  log <- mismatch_log()
  for (shape in names(shapes)) for (hurt in c("none", "missing", "infinite")) {
    x <- vapply(1:12, function(j) damage[[hurt]](shapes[[shape]](2001)), numeric(2001))
    na_mode <- if (hurt == "none") "unchecked" else "present"
    for (min_count in c(1L, 1700L)) {
      result <- routine("pairdiff_median", x, NULL, min_count, na_mode)
      for (r in 2:12) for (s in 1:(r - 1)) {
        log$check(result[r, s], k$k_median_vector(x[, r] - x[, s], min_count, hurt != "none"),
                  sprintf("%s/%s, cell (%d, %d), min_value_count = %d",
                          shape, hurt, r, s, min_count))
      }
    }
  }
  expect_identical(log$labels(), character())
})

test_that("the pairwise median gives the plain selection's bits whatever each column holds", {
  # Columns of every kind side by side, so that pairs mix them: finite only,
  # with NA, with finite values so large that differences overflow (to one
  # side only, which moves the median), with infinities, ties with zeros of both signs, mostly and wholly missing.
  # 20000 rows put three rows of the triangle in a tile, so the 14 columns
  # make several tiles; 2001 rows take one.
  k <- kernel_module()
  set.seed(21)
  columns <- list(
    finite = function(n) rnorm(n),
    missing = function(n) damage$missing(rnorm(n, 1)),
    huge = function(n) { x <- rnorm(n); x[runif(n) < 0.2] <- 1.5e308; x },
    huge_negative = function(n) { x <- rnorm(n); x[runif(n) < 0.2] <- -1.5e308; x },
    infinite = function(n) damage$infinite(rnorm(n)),
    signed_zeros = shapes$signed_zeros,
    ties = shapes$ties,
    mostly_missing = function(n) damage$mostly_missing(rnorm(n)),
    all_missing = function(n) rep(NA_real_, n)
  )
  log <- mismatch_log()
  for (n in c(2001, 20000)) {
    kinds <- rep(names(columns), length.out = 14)
    x <- vapply(kinds, function(kind) columns[[kind]](n), numeric(n))
    finite_counts <- vapply(seq_len(14), function(r) colSums(is.finite(x[, r] - x)), numeric(14))
    edge <- as.integer(median(finite_counts[finite_counts > 0]))
    for (min_count in c(1L, edge, edge + 1L)) {
      result <- routine("pairdiff_median", x, NULL, min_count, "present")
      for (r in 2:14) for (s in 1:(r - 1)) {
        log$check(result[r, s], k$k_median_vector(x[, r] - x[, s], min_count, TRUE),
                  sprintf("n = %d, %s - %s, min_value_count = %d", n, kinds[r], kinds[s],
                          min_count))
      }
    }
  }
  expect_identical(log$labels(), character())
})

test_that("the MAD gives the plain selection's bits", {
  k <- kernel_module()
  set.seed(99)
  log <- mismatch_log()
  for (shape in names(shapes)) for (n in c(4, 600, 5001, 40000)) {
    x <- shapes[[shape]](n)
    center <- k$k_median_vector(x, 1L, FALSE)
    log$check(k$k_median_absolute_deviation(x, center),
              k$k_median_in_partialvector(abs(x - center), n), sprintf("%s, n = %d", shape, n))
  }
  # Deviations that overflow to infinity still count (they rank above all
  # others), so they leave the answer to the plain path.
  x <- c(rep(-1e308, 300), 1e308 + (1:501) * 1e294)
  log$check(k$k_median_absolute_deviation(x, 1e308),
            k$k_median_in_partialvector(abs(x - 1e308), length(x)), "overflow")
  expect_identical(log$labels(), character())
})

test_that("the bracket decides on ordinary data and declines where it cannot be sure", {
  k <- kernel_module()
  set.seed(3)
  decided <- function(x, least = 1L, all_finite = FALSE) {
    k$k_bracketed_median(x, least, all_finite)$decided
  }
  x <- rnorm(5000)
  expect_true(decided(x))
  expect_true(same_bits(k$k_bracketed_median(x, 1L, FALSE)$median,
                        k$k_median_vector(x, 1L, FALSE)))
  # Too short to be worth it, a sample that sees one value, too few finite
  # values sampled, fewer finite values than asked for, non-finite values
  # where all must be finite, and a zero median with a -0 among its peers.
  expect_false(decided(rnorm(511)))
  expect_false(decided(shapes$misleading_sample(1024)))
  expect_false(decided(damage$mostly_missing(x)))
  expect_false(decided(x, least = 5001L))
  expect_false(decided(c(x, NA), all_finite = TRUE))
  expect_false(decided(c(rep(-0, 10), rep(0, 10), -(1:500), 1:500)))
  expect_true(decided(c(rep(0, 20), -(1:500), 1:500)))
})

test_that("the medians give the plain selection's bits at few values", {
  # Counts around the routes' boundaries: sorted whole up to 32 values,
  # bracketed by a sample of 16 below 256 and of one value in 16 up to 511.
  k <- kernel_module()
  set.seed(31)
  log <- mismatch_log()
  for (n in c(3, 4, 7, 8, 9, 31, 32, 33, 34, 100, 249, 255, 256, 257, 510, 511)) {
    for (shape in names(shapes)) for (hurt in names(damage)) {
      x <- damage[[hurt]](shapes[[shape]](n))
      label <- sprintf("%s/%s, n = %d", shape, hurt, n)
      log$check(routine("vector_median", x, 1L, "present"), k$k_median_vector(x, 1L, TRUE),
                label)
      m <- vapply(1:5, function(j) damage[[hurt]](shapes[[shape]](n)), numeric(n))
      na_mode <- if (hurt == "none") "unchecked" else "present"
      n_finite <- sum(is.finite(m[, 2] - m[, 1]))
      for (min_count in unique(c(1L, max(1L, n_finite), n_finite + 1L))) {
        result <- routine("pairdiff_median", m, NULL, min_count, na_mode)
        for (r in 2:5) for (s in 1:(r - 1)) {
          log$check(result[r, s], k$k_median_vector(m[, r] - m[, s], min_count, hurt != "none"),
                    sprintf("%s, cell (%d, %d), min_value_count = %d", label, r, s, min_count))
        }
      }
      if (hurt == "none" && n > 3) {
        center <- k$k_median_vector(x, 1L, FALSE)
        log$check(k$k_median_absolute_deviation(x, center),
                  k$k_median_in_partialvector(abs(x - center), n), paste(label, "MAD"))
      }
    }
  }
  expect_identical(log$labels(), character())
})

test_that("few values are decided without the full selection, except a zero among signed zeros", {
  k <- kernel_module()
  set.seed(5)
  decided <- function(x) k$k_quick_median(x, 1L, FALSE)$decided
  for (n in c(8, 17, 32, 33, 249, 511)) {
    x <- c(rnorm(n), NA)
    expect_true(decided(x), label = sprintf("n = %d", n))
    expect_true(same_bits(k$k_quick_median(x, 1L, FALSE)$median,
                          k$k_median_vector(x, 1L, TRUE)), label = sprintf("n = %d", n))
  }
  expect_false(decided(c(-0, 0, 0, 0, 1, 2, -1, -2, 3)))
  expect_true(decided(c(0, 0, 0, 0, 1, 2, -1, -2, 3)))
  expect_false(decided(c(rep(-0, 5), rep(0, 5), -(1:100), 1:100)))
  # Two finite values are the kernel's own shortcut.
  expect_false(decided(c(1, 2, rep(NA, 7))))
})

test_that("a bracket that misses the median is moved to its side and still decides", {
  k <- kernel_module()
  set.seed(11)
  # The sampled positions (every n / 256th) hold values shifted away from
  # the rest, so the first bracket lies on one side of the median.
  n <- 5000
  sampled <- floor((0:255) * n / 256) + 1
  for (shift in c(0.3, -0.3)) {
    x <- rnorm(n)
    x[sampled] <- x[sampled] + shift
    outcome <- k$k_bracketed_median(x, 1L, FALSE)
    expect_true(outcome$decided, label = sprintf("shift %g", shift))
    expect_true(same_bits(outcome$median, k$k_median_vector(x, 1L, FALSE)))
  }
})

test_that("an even count whose lower middle value lies just below the bracket falls back", {
  k <- kernel_module()
  # 1024 values, of which every fourth is sampled: the sample sees only the
  # upper half, and 110 copies of its least value put the bracket's lower
  # end exactly on the upper middle value, with the lower one below it.
  sampled <- seq(1, 1024, by = 4)
  x <- numeric(1024)
  x[sampled] <- c(rep(1, 110), 2:147)
  x[-sampled] <- c(rep(0, 512), 1000 + 1:256)
  expect_false(k$k_bracketed_median(x, 1L, FALSE)$decided)
  expect_identical(routine("vector_median", x, 1L, "present"), 0.5)
})

test_that("setting non-finite values aside leaves the one-at-a-time order", {
  k <- kernel_module()
  set.seed(64)
  log <- mismatch_log()
  # Lengths around the 64-value words, and missing values scattered, in one
  # run, or all at the end.
  for (n in c(63, 64, 65, 127, 128, 129, 192, 193, 5000)) {
    for (share in c(0.01, 0.1, 0.5, 0.9, 0.99)) {
      hit <- list(scattered = runif(n) < share,
                  run = seq_len(n) %in% (sample.int(n, 1) + 0:round(share * n)),
                  tail = seq_len(n) > round((1 - share) * n))
      for (layout in names(hit)) {
        v <- rnorm(n)
        v[hit[[layout]]] <- sample(c(NA, NaN, Inf, -Inf), sum(hit[[layout]]), replace = TRUE)
        log$check(k$k_move_nonfinite_to_end(v), move_nonfinite_reference(v),
                  sprintf("n = %d, share %g, %s", n, share, layout))
      }
    }
  }
  expect_identical(log$labels(), character())
})

test_that("the minimum and maximum keep the first of equal zeros, as one scan does", {
  k <- kernel_module()
  one_scan <- function(v, n) {
    lo <- .Machine$double.xmax
    hi <- -lo
    for (x in v[seq_len(n)]) {
      if (!is.na(x) && lo > x) lo <- x
      if (!is.na(x) && x > hi) hi <- x
    }
    c(lo, hi)
  }
  set.seed(0)
  log <- mismatch_log()
  for (n in c(1, 3, 4, 5, 7, 8, 9, 100, 1001)) {
    for (pattern in c("positive", "negative", "mixed")) {
      v <- switch(pattern, positive = abs(rnorm(n)), negative = -abs(rnorm(n)), mixed = rnorm(n))
      zeros <- sample.int(n, max(1, n %/% 3))
      v[zeros] <- sample(c(0, -0), length(zeros), replace = TRUE)
      v[sample.int(n, n %/% 5)] <- NA
      log$check(k$k_arma_vec_minmax(v, as.integer(n)), one_scan(v, n),
                sprintf("n = %d, %s", n, pattern))
    }
  }
  expect_identical(log$labels(), character())
})

test_that("the partial selection leaves the arrangement std::nth_element leaves", {
  k <- kernel_module()
  set.seed(20261218)
  log <- mismatch_log()
  # Lengths around the partition's blocks (64 values from each end, stretches
  # under 128) and its insertion sort (3 values); NaN stops every scan; the
  # adversary's values exhaust the depth limit, so the heap fallback runs.
  arranged <- c(shapes, list(
    reversed = function(n) rev(seq_len(n)) / 7,
    organ_pipe = function(n) c(seq_len(n %/% 2), rev(seq_len(n - n %/% 2))),
    with_nan = function(n) { x <- rnorm(n); x[runif(n) < 0.05] <- NaN; x },
    adversary = function(n) k$k_adversarial_values(n, n %/% 2)
  ))
  for (shape in names(arranged)) for (n in c(1, 2, 3, 4, 5, 63, 127, 128, 129, 300, 5000)) {
    x <- arranged[[shape]](n)
    for (first in unique(c(0, n %/% 5))) {
      for (nth in unique(c(first, (first + n - 1) %/% 2, n - 1))) {
        got <- k$k_partial_selection(x, first, nth)
        log$check(got$ours, got$standard, sprintf("%s n=%d first=%d nth=%d", shape, n, first, nth))
      }
    }
  }
  expect_identical(log$labels(), character())
})
