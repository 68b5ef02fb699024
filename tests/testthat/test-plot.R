# What the plot method computes and draws, and the graphics state it leaves.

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

test_that("the boxes summarise each sample before and after on one shared value axis", {
  fit <- plotted_fit(c("a", "a", "b", "b", "c", "c"))
  panels <- velmora:::plot_panels(fit, NULL, "all")
  finite_or_na <- function(m) replace(m, !is.finite(m), NA)
  before <- fit$normalised + rep(fit$offsets, each = nrow(fit$normalised))
  expect_identical(panels$after$stats, graphics::boxplot(finite_or_na(fit$normalised), plot = FALSE)$stats)
  expect_equal(panels$before$stats, graphics::boxplot(finite_or_na(before), plot = FALSE)$stats)
  whiskers <- c(panels$before$stats, panels$after$stats)
  expect_identical(panels$limits, range(whiskers[is.finite(whiskers)]))
  # The empty sample (unlinked) has no box and no effect on the limits.
  expect_true(all(is.na(panels$after$stats[, 3])))
  expect_identical(panels$sample_col, grDevices::hcl.colors(3, "Dark 3")[c(1, 1, 2, 2, 3, 3)])
  expect_identical(panels$legend$labels, c("a", "b", "c"))
  expect_identical(velmora:::plot_panels(fit, c("red", "blue"), "all")$sample_col,
                   c("red", "red", "blue", "blue", "red", "red"))
  alone <- velmora:::plot_panels(plotted_fit(), NULL)
  expect_null(alone$legend)
  expect_identical(alone$sample_col, rep("grey75", 6))
  expect_identical(alone$names, as.character(1:6))
})

test_that("by default the boxes take the features observed in every sample of the cluster", {
  # Values missing below a detection limit: over all values the boxes of
  # the samples that miss most sit high, over the aligned features not.
  set.seed(8)
  n <- 2000
  x <- stats::rnorm(n, 20, 2) + matrix(stats::rnorm(n * 6, sd = 0.2), n) + rep(c(0, 1, -1, 0.5, 2, -0.5), each = n)
  x[x < rep(c(17, 18, 19, 20, 21, 22), each = n)] <- NA
  fit <- velmora(x, clusters = c("a", "a", "a", "b", "b", "b"))
  medians <- function(panels) panels$after$stats[3, ]
  aligned <- velmora:::plot_panels(fit, NULL)
  spread <- function(m) diff(range(m))
  expect_lt(spread(medians(aligned)[1:3]), 0.1)
  expect_gt(spread(medians(velmora:::plot_panels(fit, NULL, "all"))), 5 * spread(medians(aligned)[1:3]))
  for (k in c("a", "b")) {
    members <- which(fit$clusters == k)
    complete <- stats::complete.cases(x[, members])
    expect_equal(aligned$after$n[members], rep(sum(complete), 3), label = k)
  }
  expect_match(aligned$caption, "over all observed values they\\s+need not line up")
  # A cluster with too few such features is drawn over all its values.
  x[seq(1, n, 2), 5] <- NA
  x[seq(2, n, 2), 6] <- NA
  sparse <- velmora:::plot_panels(velmora(x, clusters = c("a", "a", "a", "b", "b", "b")), NULL)
  expect_equal(sparse$after$n[4:6], unname(colSums(!is.na(x[, 4:6]))))
  expect_match(sparse$rows, "all observed values in 1 cluster")
  expect_match(velmora:::plot_panels(fit, NULL, "all")$caption, "^Boxes over all observed values")
  err <- condition_of(plot(fit, values = "some"))
  expect_s3_class(err, "velmora_input_error")
})

test_that("a cohort of more than 300 samples is drawn as 300 evenly spaced ones, and says so", {
  x <- matrix(stats::rnorm(15 * 301, 10), 15, 301)
  fit <- velmora(x, min_value_count = 5L, partners = 3)
  panels <- velmora:::plot_panels(fit, NULL)
  expect_identical(ncol(panels$after$stats), 300L)
  expect_identical(panels$offsets[c(1, 300)], unname(fit$offsets[c(1, 301)]))
  expect_match(panels$caption, "300 of 301 samples drawn", all = FALSE)
  expect_silent(draw(plot(fit)))
  expect_length(velmora:::plot_panels(velmora(x[, 1:300], min_value_count = 5L, partners = 3),
                                      NULL)$caption, 1L)
})

test_that("sample names are drawn up to 60 samples and numbered beyond", {
  for (n in c(60L, 61L)) {
    x <- matrix(stats::rnorm(20 * n, 10), 20, n, dimnames = list(NULL, sprintf("sample_%03d", 1:n)))
    panels <- velmora:::plot_panels(velmora(x, min_value_count = 5L), NULL)
    expected <- if (n <= 60L) colnames(x)
    expect_identical(panels$names, expected)
  }
})

