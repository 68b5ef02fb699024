# How far the sparse comparison design (`partners = k`) lands from all pairs:
# simulated log intensities with known sample shifts, 10 % of the values
# missing (most of them at low intensity), and 20 % of the features truly
# changed between two groups of samples, mostly upwards. Each fit is scored by
# the RMSE of its recovered shifts against the true ones after removing one
# constant, which no method can recover, and by the same RMSE against the
# all-pairs offsets (how far the design alone moves the result).
#
#   Rscript bench/partners-accuracy.R         (about 15 minutes on 2 cores)
#   VELMORA_BENCH_QUICK=1 Rscript bench/partners-accuracy.R
source(file.path("bench", "common.R"))

simulate <- function(rows, cols, seed) {
  set.seed(seed)
  shifts <- rnorm(cols, sd = 0.5)
  group <- rep(1:2, length.out = cols)
  changed <- sample.int(rows, round(0.2 * rows))
  effect <- numeric(rows)
  effect[changed] <- rnorm(length(changed), mean = 1, sd = 0.5)
  x <- rnorm(rows, mean = 22, sd = 2) +
    outer(effect, group == 2) +
    rep(shifts, each = rows) +
    matrix(rnorm(rows * cols, sd = 0.3), rows, cols)
  # A value goes missing with a probability that falls with its intensity;
  # the detection threshold is chosen so that 10 % of the values go missing.
  missing_share <- function(threshold) mean(plogis((threshold - x) / 0.7))
  threshold <- uniroot(function(t) missing_share(t) - 0.1, range(x))$root
  x[runif(length(x)) < plogis((threshold - x) / 0.7)] <- NA
  list(x = x, shifts = shifts)
}

rmse <- function(estimate, truth) {
  error <- estimate - truth
  sqrt(mean((error - mean(error))^2))
}

rows <- sized(20000L, 2000L)
cols <- sized(400L, 100L)
banner(sprintf("partners against all pairs, %d x %d, 10 %% NA (intensity-dependent), 20 %% changed",
               rows, cols))
cat(sprintf("velmora %s, R %s, BiocParallel not used (serial), %d cores\n",
            packageVersion("velmora"), getRversion(), parallel::detectCores()))
data <- simulate(rows, cols, seed = 11)
column_medians <- apply(data$x, 2, median, na.rm = TRUE)
table <- list()
for (method in c("median", "mode")) {
  for (partners in list(NULL, 10L, 20L, 40L, 80L)) {
    seconds <- system.time(fit <- velmora(data$x, method, partners = partners))[["elapsed"]]
    if (is.null(partners)) all_pairs <- fit$offsets
    table[[length(table) + 1L]] <- data.frame(
      method = method, partners = if (is.null(partners)) "all pairs" else partners,
      pairs = if (is.null(partners)) cols * (cols - 1) / 2 else fit$edges[["within"]],
      rmse = sprintf("%.4f", rmse(fit$offsets, data$shifts)),
      `rmse vs all pairs` = sprintf("%.4f", rmse(fit$offsets, all_pairs)),
      seconds = sprintf("%.1f", seconds), check.names = FALSE)
  }
}
table[[length(table) + 1L]] <- data.frame(
  method = "column medians", partners = "", pairs = 0,
  rmse = sprintf("%.4f", rmse(column_medians, data$shifts)), `rmse vs all pairs` = "",
  seconds = "", check.names = FALSE)
print_table(table)
cat(sprintf("load at the end: %s\n", load_average()))
