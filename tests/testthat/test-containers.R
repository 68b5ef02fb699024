# Containers in, the same containers out: the values and offsets must be
# those of the matrix path, and nothing else in the container may change.

# 40 features x 6 samples in two conditions and three batches, shifted per
# sample, with missing values.
container_values <- function() {
  set.seed(11)
  x <- matrix(rnorm(40 * 6, mean = 20), 40, 6,
              dimnames = list(paste0("f", 1:40), paste0("s", 1:6))) +
    rep(c(0, 1, -1, 0.5, 2, -0.5), each = 40)
  x[sample(length(x), 24)] <- NA
  x
}
container_samples <- data.frame(condition = rep(c("ctrl", "treated"), each = 3),
                                batch = rep(c("b1", "b2", "b3"), 2),
                                row.names = paste0("s", 1:6))

limma_object <- function(class, components) {
  methods::new(methods::getClassDef(class, package = "limma"), components)
}

# Each case builds a container around `x`, reads back its normalised values
# and offsets, and names what must come out unchanged.
container_cases <- list(
  list(
    name = "SummarizedExperiment, assay by name, clusters by colData column",
    package = "SummarizedExperiment",
    build = function(x) SummarizedExperiment::SummarizedExperiment(
      list(raw = 2^x, log = x), colData = container_samples,
      rowData = data.frame(gene = rownames(x)), metadata = list(source = "lab")),
    args = list(assay = "log", clusters = "condition"),
    values = function(out) SummarizedExperiment::assay(out, "velmora"),
    offsets = function(out) out$velmora_offset,
    kept = function(obj) list(SummarizedExperiment::assays(obj)[c("raw", "log")],
                              SummarizedExperiment::rowData(obj),
                              SummarizedExperiment::colData(obj)[c("condition", "batch")],
                              dimnames(obj), S4Vectors::metadata(obj)$source)
  ),
  list(
    name = "RangedSummarizedExperiment, assay by position, new assay name",
    package = "SummarizedExperiment",
    build = function(x) methods::as(SummarizedExperiment::SummarizedExperiment(
      list(raw = 2^x, log = x), colData = container_samples), "RangedSummarizedExperiment"),
    args = list(assay = 2L, name = "normalised", clusters = container_samples$condition),
    values = function(out) SummarizedExperiment::assay(out, "normalised"),
    offsets = function(out) out$normalised_offset,
    kept = function(obj) list(SummarizedExperiment::assays(obj)[c("raw", "log")],
                              SummarizedExperiment::rowRanges(obj), dimnames(obj))
  ),
  list(
    name = "ExpressionSet, clusters by pData column",
    package = "Biobase",
    build = function(x) Biobase::ExpressionSet(
      x, phenoData = Biobase::AnnotatedDataFrame(container_samples)),
    args = list(clusters = "condition"),
    values = function(out) Biobase::exprs(out),
    offsets = function(out) out$velmora_offset,
    kept = function(obj) list(Biobase::pData(obj)[c("condition", "batch")], dimnames(obj))
  ),
  list(
    name = "EList, clusters by targets column",
    package = "limma",
    build = function(x) limma_object("EList", list(
      E = x, targets = container_samples, genes = data.frame(gene = rownames(x)),
      weights = matrix(1, nrow(x), ncol(x)))),
    args = list(clusters = "condition"),
    values = function(out) out$E,
    offsets = function(out) out$targets$velmora_offset,
    kept = function(obj) list(obj$targets[c("condition", "batch")], obj$genes, obj$weights)
  ),
  list(
    name = "EList without targets",
    package = "limma",
    build = function(x) limma_object("EList", list(E = x)),
    args = list(clusters = container_samples$condition),
    values = function(out) out$E,
    offsets = function(out) out$targets$velmora_offset,
    kept = function(obj) dimnames(obj$E)
  )
)

