# `features =`: the estimates read the chosen features only, the offsets
# apply to every feature, on every path, and the settings repeat it.

# 200 features, 12 samples in two conditions with known shifts: the first 60
# are unchanged (the chosen ones), 40 % of the others rise in condition b.
features_fixture <- function(seed = 6) {
  set.seed(seed)
  n <- 200L
  shifts <- rnorm(12, sd = 0.5)
  condition <- rep(c("a", "b"), 6)
  raised <- c(rep(FALSE, 60), seq_len(140) <= 56)
  x <- rnorm(n, 20, 2) + outer(raised * 2, condition == "b") +
    rep(shifts, each = n) + matrix(rnorm(n * 12, sd = 0.1), n, 12)
  x[sample(length(x), 60)] <- NA
  dimnames(x) <- list(sprintf("f%03d", seq_len(n)), sprintf("s%02d", 1:12))
  list(x = x, shifts = shifts, condition = condition, chosen = seq_len(n) <= 60)
}

test_that("the offsets are those of the chosen rows, applied to every row, on every path", {
  f <- features_fixture()
  x <- f$x
  cases <- list(
    all_pairs = list(),
    clusters = list(clusters = f$condition),
    partners = list(partners = 4),
    partners_clusters = list(partners = 4, clusters = f$condition)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    fit <- do.call(velmora, c(list(x, "median", features = f$chosen), args))
    alone <- do.call(velmora, c(list(x[f$chosen, ], "median"), args))
    expect_equal(fit$offsets, alone$offsets, tolerance = 1e-12, label = name)
    expect_equal(fit$normalised, x - rep(fit$offsets, each = nrow(x)), tolerance = 1e-12,
                 label = name)
    expect_identical(fit$settings$features, which(f$chosen), label = name)
    # Positions say the same as flags, and the settings repeat the run.
    by_position <- do.call(velmora, c(list(x, "median", features = rev(which(f$chosen))), args))
    expect_identical(by_position$offsets, fit$offsets, label = name)
    again <- do.call(velmora, c(list(x), fit$settings))
    expect_identical(again$offsets, fit$offsets, label = name)
  }
  # The chosen unchanged features keep the raised ones from pulling condition
  # b's offsets up: closer to the true shifts than without.
  error <- function(fit) {
    centred <- fit$offsets - f$shifts
    max(abs(centred - mean(centred)))
  }
  with <- error(velmora(x, "median", features = f$chosen))
  expect_lt(with, 0.03)
  expect_lt(with, error(velmora(x, "median")) / 2)
})

test_that("`features` reaches a reference run, a DelayedMatrix and a SummarizedExperiment", {
  f <- features_fixture()
  x <- f$x
  reference <- velmora(x[, 1:8], "median", features = f$chosen)
  grown <- velmora(x[, 9:12], reference = reference, features = f$chosen)
  alone <- velmora(x[f$chosen, 9:12], reference = velmora(x[f$chosen, 1:8], "median"))
  expect_equal(grown$offsets, alone$offsets, tolerance = 1e-12)
  expect_equal(grown$normalised, x[, 9:12] - rep(grown$offsets, each = nrow(x)),
               tolerance = 1e-12)
  # The reference's features are its own: a run against it gives its own.
  expect_null(velmora(x[, 9:12], reference = reference)$settings$features)
  skip_if_not_installed("DelayedArray")
  plain <- velmora(x, "median", partners = 4, features = f$chosen)
  delayed <- velmora(DelayedArray::DelayedArray(x), "median", partners = 4, features = f$chosen)
  expect_identical(delayed$offsets, plain$offsets)
  expect_equal(as.matrix(delayed$normalised), plain$normalised, tolerance = 1e-12)
  all_pairs <- velmora(DelayedArray::DelayedArray(x), "median", features = f$chosen)
  expect_identical(all_pairs$offsets, velmora(x, "median", features = f$chosen)$offsets)
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    list(log = x), rowData = S4Vectors::DataFrame(spike = f$chosen, name = rownames(x)),
    colData = S4Vectors::DataFrame(condition = f$condition, row.names = colnames(x)))
  out <- velmora(se, "median", clusters = "condition", features = "spike")
  expect_identical(out$velmora_offset,
                   unname(velmora(x, "median", clusters = f$condition,
                                  features = f$chosen)$offsets))
  expect_identical(velmora_fit(out)$settings$features, "spike")
  again <- do.call(velmora, c(list(se), velmora_fit(out)$settings))
  expect_identical(again$velmora_offset, out$velmora_offset)
  expect_error(velmora(se, features = "name"), class = "velmora_input_error", fixed = TRUE,
               "`features` must be row positions, flags, or the name of a logical column of rowData(x) without NA (\"spike\"), not the string \"name\".")
})

test_that("malformed `features` are refused before anything is read", {
  f <- features_fixture()
  x <- f$x
  must <- "`features` must be NULL, a logical vector of one value per row of `x` (200) or row positions of `x`, distinct, not"
  cases <- list(
    list(features = f$chosen[-1], not = "a logical vector of length 199 for 200 rows."),
    list(features = replace(f$chosen, 3, NA), not = "NA at position 3."),
    list(features = c(1, 2, 2), not = "2 at position 3."),
    list(features = c(1, 201), not = "201 at position 2."),
    list(features = 1.5, not = "1.5 at position 1."),
    list(features = "spike", not = "the string \"spike\".")
  )
  for (case in cases) {
    expect_error(velmora(x, features = case$features), paste(must, case$not), fixed = TRUE,
                 class = "velmora_input_error")
  }
  expect_error(velmora(x, features = 1:5), class = "velmora_input_error", fixed = TRUE,
               "`features` must be at least 10 features, as `min_value_count` asks, not 5.")
  expect_error(velmora(x, features = f$chosen, in_place = TRUE), class = "velmora_input_error",
               "`in_place` must be FALSE when `features` is given", fixed = TRUE)
})
