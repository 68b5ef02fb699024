# New samples normalised against an earlier fit, the reference, which stays
# as it is: a cohort that grows keeps the offsets it has published. The
# reference's normalised values serve as its samples' data, held at offset
# 0, so the new offsets come out on the reference's scale. Each new sample
# meets partners among a spread of reference samples of its cluster and
# among the other new samples, drawn by the partners design, and one sparse
# solve with the reference samples held fits the new offsets.

# The partners of a run against a reference made without them, and of one
# whose reference compared all pairs: the value recommended for cohorts.
reference_partners <- 20L

# The fit of `reference`: a result of velmora() as it is, or the run `name`
# of a container that velmora() normalised.
reference_fit <- function(reference, name, call) {
  if (inherits(reference, "velmora")) reference else container_fit(reference, name, "reference", call)
}

# velmora()'s `arguments` for a run against the fit `reference`. The
# settings that decide the result and were not `given` are the
# reference's; `partners`, when NULL, is the reference's or else
# `reference_partners`.
reference_arguments <- function(arguments, reference, given) {
  for (setting in setdiff(deciding_settings(reference), given)) {
    arguments[[setting]] <- reference$settings[[setting]]
  }
  if (is.null(arguments$partners)) {
    arguments$partners <- if (is.null(reference$settings$partners)) {
      reference_partners
    } else {
      reference$settings$partners
    }
  }
  arguments
}

# The settings of the reference's run that decide what a comparison
# estimates and how the graph is solved: the measure, its tuning,
# `min_value_count` and `niter_irls`.
deciding_settings <- function(reference) {
  setdiff(names(reference$settings),
          c("clusters", "partners", "na_mode", "assay", "name", "features"))
}

# The stages of a run against `input$reference`, for the engine: the
# offsets of the new samples (NA for those no chain of estimates joins to a
# reference sample), their normalised values, the pairs compared and what
# the reference was.
reference_stages <- function(input, settings, clusters, call) {
  reference <- input$reference
  source <- input$data
  n_new <- ncol(source)
  pools <- reference_pools(clusters, reference, settings$partners, n_new)
  anchors <- unlist(lapply(pools, `[[`, "anchors"), use.names = FALSE)
  # The anchors follow the new samples, cluster by cluster. Beyond a block
  # of values neither is copied into one matrix: each task reads its own
  # columns of both. Within one, a single bound copy costs less than the
  # tasks' blocks, and the tasks read it where it lies.
  joined <- side_by_side(source, reference$normalised, anchors, input$reference_rows)
  if (is.matrix(source) && prod(dim(joined)) <= velmora_block_size()) {
    joined <- column_block(joined, seq_len(ncol(joined)))
  }
  first_anchor <- n_new + cumsum(c(0L, lengths(lapply(pools, `[[`, "anchors"))))
  nodes <- Map(function(pool, first) c(pool$samples, first + seq_along(pool$anchors)),
               pools, first_anchor[seq_along(pools)])
  designs <- draw_designs(lengths(nodes), settings$partners)
  groups <- unlist(Map(function(columns, design) lapply(design, function(g) columns[g]),
                       nodes, designs), recursive = FALSE)
  anchors_finite <- function() {
    all(unlist(map_column_blocks(joined, n_new + seq_along(anchors),
                                 function(values) all(is.finite(values)))))
  }
  read <- pairwise_source(joined, input$all_finite && anchors_finite())
  pair_seconds <- nrow(read$source) * seconds_per_pair_feature[[settings$method]]
  pairs <- new_sample_pairs(read$source, groups, n_new, pair_estimator(settings, read),
                            pair_seconds, input$BPPARAM, call)
  offsets <- held_offsets(pairs, n_new, ncol(joined), settings$niter_irls, call)
  list(offsets = offsets, edges = c(within = length(pairs$from), between = 0L),
       reference = list(samples = names(reference$offsets), name = reference$settings$name))
}

