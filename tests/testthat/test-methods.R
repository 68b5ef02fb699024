# What print() and summary() say about a result beyond the checks.

test_that("print() mentions partners and the pairs compared, and the reference samples", {
  x <- known_cohort("none", n = 300)
  fit <- velmora(x, clusters = rep(1:2, each = 8), partners = 3)
  expect_output(print(fit), sprintf(
    "  partners: each sample compared with 3 others; %d pairs compared within clusters, %d between",
    fit$edges[["within"]], fit$edges[["between"]]), fixed = TRUE)
  against <- velmora(x)
  cases <- list(
    list(reference = list(samples = sprintf("r%d", 1:12), name = "batch1"),
         line = "  normalised against 12 reference samples (run \"batch1\")"),
    list(reference = list(samples = "r1", name = NULL), line = "  normalised against 1 reference sample\n")
  )
  for (case in cases) {
    against$reference <- case$reference
    expect_output(print(against), case$line, fixed = TRUE)
  }
  plain <- capture.output(print(velmora(x)))
  expect_false(any(grepl("partners|reference", plain)))
  # Nothing flagged, no line for it.
  expect_false(any(trimws(plain) == ""))
})

test_that("summary() prints no rounding noise for a cluster's mean offset of zero", {
  set.seed(1)
  x <- matrix(stats::rnorm(50 * 5, 10), 50, 5) + rep(stats::rnorm(5), each = 50)
  fit <- velmora(x)
  expect_true(abs(mean(fit$offsets)) > 0)
  s <- summary(fit)
  expect_identical(s$clusters$mean_offset, 0)
  expect_false(any(grepl("e-[0-9]", capture.output(print(s)))))
  # A mean that is not noise stays as it is.
  grouped <- summary(velmora(x, clusters = c(1, 1, 2, 2, 2)))
  expect_equal(grouped$clusters$mean_offset,
               as.vector(tapply(velmora(x, clusters = c(1, 1, 2, 2, 2))$offsets, c(1, 1, 2, 2, 2), mean)))
})

test_that("summary() compares the sample medians before and after as over the input itself", {
  x <- known_cohort("none", n = 500)
  x[1, 2] <- Inf
  fit <- suppressWarnings(velmora(cbind(x, NA)))
  s <- summary(fit)
  complete <- stats::complete.cases(x) & is.finite(rowSums(x))
  medians <- function(m) apply(m[complete, ], 2, stats::median)
  expect_identical(s$complete_rows, sum(complete))
  expect_equal(s$spread[["before"]], stats::sd(medians(x)))
  expect_equal(s$spread[["after"]], stats::sd(medians(fit$normalised[, 1:16])))
})

# The figures of print(), summary() and plot() read a DelayedMatrix fit a block of
# columns at a time (at least one column), never whole; the checks of
# velmora_diagnostics() read their own sample of rows and pairs.
test_that("summary() and plot() of a DelayedMatrix fit read it in blocks, with the figures of the plain fit", {
  skip_if_not_installed("DelayedArray")
  x <- known_cohort("none", n = 300)
  x[c(5, 400, 2000)] <- NA
  x[7, 3] <- -Inf
  source <- counting_source(x)
  withr::local_options(velmora.block_size = 1024)
  fit <- suppressMessages(velmora(source$x, "median"))
  plain <- summary(suppressMessages(velmora(x, "median")))
  linked <- which(!is.na(fit$offsets))
  source$reads$largest <- 0
  figures <- list(missing = velmora:::missing_fraction(fit$normalised),
                  complete = velmora:::complete_rows(fit$normalised, linked))
  figures$medians <- velmora:::complete_medians(fit$normalised, figures$complete, linked)
  expect_identical(source$reads$largest, 3 * nrow(x))
  s <- summary(fit)
  expect_identical(s[c("missing", "complete_rows", "spread")], plain[c("missing", "complete_rows", "spread")])
  # plot()'s boxes too, for the aligned and for all values.
  source$reads$largest <- 0
  panels <- lapply(c("aligned", "all"), function(values) velmora:::plot_panels(fit, NULL, values))
  expect_identical(source$reads$largest, 3 * nrow(x))
  expect_identical(panels, lapply(c("aligned", "all"), function(values) {
    velmora:::plot_panels(suppressMessages(velmora(x, "median")), NULL, values)
  }))
})
