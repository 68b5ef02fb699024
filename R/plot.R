#' Plot a velmora normalisation
#'
#' Draws, one above the other, the distribution of every sample before and
#' after normalisation (one box per sample, coloured by cluster) and the
#' offset that was subtracted from each sample. Both box plots share one
#' value axis, so well normalised samples line up in the middle panel.
#'
#' The values before normalisation are rebuilt from the result as
#' `normalised + offset`. Boxes show the quartiles and whiskers; single
#' outlying values are not drawn, since with thousands of features per
#' sample they would hide the boxes. Missing values are left out.
#'
#' @param x A result of [velmora()].
#' @param col Colours of the clusters, in the order of the cluster levels
#'   (recycled). The default takes one colour per cluster from
#'   [grDevices::hcl.colors()] ("Dark 3"), and grey without clusters.
#' @param ... Further arguments passed to [graphics::boxplot()] for both
#'   box plots.
#'
#' @return `x`, invisibly.
#'
#' @export
#' @examples
#' set.seed(2)
#' x <- matrix(rnorm(300 * 8, mean = 10), 300, 8,
#'             dimnames = list(NULL, paste0("s", 1:8)))
#' x <- sweep(x, 2, rnorm(8), "+")
#' fit <- velmora(x, clusters = rep(c("ctrl", "treated"), each = 4))
#' plot(fit)
plot.velmora <- function(x, col = NULL, ...) {
  if (length(x$offsets) == 0L) {
    abort_input("x", "a result with at least one sample", x, sys.call(), not = "one without")
  }
  after <- as.matrix(x$normalised)
  before <- unnormalised(x)
  after[!is.finite(after)] <- NA
  before[!is.finite(before)] <- NA
  clusters <- if (is.null(x$clusters)) factor(rep("all", ncol(after))) else x$clusters
  if (is.null(col)) {
    col <- if (nlevels(clusters) == 1L) {
      "grey75"
    } else {
      grDevices::hcl.colors(nlevels(clusters), "Dark 3")
    }
  }
  col <- rep_len(col, nlevels(clusters))
  sample_col <- col[as.integer(clusters)]
  samples <- if (is.null(colnames(after))) as.character(seq_len(ncol(after))) else colnames(after)
  colnames(before) <- colnames(after) <- samples

  # Both box plots on the range of their whiskers, so the panels compare.
  whiskers <- c(graphics::boxplot(before, plot = FALSE)$stats,
                graphics::boxplot(after, plot = FALSE)$stats)
  whiskers <- whiskers[is.finite(whiskers)]
  limits <- if (length(whiskers) > 0L) range(whiskers) else c(-1, 1)

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(1:3, ncol = 1L), heights = c(1, 1, 0.8))
  graphics::par(mar = c(4.5, 4.5, 2.5, 1), las = 2, cex.axis = 0.8)

  graphics::boxplot(before, col = sample_col, outline = FALSE, ylim = limits,
                    ylab = "value", ...)
  graphics::title(sprintf("Before normalisation (%d features)", nrow(after)), adj = 0)
  if (nlevels(clusters) > 1L) {
    graphics::legend("topright", legend = levels(clusters), fill = col, horiz = TRUE,
                     bty = "n", inset = c(0, -0.12), xpd = TRUE, cex = 0.9)
  }
  graphics::boxplot(after, col = sample_col, outline = FALSE, ylim = limits,
                    ylab = "value", ...)
  graphics::title(sprintf("After normalisation by the %s", measure_name(x$method)), adj = 0)

  graphics::barplot(unname(x$offsets), names.arg = samples, col = sample_col,
                    ylab = "offset", border = NA)
  graphics::abline(h = 0, col = "grey40")
  graphics::title("Offset subtracted from each sample", adj = 0)
  invisible(x)
}
