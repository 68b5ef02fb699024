# Checks of a velmora() result, computed when they are asked for: which
# samples disagree with the rest, whether the changes between samples look
# one-sided, and which samples share few features with the others.

#' Check a velmora normalisation
#'
#' Computes, from a result of [velmora()], the checks that `print()`,
#' `summary()` and `plot()` show: the samples that disagree with the rest,
#' whether one-sided changes leave the conditions shifted against each other
#' (and what to do), and the samples linked by few shared features. Nothing
#' is computed by `velmora()` itself: the checks cost time only when they
#' are asked for, and `print()` and `summary()` of one result compute them
#' once.
#'
#' @section How the checks are computed:
#' All checks read the normalised values, so a sample whose offset is right
#' has differences centred on 0 against every other sample. Each sample of a
#' cluster is compared with up to `partners` other samples of its cluster
#' (all of them in a cluster of at most `partners + 1` samples, otherwise
#' random ones), over at most `max_rows` rows drawn at random. The draws
#' come from a fixed seed with the generator named, so the same result gives
#' the same checks under every [RNGkind()], and the session's generator and
#' seed are left as they were.
#'
#' For every compared pair of samples, three numbers are taken over the rows
#' both observe: their number (`shared`, scaled to all rows when rows were
#' drawn), the median absolute deviation of the row-wise differences (the
#' pair's *spread*: how closely the two samples agree feature by feature),
#' and the centre of the differences by the result's own measure and
#' settings, with the routine of [pairwise_differences()] (its absolute
#' value is the pair's *residual*, what the offsets leave unexplained). The
#' residuals take one call of the routine per group of partners, in at most
#' 100 groups drawn at random; the spreads and shared features are read for
#' every sample, on fewer rows (down to 200) when there are many pairs. A
#' sample's spread and residual are the smallest over its partners: a
#' healthy sample agrees with at least one partner of its own condition,
#' while a scrambled or foreign sample, or a wrong offset, disagrees with
#' all. Its shared features are the median over its partners.
#'
#' A sample *disagrees with the rest* when its spread or its residual lies
#' far above those of the other samples: more than 5 median absolute
#' deviations above their median and, for the spread, more than 1.3 times
#' the median spread (a failed injection; a file from another experiment
#' or with its rows in another order; values scrambled over part of the
#' rows; a sample given the other
#' condition's label when the conditions are the clusters and differ in many
#' features); for the residual, more than a tenth of the median spread (an
#' offset its differences do not support). Before it is named, such a
#' sample is compared again with up to 32 other samples of its cluster, and
#' named only if it still disagrees with every one: a healthy sample whose
#' few partners all came from another condition is not. Differences below a
#' noise floor never count: the rounding of the values' magnitude (columns
#' equal up to a shift), or the unit step of whole-number data.
#'
#' A sample has *few shared features* when its median number of features
#' shared with its partners is below three times `min_value_count` or below
#' a quarter of that of the typical sample: its offset rests on little.
#'
#' The changes *look one-sided* when many features rise (or fall) in some
#' samples only, or change both ways without cancelling, and the offsets
#' leave the groups of samples shifted against each other on the unchanged
#' features. The groups are found from the pairs: each sample is compared
#' with up to 8 anchor samples of its cluster (at most `one_sided_pairs`
#' pairs), and for each pair the skew of the differences (their mean, held
#' within 5 MADs of their median, less that median, in MADs) and their
#' spread are read: both take one value within a condition and another
#' across the conditions. The first principal component of these profiles
#' is split in two where it lies furthest apart, kept when the two lie at
#' least 4 within-group deviations apart, and refined so that each sample
#' joins the nearer group's mean profile; samples that disagree with the
#' rest, and groups of one, are left out. With clusters, every pair of
#' clusters is a pair of groups too. For each pair of groups, the *shift*
#' is the centre of the unchanged features' peak in the difference of their
#' representatives (the row-wise trimmed means by which velmora aligns
#' clusters), over at most `2 * max_rows` rows: from the mode of the
#' differences, the mean of those within two standard errors of a
#' difference of the representatives, until it settles (the mode alone is
#' pulled by one-sided changes by a few hundredths, which a test between
#' hundreds of samples calls). Its *harm* is the share of the calls of a test
#' between the two groups that the shift alone makes: each row is tested
#' as limma would (a t statistic whose variance is moderated towards the
#' typical one, with the groups' full sizes, BH at 5 %), and the calls in
#' the shift's direction are counted with the shift and without it. The same
#' shift is harmless in a small study and makes many false calls in a large
#' one, where every feature's standard error is small. The check fires when
#' the harm reaches 0.08, or when the shift reaches 0.4 within-group
#' standard deviations, which in a small study makes few calls but many of
#' them false (in `bench/scenarios.R` of the package's sources, both marked
#' the runs whose false-discovery proportion was 0.12 or more).
#' Within one cluster (or without clusters) the remedy is to give the
#' conditions as clusters, with which [velmora()]'s default measure is
#' `"madmean"`, and the advice names the
#' two groups it sees when every sample of the cluster was placed (at most
#' `one_sided_pairs / 8` samples; in the benchmark they were the conditions
#' in 369 of 377 runs of 12 to 200 samples where the check fired);
#' between clusters it is
#' `"madmean"` (again the default with clusters), whose alignment of the clusters stayed near no change at
#' every size of that benchmark (the mode's drifted from 200 samples on).
#' @param fit A result of [velmora()].
#' @param partners The number of other samples each sample is compared
#'   with.
#' @param max_rows The most rows the checks of each sample read.
#' @param one_sided_pairs The most pairs whose skew and spread are read to
#'   find groups of samples that the conditions set apart.
#'
#' @return An object of class `"velmora_diagnostics"`: a list with
#'   \describe{
#'   \item{`samples`}{a data frame with one row per sample: `sample`,
#'     `cluster`, `offset`, `spread`, `residual` and `shared` (`NA` for a
#'     sample without a partner), and the logical columns `disagrees` and
#'     `few_shared`;}
#'   \item{`disagree`, `few_shared`}{the names of the flagged samples;}
#'   \item{`one_sided`}{a list with `flagged` (logical), `harm`, `shift`
#'     and `deviations` (the shift in within-group standard deviations) of
#'     the worst pair of groups (`NA` when no groups were found),
#'     `groups` (that pair's two groups of columns, by position), `within`
#'     (whether the groups lie within a cluster, rather than being two
#'     clusters) and `complete` (whether every sample was placed in them);}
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
velmora_diagnostics <- function(fit, partners = 8L, max_rows = 1000L, one_sided_pairs = 2000L) {
  call <- sys.call()
  if (!inherits(fit, "velmora")) abort_input("fit", "a result of velmora()", fit, call)
  partners <- check_count(partners, "partners", 1, call)
  max_rows <- check_count(max_rows, "max_rows", 10, call)
  one_sided_pairs <- check_count(one_sided_pairs, "one_sided_pairs", 1, call)
  with_velmora_seed(diagnostics_seed, {
    data <- fit$normalised
    clusters <- fit_clusters(fit)
    settings <- fit_settings(fit, call)
    linked <- which(!is.na(fit$offsets))
    pairs <- partner_pairs(linked, clusters, partners)
    rows <- drawn_rows(nrow(data), max_rows)
    floor <- noise_floor(finite_values(data, rows, linked))
    figures <- pair_figures(data, rows, pairs, settings, call)
    samples <- sample_figures(fit, clusters, pairs, figures, settings$min_value_count, floor)
    samples <- checked_again(samples, data, rows, figures$spread_rows, clusters, linked, settings,
                             floor, call)
    # Samples that disagree with the rest are no group of their own.
    agreeing <- setdiff(linked, which(samples$disagrees))
    one_sided <- one_sidedness(data, clusters, agreeing, rows, drawn_rows(nrow(data), 2L * max_rows),
                               one_sided_pairs, floor, call)
  })
  structure(
    list(samples = samples,
         disagree = samples$sample[samples$disagrees],
         few_shared = samples$sample[samples$few_shared],
         one_sided = one_sided,
         advice = if (one_sided$flagged) one_sided_advice(fit, one_sided),
         rows = figures$rows, pairs = length(pairs$from)),
    class = "velmora_diagnostics"
  )
}

