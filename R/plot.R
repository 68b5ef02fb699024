#' Plot a velmora normalisation
#'
#' Draws, one above the other, the distribution of every sample before and
#' after normalisation (one box per sample, coloured by cluster) and the
#' offset that was subtracted from each sample. Both box plots share one
#' value axis.
#'
#' By default (`values = "aligned"`) the boxes summarise, in every cluster,
#' the features observed in all of its (linked) samples: the values that
#' normalisation aligns, so that after a correct normalisation the boxes of
#' a cluster line up. Boxes over all observed values (`values = "all"`)
#' need not line up: when values go missing below a detection limit, the
#' samples that miss more lose their lowest values, and their boxes sit
#' higher even after a correct normalisation. A cluster with fewer than 10
#' features observed in all of its samples is drawn over all its observed
#' values, and the panel's title says so. The figure's caption says which
#' values the boxes summarise.
#'
#' The boxes before normalisation are those after it moved by each
#' sample's offset (the values before are `normalised + offset`). Boxes show the quartiles and whiskers; single
#' outlying values are not drawn, since with thousands of features per
#' sample they would hide the boxes. Unlinked samples (offset `NA`) have a
#' box before normalisation over all the values they were given, an empty
#' box after it and no offset bar.
#'
#' Of a cohort of more than 300 samples, 300 evenly spaced samples (in the
#' order of the columns) are drawn, and the caption says so: more boxes
#' than a device has pixels for would merge into a band, and reading the
#' whole matrix would cost more than the normalisation. For the checks of
#' every sample, see [velmora_diagnostics()] and its plot.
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
#' @param values Which values the boxes summarise: `"aligned"`, the features
#'   observed in every sample of the cluster, or `"all"` observed values.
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
#' x[x < 9] <- NA   # missing below a detection limit
#' fit <- velmora(x, clusters = rep(c("ctrl", "treated"), each = 4))
#' plot(fit)
#' plot(fit, values = "all")
plot.velmora <- function(x, col = NULL, values = c("aligned", "all"), ...) {
  call <- sys.call()
  if (length(x$offsets) == 0L) {
    abort_input("x", "a result with at least one sample", x, call, not = "one without")
  }
  values <- if (missing(values)) "aligned" else check_choice(values, "values", c("aligned", "all"), call)
  panels <- plot_panels(x, col, values)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::par(oma = c(length(panels$caption) + 0.5, 0, 0, 0))
  labels <- set_up_panels(panels$names)

  draw_boxes(panels$before, panels, labels, ...)
  graphics::title(sprintf("Before normalisation (%s)", panels$rows), adj = 0)
  if (!is.null(panels$legend)) draw_legend(panels$legend)
  draw_boxes(panels$after, panels, labels, ...)
  graphics::title(sprintf("After normalisation by the %s", measure_name(x$method)), adj = 0)

  # Unlinked samples have no offset; with none at all the panel stays empty.
  offset_limits <- range(0, panels$offsets, finite = TRUE)
  if (all(offset_limits == 0)) offset_limits <- c(-1, 1)
  graphics::barplot(panels$offsets, names.arg = labels$text, cex.names = labels$cex,
                    col = panels$sample_col, ylab = "offset", border = NA,
                    axisnames = !is.null(labels), ylim = offset_limits)
  if (is.null(labels)) graphics::mtext("sample (position)", side = 1, line = 3, las = 1, cex = 0.7)
  graphics::abline(h = 0, col = "grey40")
  graphics::title("Offset subtracted from each sample", adj = 0)
  graphics::mtext(panels$caption, side = 1, line = seq_along(panels$caption) - 1,
                  outer = TRUE, adj = 0, las = 1, cex = 0.7, col = "grey30")
  invisible(x)
}

# More samples than this are drawn as an evenly spaced selection.
max_plotted_samples <- 300L

# A cluster with fewer features observed in all of its samples is drawn
# over all its observed values.
min_aligned_rows <- 10L

# More samples than this are numbered rather than named on the axes.
max_named_samples <- 60L

