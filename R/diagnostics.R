# Checks of a velmora() result, computed when they are asked for: which
# samples disagree with the rest, whether the changes between samples look
# one-sided, and which samples share few features with the others.

#' Check a velmora normalisation
#'
#' Computes, from a result of [velmora()], the checks that `print()`,
#' `summary()` and `plot()` show: the samples that disagree with the rest,
#' whether the differences between samples look one-sided (an assumption of
#' the median, mean and trimmed means fails), and the samples linked by few
#' shared features. Nothing is computed by `velmora()` itself: the checks
#' cost time only when they are asked for.
#'
#' @section How the checks are computed:
#' All checks read the normalised values, so a sample whose offset is right
#' has differences centred on 0 against every other sample. Each sample of a
#' cluster is compared with up to `partners` other samples of its cluster
#' (all of them in a cluster of at most `partners + 1` samples, otherwise
#' random ones), over at most `max_rows` rows drawn at random. The draws
#' use a fixed seed, so the same result gives the same checks, and leave the
#' random-number stream of the session as it was.
#'
#' For every compared pair of samples, three numbers are taken over the rows
#' both observe: their number (`shared`, scaled to all rows when rows were
#' drawn), the median absolute deviation of the row-wise differences (the
#' pair's *spread*: how closely the two samples agree feature by feature),
#' and the centre of the differences by the result's own measure and
#' settings, with the routine of [pairwise_differences()] (its absolute
#' value is the pair's *residual*, what the offsets leave unexplained). The
#' residuals take one call of the routine per group of partners, in at most
#' 100 groups drawn at random (so of at most about 100 x (`partners` + 1)
#' samples of a cohort); the spreads and shared features are read for every
#' sample, on fewer rows (down to 200) when there are many pairs. A sample's
#' figures are the medians over its partners, so one odd partner does not
#' make a sample look odd.
#'
#' A sample *disagrees with the rest* when its spread or its residual lies
#' far above those of the other samples: more than 5 median absolute
#' deviations above their median and, for the spread, more than 1.5 times
#' the median spread (a failed injection, a swapped or mislabelled file, a
#' sample of another matrix); for the residual, more than a tenth of the
#' median spread (an offset its differences do not support).
#'
#' A sample has *few shared features* when its median number of features
#' shared with its partners is below three times `min_value_count` or below
#' a quarter of that of the typical sample: its offset rests on little.
#'
#' The changes *look one-sided* when, for at least 10 % of the compared
#' pairs (at most `one_sided_pairs` of them, over at most `4 * max_rows`
#' rows), the median of the differences lies more than 0.15 spreads from
#' their mode (the mode of [central_tendency()] with its default settings). With no change
#' between the samples, or changes in both directions, the median and the
#' mode of the differences agree up to noise; when a share of the features
#' rises in some samples only, the median follows them and the mode does
#' not. The bound grows when fewer rows are compared, as the mode's noise
#' does. Within clusters only pairs of one cluster are compared, since
#' velmora assumes no change within a cluster. Then the median, the mean
#' and the trimmed means of the differences are biased, and velmora
#' recommends clusters that separate the conditions (or batches) or the
#' mode.
#'
#' @param fit A result of [velmora()].
#' @param partners The number of other samples each sample is compared
#'   with.
#' @param max_rows The most rows the checks of each sample read.
#' @param one_sided_pairs The most pairs compared by their median and mode.
#'
#' @return An object of class `"velmora_diagnostics"`: a list with
#'   \describe{
#'   \item{`samples`}{a data frame with one row per sample: `sample`,
#'     `cluster`, `offset`, `spread`, `residual` and `shared` (`NA` for a
#'     sample without a partner), and the logical columns `disagrees` and
#'     `few_shared`;}
#'   \item{`disagree`, `few_shared`}{the names of the flagged samples;}
#'   \item{`one_sided`}{a list with `flagged` (logical), `pairs` (the number
#'     of pairs compared), `share` (the share of them whose median and mode
#'     lie apart) and `bound` (the distance, in spreads, beyond which they
#'     do);}
#'   \item{`advice`}{what to do about the one-sided changes, or `NULL`;}
#'   \item{`rows`, `pairs`}{the rows and pairs the per-sample checks read.}
#'   }
#'   Printing it prints the checks' findings.
#' @seealso [summary.velmora()], [plot.velmora_diagnostics()].
#' @export
#' @examples
#' set.seed(3)
#' x <- matrix(rnorm(2000 * 12, mean = 20, sd = 2), 2000, 12,
#'             dimnames = list(NULL, sprintf("s%02d", 1:12)))
#' x <- x[, rep(1, 12)] + matrix(rnorm(2000 * 12, sd = 0.3), 2000, 12)
#' colnames(x) <- sprintf("s%02d", 1:12)
#' x[, "s07"] <- x[sample(2000), "s07"]   # a swapped file
#' diagnostics <- velmora_diagnostics(velmora(x))
#' diagnostics
#' diagnostics$samples[diagnostics$samples$disagrees, ]
velmora_diagnostics <- function(fit, partners = 4L, max_rows = 1000L, one_sided_pairs = 60L) {
  call <- sys.call()
  if (!inherits(fit, "velmora")) abort_input("fit", "a result of velmora()", fit, call)
  partners <- check_count(partners, "partners", 1, call)
  max_rows <- check_count(max_rows, "max_rows", 10, call)
  one_sided_pairs <- check_count(one_sided_pairs, "one_sided_pairs", 1, call)
  withr::with_seed(diagnostics_seed, {
    data <- fit$normalised
    clusters <- fit_clusters(fit)
    settings <- fit_settings(fit, call)
    linked <- which(!is.na(fit$offsets))
    pairs <- partner_pairs(linked, clusters, partners)
    rows <- drawn_rows(nrow(data), max_rows)
    figures <- pair_figures(data, rows, pairs, settings, call)
    samples <- sample_figures(fit, clusters, pairs, figures, settings$min_value_count)
    one_sided <- one_sidedness(data, pairs, nrow(data), 4L * max_rows, one_sided_pairs, call)
  })
  structure(
    list(samples = samples,
         disagree = samples$sample[samples$disagrees],
         few_shared = samples$sample[samples$few_shared],
         one_sided = one_sided,
         advice = if (one_sided$flagged) one_sided_advice(fit),
         rows = figures$rows, pairs = length(pairs$from)),
    class = "velmora_diagnostics"
  )
}

