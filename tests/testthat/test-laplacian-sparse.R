sparse_offsets <- velmora:::sparse_offsets
sparse_irls <- velmora:::sparse_irls

# The antisymmetric difference matrix of an edge list, NaN where no edge
# is: what solve_offsets() reads.
dense_of <- function(edges, n) {
  M <- matrix(NaN, n, n)
  M[cbind(edges$from, edges$to)] <- edges$difference
  M[cbind(edges$to, edges$from)] <- -edges$difference
  M
}

# Differences of random shifts with noise, a few of them grossly wrong, and
# half of the edges turned round, as a caller may give them.
edge_list <- function(from, to, seed) {
  set.seed(seed)
  shifts <- rnorm(max(from, to), sd = 2)
  difference <- shifts[from] - shifts[to] + rnorm(length(from), sd = 0.1)
  gross <- sample.int(length(from), max(1, length(from) %/% 20))
  difference[gross] <- difference[gross] + runif(length(gross), 3, 10)
  flip <- runif(length(from)) < 0.5
  list(from = ifelse(flip, to, from), to = ifelse(flip, from, to),
       difference = ifelse(flip, -difference, difference))
}

complete_graph <- function(n, seed) {
  pairs <- which(upper.tri(diag(n)), arr.ind = TRUE)
  edge_list(pairs[, 1], pairs[, 2], seed)
}

ring_graph <- function(n, seed) edge_list(seq_len(n), c(2:n, 1), seed)

fit_sparse <- function(edges, n, niter_irls, ...) {
  sparse_offsets(edges$from, edges$to, edges$difference, n, niter_irls, ...)
}

test_that("on every pair it is the dense solve, with mean 0 and no warning", {
  for (n in c(8, 17, 30)) {
    edges <- complete_graph(n, seed = n)
    for (niter_irls in c(-1L, 0L, 1L, 10L)) {
      expect_no_warning(offsets <- fit_sparse(edges, n, niter_irls))
      # The routine itself, since solve_offsets() refuses a negative count.
      dense <- routine("solve_graph_laplacian", dense_of(edges, n), niter_irls)
      expect_lt(max(abs(offsets - dense)), 1e-8)
      expect_lt(abs(mean(offsets)), 1e-12)
    }
  }
})

test_that("a path, a ring and a sparse random graph are the dense solve as well", {
  n <- 40
  ring <- ring_graph(n, seed = 1)
  set.seed(2)
  # Every node is linked to the next, so the graph is connected; the other
  # pairs are drawn.
  extra <- unique(t(apply(matrix(sample.int(n, 160, replace = TRUE), ncol = 2), 1, sort)))
  extra <- extra[extra[, 1] != extra[, 2] & extra[, 2] - extra[, 1] != 1, ]
  random <- edge_list(c(seq_len(n - 1), extra[, 1]), c(2:n, extra[, 2]), seed = 3)
  for (graph in list(ring = ring, random = random)) {
    for (niter_irls in c(0L, 3L, 10L)) {
      dense <- unname(solve_offsets(dense_of(graph, n), niter_irls))
      expect_lt(max(abs(fit_sparse(graph, n, niter_irls) - dense)), 1e-8)
    }
  }
  # A path has one fit whatever the weights: each edge's difference exactly
  # (and the conjugate gradient needs up to n - 1 iterations here).
  path <- edge_list(seq_len(n - 1), 2:n, seed = 4)
  along <- c(0, -cumsum(ifelse(path$from < path$to, path$difference, -path$difference)))
  expect_equal(fit_sparse(path, n, 10L), along - mean(along), tolerance = 1e-10)
})

test_that("turning edges round changes nothing, reordering them only rounding", {
  edges <- complete_graph(12, seed = 5)
  reference <- fit_sparse(edges, 12, 5L)
  turned <- list(from = edges$to, to = edges$from, difference = -edges$difference)
  expect_identical(fit_sparse(turned, 12, 5L), reference)
  order <- rev(seq_along(edges$from))
  shuffled <- lapply(edges, `[`, order)
  expect_equal(fit_sparse(shuffled, 12, 5L), reference, tolerance = 1e-10)
})

