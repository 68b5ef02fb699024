# The normalisation routine of a measure, with the parameter values that
# pairdiff() uses by default.
normalise <- function(measure, x, clusters = NULL, min_value_count = 1L, niter_irls = 3L,
                      na_mode = "present", bandwidth_method = "nrd") {
  switch(measure,
    mean = routine("velmora_mean", x, clusters, min_value_count, niter_irls, na_mode),
    median = routine("velmora_median", x, clusters, min_value_count, niter_irls, na_mode),
    trimmedmean = routine("velmora_trimmedmean", x, clusters, min_value_count, 0.2, niter_irls,
                          na_mode),
    madmean = routine("velmora_madmean", x, clusters, min_value_count, 3, niter_irls, na_mode),
    mode = routine("velmora_mode", x, clusters, min_value_count, 200L, 1, 3, bandwidth_method,
                   1, niter_irls, na_mode)
  )
}

# A common profile plus one shift per column and a little noise, with 10 %
# missing values, two infinite cells and clusters whose labels are neither
# consecutive nor in column order.
shifted_fixture <- function(seed = 5, n_rows = 300) {
  set.seed(seed)
  clusters <- c(7L, 7L, 3L, 12L, 3L, 7L, 12L, 3L, 12L, 7L)
  shifts <- rnorm(length(clusters), sd = 2)
  x <- rnorm(n_rows, sd = 3) +
    matrix(rnorm(n_rows * length(clusters), sd = 0.05), n_rows) +
    rep(shifts, each = n_rows)
  x[sample(length(x), 0.1 * length(x))] <- NA
  x[sample(length(x), 3)] <- NaN
  x[4, 2] <- Inf
  x[9, 5] <- -Inf
  list(x = x, shifts = shifts, clusters = clusters)
}

# Slow reference of the whole driver, from the slow references of the
# estimators and the graph solve alone: the within-cluster solves, the
# representatives as row-wise trimmed means of the normalised members, and
# the solve between the representatives (MAD window 1 there). The mode is
# the one by "nrd_fastest", whose grid and scale do not depend on the order
# a selection leaves.
ref_row_means <- function(m) {
  min_count <- min(ncol(m) %/% 2, 3)
  apply(m, 1, function(v) {
    v <- v[is.finite(v)]
    if (length(v) < min_count) NaN else if (ncol(m) * 0.2 >= 1) mean(v, trim = 0.2) else mean(v)
  })
}

ref_estimator <- function(measure, threshold_std) {
  switch(measure,
    mean = mean,
    median = median,
    trimmedmean = function(d) trimmedmean_reference(d, 0.2, 1L),
    madmean = function(d) madmean_reference(d, threshold_std, 1L),
    mode = fastest_mode_reference
  )
}

ref_offsets <- function(measure, x, clusters, niter_irls = 3L) {
  labels <- sort(unique(clusters))
  offsets <- numeric(ncol(x))
  representatives <- matrix(NaN, nrow(x), length(labels))
  for (k in seq_along(labels)) {
    members <- which(clusters == labels[k])
    if (length(members) == 1) {
      representatives[, k] <- x[, members]
      next
    }
    within <- ref_solve_graph(ref_pairdiff(x, members, ref_estimator(measure, 3), 1L),
                              niter_irls)
    offsets[members] <- within
    x[, members] <- x[, members] - rep(within, each = nrow(x))
    representatives[, k] <- ref_row_means(x[, members])
  }
  between <- ref_solve_graph(
    ref_pairdiff(representatives, seq_along(labels), ref_estimator(measure, 1), 1L),
    niter_irls
  )
  offsets + between[match(clusters, labels)]
}

