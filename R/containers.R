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

# The arguments that say where in a container to read or write: `assay` for
# a SummarizedExperiment (of `kind`; NULL for other inputs), `name` for the
# containers that store runs and for a container given as `reference`.
container_arguments <- function(kind, reference) {
  stores_runs <- c("SummarizedExperiment", "ExpressionSet", "EListRaw", "EList")
  c(if (identical(kind, "SummarizedExperiment")) "assay",
    if (isTRUE(kind %in% stores_runs) || (!is.null(reference) && !inherits(reference, "velmora"))) {
      "name"
    })
}

# Where the values of the container `x` lie (`source`, not read yet) and
# velmora()'s `arguments` for them: the assay read and the assay written
# checked, `clusters` resolved when it names a column of the sample table.
unwrap_container <- function(x, arguments, call) {
  kind <- container_kind(x, call)
  assay <- NULL
  if (kind == "SummarizedExperiment") {
    assay <- check_assay(arguments$assay, x, call)
    check_assay_name(arguments$name, assay_name(x, assay), call)
  } else if (kind %in% c("ExpressionSet", "EListRaw", "EList")) {
    check_run_name(arguments$name, kind, call)
  }
  source <- switch(kind,
    SummarizedExperiment = SummarizedExperiment::assay(x, assay),
    ExpressionSet = run_input(x, kind, Biobase::exprs(x), call),
    EListRaw = x$E,
    EList = run_input(x, kind, x$E, call),
    x
  )
  if (methods::is(source, "sparseMatrix")) {
    abort_input(if (kind == "SummarizedExperiment") "assay" else "x",
                "dense (the implicit zeros of a sparse matrix are not log intensities)",
                source, call, not = sprintf("a sparse \"%s\"", class(source)[[1L]]))
  }
  table <- sample_table(x, kind)
  column <- cluster_column(arguments$clusters, table, kind, call)
  arguments$clusters <- if (is.null(column)) arguments$clusters else table[[column]]
  feature_column <- if (kind == "SummarizedExperiment") {
    feature_column(arguments$features, SummarizedExperiment::rowData(x), call)
  }
  if (!is.null(feature_column)) {
    arguments$features <- SummarizedExperiment::rowData(x)[[feature_column]]
  }
  list(kind = kind, source = source, arguments = arguments, table = table, column = column,
       feature_column = feature_column,
       delayed_source = if (methods::is(source, "DelayedMatrix")) source, assay = assay)
}

# The name of the logical column of rowData() that `features` names, or
# NULL when it is not one string (positions or flags, then).
feature_column <- function(features, row_data, call) {
  if (!is_single_string(features)) return(NULL)
  flags <- names(Filter(function(column) is.logical(column) && !anyNA(column),
                        as.list(row_data)))
  if (!(features %in% flags)) {
    abort_input("features", sprintf(
      "row positions, flags, or the name of a logical column of rowData(x) without NA (%s)",
      if (length(flags)) quoted_list(flags) else "it has none"), features, call)
  }
  features
}

# Where an ExpressionSet or EList keeps the values its last velmora() run
# started from: its exprs() and E hold the last run's normalised values, as
# limma's normalisations leave them, so without these a second run would
# normalise normalised values.
kept_input_name <- "velmora_input"

kept_input <- function(x, kind) {
  switch(kind,
    ExpressionSet = if (kept_input_name %in% Biobase::assayDataElementNames(x)) {
      Biobase::assayDataElement(x, kept_input_name)
    },
    x$other[[kept_input_name]])
}

