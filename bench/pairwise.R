# The pairwise difference matrices against the best loop a user could write
# in R for the same matrix. run.R starts this script once per thread count
# (OMP_NUM_THREADS), since the OpenMP runtime reads it once, at load.
source(file.path("bench", "common.R"))
banner("pairwise matrices against R loops")
cat(sprintf("matrixStats %s\n", packageVersion("matrixStats")))
set.seed(2)

# Each loop computes the lower triangle only: column j minus every earlier
# column, one matrix of differences per j.
lower_triangle_loop <- function(x, per_column) {
  for (j in 2:ncol(x)) per_column(x[, seq_len(j - 1), drop = FALSE] - x[, j])
}
density_mode <- function(d) {
  d <- d[!is.na(d)]
  dens <- density(d)
  dens$x[which.max(dens$y)]
}
madmean_in_r <- function(d, threshold = 3) {
  m <- median(d, na.rm = TRUE)
  w <- threshold * mad(d, center = m, na.rm = TRUE)
  mean(d[!is.na(d) & abs(d - m) <= w])
}

rows <- list()
rows_per_pair <- list()
note_pair_cost <- function(case, x, seconds) {
  pairs <- ncol(x) * (ncol(x) - 1) / 2
  rows_per_pair[[length(rows_per_pair) + 1]] <<- data.frame(
    case = case, size = paste(dim(x), collapse = " x "),
    ns_per_pair_and_row = sprintf("%.2f", seconds / (pairs * nrow(x)) * 1e9))
}
n_rows <- sized(5000, 2000)
for (missing in c(0, 0.1)) {
  label <- if (missing > 0) "10% NA" else "no NA"
  na_mode <- if (missing > 0) "present" else "unchecked"
  na_rm <- missing > 0
  x <- data_matrix(n_rows, sized(200, 40), missing)
  size <- paste(dim(x), collapse = " x ")

  times <- median_times(
    velmora = routine("pairdiff_median", x, NULL, 1L, na_mode),
    `matrixStats::colMedians loop` =
      lower_triangle_loop(x, function(d) matrixStats::colMedians(d, na.rm = na_rm)),
    iterations = 3)
  rows[[length(rows) + 1]] <- comparison_row(paste("median,", label), size, times)
  note_pair_cost(paste("median,", label), x, times[[1]])

  times <- median_times(
    velmora = routine("pairdiff_mean", x, NULL, 1L, na_mode),
    `colMeans loop` = lower_triangle_loop(x, function(d) colMeans(d, na.rm = na_rm)),
    iterations = 3)
  rows[[length(rows) + 1]] <- comparison_row(paste("mean,", label), size, times)
  note_pair_cost(paste("mean,", label), x, times[[1]])

  times <- median_times(
    velmora = routine("pairdiff_trimmedmean", x, NULL, 1L, 0.2, na_mode),
    `apply(d, 2, mean, trim = 0.2) loop` =
      lower_triangle_loop(x, function(d) apply(d, 2, mean, trim = 0.2, na.rm = na_rm)),
    iterations = 3)
  rows[[length(rows) + 1]] <- comparison_row(paste("trimmed mean,", label), size, times)
  note_pair_cost(paste("trimmed mean,", label), x, times[[1]])

  # A density() per pair is slow in R: fewer columns keep the run short.
  small <- x[, seq_len(sized(40, 15))]
  small_size <- paste(dim(small), collapse = " x ")
  times <- median_times(
    velmora = routine("pairdiff_madmean", small, NULL, 1L, 3, na_mode),
    `median, mad, window mean per pair` =
      lower_triangle_loop(small, function(d) apply(d, 2, madmean_in_r)),
    iterations = 3)
  rows[[length(rows) + 1]] <- comparison_row(paste("MAD-trimmed mean,", label), small_size, times)
  note_pair_cost(paste("MAD-trimmed mean,", label), small, times[[1]])

  times <- median_times(
    velmora = routine("pairdiff_mode", small, NULL, 1L, 200L, 1, 3, "nrd", 0.7, na_mode),
    `density() mode per pair` = lower_triangle_loop(small, function(d) apply(d, 2, density_mode)),
    iterations = 3)
  rows[[length(rows) + 1]] <- comparison_row(paste("mode nrd,", label), small_size, times)
  note_pair_cost(paste("mode nrd,", label), small, times[[1]])
}
print_table(rows)
cat("\nvelmora's cost per pair and row:\n")
print_table(rows_per_pair)
cat(sprintf("load at the end %s\n", load_average()))
