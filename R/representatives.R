# The representative of a cluster, by which the clusters are aligned with
# each other: the row-wise 20 % trimmed mean of its q linked members after
# their offsets within it, where a row has at least
# representative_least(q) finite values; a lone member represents its
# cluster by its own values. The row means are the engine's own estimators,
# as its all-pairs design applies them; the trim, the fewest values and the
# choice to trim at all are stated again there (test-representatives.R
# holds the two together).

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
    trimmed_row_means(as.matrix(source[rows, columns, drop = FALSE]), representative_least(q),
                      offsets)
  }), use.names = FALSE)
}

# The trimmed mean of each row of `block` less `offsets` (one per column)
# over its finite values, NaN where
# fewer than `least` are finite. As in the engine, whether to trim at all is
# decided once for the block (when its columns times the trim reach 1), and
# floor(n * trim) values are cut from each end of a row of n. A row is
# handed to the library's estimator of one vector, which selects rather
# than sorts: a cluster's rows are long (one value per member) and, next to
# the samples, few.
trimmed_row_means <- function(block, least, offsets = 0) {
  mean_of_row <- if (ncol(block) * representative_trim >= 1) {
    function(row) routines$vector$trimmedmean(row, least, representative_trim, "present")
  } else {
    function(row) routines$vector$mean(row, least, "present")
  }
  vapply(seq_len(nrow(block)), function(i) mean_of_row(block[i, ] - offsets), 0)
}