# What the plot draws: the box statistics of each drawn sample before and
# after, over the `values` chosen, the shared value limits, the drawn
# samples' offsets, one colour per sample, the sample names (NULL when there
# are too many to read), the legend (NULL without clusters), the number of
# rows the boxes summarise and the caption under the figure.
plot_panels <- function(fit, col, values = "aligned") {
  n <- length(fit$offsets)
  shown <- if (n > max_plotted_samples) {
    unique(round(seq(1, n, length.out = max_plotted_samples)))
  } else {
    seq_len(n)
  }
  offsets <- unname(fit$offsets[shown])
  clusters <- fit_clusters(fit)
  if (is.null(col)) {
    col <- if (nlevels(clusters) == 1L) {
      "grey75"
    } else {
      grDevices::hcl.colors(nlevels(clusters), "Dark 3")
    }
  }
  col <- rep_len(col, nlevels(clusters))
  kept <- if (values == "aligned") aligned_rows(fit$normalised, shown, clusters[shown], !is.na(offsets))
  rows <- kept$rows
  samples <- names_of_samples(fit)[shown]
  # The drawn columns are read a block at a time, each column's box over its
  # finite values in the rows its cluster's box takes.
  after <- box_statistics_by_block(fit$normalised, shown, function(values, at) {
    take <- kept$take[[as.integer(clusters[shown][at])]]
    if (!is.null(take)) values[!take] <- NA
    values
  })
  after$names <- samples
  # Adding a sample's offset to its values moves its box by the offset.
  before <- after
  before$stats <- after$stats + rep(offsets, each = 5L)
  before$conf <- after$conf + rep(offsets, each = 2L)
  # An unlinked sample has no offset and no normalised values: its box
  # before is drawn from the values it was given, which the fit keeps.
  unlinked <- which(is.na(offsets) & samples %in% colnames(fit$unlinked_values))
  if (length(unlinked) > 0L) {
    given <- box_statistics(finite_values(fit$unlinked_values, TRUE, samples[unlinked]))
    before$stats[, unlinked] <- given$stats
    before$conf[, unlinked] <- given$conf
    before$n[unlinked] <- given$n
  }
  # Both box plots on the range of their whiskers, so the panels compare.
  whiskers <- c(before$stats, after$stats)
  whiskers <- whiskers[is.finite(whiskers)]
  list(
    before = before, after = after,
    limits = if (length(whiskers) > 0L) range(whiskers) else c(-1, 1),
    offsets = offsets,
    sample_col = col[as.integer(clusters[shown])],
    names = if (length(shown) <= max_named_samples) samples,
    legend = if (nlevels(clusters) > 1L) list(labels = levels(clusters), fill = col),
    rows = rows_title(rows, nrow(fit$normalised)),
    caption = c(
      values_caption(rows),
      if (length(shown) < n) {
        sprintf("%d of %d samples drawn, evenly spaced in column order.", length(shown), n)
      }
    )
  )
}

# The box statistics of each column of `m`, as boxplot() gives them, one
# column at a time: boxplot() of a matrix first splits all its values by a
# factor, which on a large matrix costs more than the statistics.
box_statistics <- function(m) {
  columns <- lapply(seq_len(ncol(m)), function(j) grDevices::boxplot.stats(m[, j], do.out = FALSE))
  list(stats = vapply(columns, `[[`, numeric(5), "stats"), n = vapply(columns, `[[`, 0, "n"),
       conf = vapply(columns, `[[`, numeric(2), "conf"), out = numeric(), group = numeric(),
       names = colnames(m))
}

# The rows the aligned boxes take, read from the `shown` columns of `data`
# a block at a time: in each cluster the rows observed in all of its
# `linked` drawn samples (`take`, one logical vector per cluster), or all of
# its values (NULL) when fewer than `min_aligned_rows` rows are; and the
# number of such rows per cluster (NA for a cluster drawn over all its
# values).
aligned_rows <- function(data, shown, clusters, linked) {
  n_clusters <- nlevels(clusters)
  missing <- matrix(0L, nrow(data), n_clusters)
  blocks <- in_blocks(seq_along(shown), block_width(nrow(data)))
  for (block in blocks) {
    values <- column_block(data, shown[block])
    for (j in which(linked[block])) {
      k <- as.integer(clusters[block][j])
      missing[, k] <- missing[, k] + !is.finite(values[, j])
    }
  }
  present <- levels(droplevels(clusters))
  take <- vector("list", n_clusters)
  rows <- rep(NA_integer_, length(present))
  names(rows) <- present
  for (label in present) {
    k <- match(label, levels(clusters))
    complete <- missing[, k] == 0L
    if (sum(complete) < min_aligned_rows) next
    take[k] <- list(complete)
    rows[[label]] <- sum(complete)
  }
  list(take = take, rows = rows)
}