# The draws of the checks are the same for every call on one result.
diagnostics_seed <- 20240517L

# Bounds of the flags; the help page explains them.
outlier_mads <- 5
min_spread_ratio <- 1.3
min_residual_share <- 0.1
shared_multiple <- 3
shared_share <- 0.25
# One-sided changes: the samples compared with this many anchors, split in
# two where their scores lie this many within-group deviations apart, and
# called harmful when the shift they leave between the groups makes this
# share of the calls of a test between them, or reaches this many
# within-group standard deviations (which, in a small study, made the
# measure's false-discovery proportion 0.12 or more in the scenario
# benchmark though few calls are made at all).
one_sided_anchors <- 8L
split_separation <- 4
skew_reach <- 5
harm_bound <- 0.08
deviations_bound <- 0.4
# The most pairs of clusters whose shift is read.
max_cluster_pairs <- 100L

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

# Differences below this are rounding of the values' magnitude, or finer
# than the unit step of integer-valued data (whole numbers in every column
# up to the column's offset): no check reads anything into them.
noise_floor <- function(values) {
  if (!any(!is.na(values))) return(0)
  first <- apply(values, 2L, function(v) v[!is.na(v)][1L])
  fractions <- sweep(values, 2L, first)
  whole <- all(abs(fractions - round(fractions)) <= 1e-6, na.rm = TRUE)
  max(if (whole) 1 else 0, 1e-6 * stats::median(abs(values), na.rm = TRUE))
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
       rows = length(spread_rows), spread_rows = spread_rows)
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

