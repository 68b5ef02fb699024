# The vector estimators against what base R offers for the same job, on
# vectors with 10 % missing values.
source(file.path("bench", "common.R"))
banner("vector estimators against base R")
set.seed(1)

density_mode <- function(x) {
  d <- density(x, na.rm = TRUE)
  d$x[which.max(d$y)]
}
# The MAD-trimmed mean as a user would write it.
madmean_in_r <- function(x, threshold = 3) {
  m <- median(x, na.rm = TRUE)
  w <- threshold * mad(x, center = m, na.rm = TRUE)
  mean(x[!is.na(x) & abs(x - m) <= w])
}
mode_of <- function(x, method) routine("vector_mode", x, 1L, 200L, 1, 3, method, 0.7, "present")

rows <- list()
for (n in sized(c(1e3, 1e5, 1e7), c(1e3, 1e5))) {
  x <- numbers(n, missing = 0.1)
  size <- format(n, scientific = TRUE)
  slow <- if (n >= 1e7) 3 else NULL
  rows[[length(rows) + 1]] <- comparison_row("median", size, median_times(
    velmora = routine("vector_median", x, 1L, "present"),
    `median(x, na.rm = TRUE)` = median(x, na.rm = TRUE), iterations = slow))
  rows[[length(rows) + 1]] <- comparison_row("mean", size, median_times(
    velmora = routine("vector_mean", x, 1L, "present"),
    `mean(x, na.rm = TRUE)` = mean(x, na.rm = TRUE), iterations = slow))
  rows[[length(rows) + 1]] <- comparison_row("trimmed mean 0.2", size, median_times(
    velmora = routine("vector_trimmedmean", x, 1L, 0.2, "present"),
    `mean(x, trim = 0.2, na.rm = TRUE)` = mean(x, trim = 0.2, na.rm = TRUE),
    iterations = slow))
  rows[[length(rows) + 1]] <- comparison_row("MAD-trimmed mean 3", size, median_times(
    velmora = routine("vector_madmean", x, 1L, 3, "present"),
    `median, mad, mean of window` = madmean_in_r(x), iterations = slow))
  reference <- median_times(`density() mode` = density_mode(x), iterations = slow)
  for (method in c("nrd_fastest", "nrd_fast", "nrd")) {
    times <- c(median_times(velmora = mode_of(x, method), iterations = slow), reference)
    rows[[length(rows) + 1]] <- comparison_row(paste("mode", method), size, times)
  }
}
print_table(rows)
