# velmora() on Bioconductor's containers: the values are read from the
# container, normalised by the matrix path, and written back into the same
# kind of container. The packages that define the containers are only
# suggested; an object of theirs arrives with its package's name in its
# class attribute, so that package's namespace is loaded then and not before.

# The containers read, by the class an object must extend, in the order they
# are tried (an EListRaw is not an EList, but is tested first all the same).
container_classes <- c("SummarizedExperiment", "ExpressionSet", "EListRaw", "EList",
                       "DelayedMatrix", "Matrix")

accepted_inputs <- paste("a numeric matrix or data frame, a SummarizedExperiment,",
                         "an ExpressionSet, an EList, a DelayedMatrix or a dense Matrix")

# The kind of container `x` is (one of `container_classes`), after loading
# the namespace of the package that defines its class.
container_kind <- function(x, call) {
  defining <- attr(class(x), "package")
  if (!is.null(defining) && !requireNamespace(defining, quietly = TRUE)) {
    abort_input("x", accepted_inputs, x, call, not = sprintf(
      "an object of class \"%s\" from package %s, which is not installed",
      class(x)[[1L]], defining))
  }
  for (kind in container_classes) {
    if (methods::is(x, kind)) return(kind)
  }
  abort_input("x", accepted_inputs, x, call)
}

# velmora() for an S4 object: `frame` is the caller's evaluation frame, which
# holds every other argument.
velmora_container <- function(x, assay, name, frame, call) {
  kind <- container_kind(x, call)
  if (!identical(frame$in_place, FALSE)) {
    abort_input("in_place", sprintf("FALSE when `x` is %s", describe(x)), frame$in_place, call)
  }
  if (kind == "SummarizedExperiment") {
    assay <- check_assay(assay, x, call)
    if (!is.character(name) || length(name) != 1L || is.matrix(name) || is.na(name) ||
        !nzchar(name)) {
      abort_input("name", "a non-empty string", name, call)
    }
  }
  source <- switch(kind,
    SummarizedExperiment = SummarizedExperiment::assay(x, assay),
    ExpressionSet = Biobase::exprs(x),
    EListRaw = log2_intensities(x$E, call),
    EList = x$E,
    x
  )
  if (methods::is(source, "sparseMatrix")) {
    abort_input(if (kind == "SummarizedExperiment") "assay" else "x",
                "dense (the implicit zeros of a sparse matrix are not log intensities)",
                source, call, not = sprintf("a sparse \"%s\"", class(source)[[1L]]))
  }
  delayed <- methods::is(source, "DelayedMatrix")
  # The partners path reads the column blocks it needs from a DelayedMatrix
  # itself; all pairs need every value, so the matrix is read into memory.
  values <- if (methods::is(source, "Matrix") || (delayed && is.null(frame$partners))) {
    as.matrix(source)
  } else {
    source
  }
  table <- sample_table(x, kind)
  clusters <- cluster_column(frame$clusters, table, kind, call)
  fit <- matrix_path(values, clusters, frame, call)
  if (delayed) fit$normalised <- DelayedArray::sweep(source, 2L, unname(fit$offsets))
  if (kind %in% c("DelayedMatrix", "Matrix")) return(fit)

  record <- fit[setdiff(names(fit), c("normalised", "offsets"))]
  if (!is.null(record$clusters)) names(record$clusters) <- colnames(values)
  if (kind == "SummarizedExperiment") {
    record$assay <- if (is.character(assay)) assay else assay_name(x, assay)
    record$name <- name
  }
  write_back(x, kind, fit, record, table)
}

# `assay` as a name or position of one of the assays of `x`.
check_assay <- function(assay, x, call) {
  names <- SummarizedExperiment::assayNames(x)
  count <- length(SummarizedExperiment::assays(x))
  if (count == 0L) abort_input("x", "a SummarizedExperiment with an assay", x, call, not = "one without")
  must <- sprintf("the name or position of an assay of `x` (%s)",
                  if (is.null(names)) sprintf("1 to %d", count) else quoted_list(names))
  ok <- length(assay) == 1L && !is.matrix(assay) && !is.na(assay) && (
    (is.character(assay) && assay %in% names) ||
      (is.numeric(assay) && assay == trunc(assay) && assay >= 1 && assay <= count))
  if (!ok) abort_input("assay", must, assay, call)
  assay
}