# The pairs of `groups` (of columns of `source`, the first `n_new` of them
# new samples) that hold a new sample, as group_pairs() would give them
# among all pairs of the groups: in the same order, each estimated alike.
# Pairs of two reference samples say nothing of the new ones: where a pair
# costs `pair_seconds` enough to pay for more calls, the routine runs on
# parts of a group that hold at most one reference sample each instead of
# on the whole group.
new_sample_pairs <- function(source, groups, n_new, estimator, pair_seconds, BPPARAM, call) {
  parts <- unlist(lapply(groups, new_sample_parts, n_new, pair_seconds), recursive = FALSE)
  estimated <- group_pairs(source, parts, estimator, BPPARAM, call)
  pairs <- group_pair_ends(groups)
  kept <- pairs$from <= n_new | pairs$to <= n_new
  pairs <- list(from = pairs$from[kept], to = pairs$to[kept])
  once <- !duplicated(pair_keys(pairs, ncol(source)))
  pairs <- list(from = pairs$from[once], to = pairs$to[once])
  found <- match(pair_keys(pairs, ncol(source)), pair_keys(estimated, ncol(source)))
  c(pairs, list(difference = estimated$difference[found]))
}

# Parts of `group` (columns in ascending order: its new samples, those up to
# `n_new`, come first) that hold the pairs of the group with a new sample:
# none for a group of reference samples alone (with one new sample, nearly
# every group). A group with more than one reference sample is split into
# its new samples with the first reference sample, and each new sample
# with each further reference sample, none of whose pairs is estimated
# twice, where the pairs of reference samples it spares, at `pair_seconds`
# each, cost more than the further calls (with one new sample among ten
# reference samples, 45 pairs against 9 calls; with five among six, 15
# pairs against 25 calls). Each part keeps the ascending order, so its pairs
# are estimated as in the whole group.
new_sample_parts <- function(group, n_new, pair_seconds) {
  new <- group[group <= n_new]
  held <- group[group > n_new]
  if (length(new) == 0L) return(list())
  if (length(held) <= 1L) return(list(group))
  further <- held[-1L]
  spared <- choose(length(held), 2) * pair_seconds
  if (spared <= length(new) * length(further) * seconds_per_routine_call) return(list(group))
  c(list(c(new, held[[1L]])),
    Map(c, rep(new, times = length(further)), rep(further, each = length(new))))
}

# The offsets of the first `n_new` of `n_nodes` nodes given the pairs
# estimated among them, each with a new node, the others (the reference
# samples) held at 0. A new node that no chain of finite estimates joins to
# a held node gets NA.
held_offsets <- function(pairs, n_new, n_nodes, niter_irls, call) {
  used <- is.finite(pairs$difference)
  from <- pairs$from[used]
  to <- pairs$to[used]
  difference <- pairs$difference[used]
  held <- seq_len(n_nodes) > n_new
  root <- graph_components(from, to, n_nodes)
  linked <- root %in% root[held]
  kept <- linked[from]
  offsets <- rep(NA_real_, n_new)
  if (!any(kept)) return(offsets)
  from <- from[kept]
  to <- to[kept]
  solved <- sort.int(unique(c(from, to)))
  fits <- sparse_offsets(match(from, solved), match(to, solved), difference[kept], length(solved),
                         niter_irls, call, fixed = ifelse(held[solved], 0, NA_real_))
  offsets[solved[!held[solved]]] <- fits[!held[solved]]
  offsets
}

# The columns of `new` followed by the columns `columns` of `reference`,
# read at its rows `rows` (NULL: as they stand), as one source of column
# blocks that binds nothing: a block read from it holds only the columns
# asked for, taken from each where it lies.
side_by_side <- function(new, reference, columns, rows = NULL) {
  structure(list(new = new, reference = reference, columns = columns, rows = rows),
            class = "velmora_side_by_side")
}

#' @export
dim.velmora_side_by_side <- function(x) {
  c(nrow(x$new), ncol(x$new) + length(x$columns))
}

#' @export
`[.velmora_side_by_side` <- function(x, i, j, ..., drop = FALSE) {
  n_new <- ncol(x$new)
  from_new <- j <= n_new
  columns <- x$columns[j[!from_new] - n_new]
  # A matrix's columns are copied whole, much faster than by row positions.
  held <- if (is.null(x$rows)) {
    x$reference[, columns, drop = FALSE]
  } else {
    x$reference[x$rows, columns, drop = FALSE]
  }
  new <- if (identical(j[from_new], seq_len(n_new))) x$new else x$new[, j[from_new], drop = FALSE]
  block <- cbind(as.matrix(new), as.matrix(held))
  # The tasks ask for their columns in ascending order, the new ones first.
  placed <- c(which(from_new), which(!from_new))
  if (is.unsorted(placed)) block <- block[, order(placed), drop = FALSE]
  if (!missing(i)) block <- block[i, , drop = FALSE]
  block
}

