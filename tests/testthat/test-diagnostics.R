# The checks of a result: the samples that disagree with the rest, one-sided
# changes and samples with few shared features, on cohorts whose answer is
# known.

test_that("the checks name only the sample in trouble, and one-sided changes only where they harm", {
  conditions <- known_conditions()
  mislabelled <- replace(conditions, 7, "b")
  cases <- list(
    list(trouble = "none"),
    list(trouble = "outlier", disagree = "s07"),
    list(trouble = "scrambled", disagree = "s07"),
    # Two conditions without clusters: no healthy sample is named.
    list(trouble = "one-sided", samples = 12, changed = 0.4),
    list(trouble = "two-sided", samples = 12, changed = 0.4, method = "median"),
    list(trouble = "one-sided", method = "median", one_sided = TRUE),
    list(trouble = "one-sided", changed = 0.4, method = "median", clusters = conditions,
         one_sided = TRUE),
    list(trouble = "one-sided", changed = 0.4, clusters = conditions),
    list(trouble = "two-sided", changed = 0.3, clusters = mislabelled, disagree = "s07"),
    # The mode's drift: quiet at 16 samples, said at 200.
    list(trouble = "one-sided", changed = 0.3),
    list(trouble = "one-sided", changed = 0.3, samples = 200, n = 600, one_sided = TRUE),
    # Changes both ways that do not quite cancel, called at 400 samples.
    list(trouble = "two-sided", changed = 0.3, samples = 400, n = 500, method = "madmean",
         partners = 20, one_sided = TRUE)
  )
  for (case in cases) {
    case <- utils::modifyList(list(samples = 16, n = 3000, changed = 0.25, method = "mode",
                                   disagree = character(), one_sided = FALSE), case)
    for (seed in 1:2) {
      x <- known_cohort(case$trouble, seed, n = case$n, samples = case$samples,
                        changed = case$changed)
      checks <- velmora_diagnostics(velmora(x, case$method, clusters = case$clusters,
                                            partners = case$partners))
      what <- sprintf("%s %s, %d samples, %s%s, seed %d", case$trouble, case$changed, case$samples,
                      case$method, if (is.null(case$clusters)) "" else " + clusters", seed)
      expect_identical(checks$disagree, case$disagree, label = what)
      expect_identical(checks$one_sided$flagged, case$one_sided, label = what)
      expect_identical(checks$few_shared, character(), label = what)
    }
  }
})

test_that("print() says that the changes look one-sided, the remedy first, then what it does", {
  fit <- velmora(known_cohort("one-sided"), "median")
  advice <- paste0("the changes look one-sided: give the conditions as clusters \\(clusters = ",
                   "the conditions; for a SummarizedExperiment the name of its colData column\\) ",
                   "and leave out `method` \\(with clusters the default is the MAD-trimmed mean, ",
                   "\"madmean\"\\): the offsets leave two ",
                   "groups of samples \\(s01, s02, s03, s04, s05, s06, s07, s08; and s09, s10, ",
                   "s11, s12, s13, s14, s15, s16\\) ",
                   "with a shift of 0.1[0-9] on the unchanged features, from which a test between ",
                   "them would make about [0-9]+ % of its calls; the larger the study, the larger ",
                   "that share")
  expect_output(print(fit), advice)
  expect_output(print(summary(fit)), advice)
  grouped <- velmora(known_cohort("one-sided", changed = 0.4), "median",
                     clusters = known_conditions())
  expect_output(print(grouped), paste0("the changes look one-sided: use the MAD-trimmed mean with ",
                                       "these clusters and leave out `method` \\(with clusters the ",
                                       "default is the MAD-trimmed mean, \"madmean\"\\): the median ",
                                       "aligns two of them with a shift of 0.1[0-9] on the unchanged ",
                                       "features"))
})