# The draws of the checks are the same for every call on one result.
diagnostics_seed <- 20240517L

# Bounds of the flags; the help page explains them.
outlier_mads <- 5
min_spread_ratio <- 1.5
min_residual_share <- 0.1
shared_multiple <- 3
shared_share <- 0.25
one_sided_gap <- 0.15
one_sided_share <- 0.1
# The mode's noise at this many rows is what `one_sided_gap` is set against.
one_sided_rows <- 3000

fit_clusters <- function(fit) {
  if (is.null(fit$clusters)) factor(rep("all", length(fit$offsets))) else fit$clusters
}

# The settings of the measure the result was made with; a result built
# without them gets the measure's defaults.
fit_settings <- function(fit, call) {
  if (!is.null(fit$settings)) return(fit$settings)
  defaults <- lapply(formals(pairwise_differences)[-1L], eval)
  measure_settings(utils::modifyList(defaults, list(method = fit$method)), call)
}

# Rows drawn at random, in their order, when there are more than `max_rows`.
drawn_rows <- function(n_rows, max_rows) {
  if (n_rows <= max_rows) seq_len(n_rows) else sort(sample.int(n_rows, max_rows))
}

# The pairs of samples (`from`, `to`, by column) compared: all pairs of a
# cluster of at most `partners + 1` of the `linked` samples; in a larger one
# the samples are dealt at random into groups of `partners + 1` or more and
# every pair within a group compared, so each sample has at least
# `partners` partners. `groups` lists the columns of each group, the unit of
# one call of the pairwise routine.
partner_pairs <- function(linked, clusters, partners) {
  members <- split(linked, clusters[linked], drop = TRUE)
  groups <- unlist(lapply(members, function(columns) {
    n <- length(columns)
    if (n < 2L) return(list())
    if (n <= partners + 1L) return(list(columns))
    columns <- columns[sample.int(n)]
    unname(split(columns, rep_len(seq_len(n %/% (partners + 1L)), n)))
  }), recursive = FALSE)
  within <- lapply(groups, function(columns) {
    pair <- which(upper.tri(diag(length(columns))), arr.ind = TRUE)
    cbind(columns[pair[, 1L]], columns[pair[, 2L]])
  })
  ends <- do.call(rbind, c(list(matrix(integer(), 0L, 2L)), within))
  list(from = ends[, 1L], to = ends[, 2L], groups = groups)
}

