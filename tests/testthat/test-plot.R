# The plot method draws on any device and leaves the graphics state as it
# found it.

plotted_fit <- function(clusters = NULL) {
  set.seed(5)
  x <- matrix(stats::rnorm(80 * 6, mean = 10), 80, 6)
  x <- x + rep(c(0, 1, -1, 0.5, 2, -0.5), each = 80)
  x[, 3] <- NA
  x[1, 1] <- Inf
  suppressWarnings(velmora(x, clusters = clusters))
}

draw <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par(no.readonly = TRUE)
  value <- expr
  list(value = value, par_kept = identical(graphics::par(no.readonly = TRUE), before))
}

test_that("plot() draws a result with and without clusters and returns it invisibly", {
  for (clusters in list(NULL, c("a", "a", "b", "b", "c", "c"))) {
    fit <- plotted_fit(clusters)
    expect_invisible(drawn <- draw(plot(fit))$value)
    expect_identical(drawn, fit)
  }
})

test_that("plot() restores the graphical parameters", {
  expect_true(draw(plot(plotted_fit(c(1, 1, 1, 2, 2, 2))))$par_kept)
})

test_that("plot() takes cluster colours and passes further arguments to the box plots", {
  fit <- plotted_fit(c(1, 1, 2, 2, 3, 3))
  expect_silent(draw(plot(fit, col = c("red", "blue"), boxwex = 0.5)))
})

test_that("plot() draws columns without any finite value and refuses a result without samples", {
  expect_silent(draw(plot(suppressWarnings(velmora(matrix(NA_real_, 5, 3))))))
  err <- condition_of(plot(velmora(matrix(0, 5, 0))))
  expect_s3_class(err, "velmora_input_error")
  expect_identical(conditionMessage(err),
                   "`x` must be a result with at least one sample, not one without.")
})
