# Which samples the pairwise graph can link. Two samples of a cluster are
# joined when they share at least `min_value_count` rows where both have a
# finite value, since only then does their pair get an estimate. A sample
# outside the largest connected component of its cluster's graph has no
# chain of estimates to the others, and a least-squares solve would invent
# its offset; the same holds for a cluster whose representative lies
# outside the largest component of the graph between the clusters.

# The nodes in the largest connected component of a graph with `n_nodes`
# nodes and the given `edges` (a two-column matrix of node numbers), as a
# logical vector. Of components of equal size the one with the largest sum
# of `weights` wins (velmora() weighs a sample by its finite values, so a
# well observed sample is kept rather than a nearly empty one), then the one
# holding the lowest node, so the answer never depends on the order of the
# edges.
largest_component <- function(n_nodes, edges, weights = numeric(n_nodes)) {
  roots <- graph_components(edges[, 1L], edges[, 2L], n_nodes)
  sizes <- tabulate(roots, n_nodes)
  totals <- numeric(n_nodes)
  sums <- rowsum(weights, roots)
  totals[as.integer(rownames(sums))] <- sums
  roots == order(-sizes, -totals, seq_len(n_nodes))[[1L]]
}

# The component of each of n nodes, as the label of its lowest node. Hooking
# each root onto a smaller neighbouring root and then jumping pointers takes
# a few vectorised rounds on an expander, where a loop over 10^6 edges in R
# would take seconds.
graph_components <- function(from, to, n) {
  root <- seq_len(n)
  repeat {
    a <- root[from]
    b <- root[to]
    apart <- a != b
    if (!any(apart)) return(root)
    from <- from[apart]
    to <- to[apart]
    root[pmax(a[apart], b[apart])] <- pmin(a[apart], b[apart])
    repeat {
      up <- root[root]
      if (identical(up, root)) break
      root <- up
    }
  }
}

# The edges of the graph whose nodes are joined when they share at least
# `min_value_count` rows where both are finite. `finite(nodes)` returns a
# logical matrix with one column per node, TRUE where that node is finite;
# it is asked for at most `block` nodes at a time, so that no indicator of
# the whole data is ever held.
#
# Exact without comparing all pairs: the best observed open node becomes a
# hub and is compared with every open node; those sharing enough rows with
# it form a group that is connected through the hub. On ordinary data one
# hub takes nearly everyone, so the work is a few passes over the data.
# Nodes left over start further groups, and two groups are compared member
# by member only when the rows observed anywhere in each overlap enough.
# `counts` holds the number of finite rows of each node.
shared_row_edges <- function(n_nodes, finite, min_value_count, block, counts) {
  blocks <- function(nodes) in_blocks(nodes, block)
  over_blocks <- function(nodes, f) unlist(lapply(blocks(nodes), function(b) f(finite(b))),
                                           use.names = FALSE)
  # A node with fewer finite rows than min_value_count can share enough
  # with no one.
  open <- which(counts >= min_value_count)
  edges <- list()
  groups <- list()
  while (length(open) > 0L) {
    hub <- open[[which.max(counts[open])]]
    hub_rows <- finite(hub)[, 1L]
    shared <- over_blocks(open, function(f) colSums(f & hub_rows))
    joined <- open[shared >= min_value_count]
    others <- setdiff(joined, hub)
    edges[[length(edges) + 1L]] <- cbind(rep(hub, length(others)), others, deparse.level = 0L)
    groups[[length(groups) + 1L]] <- joined
    open <- setdiff(open, joined)
  }
  if (length(groups) > 1L) {
    observed <- lapply(groups, function(g) {
      Reduce(`|`, lapply(blocks(g), function(b) rowSums(finite(b)) > 0))
    })
    for (a in seq_len(length(groups) - 1L)) {
      for (b in seq(a + 1L, length(groups))) {
        if (sum(observed[[a]] & observed[[b]]) < min_value_count) next
        if (groups_share(groups[[a]], groups[[b]], finite, min_value_count, blocks)) {
          edges[[length(edges) + 1L]] <- cbind(groups[[a]][[1L]], groups[[b]][[1L]],
                                               deparse.level = 0L)
        }
      }
    }
  }
  do.call(rbind, c(list(matrix(0L, 0L, 2L)), edges))
}

