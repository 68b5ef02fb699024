# velmora()'s front door: every argument, a reference included, is checked
# before any value of `x` is read.

test_that("the front door refuses what does not match the reference before reading `x`", {
  skip_if_not_installed("DelayedArray")
  cohort <- growing_cohort()
  reference <- velmora(cohort$old, clusters = cohort$condition_old)
  renamed <- cohort$new
  rownames(renamed)[1:3] <- c("x1", "x2", "x3")
  cases <- list(
    list(values = renamed, args = list(clusters = cohort$condition_new),
         text = "`reference` must be a fit of the features of `x`"),
    list(values = cohort$new, args = list(clusters = cohort$condition_new, method = "median"),
         text = "`method` must be \"madmean\", as in the run of `reference`"),
    list(values = cbind(cohort$new, s02 = cohort$new[, 1]),
         args = list(clusters = c(cohort$condition_new, "a")),
         text = "not samples it already holds: s02."),
    list(values = cohort$new, args = list(clusters = c("a", "b", "c", "a", "b", "a")),
         text = "not \"c\" at position 3."),
    list(values = cohort$new, args = list(), text = "from the clusters of `reference`")
  )
  for (case in cases) {
    source <- counting_source(case$values)
    expect_error(do.call(velmora, c(list(source$x, reference = reference), case$args)),
                 case$text, fixed = TRUE, class = "velmora_input_error")
    expect_identical(source$reads$values, 0, label = case$text)
  }
  # The same source, matched, is read.
  source <- counting_source(cohort$new)
  fit <- velmora(source$x, reference = reference, clusters = cohort$condition_new)
  expect_gt(source$reads$values, 0)
  expect_equal(fit$offsets, velmora(cohort$new, reference = reference,
                                    clusters = cohort$condition_new)$offsets, tolerance = 1e-12)
  # An empty new sample is unlinked; the advice is what such a run can do.
  empty <- cohort$new
  empty[, 2] <- NA
  expect_warning(velmora(empty, reference = reference, clusters = cohort$condition_new),
                 "To link them, raise `partners`, or leave them out.", fixed = TRUE,
                 class = "velmora_unlinked_warning")
  # A run against a reference is a run by partners: no writing in place.
  expect_error(velmora(cohort$new, reference = reference, clusters = cohort$condition_new,
                       in_place = TRUE),
               "`in_place` must be FALSE when `reference` is given, not TRUE.", fixed = TRUE,
               class = "velmora_input_error")
})