# Each sample's figures over its partners, and its flags. The spread and
# the residual are the smallest over the partners: a healthy sample agrees
# with at least one partner of its own condition, while a scrambled or
# foreign sample, or an offset its differences do not support, disagrees
# with all of them. The shared features are the median over the partners.
sample_figures <- function(fit, clusters, pairs, figures, min_value_count, floor) {
  n <- length(fit$offsets)
  ends <- c(pairs$from, pairs$to)
  # The pairs' figures laid out one row per sample, padded with NA.
  per_sample <- function(values, summary) {
    values <- c(values, values)
    usable <- is.finite(values)
    sample <- ends[usable]
    order <- order(sample)
    counts <- tabulate(sample, n)
    laid_out <- matrix(NA_real_, n, max(counts, 1L))
    laid_out[cbind(sample[order], sequence(counts))] <- values[usable][order]
    summary(laid_out, na.rm = TRUE)
  }
  smallest <- function(m, na.rm) {
    least <- suppressWarnings(matrixStats::rowMins(m, na.rm = na.rm))
    least[!is.finite(least)] <- NA_real_
    least
  }
  samples <- data.frame(sample = names_of_samples(fit), cluster = clusters,
                        offset = unname(fit$offsets), spread = per_sample(figures$spread, smallest),
                        residual = per_sample(figures$residual, smallest),
                        shared = per_sample(figures$shared, matrixStats::rowMedians),
                        stringsAsFactors = FALSE)
  shared <- samples$shared
  samples$few_shared <- !is.na(shared) &
    shared < max(shared_multiple * min_value_count,
                 shared_share * stats::median(shared, na.rm = TRUE))
  flag_disagreeing(samples, floor)
}

