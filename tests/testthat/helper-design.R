# The cohort the tests of the partners design and of its backends run on.

# A common profile, one shift per sample, a little noise, 10 % missing
# values and one infinite cell.
partner_fixture <- function(n_rows = 80, n_cols = 16, seed = 3) {
  set.seed(seed)
  x <- rnorm(n_rows, sd = 3) + matrix(rnorm(n_rows * n_cols, sd = 0.1), n_rows) +
    rep(rnorm(n_cols), each = n_rows)
  x[sample(length(x), 0.1 * length(x))] <- NA
  x[2, 3] <- Inf
  dimnames(x) <- list(NULL, sprintf("s%02d", seq_len(n_cols)))
  x
}
