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
# measure at its default tuning, on the project's 2-core machine when quiet
# (load 0.3): the per-feature part from the pairwise and normalisation
# timings in bench/README.md (5000 x 200 on one thread, 20000 x 400 on two),
# the per-pair part from whole runs of 3000 samples x 24 features (73 s with
# the median, 85 s with the mode, most of it in the solves). On a machine busy
# with other jobs the same runs took up to ten times as long; bench/cost.R
# prints fresh measurements beside the model.
seconds_per_pair <- c(mean = 1e-6, median = 3.5e-6, trimmedmean = 5e-6, madmean = 6e-6,
                      mode = 1e-5)
seconds_per_pair_feature <- c(mean = 2.5e-9, median = 2.5e-9, trimmedmean = 1.45e-8,
                              madmean = 1.4e-8, mode = 2.1e-8)

# Seconds of one call of a pairwise routine from a task beyond its pairs'
# work: about 10 us for the call itself (one pair of 300 to 3000 features
# on the same machine), and as much again for what a task and the design do
# per group in R, judged from whole runs against a reference
# (bench/README.md, "Growing cohorts", with the date and load).
seconds_per_routine_call <- 3e-5

# Seconds per c^3 of one graph solve over c samples with R's reference
# LAPACK on the same machine: one reweighting step took 0.72 s at c = 1600
# and 7.3 s at c = 3200, 11 solves 0.22 s at c = 400. An optimised BLAS is
# several times faster.
seconds_per_solve_cube <- 2.5e-10

# Runs expected to take longer than this many seconds are announced.
cost_message_seconds <- 10

# The expected seconds of normalising `n_rows` features in clusters of the
# given sizes on `threads` threads.
# A cluster's pairs run on the team the engine opens for it.
expected_seconds <- function(n_rows, sizes, method, niter_irls, threads) {
  pairs <- sizes * (sizes - 1) / 2
  pairwise <- pairs * (seconds_per_pair[[method]] + n_rows * seconds_per_pair_feature[[method]])
  solved <- c(sizes[sizes > 1], if (length(sizes) > 1L) length(sizes))
  solves <- (1 + niter_irls) * sum(solved^3) * seconds_per_solve_cube
  sum(pairwise / engine_team(sizes, n_rows, threads)) + solves
}

format_seconds <- function(seconds) {
  if (seconds < 120) return(sprintf("%.0f s", seconds))
  if (seconds < 7200) return(sprintf("%.0f min", seconds / 60))
  sprintf("%.1f h", seconds / 3600)
}

# One message of class `velmora_cost_message` before a run expected to take
# longer than cost_message_seconds. `labels` are the cluster labels of the
# samples normalised (NULL: one cluster of `n_samples`).
announce_cost <- function(n_rows, labels, n_samples, method, niter_irls) {
  sizes <- if (is.null(labels)) n_samples else as.vector(table(labels))
  seconds <- expected_seconds(n_rows, sizes, method, niter_irls, velmora_threads())
  if (seconds > cost_message_seconds) inform_cost(seconds, n_samples)
}
