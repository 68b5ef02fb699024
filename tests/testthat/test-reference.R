# New samples normalised against a fixed reference: their offsets must come
# out on the reference's scale, the reference must not move, and what cannot
# be matched to it must be refused.

# The new offsets against the true shifts, on the reference's scale.
errors_on_reference_scale <- function(fit, reference, cohort) {
  unname(fit$offsets - cohort$shifts_new - mean(reference$offsets - cohort$shifts_old))
}

test_that("new samples line up with the reference, with and without clusters", {
  cohort <- growing_cohort()
  cases <- list(list(clusters_old = NULL, clusters_new = NULL, partners = NULL),
                list(clusters_old = cohort$condition_old, clusters_new = cohort$condition_new,
                     partners = NULL),
                list(clusters_old = NULL, clusters_new = NULL, partners = 6))
  for (case in cases) {
    reference <- velmora(cohort$old, clusters = case$clusters_old, partners = case$partners)
    kept <- reference
    fit <- velmora(cohort$new, reference = reference, clusters = case$clusters_new)
    expect_identical(reference, kept)
    expect_lt(max(abs(errors_on_reference_scale(fit, reference, cohort))), 0.05)
    expect_identical(names(fit$offsets), colnames(cohort$new))
    expect_identical(fit$normalised, cohort$new - rep(fit$offsets, each = nrow(cohort$new)))
    expect_identical(fit$reference, list(samples = colnames(cohort$old), name = NULL))
    # Without a `partners` of its own the run takes the reference's, else 20.
    expect_identical(fit$partners, if (is.null(case$partners)) 20L else case$partners)
  }
})

test_that("the reference's settings are taken when not given", {
  cohort <- growing_cohort()
  reference <- velmora(cohort$old, method = "trimmedmean", trim = 0.1, min_value_count = 5)
  fit <- velmora(cohort$new, reference = reference)
  expect_identical(fit$method, "trimmedmean")
  expect_equal(fit$settings[c("trim", "min_value_count")], list(trim = 0.1, min_value_count = 5))
  expect_identical(velmora(cohort$new, reference = reference, method = "trimmedmean")$offsets,
                   fit$offsets)
})

