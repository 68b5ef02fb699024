# What a normalisation is expected to cost, so that a long run (typically a
# table with samples in rows, read as thousands of samples) is announced
# before it starts rather than discovered after minutes of silence.
#
# The model has two parts. The pairwise stage estimates every pair of
# samples of a cluster, c (c - 1) / 2 pairs, each costing a fixed amount plus
# an amount per feature, spread over the threads. The graph solves
# factorise a dense (c - 1) x (c - 1) matrix 1 + niter_irls times per
# cluster and once more between the clusters, which grows as c^3.

# Seconds per pair and per feature of a pair, on one thread, for each
# measure at its default tuning. Fitted to pairwise_differences() on
# 20000 x 60, 2000 x 100 and 24 x 600 matrices with 10 % missing values on
# the project's 2-core machine, shared with other jobs at the time (load
# average about 6.5): the per-pair part from the 24-row run, the per-feature
# part from the 20000-row one. An idle machine is up to several times
# faster. bench/cost.R repeats the measurements and prints them beside the
# model.
seconds_per_pair <- c(mean = 1.3e-6, median = 4.4e-6, trimmedmean = 6.2e-6,
                      madmean = 7.8e-6, mode = 1.0e-4)
seconds_per_pair_feature <- c(mean = 4.4e-8, median = 4.5e-8, trimmedmean = 1.5e-7,
                              madmean = 1.4e-7, mode = 2.3e-7)

# Seconds per c^3 of one graph solve over c samples with the LAPACK R was
# built with, from solve_offsets() at c = 800 and 1600 on the same machine
# (0.9 s and 7.8 s). An optimised BLAS is several times faster.
seconds_per_solve_cube <- 1.8e-9

# Runs expected to take longer than this many seconds are announced.
cost_message_seconds <- 10

# The expected seconds of normalising `n_rows` features in clusters of the
# given sizes on `threads` threads.
expected_seconds <- function(n_rows, sizes, method, niter_irls, threads) {
  pairs <- sum(sizes * (sizes - 1) / 2)
  pairwise <- pairs * (seconds_per_pair[[method]] + n_rows * seconds_per_pair_feature[[method]])
  solved <- c(sizes[sizes > 1], if (length(sizes) > 1L) length(sizes))
  solves <- (1 + niter_irls) * sum(solved^3) * seconds_per_solve_cube
  pairwise / threads + solves
}

# The threads the pairwise stage runs on: the OpenMP default, which is the
# number of processors unless OMP_NUM_THREADS sets it.
pairwise_threads <- function() {
  requested <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS", "")))
  if (!is.na(requested) && requested > 0L) return(requested)
  max(1L, parallel::detectCores(logical = TRUE), na.rm = TRUE)
}

# The text announcing a long run.
cost_text <- function(seconds, n_samples) {
  sprintf(paste("This normalisation of %d samples is expected to take about %s.",
                "velmora() expects samples in columns and features in rows;",
                "transpose `x` if it holds samples in rows."),
          n_samples, format_seconds(seconds))
}

format_seconds <- function(seconds) {
  if (seconds < 120) return(sprintf("%.0f s", seconds))
  if (seconds < 7200) return(sprintf("%.0f min", seconds / 60))
  sprintf("%.1f h", seconds / 3600)
}

# One message of class `velmora_cost_message` before a run expected to take
# longer than cost_message_seconds. `labels` are the cluster labels of the
# samples normalised (NULL: one cluster of `n_samples`).
inform_cost <- function(n_rows, labels, n_samples, method, niter_irls) {
  sizes <- if (is.null(labels)) n_samples else as.vector(table(labels))
  seconds <- expected_seconds(n_rows, sizes, method, niter_irls, pairwise_threads())
  if (seconds > cost_message_seconds) {
    message(structure(
      class = c("velmora_cost_message", "message", "condition"),
      list(message = paste0(cost_text(seconds, n_samples), "\n"), call = NULL)))
  }
}