# box_statistics() of the `columns` of `data`, read a block at a time;
# `prepare(values, at)` gives the values of the column at position `at` of
# `columns` that its box summarises.
box_statistics_by_block <- function(data, columns, prepare) {
  parts <- lapply(in_blocks(seq_along(columns), block_width(nrow(data))), function(block) {
    values <- column_block(data, columns[block])
    values[!is.finite(values)] <- NA
    for (j in seq_along(block)) values[, j] <- prepare(values[, j], block[[j]])
    box_statistics(values)
  })
  list(stats = do.call(cbind, lapply(parts, `[[`, "stats")),
       n = unlist(lapply(parts, `[[`, "n"), use.names = FALSE),
       conf = do.call(cbind, lapply(parts, `[[`, "conf")), out = numeric(), group = numeric(),
       names = NULL)
}

# Why boxes over all observed values need not line up, beside what the
# boxes summarise.
values_caption <- function(rows) {
  why <- paste("need not line up, as values missing below a detection limit raise the boxes",
               "of the samples that miss most.")
  if (is.null(rows)) return(paste("Boxes over all observed values: they", why))
  if (all(is.na(rows))) {
    return(paste("Too few features are observed in every sample of a cluster, so the boxes take",
                 "all observed values:\nthey", why))
  }
  paste0("Boxes over the features observed in every sample of the cluster: over all observed ",
         "values they\n", why)
}

# The panel title's account of the rows the boxes summarise.
rows_title <- function(rows, n_rows) {
  if (is.null(rows)) return(sprintf("%d features, all observed values", n_rows))
  aligned <- rows[!is.na(rows)]
  text <- if (length(aligned) == 0L) {
    "too few features observed in every sample: all observed values"
  } else if (length(rows) == 1L) {
    sprintf("the %d of %d features observed in every sample", aligned, n_rows)
  } else {
    sprintf("%d to %d of %d features, those observed in every sample of the cluster",
            min(aligned), max(aligned), n_rows)
  }
  if (length(aligned) > 0L && anyNA(rows)) {
    text <- paste0(text, "; all observed values in ", sum(is.na(rows)),
                   " cluster", if (sum(is.na(rows)) > 1L) "s")
  }
  text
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

#' Plot the checks of a velmora normalisation
#'
#' Draws the checks of [velmora_diagnostics()] for every sample: above, its
#' spread (how closely it agrees, feature by feature, with its partners)
#' as a multiple of the typical sample's, on a log scale; below, the
#' features it shares with its partners. Samples that disagree with the
#' rest, or share few features, are drawn in red and named; the title says
#' whether the changes look one-sided.
#'
#' @param x A result of [velmora_diagnostics()].
#' @param ... Further arguments passed to [graphics::plot()] for both panels.
#' @return `x`, invisibly.
#' @export
#' @examples
#' set.seed(3)
#' x <- matrix(rnorm(500 * 10, 20, 2), 500, 10)[, rep(1, 10)] +
#'   matrix(rnorm(500 * 10, sd = 0.3), 500, 10)
#' colnames(x) <- sprintf("s%02d", 1:10)
#' x[, "s04"] <- x[sample(500), "s04"]
#' plot(velmora_diagnostics(velmora(x)))
plot.velmora_diagnostics <- function(x, ...) {
  samples <- x$samples
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::par(mfrow = c(2L, 1L), mar = c(4, 4.5, 3, 1))
  position <- seq_len(nrow(samples))
  flagged <- samples$disagrees | samples$few_shared
  colour <- ifelse(flagged, "red3", "grey40")
  ratio <- samples$spread / stats::median(samples$spread, na.rm = TRUE)
  draw_check(position, ratio, colour, flagged, samples$sample, "spread / typical spread",
             log = if (any(ratio > 0, na.rm = TRUE)) "y" else "", ...)
  graphics::abline(h = 1, col = "grey60", lty = 2)
  graphics::title(if (x$one_sided$flagged) "Agreement with the rest; the changes look one-sided" else
    "Agreement with the rest", adj = 0)
  draw_check(position, samples$shared, colour, flagged, samples$sample,
             "features shared with partners", ...)
  graphics::title("Features shared with the partners", adj = 0)
  invisible(x)
}

# One panel of the checks: a point per sample, the flagged ones named.
draw_check <- function(position, value, colour, flagged, names, ylab, ...) {
  shown <- is.finite(value) & (value > 0 | !identical(list(...)$log, "y"))
  if (!any(shown)) {
    graphics::plot.new()
    return(invisible())
  }
  graphics::plot(position[shown], value[shown], col = colour[shown], pch = 20, xlab = "sample (position)",
                 ylab = ylab, xlim = range(position), ...)
  named <- shown & flagged
  if (any(named)) {
    graphics::text(position[named], value[named], names[named], pos = 4, cex = 0.7, col = "red3",
                   xpd = NA)
  }
}