for (case in container_cases) {
  test_that(paste("velmora() round-trips a", case$name), {
    skip_if_not_installed(case$package)
    x <- container_values()
    reference <- velmora(x, clusters = container_samples$condition)
    input <- case$build(x)
    output <- do.call(velmora, c(list(input), case$args))

    expect_identical(class(output), class(input))
    expect_identical(case$values(output), reference$normalised)
    expect_identical(case$offsets(output), unname(reference$offsets))
    expect_identical(case$kept(output), case$kept(input))
    fit <- velmora_fit(output)
    expect_s3_class(fit, "velmora")
    expect_identical(fit[c("normalised", "offsets", "method", "clusters")],
                     reference[c("normalised", "offsets", "method", "clusters")])
  })
}

test_that("an EListRaw is normalised on the log2 scale and comes back as an EList", {
  skip_if_not_installed("limma")
  x <- container_values()
  raw <- 2^x
  raw[1, 1] <- 0
  raw[2, 2] <- -3
  background <- matrix(5, nrow(x), ncol(x))
  input <- limma_object("EListRaw", list(E = raw, Eb = background, targets = container_samples))
  expect_warning(output <- velmora(input, clusters = "condition"),
                 "has 2 values at or below zero", class = "velmora_nonpositive_warning")
  # Values without a logarithm are missing, as the warning says: NA, not
  # -Inf and NaN.
  reference <- velmora(replace(log2(pmax(raw, 1)), cbind(1:2, 1:2), NA),
                       clusters = container_samples$condition)

  expect_true(methods::is(output, "EList") && !methods::is(output, "EListRaw"))
  expect_identical(output$E, reference$normalised)
  expect_true(is.na(output$E[1, 1]) && !is.nan(output$E[1, 1]) && !is.nan(output$E[2, 2]))
  expect_identical(output$targets$velmora_offset, unname(reference$offsets))
  expect_identical(output$Eb, background)
})

test_that("a DelayedMatrix comes back delayed over the same data", {
  skip_if_not_installed("DelayedArray")
  x <- container_values()
  delayed <- DelayedArray::DelayedArray(x)
  for (clusters in list(NULL, container_samples$condition)) {
    reference <- velmora(x, clusters = clusters)
    fit <- velmora(delayed, clusters = clusters)
    expect_s4_class(fit$normalised, "DelayedMatrix")
    expect_identical(DelayedArray::seedApply(fit$normalised, identity), list(x))
    expect_identical(fit$offsets, reference$offsets)
    # Without clusters one subtraction per value, as in the matrix path; with
    # clusters that path subtracts the within- and the between-cluster offset
    # one after the other, which may round differently in the last place.
    if (is.null(clusters)) {
      expect_identical(as.matrix(fit$normalised), reference$normalised)
    } else {
      expect_equal(as.matrix(fit$normalised), reference$normalised, tolerance = 1e-14)
    }
  }
  expect_output(print(fit), "6 samples")
  expect_equal(summary(fit), summary(reference))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})

test_that("a SummarizedExperiment with a DelayedMatrix assay gets a delayed assay", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("DelayedArray")
  x <- container_values()
  se <- SummarizedExperiment::SummarizedExperiment(list(log = DelayedArray::DelayedArray(x)))
  output <- velmora(se)
  expect_s4_class(SummarizedExperiment::assay(output, "velmora"), "DelayedMatrix")
  expect_identical(as.matrix(SummarizedExperiment::assay(output, "velmora")),
                   velmora(x)$normalised)
})

test_that("a dense Matrix is read as a matrix and a sparse one is refused", {
  skip_if_not_installed("Matrix")
  x <- container_values()
  fit <- velmora(Matrix::Matrix(x, sparse = FALSE))
  expect_identical(fit[c("normalised", "offsets")], velmora(x)[c("normalised", "offsets")])
  sparse <- Matrix::Matrix(replace(x, is.na(x), 0), sparse = TRUE)
  expect_error(velmora(sparse), class = "velmora_input_error", fixed = TRUE,
               paste("`x` must be dense (the implicit zeros of a sparse matrix are not",
                     "log intensities), not a sparse \"dgCMatrix\"."))
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(list(counts = sparse))
  expect_error(velmora(se), "`assay` must be dense", class = "velmora_input_error")
})

