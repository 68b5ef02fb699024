# The representative of a cluster, by which the clusters are aligned with
# each other: the row-wise 20 % trimmed mean of its q linked members after
# their offsets within it, where a row has at least
# representative_least(q) finite values; a lone member represents its
# cluster by its own values. The engine keeps its own copy of this rule for
# the all-pairs design (test-representatives.R holds the two together).

representative_trim <- 0.2

# The fewest finite values a row needs for a representative of q members:
# more as the cluster grows, up to 3.
representative_least <- function(q) if (q == 1L) 1L else min(q %/% 2L, 3L)

# The representative of the cluster of `columns` of `source`, whose offsets
# are `offsets`. Read in blocks of rows, since a large cluster's columns
# need not fit in memory at once.
representative <- function(source, columns, offsets) {
  q <- length(columns)
  if (q == 1L) return(column_block(source, columns)[, 1L])
  rows_per_block <- max(1L, 2^22 %/% q)
  starts <- seq(1L, nrow(source), by = rows_per_block)
  unlist(lapply(starts, function(start) {
    rows <- start:min(nrow(source), start + rows_per_block - 1L)
    block <- as.matrix(source[rows, columns, drop = FALSE]) - rep(offsets, each = length(rows))
    trimmed_row_means(block, representative_least(q))
  }), use.names = FALSE)
}

# The trimmed mean of each row of `block` over its finite values, NaN where
# fewer than `least` are finite. As in the engine, whether to trim at all is
# decided once for the block (when its columns times the trim reach 1), and
# floor(n * trim) values are cut from each end of a row of n. Each row is
# sorted once, all rows together, so no R call is made per row.
trimmed_row_means <- function(block, least) {
  n_rows <- nrow(block)
  block[!is.finite(block)] <- NA
  finite <- rowSums(!is.na(block))
  sorted <- matrix(block[order(row(block), block, na.last = TRUE)], n_rows, ncol(block),
                   byrow = TRUE)
  cut <- if (ncol(block) * representative_trim >= 1) floor(finite * representative_trim) else 0
  kept <- col(sorted) > cut & col(sorted) <= finite - cut
  sorted[!kept] <- 0
  means <- rowSums(sorted) / (finite - 2 * cut)
  means[finite < least] <- NaN
  means
}
