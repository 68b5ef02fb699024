#' Normalise the samples of an omics matrix
#'
#' Aligns the columns (samples) of a matrix whose rows are features, by
#' subtracting one offset per column. The offsets come from robust
#' pairwise comparisons of the columns, solved as a graph: within each
#' sample cluster first, then between the clusters.
#'
#' Within each cluster, [pairwise_differences()] estimates, for every pair
#' of columns, the centre of their row-wise differences with the chosen
#' measure, and [solve_offsets()] fits one offset per column to that
#' matrix. Each cluster is then summarised by a representative column (the
#' row-wise 20 % trimmed mean of its normalised columns), the
#' representatives are aligned the same way, and each cluster's offset is
#' added to the offsets of its columns. So features that truly differ
#' between clusters do not pull the columns of one cluster apart, and the
#' robust measures keep them from biasing the alignment of the clusters.
#'
#' Every column of the result equals the input column minus its offset;
#' missing values stay missing. Without clusters the offsets have mean 0.
#' With clusters, the offsets of each cluster average to that cluster's
#' offset, and the cluster offsets have mean 0 with each cluster counted
#' once, so the offsets of all columns need not have mean 0. Either way they
#' are determined only up to one common constant.
#'
#' **Your data stay as they are.** By default `velmora()` works on its own
#' copy of `x` and returns the normalised matrix; the caller's matrix, and
#' any other variable that shares it, is left unchanged. With
#' `in_place = TRUE` and a double matrix, the routine writes straight into
#' `x` instead and saves that copy; the change is then visible through
#' every R variable that refers to the same matrix (after `y <- x`, both `x`
#' and `y`), and if the call fails part way some clusters may already be
#' normalised.
#'
#' When a graph solve meets a singular system (a cluster whose pairs share
#' fewer than `min_value_count` usable rows, say), it goes on with a
#' least-squares solution and the call raises one R warning of class
#' `velmora_solve_warning` that lists what the solves reported.
#'
#' @section Threads and cost:
#' The pairwise differences of more than 10 columns are computed on a team
#' of OpenMP threads: [velmora_threads()] tells how many and sets the number
#' for the session (`velmora_threads(2)`), at any time; without a setting,
#' `OMP_NUM_THREADS`, else one per processor. Results do not depend on the
#' number of threads; selections of at most 10 columns run on one thread.
#' In a forked child ([parallel::mclapply()], BiocParallel's
#' `MulticoreParam`) velmora runs on one thread, so that the child cannot
#' hang; see [velmora_threads()].
#'
#' For n features and c samples in a cluster there are c(c - 1)/2 pairs, and
#' each pair costs one pass over its n differences, so the pairwise step
#' grows as c^2 n: twice the samples, four times the work. Each graph solve
#' factorises a dense (c - 1) x (c - 1) matrix, which grows as c^3 (eight
#' times the work for twice the samples) and is done `1 + niter_irls` times
#' per cluster and again over the clusters. Measured with the median, 2000
#' features and 2 threads: 100 samples took 0.27 s for the pairs and 0.01 s
#' for the 11 solves, 200 samples 1.0 s and 0.04 s, 400 samples 3.9 s and
#' 0.22 s; the solves would overtake the pairs only at several thousand
#' samples in one cluster. Splitting the samples into clusters keeps c
#' small. Memory: one copy of `x` (none with `in_place = TRUE`), one c x c
#' matrix and n values per thread.
#'
#' @param x The data: a numeric matrix (or a data frame of numeric columns)
#'   with features in rows and samples in columns. Missing values (`NA`,
#'   `NaN`, `Inf`) are allowed.
#' @param method The measure of the centre of the pairwise differences; see
#'   [central_tendency()]. The default, the median, needs no tuning and
#'   tolerates up to half the features differing between two samples; when
#'   more differ, and mostly in one direction, `"madmean"` or `"mode"` hold
#'   on to the unchanged majority better.
#' @param clusters `NULL` (the default: all samples form one group) or one
#'   label per column: positive integers, strings or a factor. Integer labels
#'   are used as they are; a factor's labels are its level codes, in level
#'   order; strings are numbered in order of first appearance. The order
#'   only decides in which order the clusters are processed.
#' @param min_value_count The fewest rows with usable values in both columns
#'   for a pair to be used. The default 10: a difference estimated from
#'   fewer shared features is more noise than signal, and leaving such a
#'   pair out still lets the graph link the two samples through others.
#' @param niter_irls The number of reweighting steps of each graph solve;
#'   see [solve_offsets()], which explains the default 10.
#' @param in_place `FALSE` (the default) to leave `x` unchanged; `TRUE` to
#'   normalise the double matrix `x` itself (see Details).
#' @inheritParams central_tendency
#'
#' @return An object of class `"velmora"`, a list with
#' \describe{
#'   \item{`normalised`}{the normalised matrix, with the dimnames of `x`;}
#'   \item{`offsets`}{the offset of each column, named after the columns of
#'     `x`, so that `normalised == x - offsets[col(x)]`;}
#'   \item{`method`}{the measure used;}
#'   \item{`clusters`}{the cluster of each column as a factor, or `NULL`;}
#'   \item{`call`}{the call;}
#'   \item{`partners`, `edges`}{with `partners` only: the `partners` given
#'     and the number of sample pairs compared within clusters and between
#'     them.}
#' }
#' It has [print()][print.velmora()], [summary()][summary.velmora()] and
#' [plot()][plot.velmora()] methods.
#'
#' @export
#' @examples
#' set.seed(1)
#' shifts <- c(0, 0.5, -0.3, 1, 0.2, -0.8)
#' x <- matrix(rnorm(500 * 6, mean = 20), 500, 6,
#'             dimnames = list(NULL, paste0("s", 1:6)))
#' x <- sweep(x, 2, shifts, "+")
#' x[sample(length(x), 300)] <- NA
#' fit <- velmora(x, clusters = c("a", "a", "a", "b", "b", "b"))
#' fit
#' summary(fit)
#' # recovered against true shifts, both centred
#' round(cbind(true = shifts - mean(shifts),
#'             recovered = fit$offsets - mean(fit$offsets)), 2)
#' velmora(x, "mode")$offsets
velmora <- function(x, method = c("median", "mean", "trimmedmean", "madmean", "mode"),
                    clusters = NULL, min_value_count = 10L, niter_irls = 10L,
                    na_mode = "check", trim = 0.2, threshold_std = 3, n_bin = 200L,
                    adjust = 1, kernel_width_in_sd = 3, bandwidth_method = "nrd",
                    mode_frac_maxdens = 0.7, in_place = FALSE, partners = NULL,
                    BPPARAM = NULL) {
  call <- sys.call()
  method <- check_method(method, call)
  if (!is.null(partners)) {
    tuning <- tuning_arguments(method, trim, threshold_std, n_bin, adjust, kernel_width_in_sd,
                               bandwidth_method, mode_frac_maxdens, call)
    return(velmora_partners(x, method, clusters, min_value_count, niter_irls, na_mode, tuning,
                            in_place, partners, BPPARAM, call))
  }
  if (check_scalar(in_place, "in_place", "flag", call)) {
    if (!is.matrix(x) || !is.double(x)) {
      abort_input("x", "a double matrix when `in_place` is TRUE", x, call)
    }
  } else {
    x <- as_data_matrix(x, copy = TRUE, call)
  }
  clusters <- as_cluster_labels(clusters, call)
  tuning <- tuning_arguments(method, trim, threshold_std, n_bin, adjust, kernel_width_in_sd,
                             bandwidth_method, mode_frac_maxdens, call)
  min_value_count <- check_scalar(min_value_count, "min_value_count", "count", call)
  arguments <- c(list(x, clusters$labels, min_value_count), tuning,
                 list(check_scalar(niter_irls, "niter_irls", "count", call),
                      check_scalar(na_mode, "na_mode", "string", call)))
  offsets <- call_routine("velmora", method, arguments, call)
  names(offsets) <- colnames(x)
  structure(
    list(normalised = x, offsets = offsets, method = method, clusters = clusters$factor,
         call = call),
    class = "velmora"
  )
}

