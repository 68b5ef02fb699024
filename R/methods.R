# The methods of a velmora() result: print(), summary() and its print.

#' Print, summarise and inspect a velmora normalisation
#'
#' `print()` shows what was normalised and how, and what the checks of
#' [velmora_diagnostics()] found: the samples that disagree with the rest
#' (each named on the line "disagree with the rest: ..."), whether the
#' changes look one-sided and what to do then, and the samples linked by few
#' shared features. `summary()` adds the offsets per cluster, the figures of
#' the flagged samples and how far the samples lie apart before and after.
#' The checks are computed when `print()` or `summary()` is called, on a
#' sample of pairs and rows (see [velmora_diagnostics()]), not by
#' [velmora()].
#'
#' A result made with `partners` says how many pairs of samples were
#' compared; one made against a reference says against how many reference
#' samples.
#'
#' The diagnostic is the standard deviation of the sample medians computed
#' over the *complete rows* only: the features observed in every linked
#' sample. Medians over all of each sample's values would reward plain
#' median centring (which makes them equal by construction) and be misled
#' by values that go missing at low intensity, which raise the median of the
#' samples that miss them. Over the same complete rows every sample is
#' compared on the same features, so the spread is close to 0 when the
#' samples are aligned. It is `NA` when fewer than 10 rows are complete; it
#' is a quick check, not a measure of the quality of the normalisation.
#' A cluster's mean offset within rounding of zero (the offsets of a
#' cluster are centred on 0) is shown as 0.
#'
#' @param x,object A result of [velmora()].
#' @param ... Unused.
#'
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `"summary.velmora"`: a list with `method`, `dim` (features,
#'   samples), `missing` (the fraction of missing values), `unlinked` (the
#'   samples left unnormalised), `clusters` (a data frame with one row per
#'   cluster: its label, its number of samples and the mean, smallest and
#'   largest offset of its linked samples), `complete_rows` (the number of
#'   rows observed in every linked sample) and `spread` (the standard
#'   deviation of the sample medians over those rows, before and after) and
#'   `diagnostics` (the result of [velmora_diagnostics()]).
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
  if (!is.null(x$partners)) cat("  ", partners_line(x$partners, x$edges), "\n", sep = "")
  if (!is.null(x$reference)) cat("  ", reference_line(x$reference), "\n", sep = "")
  if (any(is.finite(x$offsets))) {
    range <- range(x$offsets, na.rm = TRUE)
    cat(sprintf("  offsets from %s to %s\n", format(range[1L], digits = 3),
                format(range[2L], digits = 3)))
  }
  if (length(x$unlinked) > 0L) {
    cat(sprintf("  %d unlinked (offset NA): %s\n", length(x$unlinked),
                format_samples(x$unlinked)))
  }
  cat(sprintf("  %s\n", diagnostic_lines(fit_checks(x))), sep = "")
  cat("  $normalised holds the matrix, $offsets the offsets; see summary() and plot()\n")
  invisible(x)
}

# The checks of a result, computed once per result: print() and summary()
# of the same result read them from this session's cache. A result is an
# ordinary list, copied on every change, so the cache is keyed on where its
# normalised matrix lives in memory, and an entry counts only while the
# result's offsets, measure, clusters and dimensions are those it was
# computed for (a new result can reuse the memory of one collected). A few
# results are kept, the checks of each a small table per sample.
fit_checks <- function(fit) {
  key <- rlang::obj_address(fit$normalised)
  stamp <- list(fit$offsets, fit$method, fit$clusters, dim(fit$normalised))
  entry <- checks_cache$entries[[key]]
  if (!is.null(entry) && identical(entry$stamp, stamp)) return(entry$checks)
  checks <- velmora_diagnostics(fit)
  entries <- checks_cache$entries
  entries[[key]] <- NULL
  checks_cache$entries <- c(utils::tail(entries, cached_results - 1L),
                            stats::setNames(list(list(stamp = stamp, checks = checks)), key))
  checks
}
checks_cache <- new.env(parent = emptyenv())
checks_cache$entries <- list()
cached_results <- 8L

partners_line <- function(partners, edges) {
  sprintf("partners: each sample compared with %s others; %s pairs compared within clusters, %s between",
          format(partners), format(edges[["within"]], big.mark = ","),
          format(edges[["between"]], big.mark = ","))
}

