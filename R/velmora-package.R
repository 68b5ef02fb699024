#' velmora: robust pairwise normalisation of omics matrices
#'
#' velmora aligns the columns (samples) of a matrix whose rows are features
#' (proteins, peptides, metabolites, genes) and whose values are on a log
#' scale, so that technical differences between the samples (loading,
#' instrument drift) disappear while biological differences remain. For
#' every pair of samples it estimates a robust centre of their row-wise
#' differences, reads these pairwise differences as a graph over the
#' samples, and fits one offset per sample by iteratively reweighted
#' least squares on the graph's Laplacian: within sample clusters first,
#' then between them. Missing values are allowed throughout.
#'
#' `vignette("velmora")` is the place to start: it goes from a quantification
#' table or a SummarizedExperiment through velmora to limma, shows how to
#' choose the measure, and covers the plots, unlinked samples, large cohorts
#' and threads.
#'
#' The functions:
#' \describe{
#'   \item{[velmora()]}{normalises a matrix; [plot()][plot.velmora()] shows
#'     the samples before and after, [summary()][summary.velmora()] the
#'     offsets. It also reads a DelayedMatrix or a dense Matrix, and a
#'     SummarizedExperiment, ExpressionSet or limma EList, which it returns
#'     as the same kind of container.}
#'   \item{[velmora_fit()]}{the result of a normalised container, for its
#'     print, summary and plot.}
#'   \item{[pairwise_differences()]}{the matrix of pairwise differences of
#'     selected columns.}
#'   \item{[solve_offsets()]}{the offsets that best explain a pairwise
#'     difference matrix.}
#'   \item{[central_tendency()]}{the five measures (mean, median, trimmed
#'     mean, MAD-trimmed mean, density mode) on one vector.}
#'   \item{[velmora_threads()]}{the number of threads velmora uses, and
#'     setting it.}
#'   \item{[velmora_block_size()]}{the size of the blocks velmora reads and
#'     changes large data in, and setting it.}
#' }
#'
#' @inheritSection velmora Threads and cost
"_PACKAGE"

#' @useDynLib velmora, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom rlang abort
NULL