# The shared rows, residual and spread of every pair. The residuals take
# one call of the pairwise routine per group of partners, on the drawn
# `rows`, in at most `max_routine_groups` groups drawn at random (a call
# costs about a millisecond whatever its size); the spreads and shared rows
# are read for every pair, on fewer rows when there are many pairs, a
# bounded number of differences at a time.
pair_figures <- function(data, rows, pairs, settings, call) {
  n_pairs <- length(pairs$from)
  residual <- rep(NA_real_, n_pairs)
  arguments <- routine_settings(routines$pairdiff[[settings$method]], settings)
  arguments$na_mode <- "check"
  group <- rep(seq_along(pairs$groups), choose(lengths(pairs$groups), 2))
  checked <- seq_along(pairs$groups)
  if (length(checked) > max_routine_groups) checked <- sort(sample(checked, max_routine_groups))
  for (k in checked) {
    centres <- call_routine("pairdiff", settings$method,
                            c(list(x = finite_values(data, rows, pairs$groups[[k]]), cols = NULL),
                              arguments),
                            call)
    residual[group == k] <- abs(centres[upper.tri(centres)])
  }
  spread_rows <- drawn_rows(nrow(data), min(length(rows), max(min_spread_rows,
                                                              ceiling(pair_budget / max(n_pairs, 1)))))
  columns <- sort(unique(c(pairs$from, pairs$to)))
  values <- finite_values(data, spread_rows, columns)
  from <- match(pairs$from, columns)
  to <- match(pairs$to, columns)
  spread <- shared <- numeric(n_pairs)
  per_chunk <- max(1L, floor(chunk_values / length(spread_rows)))
  for (chunk in split(seq_len(n_pairs), (seq_len(n_pairs) - 1L) %/% per_chunk)) {
    differences <- values[, from[chunk], drop = FALSE] - values[, to[chunk], drop = FALSE]
    spread[chunk] <- matrixStats::colMads(differences, na.rm = TRUE)
    shared[chunk] <- nrow(differences) - matrixStats::colCounts(differences, value = NA_real_)
  }
  list(residual = residual, spread = spread, shared = shared * nrow(data) / length(spread_rows),
       rows = length(spread_rows))
}

# At most this many calls of the pairwise routine for the residuals.
max_routine_groups <- 100L
# The spreads read at most this many differences in all, on no fewer than
# `min_spread_rows` rows, and this many at a time.
pair_budget <- 8e6
min_spread_rows <- 200L
chunk_values <- 5e6

# The values of `columns` at `rows` as an ordinary matrix, non-finite as NA.
finite_values <- function(data, rows, columns) {
  values <- as.matrix(data[rows, columns, drop = FALSE])
  values[!is.finite(values)] <- NA
  values
}

# Each sample's figures, the medians over its pairs, and its flags.
sample_figures <- function(fit, clusters, pairs, figures, min_value_count) {
  n <- length(fit$offsets)
  ends <- c(pairs$from, pairs$to)
  # The pairs' figures laid out one row per sample, padded with NA.
  per_sample <- function(values) {
    values <- c(values, values)
    usable <- is.finite(values)
    sample <- ends[usable]
    order <- order(sample)
    counts <- tabulate(sample, n)
    laid_out <- matrix(NA_real_, n, max(counts, 1L))
    laid_out[cbind(sample[order], sequence(counts))] <- values[usable][order]
    matrixStats::rowMedians(laid_out, na.rm = TRUE)
  }
  spread <- per_sample(figures$spread)
  residual <- per_sample(figures$residual)
  shared <- per_sample(figures$shared)
  typical_spread <- stats::median(spread, na.rm = TRUE)
  far_above <- function(values, floor) {
    centre <- stats::median(values, na.rm = TRUE)
    !is.na(values) & values > centre + outlier_mads * stats::mad(values, na.rm = TRUE) &
      values > floor
  }
  disagrees <- far_above(log(spread), log(min_spread_ratio * typical_spread)) |
    far_above(residual, min_residual_share * typical_spread)
  few_shared <- !is.na(shared) &
    shared < max(shared_multiple * min_value_count,
                 shared_share * stats::median(shared, na.rm = TRUE))
  data.frame(sample = names_of_samples(fit), cluster = clusters,
             offset = unname(fit$offsets), spread = spread, residual = residual,
             shared = shared, disagrees = disagrees, few_shared = few_shared,
             stringsAsFactors = FALSE)
}

