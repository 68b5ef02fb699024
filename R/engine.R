# The engine behind velmora(): one driver for both comparison designs. The
# stages are the same: pairwise estimates within each cluster, linkage, the
# graph solve, the cluster representatives and the step between clusters.
# For all pairs they are the one registered velmora_* routine; for
# `partners` they run here in R, on the tasks of the design. Linkage, the
# unlinked warning and the assembly of the result are shared.

# The fit of `settings` on `input`, by the design the front door decided
# (`settings$design`): a list with `data` (a numeric matrix, or for the
# other designs any source of column blocks), `in_place`, `owned` (whether
# `data` is storage of this call's own), `all_finite`, `BPPARAM` and
# `reference` (the fit to normalise `data` against, or NULL).
run_engine <- function(input, settings, call) {
  clusters <- cluster_labels(settings$clusters)
  stages <- switch(settings$design, "all pairs" = all_pairs_stages, partners = partners_stages,
                   reference = reference_stages)
  if (is.null(settings$features)) {
    outcome <- stages(input, settings, clusters, call)
  } else {
    outcome <- stages(feature_input(input, settings$features), settings, clusters, call)
    outcome$normalised <- NULL
  }
  # The designs that estimate in R leave the normalised copy to here, where
  # nothing of their estimates and solves is referenced any more.
  if (is.null(outcome$normalised)) {
    outcome$normalised <- subtract_offsets(input$data, outcome$offsets)
  }
  unlinked <- which(is.na(outcome$offsets))
  if (length(unlinked) > 0L) {
    warn_unlinked(sample_labels(input$data, unlinked), settings$min_value_count,
                  unlinked_remedies[[settings$design]], call)
  }
  new_fit(input$data, outcome, clusters, settings, call)
}

# What links more samples, by design: a run against a reference takes the
# reference's `min_value_count`, so only more partners are left to it.
unlinked_remedies <- list(
  "all pairs" = "lower `min_value_count`",
  partners = "lower `min_value_count` or raise `partners`",
  reference = "raise `partners`"
)

# The input of the estimates when they read the rows of `features` alone:
# a fresh matrix of those rows (a delayed subset of other sources), which
# the routine may write into; the offsets then apply to every row.
feature_input <- function(input, features) {
  input$data <- input$data[features, , drop = FALSE]
  input$owned <- is.matrix(input$data) && is.double(input$data)
  reference_rows <- input$reference_rows
  if (!is.null(input$reference)) {
    input$reference_rows <- if (is.null(reference_rows)) features else reference_rows[features]
  }
  input
}

# All pairs: the samples that cannot be linked are found first (the routine
# would only report a singular solve), left out, and the routine normalises
# the others in one call.
all_pairs_stages <- function(input, settings, clusters, call) {
  data <- input$data
  unlinked <- unlinked_samples(data, clusters$labels, settings$min_value_count)
  if (input$in_place && any(unlinked)) {
    abort_input("x", "a matrix whose samples can all be linked when `in_place` is TRUE", NULL,
                call, not = sprintf("one where %s cannot (see `min_value_count`)",
                                    format_samples(sample_labels(data, which(unlinked)))))
  }
  labels <- linked_labels(clusters, unlinked)
  announce_cost(nrow(data), labels, sum(!unlinked), settings$method, settings$niter_irls)
  # The routine writes into its matrix: `x` itself in place, the call's own
  # conversion when it holds every sample, else a fresh copy of the linked
  # samples.
  work <- if (input$in_place || (input$owned && !any(unlinked))) {
    data
  } else {
    fresh_double_matrix(data, which(!unlinked))
  }
  routine <- routines$velmora[[settings$method]]
  offsets <- call_routine("velmora", settings$method,
                          c(list(x = work, clusters = labels), routine_settings(routine, settings)),
                          call)
  if (!any(unlinked)) return(list(offsets = offsets, normalised = work))
  normalised <- matrix(NA_real_, nrow(data), ncol(data), dimnames = dimnames(data))
  normalised[, !unlinked] <- work
  all_offsets <- rep(NA_real_, ncol(data))
  all_offsets[!unlinked] <- offsets
  list(offsets = all_offsets, normalised = normalised)
}

# The cluster labels of the linked samples, numbered as velmora() would
# number them if it were given the linked samples alone: strings by their
# first appearance among those.
linked_labels <- function(clusters, unlinked) {
  if (is.null(clusters$labels) || !any(unlinked)) return(clusters$labels)
  if (!clusters$strings) return(clusters$labels[!unlinked])
  kept <- as.character(clusters$factor)[!unlinked]
  match(kept, unique(kept))
}