# A sample disagrees when its spread or residual lies far above the
# others' and above bounds set by the typical spread and the noise floor.
flag_disagreeing <- function(samples, floor) {
  typical_spread <- stats::median(samples$spread, na.rm = TRUE)
  far_above <- function(values, bound) {
    centre <- stats::median(values, na.rm = TRUE)
    !is.na(values) & values > centre + outlier_mads * stats::mad(values, na.rm = TRUE) &
      values > bound
  }
  # Spreads within the noise floor all count as the floor, so that rounding
  # noise never makes one sample stand out.
  samples$disagrees <- far_above(log(pmax(samples$spread, floor)),
                                 log(min_spread_ratio * typical_spread + 2 * floor)) |
    far_above(samples$residual, min_residual_share * typical_spread + floor)
  samples[c("sample", "cluster", "offset", "spread", "residual", "shared", "disagrees",
            "few_shared")]
}

# The samples that disagree with their few partners, compared again with up
# to `recheck_partners` others of their cluster before they are named: a
# healthy sample whose partners all happen to come from another condition
# then meets samples of its own, while a scrambled or foreign sample, or a
# wrong offset, disagrees with them all. At most `max_rechecked` samples.
checked_again <- function(samples, data, rows, spread_rows, clusters, linked, settings, floor, call) {
  suspects <- utils::head(which(samples$disagrees), max_rechecked)
  if (length(suspects) == 0L) return(samples)
  arguments <- routine_settings(routines$pairdiff[[settings$method]], settings)
  arguments$na_mode <- "check"
  for (suspect in suspects) {
    others <- setdiff(linked[clusters[linked] == clusters[suspect]], suspect)
    if (length(others) > recheck_partners) others <- others[sort(sample.int(length(others), recheck_partners))]
    if (length(others) == 0L) next
    columns <- c(suspect, others)
    centres <- call_routine("pairdiff", settings$method,
                            c(list(x = finite_values(data, rows, columns), cols = NULL), arguments),
                            call)
    values <- finite_values(data, spread_rows, columns)
    spreads <- matrixStats::colMads(values[, 1L] - values[, -1L, drop = FALSE], na.rm = TRUE)
    samples$residual[suspect] <- min(samples$residual[suspect], abs(centres[1L, -1L]), na.rm = TRUE)
    samples$spread[suspect] <- min(samples$spread[suspect], spreads, na.rm = TRUE)
  }
  flag_disagreeing(samples, floor)
}
recheck_partners <- 32L
max_rechecked <- 50L

names_of_samples <- function(fit) {
  if (is.null(names(fit$offsets))) as.character(seq_along(fit$offsets)) else names(fit$offsets)
}

# Whether one-sided changes leave a shift between groups of samples that a
# test between those groups would call. The groups are, within each
# cluster, the two condition_split() finds, and, with several clusters,
# every pair of clusters; group_shift() reads each pair's shift and harm.
# The worst is reported.
one_sidedness <- function(data, clusters, linked, skew_rows, shift_rows, max_pairs, floor, call) {
  members <- split(linked, clusters[linked], drop = TRUE)
  candidates <- list()
  for (columns in members) {
    groups <- condition_split(data, skew_rows, columns, max_pairs / length(members), floor)
    if (!is.null(groups)) candidates[[length(candidates) + 1L]] <- c(groups, within = TRUE)
  }
  if (length(members) > 1L) {
    between <- which(upper.tri(diag(length(members))), arr.ind = TRUE)
    if (nrow(between) > max_cluster_pairs) {
      between <- between[sort(sample.int(nrow(between), max_cluster_pairs)), , drop = FALSE]
    }
    # Each cluster summarised once, however many pairs it is in.
    summaries <- vector("list", length(members))
    for (k in unique(c(between))) summaries[[k]] <- group_summary(data, shift_rows, members[[k]])
    for (k in seq_len(nrow(between))) {
      candidates[[length(candidates) + 1L]] <- list(
        groups = unname(members[between[k, ]]), sizes = lengths(members[between[k, ]]),
        summaries = summaries[between[k, ]], within = FALSE, complete = TRUE)
    }
  }
  assessed <- lapply(candidates, function(candidate) {
    summaries <- candidate$summaries
    if (is.null(summaries)) summaries <- lapply(candidate$groups, group_summary, data = data, rows = shift_rows)
    c(candidate[c("groups", "within", "complete")],
      group_shift(summaries, candidate$sizes, floor, call))
  })
  # The worst pair is the one furthest past either bound.
  beyond <- vapply(assessed, function(a) max(a$harm / harm_bound, a$deviations / deviations_bound), 0)
  if (length(beyond) == 0L || all(is.na(beyond))) {
    return(list(flagged = FALSE, harm = NA_real_, shift = NA_real_, deviations = NA_real_,
                groups = NULL, within = NA, complete = NA))
  }
  worst <- assessed[[which.max(beyond)]]
  list(flagged = max(beyond, na.rm = TRUE) >= 1, harm = worst$harm, shift = worst$shift,
       deviations = worst$deviations, groups = worst$groups, within = worst$within,
       complete = worst$complete)
}