test_that("each column becomes its input minus its offset, non-finite cells unchanged", {
  f <- shifted_fixture()
  finite <- is.finite(f$x)
  for (measure in measures) {
    x <- f$x + 0
    offsets <- normalise(measure, x, f$clusters)
    expect_null(attributes(offsets))
    expect_length(offsets, ncol(x))
    expect_equal(x[finite], (f$x - rep(offsets, each = nrow(x)))[finite], tolerance = 1e-14,
                 info = measure)
    expect_identical(x[!finite], f$x[!finite], info = measure)
  }
})

test_that("the column shifts are recovered up to one constant", {
  f <- shifted_fixture()
  for (measure in measures) {
    error <- normalise(measure, f$x + 0, f$clusters) - f$shifts
    expect_lt(max(abs(error - mean(error))), 0.03)
  }
})

test_that("the offsets match the slow reference of the whole procedure", {
  set.seed(12)
  # Clusters of 6, 2, 5 and 1 columns: trimmed and plain row means, and
  # minimum counts 3, 1 and 2 for the representatives.
  clusters <- c(10L, 4L, 6L, 10L, 6L, 10L, 2L, 6L, 10L, 4L, 6L, 10L, 6L, 10L)
  x <- rnorm(50) + matrix(rt(50 * 14, df = 3) * 0.2, 50) + rep(rnorm(14), each = 50)
  x[sample(length(x), 0.2 * length(x))] <- NA
  # Rows where a cluster keeps too few values for a representative.
  x[1:3, c(1, 4, 6, 9)] <- NA
  x[4, c(3, 5, 8)] <- NA
  for (measure in measures) {
    expect_equal(normalise(measure, x + 0, clusters, bandwidth_method = "nrd_fastest"),
                 ref_offsets(measure, x, clusters), tolerance = 1e-9, info = measure)
  }
})

test_that("within a cluster the offsets come from that cluster's columns alone", {
  f <- shifted_fixture(n_rows = 60)
  for (measure in measures) {
    offsets <- normalise(measure, f$x + 0, f$clusters)
    for (label in unique(f$clusters)) {
      members <- which(f$clusters == label)
      within <- routine("solve_graph_laplacian", pairdiff(measure, f$x, members), 3L)
      expect_equal(offsets[members] - mean(offsets[members]), within, tolerance = 1e-10,
                   info = paste(measure, label))
    }
  }
})

test_that("one cluster gives offsets of mean 0, whatever its label", {
  f <- shifted_fixture(n_rows = 60)
  for (measure in measures) {
    offsets <- normalise(measure, f$x + 0, NULL)
    expect_equal(mean(offsets), 0, tolerance = 1e-12)
    expect_identical(normalise(measure, f$x + 0, rep(4L, 10)), offsets)
  }
})

test_that("one column gets offset 0 and stays as it was; no columns give no offsets", {
  one <- matrix(c(1.5, NA, -3, Inf), 4, 1)
  empty <- matrix(numeric(0), 4, 0)
  for (measure in measures) {
    x <- one + 0
    expect_identical(normalise(measure, x, 9L), 0)
    expect_identical(x, one)
    expect_identical(normalise(measure, empty, NULL), numeric(0))
  }
})

test_that("two clusters are set (d/2, -d/2) apart, the smaller label first", {
  set.seed(8)
  # Heavy tails, so the MAD window of the step between clusters matters.
  x <- matrix(rt(80, df = 1.5), 40, 2) + rep(c(0, 1), each = 40)
  for (measure in measures) {
    # Labels 9 and 2: the cluster list is (2, 9), so column 2 comes first.
    d <- pairdiff(measure, x, c(2L, 1L), threshold_std = 1)[1, 2]
    expect_equal(normalise(measure, x + 0, c(9L, 2L)), c(-d / 2, d / 2), info = measure)
  }
  expect_false(isTRUE(all.equal(pairdiff("madmean", x, 1:2, threshold_std = 1),
                                pairdiff("madmean", x, 1:2, threshold_std = 3))))
})