test_that("the smallest graphs and zero differences have their exact fits", {
  expect_identical(sparse_offsets(integer(), integer(), numeric(), 1, 10L), 0)
  for (niter_irls in c(0L, 1L, 10L)) {
    expect_equal(sparse_offsets(2L, 1L, 3, 2, niter_irls), c(-1.5, 1.5), info = niter_irls)
    expect_identical(sparse_offsets(1:4, c(2:4, 1L), numeric(4), 4, niter_irls), numeric(4),
                     info = niter_irls)
  }
})

test_that("a fit that reaches the cap warns and names its step", {
  condition <- NULL
  capped <- withCallingHandlers(
    fit_sparse(ring_graph(30, seed = 6), 30, 2L, max_iterations = 1L),
    velmora_solve_warning = function(w) {
      condition <<- w
      invokeRestart("muffleWarning")
    }
  )
  expect_match(conditionMessage(condition), paste0(
    "^the sparse graph solve reached its cap of 1 iterations in the unweighted fit, ",
    "reweighting step 1, reweighting step 2 \\(relative residual [^,]+, [^,]+, [^,]+\\)$"))
  expect_true(all(is.finite(capped)))
  expect_lt(abs(mean(capped)), 1e-12)

  # On every pair with unit weights the preconditioned Laplacian is a
  # multiple of the identity, so the unweighted fit needs one iteration; a
  # cap it meets exactly is not reached by it, only by the reweighting step
  # that needs more.
  n <- 30
  edges <- complete_graph(n, seed = 6)
  unweighted <- sparse_irls(edges$from, edges$to, edges$difference, n, 1L)$iterations[1]
  expect_identical(unweighted, 1L)
  expect_warning(
    fit_sparse(edges, n, 1L, max_iterations = unweighted),
    paste0("reached its cap of ", unweighted, " iterations in reweighting step 1 ("),
    fixed = TRUE, class = "velmora_solve_warning"
  )
})

test_that("malformed edge lists stop before they can give NaN offsets", {
  cases <- list(
    "one element per edge" = list(1L, 2L, c(1, 2), 2),
    "two different nodes" = list(c(1L, 2L), c(2L, 2L), c(1, 1), 2),
    "two different nodes" = list(1L, 3L, 1, 2),
    "two different nodes" = list(0L, 1L, 1, 2),
    "finite" = list(c(1L, 2L), c(2L, 3L), c(1, NaN), 3),
    "every node must have an edge" = list(1L, 2L, 1, 3),
    "at most one edge" = list(c(1L, 2L), c(2L, 1L), c(1, -1), 2),
    "`fixed` must be NULL or one number per node" = list(1L, 2L, 1, 2, 0L, NULL, c(NA, 1, 2)),
    "`fixed` must be NULL or one number per node" = list(1L, 2L, 1, 2, 0L, NULL, c(NA, Inf)),
    "`fixed` must be NULL or one number per node" = list(1L, 2L, 1, 2, 0L, NULL, c("1", NA))
  )
  for (i in seq_along(cases)) {
    arguments <- if (length(cases[[i]]) == 4L) c(cases[[i]], list(0L)) else cases[[i]]
    expect_error(do.call(sparse_offsets, arguments), names(cases)[i], fixed = TRUE, info = i)
  }
})

test_that("the cap's warning names the user's call, as the dense solve's does", {
  edges <- ring_graph(30, seed = 6)
  user_call <- quote(velmora(x, partners = 20))
  warned <- tryCatch(sparse_offsets(edges$from, edges$to, edges$difference, 30, 1L, user_call,
                                    max_iterations = 1L),
                     velmora_solve_warning = function(w) w)
  expect_identical(conditionCall(warned), user_call)
})