# For each cluster of the new samples: its `samples` (columns of the new
# data) and the reference samples they are compared with, its `anchors`
# (columns of the reference). The anchors are linked reference samples of
# the same cluster, as many as the new ones and at least enough to fill a
# sample's partners, spread evenly over the reference's order so that they
# cover its batches and run order rather than one end of it.
reference_pools <- function(clusters, reference, partners, n_new) {
  labels <- if (!is.null(clusters$factor)) as.character(clusters$factor)
  reference_labels <- if (!is.null(reference$clusters)) as.character(reference$clusters)
  linked <- !is.na(reference$offsets)
  members <- if (is.null(labels)) {
    list(seq_len(n_new))
  } else {
    split(seq_len(n_new), factor(labels, unique(labels)))
  }
  Map(function(samples, label) {
    candidates <- which(linked & (if (is.null(label)) TRUE else reference_labels == label))
    size <- min(length(candidates), max(length(samples), partners + 1L))
    list(samples = samples,
         anchors = candidates[unique(round(seq(1, length(candidates), length.out = size)))])
  }, unname(members), if (is.null(labels)) list(NULL) else names(members))
}

# Everything of the new samples that must match the reference, from the
# checked `settings` and the shape and names of `source` alone: the
# settings that decide the result (the one place they are compared), the
# features, the sample names and the clusters. Returns the reference's rows
# of the features of `source` (see reference_rows()).
check_against_reference <- function(source, settings, reference, call) {
  check_reference_settings(settings, reference, call)
  rows <- reference_rows(source, reference, call)
  check_new_samples(source, reference, call)
  labels <- cluster_labels(settings$clusters)$factor
  check_reference_clusters(if (!is.null(labels)) as.character(labels),
                           if (!is.null(reference$clusters)) as.character(reference$clusters),
                           call)
  rows
}

check_reference_settings <- function(settings, reference, call) {
  for (setting in deciding_settings(reference)) {
    theirs <- reference$settings[[setting]]
    if (!isTRUE(all.equal(settings[[setting]], theirs, tolerance = 0, check.attributes = FALSE))) {
      shown <- if (is.character(theirs)) sprintf("\"%s\"", theirs) else format(theirs)
      abort_input(setting, sprintf("%s, as in the run of `reference` (or left out)", shown),
                  settings[[setting]], call)
    }
  }
}

# The rows of the reference that hold the features of `source`, in its
# order: NULL when they are the reference's rows as they stand. Rows are
# matched by name when both have names, else by position.
reference_rows <- function(source, reference, call) {
  theirs <- rownames(reference$normalised)
  ours <- rownames(source)
  if (is.null(theirs) || is.null(ours)) {
    if (nrow(reference$normalised) == nrow(source)) return(NULL)
    abort_input("reference", sprintf("a fit of the %d features of `x`", nrow(source)), reference,
                call, not = sprintf("one of %d", nrow(reference$normalised)))
  }
  rows <- match(ours, theirs)
  missing <- sum(is.na(rows))
  if (missing > 0L || length(theirs) != length(ours) || anyDuplicated(ours)) {
    abort_input("reference", "a fit of the features of `x` (rows matched by name)", reference,
                call, not = sprintf("one of %d features, of which %d of the %d rows of `x` miss",
                                    length(theirs), missing, length(ours)))
  }
  if (identical(rows, seq_along(theirs))) NULL else rows
}

check_new_samples <- function(source, reference, call) {
  again <- intersect(colnames(source), names(reference$offsets))
  if (length(again) > 0L) abort_samples_in_reference(again, call)
}