test_that("too few rows for any estimate leave x alone, with a singular warning per solve", {
  x <- matrix(c(1, 2, 3, 4, 5, 6, 7, 9), 2)
  for (measure in measures) {
    y <- x + 0
    seen <- capture.output(
      offsets <- normalise(measure, y, c(1L, 1L, 2L, 2L), min_value_count = 3L, niter_irls = 1L),
      type = "message"
    )
    expect_identical(offsets, rep(0, 4))
    expect_identical(y, x)
    # Two clusters and the step between them, two solves each.
    line <- "warning: solve(): system is singular; attempting approx solution"
    expect_identical(seen, rep(c("", line), 6), info = measure)
  }
})

test_that("between clusters the MAD-trimmed mean uses 1 as threshold_std", {
  k <- kernel_module()
  set.seed(4)
  x <- matrix(rt(200, df = 1.5), 50, 4)
  solve_madmean <- function(cols, threshold_std) {
    routine("solve_graph_laplacian", pairdiff("madmean", x, cols, threshold_std = threshold_std),
            2L)
  }
  # Every column its own cluster: only the step between clusters runs, over
  # the columns in ascending label order.
  labels <- c(5L, 1L, 3L, 8L)
  between <- solve_madmean(c(2L, 3L, 1L, 4L), 1)
  for (threshold_std in c(0.5, 3, 20)) {
    offsets <- k$k_normalization(x, labels, "madmean", 1L, threshold_std, 2L, FALSE)
    expect_equal(offsets[c(2, 3, 1, 4)], between, tolerance = 1e-12)
  }
  # Within a cluster the caller's value holds.
  for (threshold_std in c(0.5, 3)) {
    expect_equal(k$k_normalization(x, rep(1L, 4), "madmean", 1L, threshold_std, 2L, FALSE),
                 solve_madmean(1:4, threshold_std), tolerance = 1e-12)
  }
  expect_false(isTRUE(all.equal(solve_madmean(1:4, 0.5), solve_madmean(1:4, 3))))
})

test_that("an unknown measure is refused when the first pairwise matrix is needed", {
  k <- kernel_module()
  x <- matrix(as.numeric(1:12), 4, 3)
  message <- "'centeral_tendency_measure' unknown option/metric is provided"
  expect_cpp_error(k$k_normalization(x, c(1L, 1L, 1L), "Median", 1L, 3, 0L, FALSE), message)
  expect_cpp_error(k$k_normalization(x, c(1L, 2L, 3L), "median ", 1L, 3, 0L, FALSE), message)
  expect_identical(k$k_normalization(x[, 1, drop = FALSE], 1L, "none", 1L, 3, 0L, FALSE), 0)
})

test_that("a double matrix is normalised in R's own storage, an integer one is left alone", {
  f <- shifted_fixture(n_rows = 30)
  scaled <- round(f$x * 100)
  scaled[!is.finite(scaled)] <- NA
  for (measure in measures) {
    x <- f$x + 0
    alias <- x
    offsets <- normalise(measure, x, f$clusters)
    expect_identical(alias, x)
    expect_false(identical(x, f$x))

    integers <- matrix(as.integer(scaled), nrow(scaled))
    kept <- integers + 0L
    offsets <- normalise(measure, integers, f$clusters)
    expect_identical(integers, kept)
    expect_equal(offsets, normalise(measure, kept + 0, f$clusters), tolerance = 1e-14)
  }
})

