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
# fixed: NULL, or one number per node: NA for a node to solve, the offset a
#   node is held at otherwise. Edges to held nodes enter the other nodes'
#   fits as known terms and every edge is reweighted by its residual, so a
#   held node acts as a reference the others are put on the scale of. Every
#   piece of the graph of free nodes needs an edge to a held node.
# max_iterations, tolerance: the conjugate gradient's cap and its relative
#   residual target, per fit.
#
# Returns the n_nodes offsets: without held nodes those with mean 0, the fit
# of solve_offsets() on the antisymmetric matrix with these entries (and
# NaN elsewhere); with held nodes, `fixed` where it is not NA and the fit of
# the others given them. A fit that reaches the cap keeps its last iterate
# and one warning of class `velmora_solve_warning` names every such fit.
sparse_offsets <- function(from, to, difference, n_nodes, niter_irls, call = NULL, fixed = NULL,
                           max_iterations = 2000L, tolerance = 1e-12) {
  sparse_irls(from, to, difference, n_nodes, niter_irls, call, fixed, max_iterations,
              tolerance)$offsets
}

# The work of sparse_offsets(), returning as well the conjugate gradient's
# iterations and the final relative residual ||b - L x|| / ||b|| of every
# fit (the unweighted one first), which the benchmark reports.
sparse_irls <- function(from, to, difference, n_nodes, niter_irls, call = NULL, fixed = NULL,
                        max_iterations = 2000L, tolerance = 1e-12) {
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
    "`fixed` must be NULL or one number per node, NA or finite" =
      is.null(fixed) || (is.numeric(fixed) && length(fixed) == n_nodes &&
                           !any(is.infinite(fixed) | is.nan(fixed)))
  )
  # Like the dense solve, a negative count means no reweighting.
  n_fits <- max(niter_irls, 0L) + 1L
  held <- if (is.null(fixed)) logical(n_nodes) else !is.na(fixed)
  # The offsets of held nodes, 0 for the others; those of the others are
  # solved around them.
  known <- if (any(held)) ifelse(held, fixed, 0) else numeric(n_nodes)
  if (n_nodes == 1 || all(held)) {
    return(list(offsets = known, iterations = integer(n_fits), residuals = numeric(n_fits)))
  }
  graph <- if (uses_matrix_package(n_edges)) matrix_graph(from, to, n_nodes) else
    edge_slots(from, to, n_nodes)
  free <- !held

  offsets <- known
  iterations <- integer(n_fits)
  residuals <- numeric(n_fits)
  weights <- rep(1, n_edges)
  for (fit in seq_len(n_fits)) {
    if (fit > 1L) weights <- reweighted(difference - (offsets[from] - offsets[to]))
    degree <- graph$degree(weights)
    rhs <- graph$net_sums(weights * difference)
    product <- graph$laplacian(weights, degree)
    solved <- if (any(held)) {
      # The system of the free nodes alone: products of vectors that are 0
      # on the held nodes, read on the free ones.
      conjugate_gradient(function(v) free * product(v), free * (rhs - product(known)), degree,
                         offsets * free, max_iterations, tolerance, singular = FALSE)
    } else {
      conjugate_gradient(product, rhs, degree, offsets, max_iterations, tolerance,
                         singular = TRUE)
    }
    offsets <- known + solved$x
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
  list(degree = function(weights) node_sums(c(weights, weights)),
       net_sums = function(values) node_sums(c(values, -values)),
       laplacian = function(weights, degree) {
    empty[cells] <- c(weights, weights)[order_of_ends]
    function(v) degree * v - rowSums(empty * v[neighbours])
  })
}

