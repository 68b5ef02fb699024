#' Column offsets from a pairwise difference matrix
#'
#' Reads a pairwise difference matrix as a graph over the samples and fits
#' one offset per sample so that the difference of two offsets matches the
#' matrix entry of the pair, over all finite off-diagonal entries.
#'
#' The first fit is ordinary least squares. Each of the `niter_irls`
#' reweighting steps that follow refits with edge weights
#' `1 / (|residual| + 1e-4)`, moving the fit towards least absolute
#' deviations, so that a few badly estimated pairs lose their pull. Entries
#' that are `NaN` or infinite, and the diagonal, are ignored: they are
#' missing edges. The offsets are fixed only up to a common constant; they
#' are returned with mean 0.
#'
#' When the graph has no edges, or falls apart into pieces that no finite
#' entry connects, the linear system is singular: a least-squares solution
#' is used (all 0 without any edge) and one R warning of class
#' `velmora_solve_warning` reports it.
#'
#' @param x A square numeric matrix of at least 2 x 2: entry `[r, s]`
#'   estimates sample `r` minus sample `s`, as [pairwise_differences()]
#'   returns it. It must be antisymmetric: `x[s, r]` is `-x[r, s]` (to a
#'   relative 1e-8), or both are missing (`NaN`, `NA` or infinite); any
#'   other matrix is an error of class `velmora_input_error` that names the
#'   first pair that breaks the rule. Only the entries off the diagonal are
#'   read, and of each pair only one.
#' @param niter_irls The number of reweighting steps after the first fit, 0
#'   or more. The default 10: in trials with one grossly wrong pair among
#'   consistent ones, nearly all of the gain came in the first five steps and
#'   none after ten, while every step costs one more solve.
#'
#' @return A numeric vector of offsets with mean 0, one per row of `x`,
#'   named after the rows (or the columns) of `x` when it has names.
#'   Subtracting offset `r` from sample `r` aligns the samples.
#'
#' @inheritSection velmora Threads and cost
#' @seealso [pairwise_differences()] makes the matrix; [velmora()] does both
#'   steps within and between sample clusters.
#' @export
#' @examples
#' # Five samples whose pairwise differences agree, except one badly
#' # estimated pair: plain least squares spreads its error over a and c,
#' # the reweighted fit sets it aside.
#' truth <- c(a = 0, b = 1, c = 3, d = 2, e = -1)
#' d <- outer(truth, truth, "-")
#' d["c", "a"] <- 10; d["a", "c"] <- -10
#' round(solve_offsets(d, niter_irls = 0) - (truth - mean(truth)), 3)
#' round(solve_offsets(d) - (truth - mean(truth)), 3)
solve_offsets <- function(x, niter_irls = 10L) {
  call <- sys.call()
  if (!is.matrix(x) || !is.numeric(x) || nrow(x) != ncol(x) || nrow(x) < 2L) {
    abort_input("x", "a square numeric matrix of at least 2 x 2", x, call)
  }
  check_antisymmetric(x, call)
  offsets <- call_routine("solve", "graph_laplacian",
                          list(x, check_count(niter_irls, "niter_irls", 0, call)), call)
  names(offsets) <- if (is.null(rownames(x))) colnames(x) else rownames(x)
  offsets
}

# The entries of a pair must be each other's negative, or both missing (not
# finite): the solve reads one triangle only, and any other matrix gives
# offsets without meaning. The tolerance is relative, for matrices made
# outside velmora; the pairwise routines negate exactly.
antisymmetry_tolerance <- 1e-8

check_antisymmetric <- function(x, call) {
  upper <- x[upper.tri(x)]
  lower <- t(x)[upper.tri(x)]
  finite <- is.finite(upper)
  broken <- finite != is.finite(lower) |
    (finite & abs(upper + lower) > antisymmetry_tolerance * pmax(1, abs(upper)))
  if (!any(broken)) return(invisible())
  at <- which(upper.tri(x), arr.ind = TRUE)[which(broken)[[1L]], ]
  abort_input("x", "antisymmetric (`x[s, r]` equal to `-x[r, s]`, or both missing)", NULL, call,
              not = sprintf("a matrix with x[%d, %d] = %s and x[%d, %d] = %s", at[[1L]], at[[2L]],
                            format(x[at[[1L]], at[[2L]]]), at[[2L]], at[[1L]],
                            format(x[at[[2L]], at[[1L]]])))
}