assay_name <- function(x, position) {
  names <- SummarizedExperiment::assayNames(x)
  if (is.null(names) || !nzchar(names[[position]])) position else names[[position]]
}

quoted_list <- function(strings, shown = 6L) {
  quoted <- paste0("\"", strings, "\"")
  if (length(quoted) > shown) quoted <- c(quoted[seq_len(shown - 1L)], "...")
  paste(quoted, collapse = ", ")
}

# limma's normalizeBetweenArrays() turns an EListRaw into an EList by taking
# log2 of E as it stands: background correction and an offset belong to
# backgroundCorrect() or neqc(), run before. Values at or below zero have no
# logarithm and so count as missing.
log2_intensities <- function(intensities, call) {
  nonpositive <- sum(intensities <= 0, na.rm = TRUE)
  if (nonpositive > 0L) {
    warning(warningCondition(paste(
      "The EListRaw's E has", nonpositive, if (nonpositive == 1L) "value" else "values",
      "at or below zero, without a logarithm: missing from here on.",
      "limma::backgroundCorrect() with an `offset` keeps such values."),
      class = "velmora_nonpositive_warning", call = call))
  }
  suppressWarnings(log2(intensities))
}

# The table with one row per sample that a container keeps, or NULL.
sample_table <- function(x, kind) {
  switch(kind,
    SummarizedExperiment = SummarizedExperiment::colData(x),
    ExpressionSet = Biobase::pData(x),
    EListRaw = ,
    EList = x$targets,
    NULL
  )
}

sample_table_name <- function(kind) {
  switch(kind, SummarizedExperiment = "colData(x)", ExpressionSet = "pData(x)", "x$targets")
}

# One string naming a column of the sample table stands for that column.
cluster_column <- function(clusters, table, kind, call) {
  if (is.null(table) || !is.character(clusters) || length(clusters) != 1L ||
      is.matrix(clusters)) {
    return(clusters)
  }
  columns <- colnames(table)
  if (is.na(clusters) || !(clusters %in% columns)) {
    abort_input("clusters", sprintf(
      "one label per sample, or the name of a column of %s (%s)", sample_table_name(kind),
      if (length(columns)) quoted_list(columns) else "it has none"), clusters, call)
  }
  table[[clusters]]
}

# velmora()'s own matrix path on `values`, with every other argument as the
# caller gave it. The conditions it raises name the caller's call rather
# than this inner one, which names every argument in the order of the
# formals, so that it reads the same through sys.call() and match.call().
matrix_path <- function(values, clusters, frame, call) {
  forwarded <- setdiff(names(formals(velmora)), c("assay", "name"))
  arguments <- sapply(forwarded, as.name, simplify = FALSE)
  arguments$x <- quote(values)
  inner <- as.call(c(quote(velmora), arguments))
  scope <- new.env(parent = frame)
  scope$values <- values
  scope$clusters <- clusters
  rename <- function(condition) {
    condition$call <- call
    condition
  }
  fit <- withCallingHandlers(
    eval(inner, scope),
    error = function(e) if (identical(conditionCall(e), inner)) stop(rename(e)),
    warning = function(w) {
      if (identical(conditionCall(w), inner)) {
        warning(rename(w))
        invokeRestart("muffleWarning")
      }
    }
  )
  fit$call <- call
  fit
}