reference_line <- function(reference) {
  n <- length(reference$samples)
  sprintf("normalised against %d reference %s%s", n, if (n == 1L) "sample" else "samples",
          if (is.null(reference$name)) "" else sprintf(" (run \"%s\")", reference$name))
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
  summarise <- function(f) {
    vapply(by_cluster, function(o) if (all(is.na(o))) NA_real_ else f(o, na.rm = TRUE), 0,
           USE.NAMES = FALSE)
  }
  linked <- which(!is.na(object$offsets))
  normalised <- object$normalised
  complete <- complete_rows(normalised, linked)
  medians <- complete_medians(normalised, complete, linked)
  structure(
    list(
      method = object$method,
      dim = dim(normalised),
      missing = missing_fraction(normalised),
      unlinked = object$unlinked,
      clusters = data.frame(
        cluster = names(by_cluster),
        samples = lengths(by_cluster, use.names = FALSE),
        mean_offset = zero_within_rounding(summarise(mean), summarise(function(o, ...) max(abs(o)))),
        min_offset = summarise(min),
        max_offset = summarise(max)
      ),
      complete_rows = sum(complete),
      # A median moves with a constant added to its values, so the medians
      # before normalisation need no copy of the input.
      spread = c(before = spread_of(medians + object$offsets[linked]), after = spread_of(medians)),
      diagnostics = fit_checks(object)
    ),
    class = "summary.velmora"
  )
}

# The mean of offsets that sum to 0 comes out as rounding noise of the
# order of the machine epsilon times the largest offset; it is 0.
zero_within_rounding <- function(means, largest) {
  means[!is.na(means) & abs(means) <= 64 * .Machine$double.eps * largest] <- 0
  means
}

# The figures of print() and summary() read the normalised values in
# blocks of columns, so that a DelayedMatrix fit is never read whole.

# The rows with a finite value in every linked sample.
complete_rows <- function(m, linked) {
  nonfinite <- map_column_blocks(m, linked, function(values) rowSums(!is.finite(values)))
  Reduce(`+`, nonfinite, numeric(nrow(m))) == 0
}

# The medians of the linked samples over the complete rows; NULL with fewer
# than 10 such rows, too few for a median to mean much, or fewer than two
# samples.
complete_medians <- function(m, complete, linked) {
  if (sum(complete) < 10L || length(linked) < 2L) return(NULL)
  rows <- which(complete)
  unlist(map_column_blocks(m, linked, function(values) matrixStats::colMedians(values, rows = rows)),
         use.names = FALSE)
}

spread_of <- function(medians) if (is.null(medians)) NA_real_ else stats::sd(medians)

#' @rdname velmora-methods
#' @export
print.summary.velmora <- function(x, ...) {
  cat(heading(x$method), "\n", sep = "")
  cat(sprintf("%d features x %d samples, %s missing\n", x$dim[1L], x$dim[2L],
              format_percent(x$missing)))
  if (length(x$unlinked) > 0L) {
    cat(sprintf("%d unlinked samples (offset NA): %s\n", length(x$unlinked),
                format_samples(x$unlinked)))
  }
  cat("\nOffsets by cluster:\n")
  print(x$clusters, row.names = FALSE, digits = 3)
  cat("\n", spread_line(x$complete_rows, x$spread), "\n", sep = "")
  cat("\n", checks_heading(x$diagnostics), "\n", sep = "")
  cat(sprintf("  %s\n", report_lines(x$diagnostics)), sep = "")
  flagged <- x$diagnostics$samples
  flagged <- flagged[flagged$disagrees | flagged$few_shared, c("sample", "cluster", "offset",
                                                               "spread", "residual", "shared")]
  if (nrow(flagged) > 0L) {
    cat(sprintf("\nThe flagged samples against a typical spread of %s:\n",
                format(stats::median(x$diagnostics$samples$spread, na.rm = TRUE), digits = 3)))
    print(utils::head(flagged, 20L), row.names = FALSE, digits = 3)
  }
  invisible(x)
}

# The diagnostic of summary(), or why there is none.
spread_line <- function(complete_rows, spread) {
  if (complete_rows == 0L) {
    return("No row is observed in every sample, so the sample medians are not compared.")
  }
  if (is.na(spread[["after"]])) {
    return(sprintf(paste("Only %d %s observed in every sample: too few to compare the sample",
                         "medians (10 are needed)."),
                   complete_rows, if (complete_rows == 1L) "row is" else "rows are"))
  }
  sprintf("Spread (sd) of the sample medians over the %d rows observed in every sample: %s before, %s after",
          complete_rows, format(spread[["before"]], digits = 3),
          format(spread[["after"]], digits = 3))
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

missing_fraction <- function(m) {
  if (length(m) == 0L) return(0)
  missing <- map_column_blocks(m, seq_len(ncol(m)), function(values) sum(!is.finite(values)))
  sum(unlist(missing)) / length(m)
}

format_percent <- function(fraction) sprintf("%.1f %%", 100 * fraction)

cluster_line <- function(clusters) {
  if (is.null(clusters)) return("one cluster")
  sizes <- table(clusters)
  shown <- sprintf("%s (%d)", names(sizes), sizes)
  if (length(shown) > 6L) shown <- c(shown[seq_len(5L)], "...")
  sprintf("%d %s: %s", length(sizes), if (length(sizes) == 1L) "cluster" else "clusters",
          paste(shown, collapse = ", "))
}
