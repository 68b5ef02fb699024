#' Plot a velmora normalisation
#'
#' Draws, one above the other, the distribution of every sample before and
#' after normalisation (one box per sample, coloured by cluster) and the
#' offset that was subtracted from each sample. Both box plots share one
#' value axis.
#'
#' The values before normalisation are rebuilt from the result as
#' `normalised + offset`. Boxes show the quartiles and whiskers; single
#' outlying values are not drawn, since with thousands of features per
#' sample they would hide the boxes. Missing values are left out, so boxes
#' summarise different features in different samples: when values go
#' missing at low intensity, the samples that miss more have boxes that sit
#' higher even after a correct normalisation, and aligned boxes are not the
#' aim. The offsets panel and [summary()][summary.velmora()], which compares
#' samples over the features observed in all of them, are the better guides
#' then. Unlinked samples (offset `NA`) have an empty box after
#' normalisation and no offset bar.
#'
#' Up to 60 samples are named on the axes; more samples are numbered by
#' their position, as their names would no longer be readable. Names too long
#' for the margin under a panel (which takes at most 40% of the smallest
#' panel's height) are drawn smaller and, if they still do not fit, shortened
#' in the middle with "...", keeping their start and more of their end,
#' where instrument-style names usually differ.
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
#'             dimnames = list(NULL, paste0("s", seq_len(8))))
#' x <- sweep(x, 2, rnorm(8), "+")
#' fit <- velmora(x, clusters = rep(c("ctrl", "treated"), each = 4))
#' plot(fit)
plot.velmora <- function(x, col = NULL, ...) {
  if (length(x$offsets) == 0L) {
    abort_input("x", "a result with at least one sample", x, sys.call(), not = "one without")
  }
  panels <- plot_panels(x, col)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  labels <- set_up_panels(panels$names)

  draw_boxes(panels$before, panels, labels, ...)
  graphics::title(sprintf("Before normalisation (%d features)", nrow(x$normalised)), adj = 0)
  if (!is.null(panels$legend)) draw_legend(panels$legend)
  draw_boxes(panels$after, panels, labels, ...)
  graphics::title(sprintf("After normalisation by the %s", measure_name(x$method)), adj = 0)

  # Unlinked samples have no offset; with none at all the panel stays empty.
  offset_limits <- range(0, x$offsets, finite = TRUE)
  if (all(offset_limits == 0)) offset_limits <- c(-1, 1)
  graphics::barplot(unname(x$offsets), names.arg = labels$text, cex.names = labels$cex,
                    col = panels$sample_col, ylab = "offset", border = NA,
                    axisnames = !is.null(labels), ylim = offset_limits)
  if (is.null(labels)) graphics::mtext("sample (position)", side = 1, line = 3, las = 1, cex = 0.7)
  graphics::abline(h = 0, col = "grey40")
  graphics::title("Offset subtracted from each sample", adj = 0)
  invisible(x)
}

# More samples than this are numbered rather than named on the axes.
max_named_samples <- 60L

# What the plot draws: the box statistics of each sample before and after,
# the shared value limits, one colour per sample, the sample names (NULL
# when there are too many to read) and the legend (NULL without clusters).
plot_panels <- function(fit, col) {
  after <- normalised_values(fit)
  before <- input_values(fit)
  after[!is.finite(after)] <- NA
  before[!is.finite(before)] <- NA
  clusters <- if (is.null(fit$clusters)) factor(rep("all", ncol(after))) else fit$clusters
  if (is.null(col)) {
    col <- if (nlevels(clusters) == 1L) {
      "grey75"
    } else {
      grDevices::hcl.colors(nlevels(clusters), "Dark 3")
    }
  }
  col <- rep_len(col, nlevels(clusters))
  samples <- if (is.null(colnames(after))) as.character(seq_len(ncol(after))) else colnames(after)
  colnames(before) <- colnames(after) <- samples
  before <- graphics::boxplot(before, plot = FALSE)
  after <- graphics::boxplot(after, plot = FALSE)
  # Both box plots on the range of their whiskers, so the panels compare.
  whiskers <- c(before$stats, after$stats)
  whiskers <- whiskers[is.finite(whiskers)]
  list(
    before = before, after = after,
    limits = if (length(whiskers) > 0L) range(whiskers) else c(-1, 1),
    sample_col = col[as.integer(clusters)],
    names = if (length(samples) <= max_named_samples) samples,
    legend = if (nlevels(clusters) > 1L) list(labels = levels(clusters), fill = col)
  )
}

