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

# The values of the container `x` and velmora()'s `arguments` for them:
# the assay read and the assay written checked, `clusters` resolved when it
# names a column of the sample table.
unwrap_container <- function(x, arguments, call) {
  kind <- container_kind(x, call)
  assay <- NULL
  if (kind == "SummarizedExperiment") {
    assay <- check_assay(arguments$assay, x, call)
    check_assay_name(arguments$name, assay_name(x, assay), call)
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
  values <- if (methods::is(source, "Matrix") || (delayed && is.null(arguments$partners))) {
    as.matrix(source)
  } else {
    source
  }
  table <- sample_table(x, kind)
  column <- cluster_column(arguments$clusters, table, kind, call)
  arguments$clusters <- if (is.null(column)) arguments$clusters else table[[column]]
  list(kind = kind, values = values, arguments = arguments, table = table, column = column,
       delayed_source = if (delayed) source, assay = assay)
}

# The fit of a container's values as velmora() returns it: the container
# with the fit written back, or for a DelayedMatrix and a Matrix the fit
# itself. Its settings name the assay read and written and the sample
# table's column of clusters, so that they repeat the run on the container.
wrap_container <- function(x, container, fit, call) {
  if (!is.null(container$delayed_source)) {
    normalised <- DelayedArray::sweep(container$delayed_source, 2L, unname(fit$offsets))
    fit$normalised <- if (isTRUE(container$minus_inf)) minus_inf_as_na(normalised) else normalised
  }
  if (container$kind %in% c("DelayedMatrix", "Matrix")) return(fit)
  if (!is.null(container$column)) fit$settings$clusters <- container$column
  if (container$kind == "SummarizedExperiment") {
    fit$settings$assay <- assay_name(x, container$assay)
    fit$settings$name <- container$arguments$name
  }
  record <- fit[setdiff(names(fit), c("normalised", "offsets"))]
  if (!is.null(record$clusters)) names(record$clusters) <- colnames(container$values)
  write_back(x, container$kind, fit, record, container$table)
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

# The name of the assay `assay` (a name or a position), else its position.
assay_name <- function(x, assay) {
  if (is.character(assay)) return(assay)
  names <- SummarizedExperiment::assayNames(x)
  if (is.null(names) || !nzchar(names[[assay]])) assay else names[[assay]]
}

# The assay that receives the normalised values: a name, other than that of
# the assay read (`read`), which it would overwrite.
check_assay_name <- function(name, read, call) {
  if (!is.character(name) || length(name) != 1L || is.matrix(name) || is.na(name) ||
      !nzchar(name)) {
    abort_input("name", "a non-empty string", name, call)
  }
  if (identical(name, read)) {
    abort_input("name", "the name of an assay other than the one read (`assay`)", name, call)
  }
}

# limma's normalizeBetweenArrays() turns an EListRaw into an EList by taking
# log2 of E as it stands: background correction and an offset belong to
# backgroundCorrect() or neqc(), run before. Values at or below zero have no
# logarithm and become NA.
log2_intensities <- function(intensities, call) {
  nonpositive <- which(intensities <= 0)
  if (length(nonpositive) > 0L) {
    warn_nonpositive(length(nonpositive), call)
    intensities[nonpositive] <- NA
  }
  log2(intensities)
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

# The name of the column of the sample table that `clusters` names, or NULL
# when it is not one string naming a column (labels, then).
cluster_column <- function(clusters, table, kind, call) {
  if (is.null(table) || !is.character(clusters) || length(clusters) != 1L ||
      is.matrix(clusters)) {
    return(NULL)
  }
  columns <- colnames(table)
  if (is.na(clusters) || !(clusters %in% columns)) {
    abort_input("clusters", sprintf(
      "one label per sample, or the name of a column of %s (%s)", sample_table_name(kind),
      if (length(columns)) quoted_list(columns) else "it has none"), clusters, call)
  }
  clusters
}

# The container with the normalised values, the offsets in its sample table
# and the fit's record where the container keeps such notes. What was there
# is replaced, with a message that tells what an earlier run wrote from what
# it did not.
write_back <- function(x, kind, fit, record, table) {
  earlier <- container_record(x, kind)
  ours <- character()
  theirs <- character()
  name <- record$settings$name
  if (kind == "SummarizedExperiment" && name %in% SummarizedExperiment::assayNames(x)) {
    assay <- sprintf("assay \"%s\"", name)
    if (identical(earlier$settings$name, name)) ours <- assay else theirs <- assay
  }
  if ("velmora_offset" %in% colnames(table)) {
    column <- sprintf("%s column \"velmora_offset\"", sample_table_name(kind))
    if (is.null(earlier)) theirs <- c(theirs, column) else ours <- c(ours, column)
  }
  if (length(ours) + length(theirs) > 0L) inform_replace(ours, theirs)
  offsets <- unname(fit$offsets)
  switch(kind,
    SummarizedExperiment = {
      SummarizedExperiment::assay(x, name) <- fit$normalised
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

# What the last velmora() run on a container recorded there, or NULL.
container_record <- function(x, kind) {
  switch(kind,
    SummarizedExperiment = S4Vectors::metadata(x)$velmora,
    ExpressionSet = Biobase::preproc(x)$velmora,
    EListRaw = ,
    EList = x$velmora
  )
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
#' # A limma EList; a SummarizedExperiment or an ExpressionSet works alike
#' if (requireNamespace("limma", quietly = TRUE)) {
#'   set.seed(3)
#'   values <- matrix(rnorm(200 * 6, 20), 200, 6,
#'                    dimnames = list(NULL, paste0("s", seq_len(6)))) +
#'     rep(c(0, 1, -1, 0.5, 2, -0.5), each = 200)
#'   el <- methods::new("EList", list(
#'     E = values, targets = data.frame(condition = rep(c("a", "b"), each = 3))))
#'   el <- velmora(el, clusters = "condition")
#'   fit <- velmora_fit(el)
#'   summary(fit)
#' }
velmora_fit <- function(x) {
  if (inherits(x, "velmora")) return(x)
  call <- sys.call()
  must <- "a result of velmora(), or a container that velmora() normalised"
  if (!isS4(x)) abort_input("x", must, x, call)
  kind <- container_kind(x, call)
  record <- container_record(x, kind)
  offsets <- sample_table(x, kind)$velmora_offset
  name <- record$settings$name
  normalised <- switch(kind,
    SummarizedExperiment = if (!is.null(name) && name %in% SummarizedExperiment::assayNames(x)) {
      SummarizedExperiment::assay(x, name)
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
  structure(c(list(normalised = normalised, offsets = offsets), record), class = "velmora")
}
