# The offsets fit of solve_offsets() on a sparse comparison graph, for
# cohorts whose dense n x n matrices would not fit in memory: each of the
# 1 + `niter_irls` fits of the weighted Laplacian is solved by a
# preconditioned conjugate gradient written here.
#
# A sparse Cholesky factor of the Laplacian with one node pinned
# (Matrix::Cholesky, its symbolic analysis reused across the fits) was
# measured against it and lost: comparison graphs are expanders, which have
# no small separators, so the factor fills in towards a dense triangle (26
# times the Laplacian's entries at 1000 nodes of degree 20, 51 times at
# 2000) and took 8 and 49 times as long, while the conjugate gradient needs
# about 50 products with the Laplacian per fit at any size because an
# expander's Laplacian stays well conditioned. bench/README.md has the
# figures.
#
# Each fit stops at a relative residual of 1e-12, and the reweighting
# carries that truncation into the offsets at about 1e-8 (a target of 1e-13
# moves them by 2.6e-8 at 20 000 nodes of degree 20). Another
# preconditioner or starting point would move them as much, so the
# iterates stay as they are and only the way a product is formed is chosen
# for speed.

# Offsets of the nodes of a connected graph whose edge e says that node
# from[e] minus node to[e] is about difference[e].
#
# from, to: integer vectors of 1-based node indices, from != to, each
#   undirected edge given once, in either orientation.
# difference: finite numbers, one per edge.
# n_nodes: the number of nodes; every node must have an edge, and the graph
#   must be connected (a graph in pieces fixes nothing between the pieces).
# niter_irls: the number of reweighting steps after the unweighted fit
#   (none when below 1).
# call: the user's call, which a warning names.
# max_iterations, tolerance: the conjugate gradient's cap and its relative
#   residual target, per fit.
#
# fixed: NULL, or one value per node: NA for a node to solve, else the
#   offset at which that node is held. With held nodes, every component of
#   the graph must hold one (it fixes the component's level) rather than the
#   whole graph being connected.
#
# Returns the n_nodes offsets with mean 0, the fit of solve_offsets() on the
# antisymmetric matrix with these entries (and NaN elsewhere); with held
# nodes, their values and the fit of the others given them. A fit that
# reaches the cap keeps its last iterate and one warning of class
# `velmora_solve_warning` names every such fit.
sparse_offsets <- function(from, to, difference, n_nodes, niter_irls, call = NULL,
                           max_iterations = 2000L, tolerance = 1e-12, fixed = NULL) {
  sparse_irls(from, to, difference, n_nodes, niter_irls, call, max_iterations, tolerance,
              fixed)$offsets
}

# The work of sparse_offsets(), returning as well the conjugate gradient's
# iterations and the final relative residual ||b - L x|| / ||b|| of every
# fit (the unweighted one first), which the benchmark reports.
sparse_irls <- function(from, to, difference, n_nodes, niter_irls, call = NULL,
                        max_iterations = 2000L, tolerance = 1e-12, fixed = NULL) {
  n_edges <- length(from)
  stopifnot(
    "`from`, `to` and `difference` must have one element per edge" =
      length(to) == n_edges && length(difference) == n_edges,
    "edges must join two different nodes between 1 and `n_nodes`" =
      all(from >= 1 & from <= n_nodes & to >= 1 & to <= n_nodes & from != to),
    "`difference` must be finite" = all(is.finite(difference)),
    "every node must have an edge" = n_nodes == 1 || all(tabulate(c(from, to), n_nodes) > 0),
    "each pair of nodes must have at most one edge" =
      !anyDuplicated(pmin(from, to) * (n_nodes + 1) + pmax(from, to)),
    "`fixed` must be NULL or one value per node" = is.null(fixed) || length(fixed) == n_nodes
  )
  held <- if (is.null(fixed)) rep(FALSE, n_nodes) else !is.na(fixed)
  # Like the dense solve, a negative count means no reweighting.
  n_fits <- max(niter_irls, 0L) + 1L
  if (n_nodes == 1 || all(held)) {
    return(list(offsets = if (any(held)) fixed else 0, iterations = integer(n_fits),
                residuals = numeric(n_fits)))
  }
  graph <- if (uses_matrix_package(n_edges)) matrix_graph(from, to, n_nodes) else
    edge_slots(from, to, n_nodes)

  offsets <- numeric(n_nodes)
  offsets[held] <- fixed[held]
  free <- !held
  iterations <- integer(n_fits)
  residuals <- numeric(n_fits)
  weights <- rep(1, n_edges)
  for (fit in seq_len(n_fits)) {
    if (fit > 1L) {
      # The dense solve's weights, edge for edge.
      weights <- 1 / (abs(difference - (offsets[from] - offsets[to])) + 0.0001)
    }
    degree <- graph$node_sums(c(weights, weights))
    rhs <- graph$node_sums(c(weights * difference, -weights * difference))
    laplacian <- graph$laplacian(weights, degree)
    solved <- if (any(held)) {
      # The held nodes' part of L x is known and moves to the right-hand
      # side; what is left is the Laplacian's block of the free nodes, which
      # a held node in every component makes positive definite.
      on_free <- function(v) replace(numeric(n_nodes), free, v)
      conjugate_gradient(function(v) laplacian(on_free(v))[free],
                         (rhs - laplacian(replace(offsets, free, 0)))[free], degree[free],
                         offsets[free], max_iterations, tolerance, singular = FALSE)
    } else {
      conjugate_gradient(laplacian, rhs, degree, offsets, max_iterations, tolerance)
    }
    offsets[free] <- solved$x
    iterations[fit] <- solved$iterations
    residuals[fit] <- solved$residual
  }
  capped <- which(iterations >= max_iterations & residuals > tolerance)
  if (length(capped) > 0L) warn_solve_capped(max_iterations, capped - 1L, residuals[capped], call)
  list(offsets = offsets, iterations = iterations, residuals = residuals)
}