test_that("each normalisation routine runs its checks in its own order", {
  x <- matrix(c(1, 5, 2, 7, 4, 4), 2)
  x_before <- x + 0
  first <- list("min_value_count", 0L, "min_value_count")
  na_mode <- list("na_mode", "check ", "na_mode")
  clusters <- list("clusters", c(1L, 1L), "clusters")
  niter <- list("niter_irls", -1L, "niter_irls")
  shared <- list(x = x, clusters = NULL, min_value_count = 1L)
  for (name in c("velmora_mean", "velmora_median")) {
    expect_check_order(name, c(shared, niter_irls = 0L, na_mode = "check"),
                       list(first, na_mode, clusters, niter))
  }
  expect_check_order("velmora_trimmedmean",
                     c(shared, trim = 0.2, niter_irls = 0L, na_mode = "check"),
                     list(first, na_mode, list("trim", 0.5, "trim"), clusters, niter))
  expect_check_order("velmora_madmean",
                     c(shared, threshold_std = 3, niter_irls = 0L, na_mode = "check"),
                     list(first, list("threshold_std", 50.5, "threshold_std"), na_mode, clusters,
                          niter))
  expect_check_order(
    "velmora_mode",
    c(shared, n_bin = 200L, adjust = 1, kernel_width_in_sd = 3, bandwidth_method = "nrd",
      mode_frac_maxdens = 1, niter_irls = 0L, na_mode = "check"),
    list(first, list("n_bin", 10001L, "n_bin"), list("adjust", 5.5, "adjust"),
         list("kernel_width_in_sd", NaN, "kernel_width_in_sd"),
         list("mode_frac_maxdens", 0.29, "mode_frac_maxdens"),
         list("bandwidth_method", "nrd_fastestt", "bandwidth_method"), clusters, niter, na_mode)
  )
  expect_identical(x, x_before)
})

# velmora() from R: the caller's data, input forms, labels and the methods.

test_that("velmora() leaves the caller's matrix unchanged, also when two variables share it", {
  x <- shifted_matrix()
  shared <- x
  snapshot <- unserialize(serialize(x, NULL))
  fit <- velmora(x, clusters = c(1, 1, 1, 2, 2, 2))
  expect_identical(x, snapshot)
  expect_identical(shared, snapshot)
  expect_false(isTRUE(all.equal(fit$normalised, snapshot)))
})

test_that("velmora() with in_place = TRUE normalises the caller's matrix and every variable sharing it", {
  x <- shifted_matrix()
  shared <- x
  expected <- velmora(x)
  fit <- velmora(x, in_place = TRUE)
  expect_identical(fit$offsets, expected$offsets)
  expect_identical(x, expected$normalised)
  expect_identical(shared, expected$normalised)
})

test_that("in_place = TRUE refuses what it cannot change in place", {
  x <- shifted_matrix()
  expect_input_error(velmora(matrix(1:12, 3), in_place = TRUE),
                     "`x` must be a double matrix when `in_place` is TRUE, not a 3 x 4 integer matrix.")
  expect_input_error(velmora(as.data.frame(x), in_place = TRUE),
                     "`x` must be a double matrix when `in_place` is TRUE, not a data frame.")
  expect_input_error(velmora(x, in_place = NA), "`in_place` must be TRUE or FALSE, not NA.")
})

test_that("the normalised matrix is the input minus the named offsets and keeps the dimnames", {
  x <- shifted_matrix()
  fit <- velmora(x, method = "median")
  expect_s3_class(fit, "velmora")
  expect_identical(dimnames(fit$normalised), dimnames(x))
  expect_named(fit$offsets, colnames(x))
  expect_identical(unname(fit$normalised), unname(x - fit$offsets[col(x)]))
  expect_identical(fit$method, "median")
  expect_null(fit$clusters)
})

test_that("the offsets recover known shifts up to one constant with every measure", {
  shifts <- c(0, 0.5, -0.3, 1, 0.2, -0.8)
  x <- shifted_matrix(shifts, n = 400L)
  for (method in c("median", "mean", "trimmedmean", "madmean", "mode")) {
    offsets <- velmora(x, method)$offsets
    expect_lt(max(abs((offsets - mean(offsets)) - (shifts - mean(shifts)))), 0.15)
  }
})