test_that("the products in plain R and through the Matrix package agree", {
  # Degrees from 1 to 9, so the plain-R layout pads most rows.
  n <- 60
  set.seed(7)
  extra <- unique(t(apply(matrix(sample.int(n, 200, replace = TRUE), ncol = 2), 1, sort)))
  extra <- extra[extra[, 1] != extra[, 2] & extra[, 2] - extra[, 1] != 1, ]
  from <- c(seq_len(n - 1), extra[, 1])
  to <- c(2:n, extra[, 2])
  weights <- runif(length(from), 0.01, 1e4)
  plain <- velmora:::edge_slots(from, to, n)
  through_matrix <- velmora:::matrix_graph(from, to, n)
  degree <- plain$degree(weights)
  expect_equal(degree, vapply(seq_len(n), function(i) sum(weights[from == i | to == i]), 0))
  expect_equal(through_matrix$degree(weights), degree, tolerance = 1e-14)
  net <- vapply(seq_len(n), function(i) sum(weights[from == i]) - sum(weights[to == i]), 0)
  expect_equal(plain$net_sums(weights), net, tolerance = 1e-14)
  expect_equal(through_matrix$net_sums(weights), net, tolerance = 1e-14)
  v <- rnorm(n)
  product <- plain$laplacian(weights, degree)(v)
  expect_equal(through_matrix$laplacian(weights, degree)(v), product, tolerance = 1e-14)
  expect_lt(abs(sum(product)), 1e-8 * sum(abs(product)))
})

test_that("a small graph is solved without loading the Matrix package", {
  loaded <- run_in_subprocess({
    velmora:::sparse_offsets(1:30, c(2:30, 1L), rnorm(30), 30, 10L)
    isNamespaceLoaded("Matrix")
  }, timeout = 60)
  expect_false(loaded)
})

test_that("held nodes are kept and the others solved around them", {
  # Node 1 held at 0; nodes 2 and 3 minimise (x2 - 1)^2 + (x3 - 3)^2 +
  # (x2 - x3 + 1)^2, whose gradient vanishes at x2 = 4/3, x3 = 8/3.
  held <- c(0, NA, NA)
  expect_equal(sparse_offsets(c(2L, 3L, 2L), c(1L, 1L, 3L), c(1, 3, -1), 3, 0L, fixed = held),
               c(0, 4 / 3, 8 / 3), tolerance = 1e-12)
  # Consistent differences are met exactly, reweighted or not, on the
  # held node's scale rather than with mean 0.
  for (niter_irls in c(0L, 10L)) {
    expect_equal(sparse_offsets(1:2, 2:3, c(1, 2), 3, niter_irls, fixed = c(5, NA, NA)),
                 c(5, 4, 2), tolerance = 1e-12, info = niter_irls)
  }
  every <- c(1, -2, 0.5)
  expect_identical(sparse_offsets(1:2, 2:3, c(1, 2), 3, 10L, fixed = every), every)
  expect_identical(sparse_offsets(integer(), integer(), numeric(), 1, 10L, fixed = 7), 7)
})

test_that("holding nodes at the least-squares fit gives the others theirs", {
  n <- 40
  set.seed(8)
  extra <- unique(t(apply(matrix(sample.int(n, 160, replace = TRUE), ncol = 2), 1, sort)))
  extra <- extra[extra[, 1] != extra[, 2] & extra[, 2] - extra[, 1] != 1, ]
  graphs <- list(complete = complete_graph(n, seed = 9), ring = ring_graph(n, seed = 10),
                 random = edge_list(c(seq_len(n - 1), extra[, 1]), c(2:n, extra[, 2]), seed = 11))
  for (name in names(graphs)) {
    free_fit <- fit_sparse(graphs[[name]], n, 0L)
    for (share in c(1, 10, 30)) {
      held <- rep(NA_real_, n)
      chosen <- sample.int(n, share)
      held[chosen] <- free_fit[chosen]
      expect_equal(fit_sparse(graphs[[name]], n, 0L, fixed = held), free_fit, tolerance = 1e-9,
                   info = paste(name, share))
    }
  }
  # The same through the Matrix package's products.
  graph <- complete_graph(250, seed = 12)
  free_fit <- fit_sparse(graph, 250, 0L)
  held <- replace(rep(NA_real_, 250), 1:5, free_fit[1:5])
  expect_equal(fit_sparse(graph, 250, 0L, fixed = held), free_fit, tolerance = 1e-9)
})