test_that("a second run replaces the assay and the offsets, with a message", {
  skip_if_not_installed("SummarizedExperiment")
  x <- container_values()
  se <- SummarizedExperiment::SummarizedExperiment(list(log = x), colData = container_samples)
  first <- velmora(se, clusters = "condition")
  expect_message(second <- velmora(first, assay = "log", method = "mode"), fixed = TRUE,
                 "Replacing assay \"velmora\" and colData(x) column \"velmora_offset\"",
                 class = "velmora_replace_message")
  reference <- velmora(x, method = "mode")
  expect_identical(SummarizedExperiment::assayNames(second), c("log", "velmora"))
  expect_identical(SummarizedExperiment::assay(second, "velmora"), reference$normalised)
  expect_identical(second$velmora_offset, unname(reference$offsets))
  expect_identical(S4Vectors::metadata(second)$velmora$velmora$method, "mode")
  expect_null(S4Vectors::metadata(second)$velmora$velmora$clusters)
  # Nor is the first run's cluster column left to be read as the second's.
  expect_false("velmora_cluster" %in% colnames(SummarizedExperiment::colData(second)))
  expect_null(velmora_fit(second)$clusters)
})

test_that("velmora_fit() follows samples taken out and refuses containers without a run", {
  skip_if_not_installed("SummarizedExperiment")
  x <- container_values()
  se <- SummarizedExperiment::SummarizedExperiment(list(log = x), colData = container_samples)
  out <- velmora(se, clusters = "condition")
  fit <- velmora_fit(out[, c("s2", "s5", "s6")])
  expect_identical(fit$offsets, velmora_fit(out)$offsets[c("s2", "s5", "s6")])
  expect_identical(fit$clusters, factor(c("ctrl", "treated", "treated")))
  expect_identical(fit$call, quote(velmora(se, clusters = "condition")))

  expect_error(velmora_fit(se), class = "velmora_input_error", fixed = TRUE,
               "not an object of class \"SummarizedExperiment\" without a velmora() run.")
  expect_error(velmora_fit(x), "`x` must be a result of velmora()", class = "velmora_input_error")
})

test_that("bad containers and arguments are refused in the house grammar", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("Biobase")
  x <- container_values()
  se <- SummarizedExperiment::SummarizedExperiment(list(raw = 2^x, log = x),
                                                   colData = container_samples)
  eset <- Biobase::ExpressionSet(x, phenoData = Biobase::AnnotatedDataFrame(container_samples))
  absent <- asS4(structure(list(), class = structure("Cohort", package = "velmoraAbsentPackage")))
  cases <- list(
    list(quote(velmora(se, assay = "counts")), paste(
      "`assay` must be the name or position of an assay of `x` (\"raw\", \"log\"),",
      "not the string \"counts\".")),
    list(quote(velmora(se, assay = 3)), "not the number 3."),
    list(quote(velmora(se, assay = c(1, 2))), "not a numeric vector of length 2."),
    list(quote(velmora(se, name = NA_character_)), "`name` must be a non-empty string"),
    list(quote(velmora(se, name = "")), "`name` must be a non-empty string"),
    list(quote(velmora(se, name = 1)), "`name` must be a non-empty string, not the number 1."),
    list(quote(velmora(se, clusters = "conditions")), paste(
      "`clusters` must be one label per sample, or the name of a column of colData(x)",
      "(\"condition\", \"batch\"), not the string \"conditions\".")),
    list(quote(velmora(eset, clusters = "conditions")), "a column of pData(x)"),
    list(quote(velmora(se, in_place = TRUE)), paste(
      "`in_place` must be FALSE when `x` is an object of class \"SummarizedExperiment\",",
      "not TRUE.")),
    list(quote(velmora(se, in_place = "no")), "not the string \"no\"."),
    list(quote(velmora(absent)), paste(
      "not an object of class \"Cohort\" from package velmoraAbsentPackage,",
      "which is not installed.")),
    list(quote(velmora(S4Vectors::DataFrame(a = 1))), paste(
      "a DelayedMatrix or a dense Matrix, not an object of class \"DFrame\"."))
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "velmora_input_error")
  }
  # Errors of the matrix path name the call the user made.
  err <- tryCatch(velmora(se, method = "medain"), error = identity)
  expect_identical(conditionCall(err), quote(velmora(se, method = "medain")))
})