test_that("what cannot be matched to the reference is refused", {
  cohort <- growing_cohort()
  reference <- velmora(cohort$old, clusters = cohort$condition_old)
  new <- cohort$new
  renamed <- new
  rownames(renamed)[1:3] <- c("x1", "x2", "x3")
  shuffled <- new[rev(seq_len(nrow(new))), ]
  cases <- list(
    list(quote(velmora(renamed, reference = reference, clusters = cohort$condition_new)),
         "`reference` must be a fit of the features of `x` (rows matched by name), not one of 300 features, of which 3 of the 300 rows of `x` miss."),
    list(quote(velmora(unname(new)[-1, ], reference = reference, clusters = cohort$condition_new)),
         "`reference` must be a fit of the 299 features of `x`, not one of 300."),
    list(quote(velmora(new, reference = reference, method = "median",
                       clusters = cohort$condition_new)),
         "`method` must be \"madmean\", as in the run of `reference` (or left out), not the string \"median\"."),
    list(quote(velmora(new, reference = reference, min_value_count = 20,
                       clusters = cohort$condition_new)),
         "`min_value_count` must be 10, as in the run of `reference` (or left out), not the number 20."),
    list(quote(velmora(cbind(new, s02 = new[, 1]), reference = reference,
                       clusters = c(cohort$condition_new, "a"))),
         "`x` must hold samples other than those of `reference`, not samples it already holds: s02."),
    list(quote(velmora(new, reference = reference)),
         "`clusters` must be one label per sample, from the clusters of `reference` (\"a\", \"b\"), not NULL."),
    list(quote(velmora(new, reference = reference, clusters = c("a", "b", "c", "a", "b", "a"))),
         "not \"c\" at position 3."),
    list(quote(velmora(new, reference = velmora(cohort$old), clusters = cohort$condition_new)),
         "`clusters` must be NULL, as the run of `reference` had no clusters"),
    list(quote(velmora(new, reference = cohort$old)),
         "`reference` must be a result of velmora(), or a container that velmora() normalised, not a 300 x 30 numeric matrix.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "velmora_input_error")
  }
  # Features are matched by name, whatever their order.
  expect_equal(velmora(shuffled, reference = reference, clusters = cohort$condition_new)$offsets,
               velmora(new, reference = reference, clusters = cohort$condition_new)$offsets,
               tolerance = 1e-8)
})

test_that("a grown SummarizedExperiment binds to its reference as one cohort", {
  skip_if_not_installed("SummarizedExperiment")
  cohort <- growing_cohort()
  build <- function(x, condition) SummarizedExperiment::SummarizedExperiment(
    list(log = x), colData = S4Vectors::DataFrame(condition = condition, row.names = colnames(x)))
  first <- velmora(build(cohort$old, cohort$condition_old), assay = "log", clusters = "condition")
  kept <- first
  grown <- velmora(build(cohort$new, cohort$condition_new), assay = "log", clusters = "condition",
                   reference = first)
  expect_identical(first, kept)
  matrix_fit <- velmora(cohort$new, reference = velmora_fit(first),
                        clusters = cohort$condition_new)
  expect_identical(grown$velmora_offset, unname(matrix_fit$offsets))
  expect_identical(velmora_fit(grown)$reference,
                   list(samples = colnames(cohort$old), name = "velmora"))

  cohort_fit <- velmora_fit(SummarizedExperiment::cbind(first, grown))
  expect_identical(cohort_fit$offsets, c(velmora_fit(first)$offsets, matrix_fit$offsets))
  expect_identical(cohort_fit$clusters, factor(c(cohort$condition_old, cohort$condition_new)))
  expect_identical(cohort_fit$normalised, cbind(velmora_fit(first)$normalised, matrix_fit$normalised))
  # A reference container is read by its run's name.
  renamed <- velmora(build(cohort$old, cohort$condition_old), assay = "log", clusters = "condition",
                     name = "phase1")
  expect_error(velmora(build(cohort$new, cohort$condition_new), clusters = "condition",
                       reference = renamed), class = "velmora_input_error", fixed = TRUE,
               "`name` must be the name of one of the runs stored in `reference` (\"phase1\"), not the string \"velmora\".")
})

test_that("DelayedMatrix data and references give the matrix path's offsets", {
  skip_if_not_installed("DelayedArray")
  cohort <- growing_cohort()
  reference <- velmora(cohort$old, partners = 10)
  expected <- velmora(cohort$new, reference = reference)
  delayed_new <- DelayedArray::DelayedArray(cohort$new)
  delayed_reference <- velmora(DelayedArray::DelayedArray(cohort$old), partners = 10)
  for (fit in list(velmora(delayed_new, reference = reference),
                   velmora(cohort$new, reference = delayed_reference),
                   velmora(delayed_new, reference = delayed_reference))) {
    expect_identical(fit$offsets, expected$offsets)
    expect_equal(as.matrix(fit$normalised), expected$normalised, tolerance = 1e-14)
  }
  expect_s4_class(velmora(delayed_new, reference = reference)$normalised, "DelayedMatrix")
  skip_if_not_installed("HDF5Array")
  file <- tempfile(fileext = ".h5")
  on.exit(unlink(file))
  on_disk <- HDF5Array::writeHDF5Array(cohort$new, file, name = "new", with.dimnames = TRUE)
  expect_identical(velmora(on_disk, reference = reference)$offsets, expected$offsets)
})

test_that("new samples the reference cannot reach are unlinked, the others placed", {
  cohort <- growing_cohort()
  reference <- velmora(cohort$old)
  new <- cohort$new
  new[-(1:5), 2] <- NA
  expect_warning(fit <- velmora(new, reference = reference), class = "velmora_unlinked_warning",
                 "s32")
  expect_true(is.na(fit$offsets[["s32"]]) && all(is.na(fit$normalised[, "s32"])))
  expect_lt(max(abs(errors_on_reference_scale(fit, reference, cohort)[-2])), 0.05)
})

test_that("the sparse solve holds the fixed nodes and fits the others by least squares", {
  set.seed(3)
  n <- 12L
  pairs <- which(upper.tri(diag(n)), arr.ind = TRUE)
  pairs <- pairs[sample(nrow(pairs), 30), ]
  truth <- rnorm(n)
  difference <- truth[pairs[, 1]] - truth[pairs[, 2]] + rnorm(nrow(pairs), sd = 0.1)
  difference[1:3] <- difference[1:3] + 4
  fixed <- rep(NA_real_, n)
  fixed[c(2, 7)] <- truth[c(2, 7)]
  # Reweighted least squares over the free nodes, solved by QR.
  oracle <- function(niter_irls) {
    free <- is.na(fixed)
    design <- matrix(0, nrow(pairs), n)
    design[cbind(seq_len(nrow(pairs)), pairs[, 1])] <- 1
    design[cbind(seq_len(nrow(pairs)), pairs[, 2])] <- -1
    known <- as.vector(difference - design[, !free] %*% fixed[!free])
    weights <- rep(1, nrow(pairs))
    offsets <- fixed
    for (step in 0:niter_irls) {
      if (step > 0) weights <- as.vector(1 / (abs(difference - design %*% offsets) + 1e-4))
      offsets[free] <- stats::lm.wfit(design[, free], known, weights)$coefficients
    }
    offsets
  }
  for (niter_irls in c(0L, 10L)) {
    held <- velmora:::sparse_offsets(pairs[, 1], pairs[, 2], difference, n, niter_irls,
                                     fixed = fixed)
    expect_identical(held[c(2, 7)], fixed[c(2, 7)])
    expect_equal(held, oracle(niter_irls), tolerance = 1e-8)
  }
})

# Pairs of two reference samples are dropped before the solve; their groups
# are not estimated either.
test_that("a run against a reference estimates only groups that hold a new sample", {
  cohort <- growing_cohort()
  reference <- velmora(cohort$old, partners = 4)
  seen <- new.env()
  seen$groups <- list()
  # The record is put into the traced code itself, which runs in velmora's
  # frame.
  suppressMessages(trace("run_tasks", bquote(assign("groups", c(.(seen)$groups, unlist(lapply(
    tasks, function(task) lapply(task$groups, function(g) task$columns[g])), recursive = FALSE)),
    envir = .(seen))), where = asNamespace("velmora"), print = FALSE))
  on.exit(untrace("run_tasks", where = asNamespace("velmora")))
  for (new in list(1L, 1:6)) {
    seen$groups <- list()
    fit <- velmora(cohort$new[, new, drop = FALSE], reference = reference, partners = 4)
    expect_true(all(is.finite(fit$offsets)))
    expect_gt(length(seen$groups), 0L)
    expect_true(all(vapply(seen$groups, function(g) any(g <= length(new)), TRUE)))
  }
  # One new sample among ten reference samples a group, at the mode's cost
  # per pair: no pair of two reference samples is estimated.
  seen$groups <- list()
  velmora(cohort$new[, 1L, drop = FALSE], reference = reference, partners = 20)
  expect_true(all(vapply(seen$groups, function(g) sum(g > 1L) <= 1L, TRUE)))
  expect_true(all(lengths(seen$groups) == 2L))
})

test_that("the new samples' pairs are those of whole groups, without pairs of two reference samples", {
  x <- partner_fixture(n_cols = 10)
  n_new <- 4L
  # All new; one new sample, and two, with several reference samples; one
  # reference sample; reference samples alone; a pair met twice.
  groups <- list(1:3, c(1L, 5L, 6L, 7L), c(2L, 3L, 8L, 9L, 10L), c(4L, 5L), 5:7, c(1L, 5L, 9L))
  # The reference's columns and rows in another order, read where they lie.
  rows <- rev(seq_len(nrow(x)))
  reference <- cbind(x[rows, 10:5], 0)
  joined <- velmora:::side_by_side(x[, 1:4], reference, 6:1, rows)
  expect_identical(dim(joined), dim(x))
  expect_identical(unname(joined[, c(7L, 2L, 5L, 10L, 1L), drop = FALSE]),
                   unname(x[, c(7, 2, 5, 10, 1)]))
  for (method in c("median", "mode")) {
    estimator <- list(routine = velmora:::routines$pairdiff[[method]],
                      arguments = c(list(10L), if (method == "mode") list(200L, 1, 3, "nrd", 0.7),
                                    list("present")))
    whole <- velmora:::group_pairs(x, groups, estimator, NULL)
    kept <- whole$from <= n_new | whole$to <= n_new
    expected <- lapply(whole, `[`, kept)
    # Whole groups, and parts wherever a group has them.
    for (source in list(x, joined)) {
      for (pair_seconds in c(0, Inf)) {
        expect_identical(velmora:::new_sample_pairs(source, groups, n_new, estimator, pair_seconds,
                                                     NULL, NULL),
                         expected, label = paste(method, pair_seconds))
      }
    }
  }
  # Values beyond a block are read side by side by whole runs, with the
  # offsets of one bound matrix.
  cohort <- growing_cohort()
  reference <- velmora(cohort$old)
  bound <- velmora(cohort$new, reference = reference)
  side <- withr::with_options(list(velmora.block_size = 1024),
                              velmora(cohort$new, reference = reference))
  expect_identical(side$offsets, bound$offsets)
})