# Partners: the groups of each cluster's design are estimated as tasks, each
# cluster solved on its linked samples, and the clusters aligned by their
# representatives, under the same design over the clusters.
partners_stages <- function(input, settings, clusters, call) {
  # BiocParallel may draw seeds for its workers: the caller's random state,
  # or its absence, is put back.
  withr::local_preserve_seed()
  read <- pairwise_source(input$data, input$all_finite)
  source <- read$source
  members <- cluster_members(clusters$labels, ncol(source))
  designs <- draw_designs(c(lengths(members), if (length(members) > 1L) length(members)),
                          settings$partners)
  estimator <- pair_estimator(settings, read)
  groups <- unlist(Map(function(columns, design) lapply(design, function(g) columns[g]),
                       members, designs[seq_along(members)]), recursive = FALSE)
  pairs <- group_pairs(source, groups, estimator, input$BPPARAM, call)
  cluster_of <- integer(ncol(source))
  cluster_of[unlist(members)] <- rep(seq_along(members), lengths(members))
  edges_of <- split(seq_along(pairs$from), factor(cluster_of[pairs$from], seq_along(members)))
  within <- rep(NA_real_, ncol(source))
  for (k in seq_along(members)) {
    columns <- members[[k]]
    edges <- edges_of[[k]]
    within[columns] <- linked_offsets(
      match(pairs$from[edges], columns), match(pairs$to[edges], columns), pairs$difference[edges],
      length(columns), function() finite_counts(source, columns), length(designs[[k]]) <= 1L,
      settings$niter_irls, call)
  }
  offsets <- within
  n_between <- 0L
  if (length(members) > 1L) {
    unlinked <- is.na(within)
    ordered <- members[cluster_order(members, clusters, unlinked)]
    # One column per cluster, a matrix even of one row.
    representatives <- matrix(vapply(ordered, function(columns) {
      linked <- columns[!unlinked[columns]]
      representative(source, linked, within[linked])
    }, numeric(nrow(source))), nrow(source))
    between_estimator <- representative_estimator(estimator, all(is.finite(representatives)))
    between <- group_pairs(representatives, designs[[length(designs)]], between_estimator,
                           input$BPPARAM, call)
    aligned <- linked_offsets(between$from, between$to, between$difference, length(members),
                              function() colSums(is.finite(representatives)),
                              length(designs[[length(designs)]]) <= 1L, settings$niter_irls, call)
    offsets[unlist(ordered)] <- within[unlist(ordered)] + rep(aligned, lengths(ordered))
    n_between <- length(between$from)
  }
  offsets[!without_lone_sample(!is.na(offsets))] <- NA_real_
  list(offsets = offsets, edges = c(within = length(pairs$from), between = n_between))
}

# Offsets of n nodes from pair estimates (`difference` estimates node
# `from` minus node `to`); nodes outside the largest component of the graph
# of finite estimates get NA. `weights` returns the nodes' finite values,
# for ties. When the design compared every pair (`all_pairs`), the linked
# nodes are solved by the dense routine of the all-pairs design, on the
# same matrix; otherwise on the sparse graph.
linked_offsets <- function(from, to, difference, n, weights, all_pairs, niter_irls, call) {
  finite <- is.finite(difference)
  from <- from[finite]
  to <- to[finite]
  difference <- difference[finite]
  linked <- largest_component(n, cbind(from, to), weights)
  offsets <- rep(NA_real_, n)
  size <- sum(linked)
  if (size <= 1L) {
    offsets[linked] <- 0
    return(offsets)
  }
  index <- cumsum(linked)
  # Both ends of an edge lie in the same component.
  kept <- linked[from]
  from <- index[from[kept]]
  to <- index[to[kept]]
  difference <- difference[kept]
  offsets[linked] <- if (all_pairs) {
    estimates <- matrix(NaN, size, size)
    estimates[cbind(from, to)] <- difference
    estimates[cbind(to, from)] <- -difference
    diag(estimates) <- 0
    call_routine("solve", "graph_laplacian", list(M = estimates, niter_irls = niter_irls), call)
  } else {
    sparse_offsets(from, to, difference, size, niter_irls, call)
  }
  offsets
}

# The finite values of each of `columns` of `source`, read in blocks of
# columns.
finite_counts <- function(source, columns) {
  unlist(map_column_blocks(source, columns, function(values) colSums(is.finite(values))),
         use.names = FALSE)
}

# x minus each column's offset. A plain matrix gets one new matrix: the
# offsets spread over its shape are a vector nothing else holds, which R's
# arithmetic then writes the difference into, so the copy is the only
# allocation of x's size. The memory of the run's estimates and solves,
# unreferenced by now, is collected first rather than left beside the copy
# until R's next collection. Other objects get a delayed subtraction when
# they support one (a DelayedArray does).
subtract_offsets <- function(x, offsets) {
  if (!is.matrix(x)) return(t(t(x) - unname(offsets)))
  if (length(x) > velmora_block_size()) gc(verbose = FALSE)
  x - rep(offsets, each = nrow(x))
}