# The values a run on an ExpressionSet or EList starts from: `values`
# (exprs() or E) as they are, unless they are the normalised values of one
# of its velmora() runs; then the values the runs started from, kept
# beside them. A container whose runs kept none (velmora 0.99.1) is
# refused, with the way back to the values it was given.
run_input <- function(x, kind, values, call) {
  records <- container_records(x, kind)
  normalised_by <- Filter(function(name) identical(stored_values(x, kind, name), values),
                          names(records))
  if (length(normalised_by) == 0L) return(values)
  kept <- kept_input(x, kind)
  if (!is.null(kept)) return(kept)
  run <- normalised_by[[1L]]
  where <- if (kind == "ExpressionSet") "exprs(x)" else "x$E"
  table <- if (kind == "ExpressionSet") "pData(x)" else "x$targets"
  abort_input("x", sprintf(paste(
    "values to normalise, not the normalised values of its run \"%s\" in %s, whose input it",
    "did not keep (a run of velmora 0.99.1); give the values that run was given,",
    "%s + rep(%s$%s, each = nrow(%s)) to rebuild them"),
    run, where, where, table, offset_column(run), where), x, call)
}

# The values of a container for the engine, read once every argument is
# checked: an EListRaw's log2 intensities; a dense Matrix read as a matrix,
# and so is a DelayedMatrix for all pairs, which need every value (the
# other designs read the column blocks they need from it themselves).
container_values <- function(container, design, call) {
  source <- container$source
  if (container$kind == "EListRaw") return(log2_intensities(source, call))
  if (methods::is(source, "Matrix") || (!is.null(container$delayed_source) && design == "all pairs")) {
    return(as.matrix(source))
  }
  source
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
  if (!is.null(container$feature_column)) fit$settings$features <- container$feature_column
  if (container$kind == "SummarizedExperiment") {
    fit$settings$assay <- assay_name(x, container$assay)
  }
  fit$settings$name <- container$arguments$name
  write_back(x, container$kind, fit, container$table, container$input,
             if (is.null(container$cohort)) new_cohort() else container$cohort)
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
  check_run_name(name, "SummarizedExperiment", call)
  if (identical(name, read)) {
    abort_input("name", "the name of an assay other than the one read (`assay`)", name, call)
  }
}

is_single_string <- function(value) {
  is.character(value) && length(value) == 1L && !is.matrix(value) && !is.na(value)
}