# The three panels' relative heights: the box plots, then the offsets.
panel_heights <- c(1, 1, 0.8)

# Sample names are drawn this much smaller than the text (cex), and no
# smaller than the minimum before they are shortened instead.
name_cex <- 0.8
min_name_cex <- 0.6

# The share of the smallest panel's height that the names under it may take.
max_name_share <- 0.4

# Margin lines between a panel and the start of its vertical names, with
# room to spare for the ticks.
name_offset_lines <- 1.5

# Lays out the panels and their margins on the current device, and returns
# the sample names as they fit under every panel (NULL when the samples are
# numbered): their text, size and the bottom margin, in lines, they need.
set_up_panels <- function(names) {
  graphics::layout(matrix(seq_along(panel_heights), ncol = 1L), heights = panel_heights)
  graphics::par(las = 2, cex.axis = 0.8)
  labels <- fit_names(names)
  # At least the lines of an axis with a title, as the numbered samples have.
  graphics::par(mar = c(max(4.5, labels$lines), 4.5, 2.5, 1))
  labels
}

# The names in the room under the smallest panel: the layout has set the
# text size of every panel, and a margin line is one text line high.
fit_names <- function(names) {
  if (is.null(names)) return(NULL)
  line <- graphics::par("csi")
  device <- graphics::par("din")[2L] - sum(graphics::par("omi")[c(1L, 3L)])
  room <- max_name_share * device * min(panel_heights) / sum(panel_heights) -
    name_offset_lines * line
  width <- function(text, cex) graphics::strwidth(text, units = "inches", cex = cex)
  cex <- max(min_name_cex, min(name_cex, name_cex * room / max(width(names, name_cex))))
  text <- shorten_names(names, function(text) width(text, cex) <= room)
  list(text = text, cex = cex, lines = name_offset_lines + max(width(text, cex)) / line)
}

# Each name that does not `fits()`, with characters taken out of its middle
# and "..." in their place until it does (or one character is left). Two
# thirds of what is kept come from the end, where the names of one run
# (date, instrument, condition, replicate) usually differ.
shorten_names <- function(names, fits) {
  kept <- nchar(names)
  text <- names
  while (any(short <- !fits(text) & kept > 1L)) {
    kept[short] <- kept[short] - 1L
    head <- ceiling(kept[short] / 3)
    tail <- kept[short] - head
    text[short] <- paste0(substr(names[short], 1L, head), "...",
                          substring(names[short], nchar(names[short]) - tail + 1L))
  }
  text
}

draw_boxes <- function(stats, panels, labels, ...) {
  graphics::bxp(stats, boxfill = panels$sample_col, outline = FALSE, ylim = panels$limits,
                ylab = "value", show.names = FALSE, ...)
  at <- seq_len(ncol(stats$stats))
  if (is.null(labels)) {
    at <- pretty(at)
    graphics::axis(1, at = at[at >= 1])
  } else {
    graphics::axis(1, at = at, labels = labels$text, cex.axis = labels$cex)
  }
}

# The cluster legend above the top right corner of the first panel, in as
# many rows as it needs to fit the panel's width, so that it is never cut
# off by the device's edge.
draw_legend <- function(legend) {
  usr <- graphics::par("usr")
  columns <- length(legend$labels)
  repeat {
    size <- graphics::legend(usr[2L], usr[4L], legend = legend$labels, fill = legend$fill,
                             ncol = columns, bty = "n", cex = 0.9, plot = FALSE)
    if (size$rect$w <= usr[2L] - usr[1L] || columns == 1L) break
    columns <- columns - 1L
  }
  graphics::legend(usr[2L], usr[4L], legend = legend$labels, fill = legend$fill, ncol = columns,
                   bty = "n", cex = 0.9, xjust = 1, yjust = 0, xpd = NA)
}