# The two groups of `columns` that the conditions set apart, or NULL: the
# help page, "How the checks are computed", describes the profiles, their
# first principal component and the split. At most `max_pairs` pairs are
# read: in a larger cohort the samples scored are drawn, and the groups'
# sizes scaled to the cohort.
condition_split <- function(data, rows, columns, max_pairs, floor) {
  n <- length(columns)
  if (n < 4L) return(NULL)
  anchors <- columns[sort(sample.int(n, min(n, one_sided_anchors)))]
  scored <- columns
  most <- max(4L, floor(max_pairs / length(anchors)))
  if (n > most) scored <- columns[sort(sample.int(n, most))]
  pairs <- expand.grid(from = scored, to = anchors)
  pairs <- pairs[pairs$from != pairs$to, ]
  used <- sort(unique(c(scored, anchors)))
  values <- finite_values(data, rows, used)
  differences <- values[, match(pairs$from, used), drop = FALSE] -
    values[, match(pairs$to, used), drop = FALSE]
  # The mean less the median, in MADs, of differences held within 5 MADs of
  # their median, so that a few wild values do not set it.
  centre <- matrixStats::colMedians(differences, na.rm = TRUE)
  width <- matrixStats::colMads(differences, na.rm = TRUE)
  low <- rep(centre - skew_reach * width, each = nrow(differences))
  high <- rep(centre + skew_reach * width, each = nrow(differences))
  differences[] <- pmin(pmax(differences, low), high)
  spread <- is.finite(width) & width > floor
  skew <- ifelse(spread, (matrixStats::colMeans2(differences, na.rm = TRUE) - centre) / width,
                 NA_real_)
  # Each sample's profile: its skew and log spread against every anchor,
  # each anchor's column centred and scaled by its median and MAD. The
  # score is the profile's first principal component, the direction the
  # conditions set the samples apart along; the entries not measured (an
  # anchor against itself) are filled from that component, in turn.
  at <- cbind(match(pairs$from, scored), match(pairs$to, anchors))
  laid_out <- function(values) {
    m <- matrix(NA_real_, length(scored), length(anchors))
    m[at] <- values
    m
  }
  profile <- cbind(laid_out(skew), laid_out(ifelse(spread, log(width), NA_real_)))
  profile <- apply(profile, 2L, function(v) {
    scale <- stats::mad(v, na.rm = TRUE)
    if (is.finite(scale) && scale > 0) (v - stats::median(v, na.rm = TRUE)) / scale else 0 * v
  })
  unmeasured <- !is.finite(profile)
  profile[unmeasured] <- 0
  if (!any(profile != 0)) return(NULL)
  for (step in seq_len(10L)) {
    component <- svd(profile, nu = 1L, nv = 1L)
    profile[unmeasured] <- (component$d[1L] * component$u %*% t(component$v))[unmeasured]
  }
  score <- component$u[, 1L]
  order <- order(score)
  sorted <- score[order]
  m <- length(sorted)
  k <- seq_len(m - 1L)
  # The sum of squares within the two groups of every split point.
  sums <- cumsum(sorted)
  squares <- cumsum(sorted^2)
  within <- squares[k] - sums[k]^2 / k + (squares[m] - squares[k]) - (sums[m] - sums[k])^2 / (m - k)
  at <- which.min(within)
  deviation <- sqrt(within[at] / max(m - 2L, 1L))
  apart <- mean(sorted[-k[seq_len(at)]]) - mean(sorted[seq_len(at)])
  if (!(apart > split_separation * max(deviation, 1e-12))) return(NULL)
  # The split refined in the whole profile: each sample to the nearer of
  # the two groups' mean profiles, until no sample moves.
  side <- rep(2L, m)
  side[order[seq_len(at)]] <- 1L
  for (step in seq_len(20L)) {
    means <- rbind(colMeans(profile[side == 1L, , drop = FALSE]),
                   colMeans(profile[side == 2L, , drop = FALSE]))
    nearer <- ifelse(rowSums(sweep(profile, 2L, means[1L, ])^2) <=
                       rowSums(sweep(profile, 2L, means[2L, ])^2), 1L, 2L)
    if (identical(nearer, side) || length(unique(nearer)) < 2L) break
    side <- nearer
  }
  groups <- list(sort(scored[side == 1L]), sort(scored[side == 2L]))
  if (min(lengths(groups)) < 2L) return(NULL)
  list(groups = groups, sizes = lengths(groups) * n / length(scored),
       complete = length(scored) == n)
}