test_that("rounding noise and whole numbers raise nothing", {
  set.seed(5)
  profile <- stats::rnorm(500, 20, 2)
  cohorts <- list(
    shifted = profile + matrix(0, 500, 10) + rep(stats::rnorm(10), each = 500),
    counts = matrix(stats::rpois(5000, 20), 500, 10),
    rounded = round(profile + matrix(stats::rnorm(5000, sd = 0.3), 500, 10)),
    rounded_one_sided = round(known_cohort("one-sided"))
  )
  for (what in names(cohorts)) {
    checks <- velmora_diagnostics(velmora(cohorts[[what]]))
    expect_identical(diagnostic_lines(checks), NULL, label = what)
  }
})

test_that("print() and summary() name the sample that disagrees, on a line that says so", {
  fit <- velmora(known_cohort("outlier"))
  expect_output(print(fit), "\n  disagree with the rest: s07\n", fixed = TRUE)
  printed <- capture.output(print(summary(fit)))
  expect_true("  disagree with the rest: s07" %in% printed)
  expect_true(any(grepl("^ +s07 +all ", printed)))
  expect_false(any(grepl("s0[^7]|s1", printed)))
  expect_output(print(velmora_diagnostics(velmora(known_cohort("none")))),
                "no sample disagrees with the rest; no sign of one-sided changes", fixed = TRUE)
})

test_that("a sample that shares few features with the others is named", {
  x <- known_cohort("none", n = 1000)
  x[-(1:40), "s03"] <- NA
  checks <- velmora_diagnostics(velmora(x))
  expect_identical(checks$few_shared, "s03")
  expect_lt(checks$samples$shared[3], 40)
  expect_output(print(checks), "few shared features: s03", fixed = TRUE)
})

test_that("each sample's figures are the smallest over its partners of the routine's centres", {
  x <- known_cohort("none", n = 400)[, 1:6]
  for (method in c("median", "madmean")) {
    fit <- velmora(x, method)
    checks <- velmora_diagnostics(fit)
    centres <- abs(pairwise_differences(fit$normalised, method))
    diag(centres) <- NA
    expect_equal(checks$samples$residual, unname(apply(centres, 1, min, na.rm = TRUE)))
    spread <- stats::mad(fit$normalised[, 1] - fit$normalised[, 2], na.rm = TRUE)
    others <- sapply(3:6, function(j) stats::mad(fit$normalised[, 1] - fit$normalised[, j], na.rm = TRUE))
    expect_equal(checks$samples$spread[1], min(c(spread, others)))
    expect_identical(c(checks$rows, checks$pairs), c(400L, 15L))
  }
})

test_that("large clusters give every sample its partners within its cluster", {
  cases <- list(
    list(n = 7, clusters = rep(1, 7), partners = 6),
    list(n = 50, clusters = rep(1:2, c(20, 30)), partners = 6),
    list(n = 23, clusters = c(rep(1, 22), 2), partners = 3)
  )
  for (case in cases) {
    clusters <- factor(case$clusters)
    pairs <- velmora:::partner_pairs(seq_len(case$n), clusters, case$partners)
    expect_identical(clusters[pairs$from], clusters[pairs$to])
    counts <- tabulate(c(pairs$from, pairs$to), case$n)
    alone <- table(clusters)[as.character(clusters)] == 1
    expect_true(all(counts[!alone] >= case$partners))
    expect_true(all(counts[alone] == 0))
  }
})