test_that("containers load their package without attaching it, and matrices load none", {
  skip_if_not_installed("limma")
  skip_on_cran()
  x <- container_values()
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(limma_object("EList", list(E = x)), file)
  result <- run_in_subprocess({
    fit <- velmora(x)
    loaded_after_matrix <- loadedNamespaces()
    out <- velmora(readRDS(file))
    list(loaded_after_matrix = loaded_after_matrix, attached = search(), class = class(out),
         E = out$E)
  }, data = list(x = x, file = file), timeout = 120)
  expect_false(any(c("limma", "SummarizedExperiment", "Biobase", "DelayedArray", "Matrix") %in%
                     result$loaded_after_matrix))
  expect_false("package:limma" %in% result$attached)
  expect_identical(result$E, velmora(x)$normalised)
})

test_that("the assay read is never overwritten, and only what velmora wrote is called earlier", {
  skip_if_not_installed("SummarizedExperiment")
  x <- container_values()
  se <- SummarizedExperiment::SummarizedExperiment(list(raw = 2^x, log = x),
                                                   colData = container_samples)
  expect_error(velmora(se, assay = "log", name = "log"), class = "velmora_input_error", fixed = TRUE,
               "`name` must be the name of an assay other than the one read (`assay`), not the string \"log\".")
  expect_error(velmora(se, assay = 2, name = "log"), class = "velmora_input_error")
  expect_message(velmora(se, assay = "log", name = "raw"), class = "velmora_replace_message",
                 "Replacing assay \"raw\", which velmora() did not write.", fixed = TRUE)
  # A run under another name replaces nothing of the first run's.
  first <- velmora(se, assay = "log")
  replacing <- tryCatch(velmora(first, assay = "log", name = "raw"),
                        velmora_replace_message = conditionMessage)
  expect_identical(trimws(replacing), "Replacing assay \"raw\", which velmora() did not write.")
  second <- suppressMessages(velmora(first, assay = "log", name = "raw"))
  expect_message(velmora(second, assay = "log", name = "raw", method = "mean"),
                 class = "velmora_replace_message", fixed = TRUE,
                 "Replacing assay \"raw\" and colData(x) column \"raw_offset\" of an earlier run.")
})

# Each kind of container that keeps several runs: how it is built and its
# sample table.
run_store_cases <- list(
  list(kind = "SummarizedExperiment", package = "SummarizedExperiment",
       build = function(x) SummarizedExperiment::SummarizedExperiment(
         list(log = x), colData = S4Vectors::DataFrame(container_samples, row.names = colnames(x))),
       table = function(out) as.data.frame(SummarizedExperiment::colData(out))),
  list(kind = "ExpressionSet", package = "Biobase",
       build = function(x) Biobase::ExpressionSet(
         x, phenoData = Biobase::AnnotatedDataFrame(container_samples)),
       table = function(out) Biobase::pData(out)),
  list(kind = "EList", package = "limma",
       build = function(x) limma_object("EList", list(
         E = x, targets = data.frame(container_samples, row.names = colnames(x)))),
       table = function(out) out$targets)
)