# The shift on the unchanged features between two groups of samples (the
# centre of the peak of the difference of their representatives) and its
# harm: the share
# of the calls of a test between the groups that the shift alone makes.
# Each row is tested as limma would, by a t statistic whose variance is
# moderated towards the typical one, with the groups' full sizes and BH at
# 5 %; the calls in the shift's direction are counted before and after the
# shift is taken off, and their difference, over all calls before, is the
# harm. So the same shift is harmless in a small study and makes many false
# calls in a large one, where every feature's standard error is small. NA
# when there are too few rows or no spread above the noise floor.
group_shift <- function(summaries, sizes, floor, call) {
  first <- summaries[[1L]]
  second <- summaries[[2L]]
  difference <- first$representative - second$representative
  difference <- difference[is.finite(difference)]
  if (length(difference) < 10L) return(list(shift = NA_real_, harm = NA_real_, deviations = NA_real_))
  freedom <- first$count + second$count - 2
  # A lone sample in a row adds no variance of its own.
  squares <- function(group) ifelse(group$count > 1, (group$count - 1) * group$variance, 0)
  pooled <- (squares(first) + squares(second)) / freedom
  tested <- is.finite(first$mean) & is.finite(second$mean) & freedom >= 1 & is.finite(pooled)
  typical <- stats::median(pooled[tested])
  if (sum(tested) < 10L || !(typical > floor^2)) {
    return(list(shift = NA_real_, harm = NA_real_, deviations = NA_real_))
  }
  shift <- peak_centre(difference, sqrt(typical * (1 / first$columns + 1 / second$columns)), call)
  if (abs(shift) <= floor) return(list(shift = shift, harm = 0, deviations = 0))
  freedom <- freedom[tested] + prior_freedom
  moderated <- (prior_freedom * typical + (freedom - prior_freedom) * pooled[tested]) / freedom
  error <- sqrt(moderated * sum(1 / sizes))
  means <- first$mean[tested] - second$mean[tested]
  significant <- function(d) stats::p.adjust(2 * stats::pt(-abs(d / error), freedom), "BH") < 0.05
  toward <- function(d) significant(d) & sign(d) == sign(shift)
  everything <- sum(significant(means))
  harm <- max(0, sum(toward(means)) - sum(toward(means - shift))) / max(everything, fewest_calls)
  list(shift = shift, harm = harm, deviations = abs(shift) / sqrt(typical))
}
# The weight, in degrees of freedom, of the typical variance in each row's;
# a handful of calls never makes a share.
prior_freedom <- 4
fewest_calls <- 50L

