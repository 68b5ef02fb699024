# The settings a fit keeps repeat the run exactly, whatever was given.

test_that("fit$settings repeats a run exactly, clusters and partners included", {
  x <- shifted_matrix(n = 80L)
  named <- stats::setNames(c("b", "a", "b", "a", "c", "c"), rev(colnames(x)))
  cases <- list(
    list(clusters = c(3, 1, 1, 3, 2, 2)),
    list(clusters = factor(c("u", "v", "u", "v", "u", "v"), levels = c("v", "u")),
         method = "madmean", threshold_std = 2),
    list(clusters = named, method = "trimmedmean", trim = 0.1),
    list(clusters = c(1, 1, 1, 2, 2, 2), partners = 3, niter_irls = 2L)
  )
  for (case in cases) {
    fit <- do.call(velmora, c(list(x), case))
    again <- do.call(velmora, c(list(x), fit$settings))
    expect_identical(again$offsets, fit$offsets)
    expect_identical(again$settings, fit$settings)
    expect_false(any(c("in_place", "BPPARAM") %in% names(fit$settings)))
  }
  # Labels named by sample are kept in the order of the columns.
  expect_identical(velmora(x, clusters = named)$settings$clusters, unname(rev(named)))
})

test_that("a container's settings repeat the run on it, assay, name and clusters column included", {
  skip_if_not_installed("SummarizedExperiment")
  x <- shifted_matrix()
  samples <- data.frame(condition = rep(c("a", "b"), 3), row.names = colnames(x))
  se <- SummarizedExperiment::SummarizedExperiment(list(raw = 2^x, log = x), colData = samples)
  out <- velmora(se, assay = 2L, name = "aligned", clusters = "condition", method = "mode")
  settings <- velmora_fit(out)$settings
  expect_identical(settings[c("clusters", "assay", "name")],
                   list(clusters = "condition", assay = "log", name = "aligned"))
  again <- do.call(velmora, c(list(se), settings))
  expect_identical(SummarizedExperiment::assay(again, "aligned"),
                   SummarizedExperiment::assay(out, "aligned"))
  expect_identical(again$velmora_offset, out$velmora_offset)
})

test_that("a backend without partners is not used, and a warning says so", {
  skip_if_not_installed("BiocParallel")
  x <- shifted_matrix()
  expect_warning(fit <- velmora(x, BPPARAM = BiocParallel::SerialParam()),
                 "`BPPARAM` is used only with `partners`", class = "velmora_backend_warning")
  expect_identical(fit$offsets, velmora(x)$offsets)
  expect_no_warning(velmora(x, partners = 3, BPPARAM = BiocParallel::SerialParam()))
})

test_that("a fit's call names velmora() and its data, never holds them, and replays do not grow", {
  skip_if_not_installed("SummarizedExperiment")
  x <- shifted_matrix()
  samples <- data.frame(condition = rep(c("a", "b"), 3), row.names = colnames(x))
  se <- SummarizedExperiment::SummarizedExperiment(list(log = x), colData = samples)
  out <- velmora(se, clusters = "condition")
  sizes <- numeric()
  for (replay in 1:4) {
    out <- suppressMessages(do.call(velmora, c(list(out), velmora_fit(out)$settings)))
    sizes[replay] <- utils::object.size(out)
  }
  expect_identical(diff(sizes), c(0, 0, 0))
  call <- velmora_fit(out)$call
  expect_identical(call[1:2], quote(velmora(x)))
  expect_identical(call$clusters, "condition")
  # As the user typed it, with objects given as themselves by their argument.
  labels <- samples$condition
  expect_identical(velmora(x, "mode", clusters = labels)$call,
                   quote(velmora(x, "mode", clusters = labels)))
  expect_identical(do.call(velmora, list(x, clusters = labels, niter_irls = 3))$call,
                   quote(velmora(x, clusters = clusters, niter_irls = 3)))
  # Errors raised through do.call() name velmora().
  e <- tryCatch(do.call(velmora, list(x, method = "average")), error = identity)
  expect_s3_class(e, "velmora_input_error")
  expect_identical(conditionCall(e), quote(velmora(x, method = "average")))
})