for (case in run_store_cases) {
  test_that(paste("two runs on one", case$kind, "are each rebuilt by name, also after subsetting"), {
    skip_if_not_installed(case$package)
    x <- container_values()
    first <- velmora(case$build(x), clusters = "condition")
    out <- velmora(first, method = "mode", name = "mode")
    # Every run starts from the values the container was given: the assay
    # read, or what exprs() and E held before the first run.
    expected <- list(velmora = velmora(x, clusters = container_samples$condition),
                     mode = velmora(x, method = "mode"))
    for (name in names(expected)) {
      fit <- velmora_fit(out, name = name)
      expect_identical(fit[c("normalised", "offsets", "method", "clusters")],
                       expected[[name]][c("normalised", "offsets", "method", "clusters")])
      expect_identical(fit$settings$name, name)
    }
    expect_identical(case$table(out)[c("velmora_offset", "mode_offset")],
                     data.frame(velmora_offset = unname(expected$velmora$offsets),
                                mode_offset = unname(expected$mode$offsets),
                                row.names = colnames(x)))
    expect_error(velmora_fit(out), class = "velmora_input_error", fixed = TRUE, paste(
      "`name` must be the name of one of the runs stored in `x` (\"velmora\", \"mode\"),",
      "not NULL."))
    expect_error(velmora_fit(out, name = "median"), "not the string \"median\".", fixed = TRUE,
                 class = "velmora_input_error")
    kept <- out[, c(1, 2, 5)]
    for (name in names(expected)) {
      fit <- velmora_fit(kept, name = name)
      expect_identical(fit$offsets, expected[[name]]$offsets[c(1, 2, 5)])
      expect_identical(fit$normalised, expected[[name]]$normalised[, c(1, 2, 5)])
    }
    expect_identical(velmora_fit(kept, name = "velmora")$clusters,
                     factor(c("ctrl", "ctrl", "treated")))
  })
}

test_that("velmora_fit() of a subset keeps each sample's cluster, with or without column names", {
  x <- container_values()
  builds <- list(
    SummarizedExperiment = function(x) SummarizedExperiment::SummarizedExperiment(
      list(log = x), colData = S4Vectors::DataFrame(condition = rep(c("a", "b", "c"), 2))),
    limma = function(x) limma_object("EList", list(
      E = x, targets = data.frame(condition = rep(c("a", "b", "c"), 2)))))
  for (package in names(builds)) {
    if (!requireNamespace(package, quietly = TRUE)) next
    for (values in list(x, unname(x))) {
      out <- velmora(builds[[package]](values), clusters = "condition")
      fit <- velmora_fit(out[, c(1, 2, 5)])
      expect_identical(fit$clusters, factor(c("a", "b", "b")))
      expect_identical(unname(fit$offsets), unname(velmora_fit(out)$offsets[c(1, 2, 5)]))
      expect_identical(summary(fit)$clusters[c("cluster", "samples")],
                       data.frame(cluster = c("a", "b"), samples = c(1L, 2L)))
    }
  }
})

test_that("an ExpressionSet refuses to store a run as exprs", {
  skip_if_not_installed("Biobase")
  eset <- Biobase::ExpressionSet(container_values())
  expect_error(velmora(eset, name = "exprs"), class = "velmora_input_error", fixed = TRUE, paste(
    "`name` must be the name of an assayData element other than \"exprs\", which is read,",
    "not the string \"exprs\"."))
})

test_that("-Inf in a container is NA in what comes back, with one message", {
  x <- container_values()
  x[c(3, 50)] <- -Inf
  reference <- suppressMessages(velmora(x))
  cases <- list()
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    cases$SummarizedExperiment <- list(
      input = SummarizedExperiment::SummarizedExperiment(list(log = x)),
      values = function(out) SummarizedExperiment::assay(out, "velmora"))
  }
  if (requireNamespace("SummarizedExperiment", quietly = TRUE) &&
      requireNamespace("DelayedArray", quietly = TRUE)) {
    cases$`SummarizedExperiment of a DelayedMatrix` <- list(
      input = SummarizedExperiment::SummarizedExperiment(list(log = DelayedArray::DelayedArray(x))),
      values = function(out) as.matrix(SummarizedExperiment::assay(out, "velmora")))
  }
  if (requireNamespace("limma", quietly = TRUE)) {
    cases$EList <- list(input = limma_object("EList", list(E = x)), values = function(out) out$E)
  }
  if (length(cases) == 0L) skip("no container package is installed")
  for (name in names(cases)) {
    case <- cases[[name]]
    messages <- 0L
    out <- withCallingHandlers(velmora(case$input), velmora_minus_inf_message = function(m) {
      messages <<- messages + 1L
      invokeRestart("muffleMessage")
    })
    expect_identical(messages, 1L, label = name)
    expect_identical(case$values(out), reference$normalised, label = name)
  }
})