# The same sums and products through the Matrix package. The Laplacian's
# pattern never changes, only its values: its upper triangle is built once
# with each entry holding the number of the edge (or, after the edges, of
# the diagonal node) it comes from, so every fit fills in its weights by one
# subscript. A node's degree is minus the product of the Laplacian without
# its diagonal with a vector of ones, and the sums of an edge value over the
# edges leaving a node less those entering it are the product with the
# signed incidence matrix (one column per edge): both cost a few times less
# than a product with the 0/1 matrix of edge ends, which Matrix transposes
# on every call.
matrix_graph <- function(from, to, n_nodes) {
  n_edges <- length(from)
  incidence <- Matrix::sparseMatrix(i = c(from, to), j = c(seq_len(n_edges), seq_len(n_edges)),
                                    x = rep(c(1, -1), each = n_edges),
                                    dims = c(n_nodes, n_edges))
  nodes <- seq_len(n_nodes)
  laplacian <- Matrix::sparseMatrix(i = c(pmin(from, to), nodes), j = c(pmax(from, to), nodes),
                                    x = seq_len(n_edges + n_nodes),
                                    dims = c(n_nodes, n_nodes), symmetric = TRUE)
  source_of_entry <- as.integer(laplacian@x)
  ones <- rep(1, n_nodes)
  # The product's dense matrix holds the vector in its slot.
  times <- function(matrix, v) (matrix %*% v)@x
  list(degree = function(weights) {
         laplacian@x <- c(-weights, numeric(n_nodes))[source_of_entry]
         -times(laplacian, ones)
       },
       net_sums = function(values) times(incidence, values),
       laplacian = function(weights, degree) {
         laplacian@x <- c(-weights, degree)[source_of_entry]
         function(v) times(laplacian, v)
       })
}

# Solves product(x) = rhs, where product() is the product with the
# Laplacian (of the free nodes alone when some are held), starting from
# `start` (the previous fit's offsets: reweighting moves them little, so
# later fits need fewer iterations), with the Jacobi preconditioner
# `degree` (the Laplacian's diagonal, which varies by orders of magnitude
# once edges are reweighted).
#
# Without held nodes the Laplacian is `singular`, its null space the
# constant vector, and the right-hand side sums to 0 only up to rounding:
# projecting the right-hand side to mean 0 makes the system consistent, and
# the preconditioned iteration then stays in the space where it has its one
# solution up to a constant, which the final projection removes. The
# residual is projected again every 50 iterations so that the constant that
# rounding adds cannot pile up and stall it.
conjugate_gradient <- function(product, rhs, degree, start, max_iterations, tolerance,
                               singular) {
  # One pass: mean() makes two.
  project <- if (singular) function(v) v - sum(v) / length(v) else identity
  # crossprod() is BLAS's dot product, with no temporary vector.
  dot <- function(a, b) crossprod(a, b)[1L]
  rhs <- project(rhs)
  rhs_norm <- sqrt(dot(rhs, rhs))
  if (rhs_norm == 0) return(list(x = numeric(length(rhs)), iterations = 0L, residual = 0))
  inverse_degree <- 1 / degree
  x <- project(start)
  r <- project(rhs - product(x))
  z <- r * inverse_degree
  p <- z
  rz <- dot(r, z)
  iterations <- 0L
  # The tolerance is this tight because the reweighting amplifies the error
  # of one fit into the next: measured on expander graphs, ten steps grew it
  # about a hundredfold, and the fit must still match the dense solve to
  # 1e-8.
  while (sqrt(dot(r, r)) > tolerance * rhs_norm && iterations < max_iterations) {
    iterations <- iterations + 1L
    q <- product(p)
    alpha <- rz / dot(p, q)
    x <- x + alpha * p
    r <- r - alpha * q
    if (iterations %% 50L == 0L) r <- project(r)
    z <- r * inverse_degree
    rz_next <- dot(r, z)
    p <- z + (rz_next / rz) * p
    rz <- rz_next
  }
  x <- project(x)
  # The recurrence drifts from the true residual by rounding; report the
  # true one.
  true_residual <- project(rhs - product(x))
  list(x = x, iterations = iterations, residual = sqrt(dot(true_residual, true_residual)) / rhs_norm)
}
