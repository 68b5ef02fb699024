# Which samples the pairwise graph can link, by the same rules in both
# designs. Two samples of a cluster are joined when their pair has an
# estimate, which needs at least `min_value_count` rows where both are
# finite. A sample outside the largest connected component of its
# cluster's graph has no chain of estimates to the others, and a
# least-squares solve would invent its offset; the same holds for a cluster
# whose representative lies outside the largest component of the graph
# between the clusters. The all-pairs design finds them from the shared
# rows before its routine runs; the partners design from its estimates.

# The nodes in the largest connected component of a graph with `n_nodes`
# nodes and the given `edges` (a two-column matrix of node numbers), as a
# logical vector. Of components of equal size the one with the largest sum
# of `weights` wins (a sample is weighed by its finite values, so a well
# observed sample is kept rather than a nearly empty one), then the one
# holding the lowest node, so the answer never depends on the order of the
# edges. `weights` may be a function that returns them, called only when
# the largest size is tied.
largest_component <- function(n_nodes, edges, weights = numeric(n_nodes)) {
  if (n_nodes == 0L) return(logical())
  roots <- graph_components(edges[, 1L], edges[, 2L], n_nodes)
  sizes <- tabulate(roots, n_nodes)
  totals <- numeric(n_nodes)
  if (sum(sizes == max(sizes)) > 1L) {
    if (is.function(weights)) weights <- weights()
    sums <- rowsum(weights, roots)
    totals[as.integer(rownames(sums))] <- sums
  }
  roots == order(-sizes, -totals, seq_len(n_nodes))[[1L]]
}

# A sample left alone has nothing to be aligned with: its offset of 0 would
# be as invented as any other, so with one linked sample among several none
# is linked.
without_lone_sample <- function(linked) {
  if (length(linked) >= 2L && sum(linked) == 1L) linked[] <- FALSE
  linked
}

# The component of each of n nodes, as the label of its lowest node. Each
# round hooks every root onto the smallest root it shares an edge with, then
# jumps pointers; a few vectorised rounds do on an expander, where a loop
# over 10^6 edges in R would take seconds. Hooking onto the smallest
# neighbour, not any, keeps a star whose hub is the highest node to two
# rounds instead of one per leaf.
graph_components <- function(from, to, n) {
  root <- seq_len(n)
  repeat {
    a <- root[from]
    b <- root[to]
    apart <- a != b
    if (!any(apart)) return(root)
    from <- from[apart]
    to <- to[apart]
    high <- pmax(a[apart], b[apart])
    low <- pmin(a[apart], b[apart])
    # Of repeated places, the last value assigned stays: the smallest.
    by_low <- order(low, decreasing = TRUE)
    root[high[by_low]] <- low[by_low]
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
  # Blocks of indicators of velmora_block_size(), and of columns few enough
  # that the products of two blocks (groups_share()) are no larger.
  block <- min(block_width(nrow(x)), floor(sqrt(velmora_block_size())))
  members <- cluster_members(labels, ncol(x))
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
      # A matrix even of one row.
      function(nodes) matrix(vapply(members[nodes], representative_finite, logical(nrow(x)),
                                    x = x, block = block), nrow(x)),
      min_value_count, block)
    unlinked[unlist(members[!linked])] <- TRUE
  }
  !without_lone_sample(!unlinked)
}

# Where the representative of the cluster of `columns` is finite (see
# representative()).
representative_finite <- function(columns, x, block) {
  counts <- Reduce(`+`, lapply(in_blocks(columns, block),
                               function(b) rowSums(is.finite(x[, b, drop = FALSE]))))
  counts >= representative_least(length(columns))
}

