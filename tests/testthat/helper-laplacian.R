# Slow reference: the weighted least-squares fits written out with R's own
# linear algebra, the last node pinned to 0 and the offsets then centred.
ref_solve_graph <- function(M, niter_irls) {
  n <- nrow(M)
  M <- M[, seq_len(n), drop = FALSE]
  W <- D <- matrix(0, n, n)
  edge <- is.finite(M) & row(M) != col(M)
  W[edge] <- 1
  D[edge] <- M[edge]
  fit <- function(weights) {
    L <- diag(rowSums(weights), n) - weights
    y <- c(solve(L[-n, -n, drop = FALSE], rowSums(weights * D)[-n]), 0)
    y - mean(y)
  }
  x <- fit(W)
  for (step in seq_len(max(niter_irls, 0))) {
    x <- fit(W / (abs(D - outer(x, x, "-")) + 1e-4))
  }
  x
}