test_that("the checks and the design draw the same under every RNGkind() and leave it as it was", {
  x <- known_cohort("one-sided", n = 1500)
  fit <- velmora(x, "median", partners = 4)
  checks <- velmora_diagnostics(fit, max_rows = 500)
  expect_identical(checks$rows, 500L)
  design <- draw_designs(c(13L, 40L), 4L)
  kinds <- list(c("Mersenne-Twister", "Inversion", "Rejection"),
                c("L'Ecuyer-CMRG", "Inversion", "Rejection"),
                c("Knuth-TAOCP-2002", "Box-Muller", "Rounding"),
                c("Wichmann-Hill", "Kinderman-Ramage", "Rejection"))
  withr::local_seed(1)
  for (kind in kinds) {
    withr::local_rng_version("4.2.0")
    suppressWarnings(RNGkind(kind[1], kind[2], kind[3]))
    set.seed(4)
    state <- .Random.seed
    label <- paste(kind, collapse = ", ")
    expect_identical(velmora_diagnostics(fit, max_rows = 500), checks, label = label)
    expect_identical(velmora(x, "median", partners = 4)$offsets, fit$offsets, label = label)
    expect_identical(draw_designs(c(13L, 40L), 4L), design, label = label)
    expect_identical(.Random.seed, state, label = label)
    expect_identical(RNGkind(), kind, label = label)
  }
})

test_that("print() and summary() of one result compute its checks once", {
  fit <- velmora(known_cohort("outlier", n = 500))
  computed <- 0L
  count <- function() computed <<- computed + 1L
  suppressMessages(trace("velmora_diagnostics", where = asNamespace("velmora"), print = FALSE,
                         tracer = bquote(.(count)())))
  on.exit(suppressMessages(untrace("velmora_diagnostics", where = asNamespace("velmora"))))
  for (i in 1:2) {
    expect_output(print(fit), "disagree with the rest: s07")
    expect_output(print(summary(fit)), "disagree with the rest: s07")
  }
  expect_identical(computed, 1L)
  # A result changed by hand is checked again.
  fit$offsets[1] <- fit$offsets[1] + 1
  expect_output(print(fit))
  expect_identical(computed, 2L)
})

test_that("the checks of results without samples, with one or none linked, or hand-built", {
  lone <- suppressWarnings(velmora(cbind(a = 1:20 + 0, b = NA), min_value_count = 2L))
  results <- list(
    empty = velmora(matrix(0, 5, 0)),
    unlinked = suppressWarnings(velmora(matrix(NA_real_, 5, 3), min_value_count = 1L)),
    lone = lone,
    built = structure(list(normalised = known_cohort(n = 200),
                           offsets = stats::setNames(numeric(16), sprintf("s%02d", 1:16)),
                           method = "median", clusters = NULL, unlinked = character()),
                      class = "velmora")
  )
  for (what in names(results)) {
    checks <- velmora_diagnostics(results[[what]])
    expect_s3_class(checks, "velmora_diagnostics")
    expect_identical(nrow(checks$samples), length(results[[what]]$offsets), label = what)
    expect_output(print(results[[what]]), "velmora normalisation")
  }
  expect_input_error(velmora_diagnostics(list()), "`fit` must be a result of velmora(), not a list.")
  expect_input_error(velmora_diagnostics(lone, partners = 0),
                     "`partners` must be a whole number from 1 to 2147483647, not the number 0.")
})

test_that("the plot of the checks names the flagged samples", {
  checks <- velmora_diagnostics(velmora(known_cohort("outlier", n = 1000)))
  named <- character()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  record <- function(labels) named <<- c(named, labels)
  suppressMessages(trace("text.default", where = asNamespace("graphics"), print = FALSE,
                         tracer = bquote(.(record)(labels))))
  on.exit(suppressMessages(untrace("text.default", where = asNamespace("graphics"))), add = TRUE)
  expect_identical(plot(checks), checks)
  expect_true("s07" %in% named)
})

test_that("the one-sided advice of a run against a reference points to the reference's run", {
  one_sided <- list(shift = 0.2, harm = 0.3, within = FALSE)
  fit <- list(method = "mode", offsets = c(a = 0, b = 0))
  expect_no_match(velmora:::one_sided_advice(fit, one_sided), "reference", fixed = TRUE)
  fit$reference <- list(name = "cohort")
  expect_match(velmora:::one_sided_advice(fit, one_sided),
               "a run against a reference takes its measure, so normalise the reference that way first",
               fixed = TRUE)
})