names_of_samples <- function(fit) {
  if (is.null(names(fit$offsets))) as.character(seq_along(fit$offsets)) else names(fit$offsets)
}

# Whether the median and the mode of the differences lie apart for enough
# of (at most `max_pairs` of) the compared pairs, over at most `max_rows`
# rows.
one_sidedness <- function(data, pairs, n_rows, max_rows, max_pairs, call) {
  chosen <- if (length(pairs$from) > max_pairs) sort(sample.int(length(pairs$from), max_pairs)) else
    seq_along(pairs$from)
  rows <- drawn_rows(n_rows, max_rows)
  bound <- one_sided_gap * max(1, (one_sided_rows / length(rows))^(2 / 7))
  if (length(chosen) == 0L) return(list(flagged = FALSE, pairs = 0L, share = NA_real_, bound = bound))
  columns <- unique(c(pairs$from[chosen], pairs$to[chosen]))
  values <- finite_values(data, rows, columns)
  differences <- values[, match(pairs$from[chosen], columns), drop = FALSE] -
    values[, match(pairs$to[chosen], columns), drop = FALSE]
  centre <- function(method) {
    vapply(seq_len(ncol(differences)), function(k) {
      call_routine("vector", method,
                   c(list(x = differences[, k], min_value_count = 10L, na_mode = "check"),
                     if (method == "mode") mode_defaults()),
                   call)
    }, 0)
  }
  gap <- abs(centre("median") - centre("mode")) / matrixStats::colMads(differences, na.rm = TRUE)
  gap <- gap[is.finite(gap)]
  share <- if (length(gap) > 0L) mean(gap > bound) else NA_real_
  list(flagged = !is.na(share) && share >= one_sided_share, pairs = length(gap), share = share,
       bound = bound)
}

# The mode's own defaults, as velmora() takes them.
mode_defaults <- function() formals(velmora)[c("n_bin", "adjust", "kernel_width_in_sd",
                                              "bandwidth_method", "mode_frac_maxdens")]

# What to do about one-sided changes, given how the result was made.
one_sided_advice <- function(fit) {
  if (fit$method == "mode") {
    return("the mode is the measure for them; clusters that separate the conditions help further")
  }
  if (is.null(fit$clusters)) {
    return("give clusters that separate the conditions (clusters =) or use method = \"mode\"")
  }
  "they are within clusters: use method = \"mode\", or clusters that separate the conditions"
}

#' @rdname velmora_diagnostics
#' @param x A `"velmora_diagnostics"` object.
#' @param ... Unused.
#' @export
print.velmora_diagnostics <- function(x, ...) {
  cat(checks_heading(x), "\n", sep = "")
  cat(sprintf("  %s\n", report_lines(x)), sep = "")
  invisible(x)
}

checks_heading <- function(diagnostics) {
  sprintf("Checks (%s pairs of samples over %s rows):", format(diagnostics$pairs, big.mark = ","),
          format(diagnostics$rows, big.mark = ","))
}

# The findings, or that there is none.
report_lines <- function(diagnostics) {
  lines <- diagnostic_lines(diagnostics)
  if (length(lines) > 0L) lines else "no sample disagrees with the rest; no sign of one-sided changes"
}

# One line per finding, empty when there is none.
diagnostic_lines <- function(diagnostics) {
  c(
    if (length(diagnostics$disagree) > 0L) {
      sprintf("disagree with the rest: %s", format_samples(diagnostics$disagree))
    },
    if (diagnostics$one_sided$flagged) {
      sprintf("the changes look one-sided (%s of the pairs compared): %s",
              format_percent(diagnostics$one_sided$share), diagnostics$advice)
    },
    if (length(diagnostics$few_shared) > 0L) {
      sprintf("few shared features: %s", format_samples(diagnostics$few_shared))
    }
  )
}