test_that("a double, an integer matrix and a data frame give the same result", {
  x <- round(shifted_matrix() * 10)
  expected <- velmora(x)
  integer_x <- x
  storage.mode(integer_x) <- "integer"
  frame <- as.data.frame(x)
  frame$s2 <- as.integer(frame$s2)
  for (given in list(integer_x, frame)) {
    fit <- velmora(given)
    expect_identical(fit$offsets, expected$offsets)
    expect_identical(fit$normalised, expected$normalised)
  }
})

test_that("a data frame without row names gives a matrix without row names", {
  frame <- as.data.frame(unname(shifted_matrix()))
  fit <- velmora(frame)
  expect_identical(dimnames(fit$normalised), list(NULL, names(frame)))
})

test_that("cluster labels as integers, strings or a factor give the same offsets", {
  x <- shifted_matrix()
  expected <- velmora(x, clusters = c(2L, 2L, 5L, 5L, 9L, 9L))$offsets
  given <- list(
    c(2, 2, 5, 5, 9, 9),
    c("b", "b", "a", "a", "c", "c"),
    factor(c("x", "x", "y", "y", "z", "z"), levels = c("x", "y", "z", "unused"))
  )
  for (clusters in given) {
    expect_equal(velmora(x, clusters = clusters)$offsets, expected, tolerance = 1e-12)
  }
})

test_that("the result keeps the labels: strings in order of first appearance, factors in level order", {
  x <- shifted_matrix()
  strings <- velmora(x, clusters = c("b", "b", "a", "a", "c", "c"))$clusters
  expect_identical(strings, factor(c("b", "b", "a", "a", "c", "c"), levels = c("b", "a", "c")))
  f <- factor(c("x", "x", "y", "y", "z", "z"), levels = c("z", "y", "x", "unused"))
  expect_identical(velmora(x, clusters = f)$clusters, droplevels(f))
})

test_that("velmora() defaults to the mode, with clusters to madmean; the building blocks to the median", {
  x <- shifted_matrix()
  same <- c("normalised", "offsets", "method", "settings")
  expect_identical(velmora(x)[same], velmora(x, "mode")[same])
  two <- rep(1:2, length.out = ncol(x))
  cases <- list(
    list(clusters = two, measure = "madmean"),
    list(clusters = letters[two], measure = "madmean"),
    # One group is no clusters: nothing lies between them.
    list(clusters = rep(3L, ncol(x)), measure = "mode")
  )
  for (case in cases) {
    expect_identical(velmora(x, clusters = case$clusters)[same],
                     velmora(x, case$measure, clusters = case$clusters)[same],
                     label = paste(case$clusters, collapse = " "))
  }
  # The measure given wins, and a tuning argument of another says so.
  expect_identical(velmora(x, "mode", clusters = two)$method, "mode")
  expect_warning(fit <- velmora(x, clusters = two, n_bin = 100L),
                 class = "velmora_unused_argument_warning")
  expect_identical(fit$settings$method, "madmean")
  expect_identical(pairwise_differences(x), pairwise_differences(x, "median"))
  expect_identical(central_tendency(x[, 1]), central_tendency(x[, 1], "median"))
  # Only a function's own full default picks its first measure: a shorter
  # vector is still refused.
  expect_error(velmora(x, c("median", "mode")), class = "velmora_input_error")
})

test_that("print() and summary() describe the normalisation", {
  x <- shifted_matrix()
  fit <- velmora(x, method = "median", clusters = c("ctrl", "ctrl", "ctrl", "trt", "trt", "trt"))
  expect_output(expect_identical(print(fit), fit), paste(
    "velmora normalisation by the median of pairwise differences",
    "  60 features x 6 samples, 1.1 % missing",
    "  2 clusters: ctrl \\(3\\), trt \\(3\\)", sep = "\n"))
  s <- summary(fit)
  expect_s3_class(s, "summary.velmora")
  expect_identical(s$clusters$cluster, c("ctrl", "trt"))
  expect_identical(s$clusters$samples, c(3L, 3L))
  expect_equal(s$clusters$mean_offset, as.vector(tapply(fit$offsets, fit$clusters, mean)))
  expect_lt(s$spread[["after"]], s$spread[["before"]] / 5)
  expect_output(print(s), "Spread \\(sd\\) of the sample medians over the 56 rows observed in every sample")
})