# The container with the normalised values, the offsets in its sample table
# and the fit's settings where the container keeps such notes. What an
# earlier run wrote is replaced, with a message.
write_back <- function(x, kind, fit, record, table) {
  offsets <- unname(fit$offsets)
  replaced <- if ("velmora_offset" %in% colnames(table)) {
    sprintf("%s column \"velmora_offset\"", sample_table_name(kind))
  }
  if (kind == "SummarizedExperiment") {
    if (record$name %in% SummarizedExperiment::assayNames(x)) {
      replaced <- c(sprintf("assay \"%s\"", record$name), replaced)
    }
  }
  if (length(replaced)) {
    text <- sprintf("Replacing %s of an earlier run.\n", paste(replaced, collapse = " and "))
    message(structure(class = c("velmora_replace_message", "message", "condition"),
                      list(message = text, call = fit$call)))
  }
  switch(kind,
    SummarizedExperiment = {
      SummarizedExperiment::assay(x, record$name) <- fit$normalised
      x$velmora_offset <- offsets
      S4Vectors::metadata(x)$velmora <- record
    },
    ExpressionSet = {
      Biobase::exprs(x) <- fit$normalised
      x$velmora_offset <- offsets
      Biobase::preproc(x)$velmora <- record
    },
    EListRaw = ,
    EList = {
      x$E <- fit$normalised
      if (is.null(x$targets)) {
        x$targets <- data.frame(velmora_offset = offsets, row.names = colnames(x$E))
      } else {
        x$targets$velmora_offset <- offsets
      }
      x$velmora <- record
      if (kind == "EListRaw") {
        x <- methods::new(methods::getClassDef("EList", package = "limma"), unclass(x))
      }
    }
  )
  x
}

#' The velmora fit of a normalised container
#'
#' For a SummarizedExperiment, ExpressionSet or EList that [velmora()]
#' normalised, rebuilds the result that `velmora()` returns for a matrix, so
#' that its [print()][print.velmora()], [summary()][summary.velmora()] and
#' [plot()][plot.velmora()] methods apply. The container holds everything
#' the fit needs: the normalised values (the assay named by `name`, `exprs()`
#' or `$E`), the offsets (the sample table's column `velmora_offset`) and the
#' settings (`metadata(x)$velmora`, `preproc(x)$velmora` or `x$velmora`).
#' Columns taken out of the container since are left out of the fit too; the
#' offsets of the remaining samples are those of the run on all of them.
#'
#' @param x A container returned by [velmora()], or a result of `velmora()`
#'   itself (returned as it is).
#'
#' @return An object of class `"velmora"`, as described on [velmora()].
#'
#' @seealso [velmora()], whose section "Bioconductor containers" says what
#'   is read and written.
#' @export
#' @examples
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   set.seed(3)
#'   values <- matrix(rnorm(200 * 6, 20), 200, 6,
#'                    dimnames = list(NULL, paste0("s", 1:6))) +
#'     rep(c(0, 1, -1, 0.5, 2, -0.5), each = 200)
#'   se <- SummarizedExperiment::SummarizedExperiment(
#'     list(intensity = values),
#'     colData = data.frame(condition = rep(c("a", "b"), each = 3)))
#'   se <- velmora(se, clusters = "condition")
#'   fit <- velmora_fit(se)
#'   summary(fit)
#' }
velmora_fit <- function(x) {
  if (inherits(x, "velmora")) return(x)
  call <- sys.call()
  must <- "a result of velmora(), or a container that velmora() normalised"
  if (!isS4(x)) abort_input("x", must, x, call)
  kind <- container_kind(x, call)
  record <- switch(kind,
    SummarizedExperiment = S4Vectors::metadata(x)$velmora,
    ExpressionSet = Biobase::preproc(x)$velmora,
    EList = x$velmora
  )
  offsets <- sample_table(x, kind)$velmora_offset
  normalised <- switch(kind,
    SummarizedExperiment = if (!is.null(record$name) &&
                                 record$name %in% SummarizedExperiment::assayNames(x)) {
      SummarizedExperiment::assay(x, record$name)
    },
    ExpressionSet = Biobase::exprs(x),
    EList = x$E
  )
  if (is.null(record) || is.null(offsets) || is.null(normalised)) {
    abort_input("x", must, x, call, not = sprintf("%s without a velmora() run", describe(x)))
  }
  names(offsets) <- colnames(normalised)
  clusters <- record$clusters
  if (!is.null(clusters) && !identical(names(clusters), colnames(normalised))) {
    clusters <- droplevels(clusters[colnames(normalised)])
  }
  record["clusters"] <- list(unname(clusters))
  record$assay <- record$name <- NULL
  structure(c(list(normalised = normalised, offsets = offsets), record), class = "velmora")
}
