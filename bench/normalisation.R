# Whole normalisations against limma's median scaling and a plain
# column-median subtraction, the cost floor of any median normalisation
# (different, simpler methods: the gap shows what robustness costs). The
# data are positive log-scale intensities with 10 % missing values.
source(file.path("bench", "common.R"))
banner("normalisations against limma and a column-median subtraction")
set.seed(3)

if (!requireNamespace("limma", quietly = TRUE)) stop("limma is needed: apt-get install r-bioc-limma")

subtract_column_medians <- function(x) {
  x - rep(matrixStats::colMedians(x, na.rm = TRUE), each = nrow(x))
}

rows <- list()
for (n_cols in sized(c(100, 400), c(20, 40))) {
  x <- data_matrix(sized(20000, 5000), n_cols, missing = 0.1, mean = 20)
  size <- paste(dim(x), collapse = " x ")
  # The routines normalise in place: they work on a copy, made once.
  # Normalising an already normalised matrix takes the same work.
  work <- x + 0
  times <- c(median_times(
    `column-median subtraction` = subtract_column_medians(x),
    `limma::normalizeMedianValues` = limma::normalizeMedianValues(x)),
    median_times(
      `velmora median` = routine("velmora_median", work, NULL, 10L, 10L, "present"),
      `velmora mean` = routine("velmora_mean", work, NULL, 10L, 10L, "present"),
      `velmora trimmed mean` = routine("velmora_trimmedmean", work, NULL, 10L, 0.2, 10L,
                                       "present"),
      `velmora MAD-trimmed mean` = routine("velmora_madmean", work, NULL, 10L, 3, 10L,
                                           "present"),
      `velmora mode nrd` = routine("velmora_mode", work, NULL, 10L, 200L, 1, 3, "nrd", 0.7,
                                   10L, "present"),
      iterations = sized(3, 1)))
  rows[[length(rows) + 1]] <- data.frame(
    method = names(times), size = size, time = format_time(times),
    `x column medians` = sprintf("%.1f", times / times[[1]]),
    `x limma` = sprintf("%.1f", times / times[[2]]), check.names = FALSE)
}
print_table(rows)
cat("\nx column medians, x limma: how many times longer than that method\n")
cat(sprintf("matrixStats %s; load at the end %s\n", packageVersion("matrixStats"),
            load_average()))