test_that("print() counts clusters in words and shortens a long list of them", {
  x <- shifted_matrix()
  cases <- list(
    list(clusters = rep("a", 6), line = "  1 cluster: a (6)"),
    list(clusters = paste0("g", 1:6), line = "  6 clusters: g1 (1), g2 (1), g3 (1), g4 (1), g5 (1), g6 (1)")
  )
  for (case in cases) {
    expect_output(print(velmora(x, clusters = case$clusters, min_value_count = 5L)),
                  case$line, fixed = TRUE)
  }
  wide <- cbind(x, x + 1)
  colnames(wide) <- paste0("s", 1:12)
  expect_output(print(velmora(wide, clusters = c(1:7, 1:5))),
                "  7 clusters: 1 (2), 2 (2), 3 (2), 4 (2), 5 (2), ...\n", fixed = TRUE)
})

test_that("the fit keeps the package version and every argument it used", {
  x <- shifted_matrix()
  fit <- velmora(x, "mode", min_value_count = 12, niter_irls = 4L, n_bin = 150L, adjust = 0.8)
  expect_identical(fit$version, utils::packageVersion("velmora"))
  expect_identical(fit$settings, list(
    method = "mode", n_bin = 150L, adjust = 0.8, kernel_width_in_sd = 3, bandwidth_method = "nrd",
    mode_frac_maxdens = 0.7, min_value_count = 12L, na_mode = "check", clusters = NULL,
    niter_irls = 4L, partners = NULL, features = NULL))
  again <- do.call(velmora, c(list(x), fit$settings))
  expect_identical(again$offsets, fit$offsets)
})

test_that("summary() compares the samples over the rows observed in all of them", {
  # Values go missing below a detection limit that differs between samples,
  # so plain column-median centring is off while velmora() is not.
  set.seed(9)
  n <- 2000
  shifts <- c(0, 0.4, -0.3, 0.8, -0.6, 0.2)
  truth <- rnorm(n, 22, 3)
  x <- truth + matrix(rnorm(n * 6, sd = 0.2), n) + rep(shifts, each = n)
  limits <- c(17, 18, 19, 20, 21, 22)
  x[x < rep(limits, each = n)] <- NA
  fit <- velmora(x)
  medians <- apply(x, 2, stats::median, na.rm = TRUE)
  naive <- structure(list(normalised = x - rep(medians, each = n), offsets = medians,
                          method = "median", clusters = NULL, unlinked = character()),
                     class = "velmora")
  s <- summary(fit)
  expect_identical(s$complete_rows, sum(stats::complete.cases(x)))
  expect_lt(s$spread[["after"]], 0.05)
  expect_gt(summary(naive)$spread[["after"]], 5 * s$spread[["after"]])
  # An empty sample is left out of the diagnostic instead of making it NA.
  fit <- suppressWarnings(velmora(cbind(x, NA)))
  expect_equal(summary(fit)$spread, s$spread)
})

test_that("features that truly change between clusters do not disturb the alignment", {
  # A third of the features is 2 higher in cluster b: column medians
  # follow them, the pairwise measures within clusters and the mode between
  # them do not.
  set.seed(21)
  n <- 1500
  shifts <- c(0, 0.6, -0.4, 0.3, -0.7, 0.5)
  clusters <- rep(c("a", "b"), each = 3)
  x <- rnorm(n, 20, 2) + matrix(rnorm(n * 6, sd = 0.2), n) + rep(shifts, each = n)
  changed <- seq_len(n / 3)
  x[changed, clusters == "b"] <- x[changed, clusters == "b"] + 2
  centred <- function(o) o - mean(o)
  fit <- velmora(x, "mode", clusters = clusters)
  naive <- apply(x, 2, stats::median)
  expect_lt(max(abs(centred(fit$offsets) - centred(shifts))), 0.1)
  expect_gt(max(abs(centred(naive) - centred(shifts))), 0.3)
  within <- velmora(x, clusters = clusters)$offsets
  for (k in c("a", "b")) {
    members <- clusters == k
    expect_lt(max(abs(centred(within[members]) - centred(shifts[members]))), 0.05)
  }
})