# The new samples' clusters must be clusters of the reference: its
# normalised values align its clusters with each other, and a cluster it
# lacks would have nothing to be aligned with.
check_reference_clusters <- function(labels, reference_labels, call) {
  if (is.null(reference_labels)) {
    if (!is.null(labels)) {
      abort_input("clusters", "NULL, as the run of `reference` had no clusters", labels, call)
    }
    return(invisible())
  }
  known <- unique(reference_labels)
  must <- sprintf("one label per sample, from the clusters of `reference` (%s)", quoted_list(known))
  if (is.null(labels)) abort_input("clusters", must, labels, call)
  unknown <- !(labels %in% known)
  if (any(unknown)) abort_input("clusters", must, labels, call, not = first_bad(labels, unknown))
}

#' @name velmora
#' @rdname velmora
#' @param features `NULL` (the default: every feature), or the features the
#'   estimates read: a logical vector of one value per row of `x`, row
#'   positions, or for a SummarizedExperiment the name of a logical column of
#'   its `rowData()` (spike-ins, housekeeping proteins, every feature but
#'   contaminants and decoys). The offsets come from those features alone and
#'   are subtracted from every feature; every design reads them (all pairs,
#'   `partners`, clusters, `reference`, DelayedMatrix and containers), and the
#'   settings keep them, as row positions or the column's name. Refused with
#'   `in_place = TRUE`.
#' @param reference `NULL` (the default), or a fit to normalise the samples
#'   of `x` against without changing it: a result of `velmora()`, or a
#'   container that `velmora()` normalised (its run `name`). See "Growing
#'   cohorts".
#'
#' @section Growing cohorts:
#' Cohorts grow in phases, and offsets once published should not move.
#' `velmora(x_new, reference = fit)` normalises the new samples of `x_new`
#' against the samples of `fit`, which stay exactly as they were. The
#' reference's normalised values serve as its samples' data, held at offset
#' 0, so the new offsets come out on the reference's scale: the new
#' normalised values line up with the reference's, and the two can be
#' analysed as one cohort (`cbind()` of the two SummarizedExperiments, say,
#' after which [velmora_fit()] rebuilds the fit of all samples).
#'
#' *The comparisons.* Each new sample is compared, by the design of `partners`
#' (see "Large cohorts"), with about `partners` others drawn from the new
#' samples of its cluster and from as many reference samples of that
#' cluster (at least `partners + 1`, all of them in a small reference),
#' spread evenly over the reference's order of samples. One sparse
#' reweighted solve, with the reference samples held, fits the new offsets.
#' Without `partners`, a run takes the reference's `partners`, or 20 when
#' the reference compared all pairs. The cost grows with the new samples,
#' not with the reference; the time and accuracy measured against a re-run
#' of the whole cohort are in the benchmarks of the package's sources
#' (`bench/README.md`, section "Growing cohorts").
#'
#' *What must match.* The measure, its tuning arguments, `min_value_count`
#' and `niter_irls` are the reference's: those not given are taken from it,
#' and a different value given is refused. The features of `x_new` must be
#' those of the reference: matched by row name when both have row names
#' (in any order), otherwise by position. No new sample may have the name
#' of a reference sample. When the reference has clusters, every new sample
#' needs a cluster of the reference (compared within that cluster, since
#' the reference's normalised values already align the clusters with each
#' other); when it has none, neither may the new samples. Each of these is
#' refused with an error of class `velmora_input_error`.
#'
#' *The result* is a fit of the new samples alone: their offsets, named after
#' them, their normalised values, and `reference`, a list with the
#' reference's sample names (`samples`) and its container run's `name`
#' (`NULL` for a plain fit). A new sample that no chain of estimates joins
#' to a reference sample is unlinked (offset `NA`, with a warning). `x_new`
#' may be any input `velmora()` takes, a DelayedMatrix or HDF5-backed
#' matrix included, and the reference may have been made from one. To
#' repeat such a run, give the reference again:
#' `do.call(velmora, c(list(x_new, reference = fit), new_fit$settings))`.
#'
#' @examples
#' # A cohort that grows: 6 new samples placed against a fit of 30
#' set.seed(4)
#' all <- matrix(rnorm(300 * 36, mean = 20), 300, 36,
#'               dimnames = list(NULL, paste0("s", 1:36))) +
#'   rep(rnorm(36), each = 300)
#' first <- velmora(all[, 1:30])
#' grown <- velmora(all[, 31:36], reference = first)
#' grown$offsets
NULL