test_that("a second run on an ExpressionSet or an EList starts from the values the first was given", {
  skip_if_not_installed("Biobase")
  skip_if_not_installed("limma")
  set.seed(29)
  truth <- c(-0.26, 0.59, 0.1, -0.4, 0.3, -0.33)
  raw <- matrix(rnorm(400 * 6, 20), 400, 6, dimnames = list(NULL, paste0("s", 1:6))) +
    rep(truth, each = 400)
  containers <- list(
    ExpressionSet = Biobase::ExpressionSet(raw),
    EList = methods::new("EList", list(E = raw))
  )
  values_of <- list(ExpressionSet = Biobase::exprs, EList = function(x) x$E)
  for (kind in names(containers)) {
    first <- velmora(containers[[kind]], "median")
    second <- velmora(first, "median", name = "again")
    expect_identical(velmora_fit(second, name = "again")$offsets, velmora(raw, "median")$offsets,
                     label = kind)
    # A third run under the first name too, and after subsetting.
    expect_identical(velmora_fit(velmora(second[, 1:5], "median"), "velmora")$offsets,
                     velmora(raw[, 1:5], "median")$offsets, label = kind)
    # New values put in by hand are taken as they are.
    changed <- second
    if (kind == "ExpressionSet") Biobase::exprs(changed) <- raw + 1 else changed$E <- raw + 1
    expect_identical(velmora_fit(velmora(changed, "median"), "velmora")$offsets,
                     velmora(raw + 1, "median")$offsets, label = kind)
    # A container whose runs kept no input (velmora 0.99.1) is refused, with
    # the way back.
    old <- first
    if (kind == "ExpressionSet") {
      Biobase::assayData(old) <- Biobase::assayDataNew(
        exprs = Biobase::exprs(old), velmora = Biobase::assayDataElement(old, "velmora"))
      way_back <- "exprs(x) + rep(pData(x)$velmora_offset, each = nrow(exprs(x)))"
    } else {
      old$other$velmora_input <- NULL
      way_back <- "x$E + rep(x$targets$velmora_offset, each = nrow(x$E))"
    }
    expect_error(velmora(old, "median", name = "again"), way_back, fixed = TRUE,
                 class = "velmora_input_error", label = kind)
    expect_error(velmora(first, name = "velmora_input"), "where the values the runs start from",
                 class = "velmora_input_error")
  }
})

test_that("velmora_fit() of containers bound by cbind() gives one run's record or says they are several", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("limma")
  x <- container_values()
  build <- list(
    SummarizedExperiment = function(v) SummarizedExperiment::SummarizedExperiment(list(log = v)),
    EList = function(v) limma_object("EList", list(E = v))
  )
  bind <- list(SummarizedExperiment = SummarizedExperiment::cbind, EList = cbind)
  for (kind in names(build)) {
    cbind <- bind[[kind]]
    a <- velmora(build[[kind]](x[, 1:3]), "median")
    b <- velmora(build[[kind]](x[, 4:6]), "mode")
    expect_error(velmora_fit(cbind(a, b)), class = "velmora_input_error",
                 "whose samples come from 2 runs of that name bound together", label = kind)
    # The second part alone, after binding, has its own record.
    if (kind == "SummarizedExperiment") {
      expect_identical(velmora_fit(cbind(a, b)[, 4:6])$method, "mode")
    }
    # A run against a container's run joins its cohort.
    grown <- velmora(build[[kind]](x[, 4:6]), reference = a)
    expect_identical(velmora_fit(cbind(a, grown))$method, "median", label = kind)
  }
})