# The name a run is stored under. An ExpressionSet keeps the run's values as
# the assayData element `name` beside exprs(), which is read and replaced,
# so that name is taken.
check_run_name <- function(name, kind, call) {
  if (!is_single_string(name) || !nzchar(name)) {
    abort_input("name", "a non-empty string", name, call)
  }
  if (kind == "ExpressionSet" && name == "exprs") {
    abort_input("name", "the name of an assayData element other than \"exprs\", which is read",
                name, call)
  }
  if (kind %in% c("ExpressionSet", "EListRaw", "EList") && name == kept_input_name) {
    abort_input("name", sprintf("a name other than \"%s\", where the values the runs start from are kept",
                                kept_input_name), name, call)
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

# Where a run called `name` keeps its offsets and its clusters in the
# sample table: columns that subsetting and cbind() carry along with the
# samples.
offset_column <- function(name) paste0(name, "_offset")
cluster_column_of_run <- function(name) paste0(name, "_cluster")

# And the cohort of each sample: an identifier that a run makes afresh and
# that a run against a container's run takes from it, so that samples bound
# by cbind() tell whether they come from one cohort. The record of the run
# carries the same identifier.
cohort_column <- function(name) paste0(name, "_cohort")

new_cohort <- function() {
  paste0(format(Sys.time(), "%Y%m%d%H%M%OS6"), "-", Sys.getpid(), "-", basename(tempfile("")))
}

# What a run's normalised values are stored as, for messages.
stored_values_label <- function(kind, name) {
  sprintf(switch(kind, SummarizedExperiment = "assay \"%s\"",
                 ExpressionSet = "assayData element \"%s\"", "x$other component \"%s\""), name)
}

# The container with the run `fit` stored under its name: the normalised
# values, the offsets and clusters in its sample table, and the fit's
# record. What a run of the same name wrote is replaced, and so is what
# velmora() did not write, with a message that tells the two apart. An
# ExpressionSet's exprs() and an EList's E hold the last run's values, as
# limma's normalisations leave them; each run's own stay reachable under
# its name, in the assayData (ExpressionSet) or in x$other (EList), which
# subsetting and combining keep in step with the samples.
write_back <- function(x, kind, fit, table, input, cohort) {
  name <- fit$settings$name
  records <- container_records(x, kind)
  earlier <- records[[name]]
  ours <- character()
  theirs <- character()
  stored <- switch(kind,
    SummarizedExperiment = SummarizedExperiment::assayNames(x),
    ExpressionSet = Biobase::assayDataElementNames(x),
    names(x$other)
  )
  if (name %in% stored) {
    part <- stored_values_label(kind, name)
    if (is.null(earlier)) theirs <- part else ours <- part
  }
  offsets_name <- offset_column(name)
  clusters_name <- cluster_column_of_run(name)
  cohort_name <- cohort_column(name)
  written <- c(offsets_name, if (!is.null(fit$clusters)) clusters_name)
  for (column in intersect(written, colnames(table))) {
    part <- sprintf("%s column \"%s\"", sample_table_name(kind), column)
    ours_too <- !is.null(earlier) &&
      (column == offsets_name || !is.null(earlier$settings$clusters))
    if (ours_too) ours <- c(ours, part) else theirs <- c(theirs, part)
  }
  if (length(ours) + length(theirs) > 0L) inform_replace(ours, theirs)

  if (is.null(table)) {
    table <- stats::setNames(data.frame(unname(fit$offsets), row.names = colnames(fit$normalised)),
                             offsets_name)
  }
  table[[offsets_name]] <- unname(fit$offsets)
  # A run without clusters leaves no column of an earlier run's clusters
  # behind, which would be read as its own.
  table[[clusters_name]] <- if (!is.null(fit$clusters)) fit$clusters
  table[[cohort_name]] <- rep(cohort, ncol(fit$normalised))
  # The unlinked samples' values stay in the container's input, which
  # subsetting keeps in step with the samples; velmora_fit() reads them there.
  records[[name]] <- c(fit[setdiff(names(fit), c("normalised", "offsets", "unlinked_values"))],
                       list(cohort = cohort))
  switch(kind,
    SummarizedExperiment = {
      SummarizedExperiment::assay(x, name) <- fit$normalised
      SummarizedExperiment::colData(x) <- table
      S4Vectors::metadata(x)$velmora <- records
    },
    ExpressionSet = {
      Biobase::assayDataElement(x, kept_input_name) <- input
      Biobase::exprs(x) <- fit$normalised
      Biobase::assayDataElement(x, name) <- fit$normalised
      Biobase::pData(x) <- table
      Biobase::preproc(x)$velmora <- records
    },
    EListRaw = ,
    EList = {
      x$other[[kept_input_name]] <- input
      x$E <- fit$normalised
      x$other[[name]] <- fit$normalised
      x$targets <- table
      x$velmora <- records
      if (kind == "EListRaw") {
        x <- methods::new(methods::getClassDef("EList", package = "limma"), unclass(x))
      }
    }
  )
  x
}

# The records of the velmora() runs on a container, by run name (an empty
# list when there is none).
container_records <- function(x, kind) {
  records <- switch(kind,
    SummarizedExperiment = S4Vectors::metadata(x)$velmora,
    ExpressionSet = Biobase::preproc(x)$velmora,
    EListRaw = ,
    EList = x$velmora
  )
  if (is.null(records)) list() else records
}

# The normalised values the run `name` stored in a container, or NULL.
stored_values <- function(x, kind, name) {
  switch(kind,
    SummarizedExperiment = if (name %in% SummarizedExperiment::assayNames(x)) {
      SummarizedExperiment::assay(x, name)
    },
    ExpressionSet = if (name %in% Biobase::assayDataElementNames(x)) {
      Biobase::assayDataElement(x, name)
    },
    EListRaw = ,
    EList = x$other[[name]]
  )
}

#' The velmora fit of a normalised container
#'
#' For a SummarizedExperiment, ExpressionSet or EList that [velmora()]
#' normalised, rebuilds the result that `velmora()` returns for a matrix, so
#' that its [print()][print.velmora()], [summary()][summary.velmora()] and
#' [plot()][plot.velmora()] methods apply. Each run is stored under its
#' `name` (see "Several runs in one container" on [velmora()]), and the
#' container holds everything its fit needs: the normalised values (the
#' assay `name`, the assayData element `name` of an ExpressionSet or
#' `x$other[[name]]` of an EList), the offsets and clusters (the sample
#' table's columns `<name>_offset` and `<name>_cluster`) and the settings
#' (`metadata(x)$velmora[[name]]`, `preproc(x)$velmora[[name]]` or
#' `x$velmora[[name]]`). Columns taken out of the container since, or
#' added by `cbind()` from a container normalised against this one (see
#' "Growing cohorts" on [velmora()]), are followed: the fit holds the
#' samples the container holds now, each with its own offset and cluster.
#' Each sample's cohort is kept in the column `<name>_cohort` (a run made
#' against a container's run joins its cohort): samples of runs made apart
#' and bound by `cbind()` are refused with an error that says so, since no
#' one run's settings describe them; a SummarizedExperiment, which keeps the
#' records of every part it was bound from, gives the record of the run its
#' samples come from.
#'
#' @param x A container returned by [velmora()], or a result of `velmora()`
#'   itself (returned as it is).
#' @param name The name of the run to rebuild (the `name` given to
#'   `velmora()`). `NULL`, the default, takes the one run of `x`; when `x`
#'   holds several, the error names them.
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
#'   # a second run, with the mode, kept beside the first
#'   el <- velmora(el, method = "mode", name = "mode")
#'   print(summary(velmora_fit(el, name = "velmora")))
#'   velmora_fit(el, name = "mode")$offsets
#' }
velmora_fit <- function(x, name = NULL) {
  if (inherits(x, "velmora")) return(x)
  container_fit(x, name, "x", user_call("velmora_fit"))
}

# The fit of the run `name` stored in the container `x` (the argument
# `arg` of the user's call).
container_fit <- function(x, name, arg, call) {
  must <- "a result of velmora(), or a container that velmora() normalised"
  if (!isS4(x)) abort_input(arg, must, x, call)
  kind <- container_kind(x, call)
  records <- if (kind %in% c("SummarizedExperiment", "ExpressionSet", "EListRaw", "EList")) {
    container_records(x, kind)
  } else {
    list()
  }
  if (length(records) == 0L) {
    abort_input(arg, must, x, call, not = sprintf("%s without a velmora() run", describe(x)))
  }
  if (is.null(name) && length(records) == 1L) name <- names(records)
  if (!is_single_string(name) || !(name %in% names(records))) {
    abort_input("name", sprintf("the name of one of the runs stored in `%s` (%s)", arg,
                                quoted_list(names(records))), name, call)
  }
  table <- sample_table(x, kind)
  record <- cohort_record(x, kind, name, table[[cohort_column(name)]], records[[name]], arg, call)
  offsets <- table[[offset_column(name)]]
  normalised <- stored_values(x, kind, name)
  if (is.null(offsets) || is.null(normalised)) {
    abort_input(arg, must, x, call, not = sprintf(
      "%s whose run \"%s\" lacks its normalised values or offsets", describe(x), name))
  }
  names(offsets) <- colnames(normalised)
  record["clusters"] <- list(if (!is.null(record$clusters)) {
    droplevels(table[[cluster_column_of_run(name)]])
  })
  unlinked <- which(is.na(offsets))
  record$unlinked <- sample_labels(normalised, unlinked)
  started_from <- if (length(unlinked) > 0L) run_started_from(x, kind, record)
  record["unlinked_values"] <- list(if (!is.null(started_from)) given_values(started_from, unlinked))
  structure(c(list(normalised = normalised, offsets = offsets), record), class = "velmora")
}

# The values the run of `record` started from, as the container keeps them:
# a SummarizedExperiment's input assay, the values an ExpressionSet or EList
# kept beside its runs (none in a container of velmora 0.99.1).
run_started_from <- function(x, kind, record) {
  if (kind == "SummarizedExperiment") {
    return(SummarizedExperiment::assay(x, record$settings$assay))
  }
  kept_input(x, kind)
}

# The record of the run `name` that the samples of `x` come from, by their
# `cohorts` (NULL for a container of velmora 0.99.1, whose one record is
# taken): a SummarizedExperiment bound by cbind() keeps the records of
# every part, an ExpressionSet or EList only the first part's (`first`).
# Samples of several cohorts, or of one whose record `x` lacks, are
# refused: no one run's settings describe them.
cohort_record <- function(x, kind, name, cohorts, first, arg, call) {
  if (is.null(cohorts)) return(first)
  found <- unique(cohorts)
  records <- if (kind == "SummarizedExperiment") {
    parts <- S4Vectors::metadata(x)
    lapply(parts[names(parts) == "velmora"], `[[`, name)
  } else {
    list(first)
  }
  matching <- Filter(function(record) identical(record$cohort, found), records)
  if (length(found) == 1L && length(matching) > 0L) return(matching[[1L]])
  abort_input(arg, sprintf(paste(
    "a container whose samples come from one run \"%s\" (or runs against it, `reference`);",
    "normalise them in one run, or the later ones against the first, and bind the results"),
    name), x, call, not = sprintf("one whose samples come from %d runs of that name bound together",
                                  max(2L, length(found))))
}

#' @name velmora
#' @rdname velmora
#' @section Several runs in one container:
#' Each run on a SummarizedExperiment, ExpressionSet or EList is stored
#' under its `name` ("velmora" by default), so that runs with different
#' measures or clusters can be kept side by side and compared:
#' \describe{
#'   \item{normalised values}{the assay `name` of a SummarizedExperiment;
#'     the assayData element `name` of an ExpressionSet
#'     (`assayDataElement(x, name)`), and for an EList the matrix
#'     `x$other[[name]]`. `exprs(x)` and `x$E` hold the last run's values as
#'     well, where limma and other tools look for them; an earlier run's
#'     stay reachable under its name. limma subsets and `cbind()`s
#'     `x$other` with the samples, and an ExpressionSet does the same with
#'     its assayData;}
#'   \item{offsets and clusters}{the sample table's (`colData(x)`,
#'     `pData(x)`, `x$targets`) columns `paste0(name, "_offset")` and, for
#'     a run with clusters, `paste0(name, "_cluster")`, so that every sample
#'     keeps its own when the container is subset or bound to another;}
#'   \item{the record}{the settings, the call, the version and the other
#'     fields of the fit, in `metadata(x)$velmora[[name]]`,
#'     `preproc(x)$velmora[[name]]` or `x$velmora[[name]]`.}
#' }
#' [velmora_fit()]`(x, name = )` rebuilds any run; without a name it takes
#' the only run and, when there are several, refuses with an error that
#' lists their names. A new run under an existing `name` replaces that run,
#' and its message of class `velmora_replace_message` names only what that
#' run wrote, and anything of the same names that velmora did not write;
#' the runs of other names stay. An ExpressionSet cannot store a run under
#' the name "exprs", which holds the values read.
#'
#' ```r
#' se <- velmora(se, assay = "log2", clusters = "condition")
#' se <- velmora(se, assay = "log2", method = "mode", name = "mode")
#' assayNames(se)                 # "log2" "velmora" "mode"
#' velmora_fit(se, name = "mode") # the second run
#' ```
NULL
