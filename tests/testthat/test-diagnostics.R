# The checks of a result: the samples that disagree with the rest, one-sided
# changes and samples with few shared features, on cohorts whose answer is
# known.

test_that("the checks name the sample that disagrees and flag one-sided changes, and only those", {
  cases <- list(
    list(trouble = "none", disagree = character(), one_sided = FALSE),
    list(trouble = "outlier", disagree = "s07", one_sided = FALSE),
    list(trouble = "one-sided", disagree = character(), one_sided = TRUE)
  )
  for (case in cases) {
    for (seed in 1:2) {
      fit <- velmora(known_cohort(case$trouble, seed))
      checks <- velmora_diagnostics(fit)
      what <- paste(case$trouble, seed)
      expect_identical(checks$disagree, case$disagree, label = what)
      expect_identical(checks$one_sided$flagged, case$one_sided, label = what)
      expect_identical(checks$few_shared, character(), label = what)
    }
  }
})

test_that("print() and summary() say that the changes look one-sided and what to do", {
  fit <- velmora(known_cohort("one-sided"), "median")
  advice <- "the changes look one-sided .*: give clusters that separate the conditions \\(clusters =\\) or use method = \"mode\""
  expect_output(print(fit), advice)
  expect_output(print(summary(fit)), advice)
  # Within clusters that separate the groups nothing is one-sided.
  grouped <- velmora(known_cohort("one-sided"), clusters = rep(1:2, each = 8))
  expect_false(velmora_diagnostics(grouped)$one_sided$flagged)
  expect_match(velmora_diagnostics(velmora(known_cohort("one-sided")))$advice,
               "the mode is the measure for them")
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

test_that("each sample's figures are the medians over its partners of the routine's centres", {
  x <- known_cohort("none", n = 400)[, 1:6]
  for (method in c("median", "madmean")) {
    fit <- velmora(x, method)
    checks <- velmora_diagnostics(fit)
    centres <- abs(pairwise_differences(fit$normalised, method))
    diag(centres) <- NA
    expect_equal(checks$samples$residual, unname(apply(centres, 1, stats::median, na.rm = TRUE)))
    spread <- stats::mad(fit$normalised[, 1] - fit$normalised[, 2], na.rm = TRUE)
    others <- sapply(3:6, function(j) stats::mad(fit$normalised[, 1] - fit$normalised[, j], na.rm = TRUE))
    expect_equal(checks$samples$spread[1], stats::median(c(spread, others)))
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

test_that("the checks are the same on every call and leave the session's random numbers alone", {
  fit <- velmora(known_cohort("none", n = 1500))
  set.seed(4)
  state <- .Random.seed
  first <- velmora_diagnostics(fit, max_rows = 500)
  expect_identical(.Random.seed, state)
  expect_identical(velmora_diagnostics(fit, max_rows = 500), first)
  expect_identical(first$rows, 500L)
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