# Whether some member of group `a` shares enough finite rows with some
# member of group `b`.
groups_share <- function(a, b, finite, min_value_count, blocks) {
  for (block_a in blocks(a)) {
    fa <- finite(block_a)
    for (block_b in blocks(b)) {
      if (any(crossprod(fa, finite(block_b)) >= min_value_count)) return(TRUE)
    }
  }
  FALSE
}

# `nodes` cut into consecutive blocks of at most `block`.
in_blocks <- function(nodes, block) split(nodes, (seq_along(nodes) - 1L) %/% block)

# The nodes that the shared-rows graph links to its largest component.
linked_by_shared_rows <- function(n_nodes, finite, min_value_count, block) {
  counts <- unlist(lapply(in_blocks(seq_len(n_nodes), block), function(b) colSums(finite(b))),
                   use.names = FALSE)
  edges <- shared_row_edges(n_nodes, finite, min_value_count, block, counts)
  largest_component(n_nodes, edges, counts)
}

# The columns of `x` that velmora() cannot link (TRUE), for integer cluster
# labels (NULL: one cluster). Reads `x` in blocks of columns and never
# copies it whole.
unlinked_samples <- function(x, labels, min_value_count) {
  unlinked <- logical(ncol(x))
  if (ncol(x) < 2L) return(unlinked)
  if (is.null(labels)) labels <- rep(1L, ncol(x))
  # About a million cells per block keeps the temporary indicators small.
  block <- max(1L, 2^20 %/% max(1L, nrow(x)))
  members <- split(seq_len(ncol(x)), factor(labels, levels = sort(unique(labels))))
  for (k in seq_along(members)) {
    columns <- members[[k]]
    if (length(columns) < 2L) next
    linked <- linked_by_shared_rows(
      length(columns), function(nodes) is.finite(x[, columns[nodes], drop = FALSE]),
      min_value_count, block)
    unlinked[columns[!linked]] <- TRUE
    members[[k]] <- columns[linked]
  }
  if (length(members) >= 2L) {
    linked <- linked_by_shared_rows(
      length(members),
      function(nodes) vapply(members[nodes], representative_finite, logical(nrow(x)), x = x,
                             block = block),
      min_value_count, block)
    unlinked[unlist(members[!linked])] <- TRUE
  }
  # A sample left alone has nothing to be aligned with: its offset of 0
  # would be as invented as any other.
  if (sum(!unlinked) == 1L) unlinked[] <- TRUE
  unlinked
}

# Where a cluster's representative is finite. The normalisation represents
# a cluster of q linked members by the row-wise trimmed mean of their
# normalised values, which needs min(floor(q / 2), 3) finite values in a
# row; a lone member represents its cluster with its own values.
representative_finite <- function(columns, x, block) {
  need <- if (length(columns) == 1L) 1L else min(length(columns) %/% 2L, 3L)
  counts <- Reduce(`+`, lapply(in_blocks(columns, block),
                               function(b) rowSums(is.finite(x[, b, drop = FALSE]))))
  counts >= need
}

# The labels by which messages name samples: column names, else positions.
sample_labels <- function(x, samples) {
  if (is.null(colnames(x))) as.character(samples) else colnames(x)[samples]
}

# A list of sample labels for a message, shortened after ten.
format_samples <- function(samples) {
  shown <- utils::head(samples, 10L)
  more <- length(samples) - length(shown)
  paste0(paste(shown, collapse = ", "), if (more > 0L) sprintf(" and %d more", more) else "")
}

# Why velmora() leaves a sample unlinked, for its warning and its error.
unlinked_reason <- function(min_value_count) {
  sprintf(paste("has no chain of pairs sharing at least %d finite rows (`min_value_count`)",
                "to the rest of its cluster, or its cluster to the other clusters"),
          min_value_count)
}

# The one warning for samples that cannot be linked, whichever path found
# them: `samples` are their labels, `why` says what each lacks and `remedy`
# what to change to link them.
warn_unlinked <- function(samples, why, call, remedy = "lower `min_value_count`") {
  noun <- if (length(samples) == 1L) "sample" else "samples"
  warning(warningCondition(
    sprintf(paste("%d %s cannot be linked to the others: %s. Each %s, so its offset and its",
                  "column of `normalised` are NA. To link them, %s, or leave them out."),
            length(samples), noun, format_samples(samples), why, remedy),
    class = "velmora_unlinked_warning", call = call))
}
