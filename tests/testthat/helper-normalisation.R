# A small data set with known column shifts for the tests of the exported
# functions: n features x 6 samples, a few values missing.
shifted_matrix <- function(shifts = c(0, 0.5, -0.3, 1, 0.2, -0.8), n = 60L) {
  set.seed(11)
  x <- matrix(stats::rnorm(n * length(shifts), mean = 20), n, length(shifts),
              dimnames = list(paste0("f", seq_len(n)), paste0("s", seq_along(shifts))))
  x <- x + rep(shifts, each = n)
  x[c(3, 70, 200, 333)] <- NA
  x
}