# The sample-name axes plot() draws, as they are drawn: for each panel the
# names and their size, the inches from the panel's edge to their far end
# (the axis's label line plus the widest name) and the bottom margin of the
# panel, which the names must not leave.
drawn_names <- function(fit, open_device) {
  open_device()
  on.exit(grDevices::dev.off())
  axes <- list()
  record <- function(side, labels, dots) {
    if (side != 1 || !is.character(labels)) return(invisible())
    cex <- if (is.null(dots$cex.axis)) graphics::par("cex.axis") else dots$cex.axis
    width <- max(graphics::strwidth(labels, units = "inches", cex = cex))
    axes[[length(axes) + 1L]] <<- list(
      labels = labels, points = cex * graphics::par("cex") * graphics::par("ps"),
      extent = graphics::par("mgp")[2] * graphics::par("mex") * graphics::par("csi") + width,
      margin = graphics::par("mai")[1])
  }
  suppressMessages(trace("axis", where = asNamespace("graphics"), print = FALSE,
                         tracer = bquote(.(record)(side, labels, list(...)))))
  on.exit(suppressMessages(untrace("axis", where = asNamespace("graphics"))), add = TRUE)
  plot(fit)
  axes
}

test_that("long sample names stay inside their panels on a 7-inch device, shortened in the middle", {
  devices <- list(
    pdf = function() grDevices::pdf(NULL, width = 7, height = 7),
    png = function() grDevices::png(tempfile(fileext = ".png"), width = 7, height = 7,
                                    units = "in", res = 96)
  )
  if (!capabilities("png")) devices$png <- NULL
  cases <- list(
    short = list(names = sprintf("s%d", 1:6), kept = TRUE),
    instrument = list(names = sprintf("20240517_QE_HFX_%s_rep%d", rep(c("Control", "Treated"), 6),
                                      1:12), kept = FALSE),
    forty = list(names = sprintf("20240517_QE_HFX_Exploris480_ctrl_rep%04d", 1:60), kept = FALSE)
  )
  for (case in cases) {
    n <- length(case$names)
    x <- matrix(stats::rnorm(20 * n, 10), 20, n, dimnames = list(NULL, case$names))
    fit <- velmora(x, clusters = rep(1:2, length.out = n), min_value_count = 5L)
    for (device in names(devices)) {
      axes <- drawn_names(fit, devices[[device]])
      what <- paste(device, n, "names of", max(nchar(case$names)), "characters")
      expect_length(axes, 3L)
      for (panel in axes) {
        expect_lte(panel$extent, panel$margin, label = what)
        expect_gte(panel$points, 4.5)
        expect_identical(panel$labels, axes[[1]]$labels)
      }
      labels <- axes[[1]]$labels
      if (case$kept) {
        expect_identical(labels, case$names, label = what)
      } else {
        # Still one name per sample, with its start and its end.
        expect_true(all(grepl("...", labels, fixed = TRUE)), label = what)
        expect_identical(anyDuplicated(labels), 0L, label = what)
        expect_true(all(startsWith(case$names, sub("[.]{3}.*", "", labels))), label = what)
        expect_true(all(endsWith(case$names, sub(".*[.]{3}", "", labels))), label = what)
      }
    }
  }
})

test_that("the cluster legend fits the width of a 1200 x 900 px figure", {
  grDevices::png(tempfile(fileext = ".png"), width = 1200, height = 900)
  on.exit(grDevices::dev.off())
  graphics::plot.new()
  graphics::plot.window(c(0, 200), c(0, 1))
  labels <- sprintf("batch_%02d_long_label", 1:14)
  drawn <- velmora:::draw_legend(list(labels = labels, fill = grDevices::hcl.colors(14)))
  usr <- graphics::par("usr")
  expect_gte(drawn$rect$left, usr[1])
  expect_lte(drawn$rect$left + drawn$rect$w, usr[2] + 1e-9)
  # Above the panel, in the margin of the title.
  expect_gte(drawn$rect$top - drawn$rect$h, usr[4] - 1e-9)
})

test_that("plot() draws columns without any finite value and refuses a result without samples", {
  expect_silent(draw(plot(suppressWarnings(velmora(matrix(NA_real_, 5, 3), min_value_count = 1L)))))
  err <- condition_of(plot(velmora(matrix(0, 5, 0))))
  expect_s3_class(err, "velmora_input_error")
  expect_identical(conditionMessage(err),
                   "`x` must be a result with at least one sample, not one without.")
})

test_that("an unlinked sample's box before normalisation is drawn from the values it was given", {
  set.seed(3)
  x <- matrix(stats::rnorm(80 * 6, mean = 10), 80, 6, dimnames = list(NULL, paste0("s", 1:6)))
  x[-(1:5), 4] <- NA   # five values: too few to be linked
  for (clusters in list(NULL, rep(c("a", "b"), each = 3))) {
    fit <- suppressWarnings(velmora(x, method = "median", clusters = clusters))
    expect_identical(fit$unlinked, "s4")
    panels <- velmora:::plot_panels(fit, NULL)
    expect_identical(panels$before$stats[, 4], grDevices::boxplot.stats(x[1:5, 4])$stats)
    expect_true(all(is.na(panels$after$stats[, 4])))
  }
  # A container's fit reads them from its input, in step with its samples
  # when it is subset, named or not.
  skip_if_not_installed("SummarizedExperiment")
  for (names in list(colnames(x), NULL)) {
    se <- SummarizedExperiment::SummarizedExperiment(list(counts = unname(x)))
    colnames(se) <- names
    se <- suppressWarnings(velmora(se, method = "median"))[, -1]
    panels <- velmora:::plot_panels(velmora_fit(se), NULL)
    expect_identical(panels$before$stats[, 3], grDevices::boxplot.stats(x[1:5, 4])$stats,
                     label = if (is.null(names)) "unnamed" else "named")
  }
})
