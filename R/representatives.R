# What the partners design states again, in R, of the all-pairs routines
# (velmora_mode(), velmora_median() ... in src/normalisation.cpp, with the
# graph solve of src/laplacian.cpp): the partners path cannot call into the
# middle of those routines, so it repeats these numbers and orders. They
# live here, each once; test-representatives.R holds each against the
# routines.
#
# - the cluster representative: a row-wise 20 % trimmed mean of a cluster's
#   members after their offsets, over rows with at least
#   representative_least(q) finite values of q;
# - the step between clusters: the MAD-trimmed mean compares the
#   representatives with a window of `between_cluster_window` scaled MADs;
# - the reweighting of the graph solves: 1 / (|residual| + reweighting_floor);
# - the clusters taken in the order of their labels among the linked
#   samples (cluster_order()).

representative_trim <- 0.2

# The fewest finite values a row needs for a representative of q members:
# more as the cluster grows, up to 3.
representative_least <- function(q) if (q == 1L) 1L else min(q %/% 2L, 3L)

# Representatives are averages, whose differences scatter less than those
# of single samples: a narrower window than the samples' own.
between_cluster_window <- 1

# Keeps an edge whose residual is 0 from taking an infinite weight.
reweighting_floor <- 0.0001

# The weight of an edge in a reweighting step, from its residual.
reweighted <- function(residual) 1 / (abs(residual) + reweighting_floor)

# The estimator of the pairs of cluster representatives, whose finiteness is
# `all_finite`.
representative_estimator <- function(estimator, all_finite) {
  if (!is.null(estimator$arguments$threshold_std)) {
    estimator$arguments$threshold_std <- between_cluster_window
  }
  estimator$arguments$na_mode <- finite_mode(all_finite)
  estimator
}

# The clusters (`members`, a list of column positions) in the order the
# all-pairs routine takes them: by their labels among the linked samples
# alone, as linked_labels() numbers them.
cluster_order <- function(members, clusters, unlinked) {
  labels <- rep(Inf, length(unlinked))
  labels[!unlinked] <- linked_labels(clusters, unlinked)
  order(vapply(members, function(columns) min(labels[columns]), 0))
}

# The representative of the cluster of `columns` of `source`, whose offsets
# are `offsets`; a lone member represents its cluster by its own values.
# Read in blocks of rows, since a large cluster's columns need not fit in
# memory at once.
representative <- function(source, columns, offsets) {
  q <- length(columns)
  if (q == 1L) return(column_block(source, columns)[, 1L])
  rows_per_block <- block_width(q)
  starts <- seq(1L, nrow(source), by = rows_per_block)
  unlist(lapply(starts, function(start) {
    rows <- start:min(nrow(source), start + rows_per_block - 1L)
    trimmed_row_means(as.matrix(source[rows, columns, drop = FALSE]), representative_least(q),
                      offsets)
  }), use.names = FALSE)
}

# The trimmed mean of each row of `block` less `offsets` (one per column)
# over its finite values, NaN where fewer than `least` are finite: to the
# bit what the library's estimator of one vector gives for each row
# (test-representatives.R calls it on every row). As in the routine,
# whether to trim at all is decided once for the block (when its columns
# times the trim reach 1), and floor(n * trim) values are cut from each end
# of a row of n.
#
# A cluster's rows are short (one value per member) and many, and a routine
# call costs more than a short row's values. The pairwise routine of the
# same measure estimates a pair by that very estimator on the difference of
# its two columns, so the block is turned on its side, each row a column,
# beside a column of zeros: a row's estimate against the zeros is its own
# (a value less zero is that value, to the bit). A call estimates every pair
# of the columns it is given, so the rows go in runs, as long as
# rows_per_call() finds worth the pairs of rows it estimates for nothing.
trimmed_row_means <- function(block, least, offsets = 0) {
  routine <- if (ncol(block) * representative_trim >= 1) {
    function(x, cols) routines$pairdiff$trimmedmean(x, cols, least, representative_trim, "present")
  } else {
    function(x, cols) routines$pairdiff$mean(x, cols, least, "present")
  }
  # One row of padding makes a matrix the routine takes of a lone member's
  # rows; it is a missing value, set aside as the routine sets aside every
  # missing value, behind the others.
  sideways <- pairwise_source(cbind(0, t(block - rep(offsets, each = nrow(block)))), FALSE)$source
  n_rows <- nrow(block)
  per_call <- rows_per_call(ncol(block))
  unlist(lapply(seq.int(1L, n_rows, by = per_call), function(first) {
    routine(sideways, c(1L, seq.int(first, min(n_rows, first + per_call - 1L)) + 1L))[-1L, 1L]
  }), use.names = FALSE)
}

# How many rows of a cluster of `members` one routine call takes: the run
# of m rows costs c + p m (m + 1) / 2 for a call's own cost c and a pair's
# p, least per row at about sqrt(2 c / p). Measured on this project's
# machine: c about 10 us, p about 17 ns a member (bench/README.md, "Small
# clusters on the partners path"); so 9 rows at 13 members, 4 at 60, one
# from 1200 on.
rows_per_call <- function(members) max(1L, as.integer(sqrt(1200 / members)))