test_that("between clusters the robust measures ignore a change that column medians take for a shift", {
  # Two conditions of four samples; 30 % of the features are truly up by 3 in
  # the second. Centring each column on its median takes part of that change
  # for a technical shift; the robust measures, between the clusters'
  # representatives, do not.
  set.seed(1)
  conditions <- rep(c("A", "B"), each = 4)
  shifts <- c(0.3, -0.5, 0.8, 0, -0.2, 0.6, -0.9, 0.4)
  x <- matrix(rnorm(300, 20, 2), 300, 8) + matrix(rnorm(300 * 8, sd = 0.2), 300) +
    rep(shifts, each = 300)
  changed <- sample(300, 90)
  x[changed, conditions == "B"] <- x[changed, conditions == "B"] + 3
  largest_error <- function(offsets) max(abs(offsets - shifts - mean(offsets - shifts)))

  expect_gt(largest_error(apply(x, 2, median)), 0.4)
  for (method in c("median", "madmean", "mode")) {
    expect_lt(largest_error(velmora(x, method, clusters = conditions)$offsets), 0.1,
              label = method)
  }
})

test_that("a data frame's row and column names reach the result", {
  values <- list(a = c(21, 24, 22, NA), b = c(22, 26, 23, 21), c = c(20.5, 23, 21, 22))
  cases <- list(
    list(frame = data.frame(values, row.names = c("p1", "p2", "p3", "p4")),
         rows = c("p1", "p2", "p3", "p4")),
    list(frame = data.frame(values, row.names = c(10L, 20L, 30L, 40L)),
         rows = c("10", "20", "30", "40")),
    list(frame = data.frame(values), rows = NULL)
  )
  for (case in cases) {
    fit <- velmora(case$frame, min_value_count = 2L)
    expect_identical(dimnames(fit$normalised), list(case$rows, c("a", "b", "c")))
    expect_identical(names(fit$offsets), c("a", "b", "c"))
    expect_identical(unname(fit$normalised),
                     unname(velmora(as.matrix(case$frame), min_value_count = 2L)$normalised))
  }
})

test_that("summary() says when no row, or too few, are observed in every sample", {
  x <- shifted_matrix()
  x[1:30, 1] <- NA
  x[31:60, 2] <- NA
  expect_output(print(summary(velmora(x))),
                "No row is observed in every sample, so the sample medians are not compared.",
                fixed = TRUE)
  x[31:35, 2] <- 20
  expect_output(print(summary(velmora(x))),
                "Only [0-9] rows are observed in every sample: too few")
})

test_that("inputs without samples give empty results on both designs, without a warning", {
  for (partners in list(NULL, 3)) {
    expect_no_warning(fit <- velmora(matrix(numeric(0), 10, 0), partners = partners))
    expect_identical(unname(fit$offsets), numeric(0))
    expect_identical(dim(fit$normalised), c(10L, 0L))
  }
})

test_that("values beyond 1e9 are refused before any work", {
  x <- shifted_matrix()
  for (scale in c(1e9, -1e305)) {
    expect_error(velmora(x * scale), "`x` must be a matrix of values from -1e9 to 1e9",
                 fixed = TRUE, class = "velmora_input_error")
    expect_error(velmora(x * scale, partners = 3), class = "velmora_input_error")
  }
  expect_no_error(suppressWarnings(velmora(replace(x, 1, Inf) * 1e7)))
})