# A group of samples at `rows`: its representative, as the engine builds
# one for a cluster, and each row's mean, variance and count of values. A
# group of hundreds is represented by a few hundred of them.
group_summary <- function(data, rows, columns) {
  if (length(columns) > max_group_columns) {
    columns <- columns[sort(sample.int(length(columns), max_group_columns))]
  }
  block <- finite_values(data, rows, columns)
  list(columns = ncol(block),
       representative = trimmed_row_means(block, representative_least(ncol(block))),
       mean = matrixStats::rowMeans2(block, na.rm = TRUE),
       variance = if (ncol(block) < 2L) rep(NA_real_, nrow(block)) else
         matrixStats::rowVars(block, na.rm = TRUE),
       count = ncol(block) - matrixStats::rowCounts(block, value = NA_real_))
}
max_group_columns <- 200L

# The centre of the unchanged features' peak of `difference`, whose spread
# about it is `width`: from the mode of the differences, the mean of those
# within two widths of the centre, until it settles. The mode alone, whose
# kernel is set by the spread of all the differences, is pulled by a
# one-sided change by a few hundredths, enough for a test between hundreds
# of samples; a window set by the peak's own width is not, at any size.
peak_centre <- function(difference, width, call) {
  centre <- call_routine("vector", "mode",
                         c(list(x = difference, min_value_count = 10L, na_mode = "check"),
                           mode_defaults()),
                         call)
  for (step in seq_len(100L)) {
    inside <- difference[abs(difference - centre) <= 2 * width]
    moved <- if (length(inside) > 0L) mean(inside) else centre
    if (abs(moved - centre) <= 1e-9 * max(1, abs(centre))) break
    centre <- moved
  }
  centre
}

# The mode's own defaults, as velmora() takes them.
mode_defaults <- function() formals(velmora)[c("n_bin", "adjust", "kernel_width_in_sd",
                                              "bandwidth_method", "mode_frac_maxdens")]

# What to do about one-sided changes, given how the result was made: the
# remedy first, then what the shift does to a test.
one_sided_advice <- function(fit, one_sided) {
  effect <- sprintf(paste(
    "a shift of %s on the unchanged features, from which a test between them would make",
    "about %s of its calls; the larger the study, the larger that share"),
    format(abs(one_sided$shift), digits = 2), sprintf("%.0f %%", 100 * one_sided$harm))
  if (one_sided$within) {
    # The groups are named when every sample of the cluster was placed.
    seen <- if (isTRUE(one_sided$complete)) {
      names <- names_of_samples(fit)
      sprintf(" (%s; and %s)", format_samples(names[one_sided$groups[[1L]]]),
              format_samples(names[one_sided$groups[[2L]]]))
    } else ""
    return(paste0(sprintf(paste0(
      "give the conditions as clusters (clusters = the conditions; for a SummarizedExperiment ",
      "the name of its colData column)%s: the offsets leave two groups of samples%s with %s"),
      default_measure_note(fit), seen, effect), against_reference(fit)))
  }
  paste0(sprintf("use the MAD-trimmed mean with these clusters%s: the %s aligns two of them with %s",
                 default_measure_note(fit), measure_name(fit$method), effect),
         against_reference(fit))
}

# With clusters, velmora()'s default measure is the remedy; a run that
# named another measure must leave it out.
default_measure_note <- function(fit) {
  if (identical(fit$method, "madmean")) return("")
  " and leave out `method` (with clusters the default is the MAD-trimmed mean, \"madmean\")"
}

# A run against a reference takes the reference's measure and clusters, so
# the remedy applies to the reference's own run.
against_reference <- function(fit) {
  if (!is.null(fit$reference)) {
    "; a run against a reference takes its measure, so normalise the reference that way first"
  } else {
    ""
  }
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
      sprintf("the changes look one-sided: %s", diagnostics$advice)
    },
    if (length(diagnostics$few_shared) > 0L) {
      sprintf("few shared features: %s", format_samples(diagnostics$few_shared))
    }
  )
}