# Above this many edges the products go through the Matrix package. Its
# products are three to five times faster than the ones in plain R below,
# but loading it costs about 1.5 s of CPU; below this size a first call
# saves more by not loading it than the slower products cost (the
# comparison designs, all pairs of up to k + 1 samples included, stay far
# below it), above it a single solve already makes up for the load
# (bench/README.md). A rule of the graph's size alone, so that the same
# input always gives the same bits.
matrix_package_edges <- 25000L

uses_matrix_package <- function(n_edges) n_edges > matrix_package_edges

# The graph laid out as an n_nodes x (largest degree) matrix whose row i
# holds, in its first degree(i) cells, the ends of node i's edges (both
# orientations of every edge: `from` ends first, then `to` ends); further
# cells point at the node itself with nothing to add. Sums over a node's
# edges are then row sums, with no call per node. The comparison designs
# give every node about the same degree, so the padding is small.
edge_slots <- function(from, to, n_nodes) {
  ends <- c(from, to)
  order_of_ends <- order(ends)
  degree <- tabulate(ends, n_nodes)
  cells <- ends[order_of_ends] + (sequence(degree) - 1L) * n_nodes
  neighbours <- matrix(seq_len(n_nodes), n_nodes, max(degree))
  neighbours[cells] <- c(to, from)[order_of_ends]
  empty <- matrix(0, n_nodes, max(degree))
  # One value per edge end, in the order of `ends`, summed per node.
  node_sums <- function(values) {
    empty[cells] <- values[order_of_ends]
    rowSums(empty)
  }
  list(node_sums = node_sums, laplacian = function(weights, degree) {
    empty[cells] <- c(weights, weights)[order_of_ends]
    function(v) degree * v - rowSums(empty * v[neighbours])
  })
}

# The same sums and products through the Matrix package: node sums as the
# product with the 0/1 matrix of edge ends (one row per end) and nodes. The
# Laplacian's pattern never changes, only its values: its upper triangle is
# built once with each entry holding the number of the edge (or, after the
# edges, of the diagonal node) it comes from, so every fit fills in its
# weights by one subscript.
matrix_graph <- function(from, to, n_nodes) {
  ends <- Matrix::sparseMatrix(i = seq_len(2L * length(from)), j = c(from, to), x = 1,
                               dims = c(2L * length(from), n_nodes))
  nodes <- seq_len(n_nodes)
  laplacian <- Matrix::sparseMatrix(i = c(pmin(from, to), nodes), j = c(pmax(from, to), nodes),
                                    x = seq_len(length(from) + n_nodes),
                                    dims = c(n_nodes, n_nodes), symmetric = TRUE)
  source_of_entry <- as.integer(laplacian@x)
  list(node_sums = function(values) as.vector(Matrix::crossprod(ends, values)),
       laplacian = function(weights, degree) {
         laplacian@x <- c(-weights, degree)[source_of_entry]
         function(v) as.vector(laplacian %*% v)
       })
}

# Solves laplacian(x) = rhs for the x of mean 0, where laplacian() is the
# product with the Laplacian (or, with `singular = FALSE`, for the one x of
# a positive definite block of it), starting from `start` (the previous fit's
# offsets: reweighting moves them little, so later fits need fewer
# iterations), with the Jacobi preconditioner `degree` (the Laplacian's
# diagonal, which varies by orders of magnitude once edges are reweighted).
#
# The Laplacian is singular, its null space the constant vector, and the
# right-hand side sums to 0 only up to rounding: projecting the right-hand
# side, the residuals and the preconditioned residuals to mean 0 keeps the
# iteration inside the space where the system has its one solution, and
# rounding cannot make the residual stall on a constant part no step can
# remove.
conjugate_gradient <- function(laplacian, rhs, degree, start, max_iterations, tolerance,
                               singular = TRUE) {
  # One pass: mean() makes two, and it runs twice per iteration.
  centred <- if (singular) function(v) v - sum(v) / length(v) else identity
  rhs <- centred(rhs)
  rhs_norm <- sqrt(sum(rhs^2))
  if (rhs_norm == 0) return(list(x = numeric(length(rhs)), iterations = 0L, residual = 0))
  x <- centred(start)
  r <- centred(rhs - laplacian(x))
  z <- centred(r / degree)
  p <- z
  rz <- sum(r * z)
  iterations <- 0L
  # The tolerance is this tight because the reweighting amplifies the error
  # of one fit into the next: measured on expander graphs, ten steps grew it
  # about a hundredfold, and the fit must still match the dense solve to
  # 1e-8.
  while (sqrt(sum(r^2)) > tolerance * rhs_norm && iterations < max_iterations) {
    iterations <- iterations + 1L
    q <- laplacian(p)
    alpha <- rz / sum(p * q)
    x <- x + alpha * p
    r <- centred(r - alpha * q)
    z <- centred(r / degree)
    rz_next <- sum(r * z)
    p <- z + (rz_next / rz) * p
    rz <- rz_next
  }
  x <- centred(x)
  # The recurrence drifts from the true residual by rounding; report the
  # true one.
  residual <- sqrt(sum(centred(rhs - laplacian(x))^2)) / rhs_norm
  list(x = x, iterations = iterations, residual = residual)
}