# The input matrix, rebuilt from the normalised one and the offsets.
unnormalised <- function(fit) {
  fit$normalised + rep(fit$offsets, each = nrow(fit$normalised))
}

#' Print, summarise and inspect a velmora normalisation
#'
#' `print()` shows what was normalised and how; `summary()` adds the offsets
#' per cluster and how far the column medians lie apart before and after.
#'
#' @param x,object A result of [velmora()].
#' @param ... Unused.
#'
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `"summary.velmora"`: a list with `method`, `dim` (features,
#'   samples), `missing` (the fraction of missing values), `clusters` (a data
#'   frame with one row per cluster: its label, its number of samples and
#'   the mean, smallest and largest offset of its samples) and `spread` (the
#'   standard deviation of the column medians before and after).
#'
#' @examples
#' x <- matrix(rnorm(200 * 4), 200, 4)
#' x <- sweep(x, 2, c(0, 1, 2, 3), "+")
#' fit <- velmora(x, clusters = c(1, 1, 2, 2))
#' print(fit)
#' summary(fit)
#' @name velmora-methods
NULL

#' @rdname velmora-methods
#' @export
print.velmora <- function(x, ...) {
  dims <- dim(x$normalised)
  cat(heading(x$method), "\n", sep = "")
  cat(sprintf("  %d features x %d samples, %s missing\n", dims[1L], dims[2L],
              format_percent(missing_fraction(x$normalised))))
  cat("  ", cluster_line(x$clusters), "\n", sep = "")
  if (length(x$offsets) > 0L) {
    range <- range(x$offsets)
    cat(sprintf("  offsets from %s to %s\n", format(range[1L], digits = 3),
                format(range[2L], digits = 3)))
  }
  cat("  $normalised holds the matrix, $offsets the offsets; see summary() and plot()\n")
  invisible(x)
}

#' @rdname velmora-methods
#' @export
summary.velmora <- function(object, ...) {
  labels <- if (is.null(object$clusters)) {
    factor(rep("all", length(object$offsets)))
  } else {
    object$clusters
  }
  by_cluster <- split(unname(object$offsets), labels)
  medians <- function(m) apply(m, 2L, stats::median, na.rm = TRUE)
  structure(
    list(
      method = object$method,
      dim = dim(object$normalised),
      missing = missing_fraction(object$normalised),
      clusters = data.frame(
        cluster = names(by_cluster),
        samples = lengths(by_cluster, use.names = FALSE),
        mean_offset = vapply(by_cluster, mean, 0, USE.NAMES = FALSE),
        min_offset = vapply(by_cluster, min, 0, USE.NAMES = FALSE),
        max_offset = vapply(by_cluster, max, 0, USE.NAMES = FALSE)
      ),
      spread = c(before = stats::sd(medians(unnormalised(object))),
                 after = stats::sd(medians(object$normalised)))
    ),
    class = "summary.velmora"
  )
}

#' @rdname velmora-methods
#' @export
print.summary.velmora <- function(x, ...) {
  cat(heading(x$method), "\n", sep = "")
  cat(sprintf("%d features x %d samples, %s missing\n\n", x$dim[1L], x$dim[2L],
              format_percent(x$missing)))
  cat("Offsets by cluster:\n")
  print(x$clusters, row.names = FALSE, digits = 3)
  cat(sprintf("\nSpread (sd) of the column medians: %s before, %s after\n",
              format(x$spread[["before"]], digits = 3), format(x$spread[["after"]], digits = 3)))
  invisible(x)
}

heading <- function(method) {
  sprintf("velmora normalisation by the %s of pairwise differences", measure_name(method))
}

measure_name <- function(method) {
  switch(method,
    mean = "mean", median = "median", trimmedmean = "trimmed mean",
    madmean = "MAD-trimmed mean", mode = "density mode"
  )
}

missing_fraction <- function(m) if (length(m) == 0L) 0 else mean(!is.finite(m))

format_percent <- function(fraction) sprintf("%.1f %%", 100 * fraction)

cluster_line <- function(clusters) {
  if (is.null(clusters)) return("one cluster")
  sizes <- table(clusters)
  shown <- sprintf("%s (%d)", names(sizes), sizes)
  if (length(shown) > 6L) shown <- c(shown[1:5], "...")
  sprintf("%d clusters: %s", length(sizes), paste(shown, collapse = ", "))
}
