# A cohort that grows: 1000 new samples normalised against a fit of 20 000
# (`velmora(new, reference = fit)`) against a full re-run of all 21 000, with
# `partners = 20`. Simulated log intensities with known sample shifts, 10 %
# of the values missing (most at low intensity) and 10 % of the features
# raised in half of the samples. Each timed call runs in a fresh R process,
# the two kinds alternating (which goes first swaps from seed to seed), so
# that load from other work falls on both alike; the reference fit itself is
# made once per seed and not timed.
#
# Accuracy: the RMSE of the new samples' offsets against their true shifts,
# on the scale of the cohort they join. Offsets are determined up to one
# constant; for the run against the reference that constant is the
# reference's own (the mean of its offsets minus their true shifts), for the
# full re-run that of all its samples. So the figure includes how well the
# new samples line up with the published ones.
#
# Both runs use velmora()'s default backend (forked workers on Unix);
# VELMORA_BENCH_SERIAL=1 runs both in the session with SerialParam(), which
# leaves out what forking a process that holds the cohort costs.
#
#   Rscript bench/reference.R                   (about 10 minutes on 2 loaded cores)
#   VELMORA_BENCH_SERIAL=1 Rscript bench/reference.R
#   VELMORA_BENCH_QUICK=1 Rscript bench/reference.R
source(file.path("bench", "common.R"))

rows <- sized(1000L, 300L)
n_reference <- sized(20000L, 2000L)
n_new <- sized(1000L, 100L)
seeds <- sized(1:3, 1:2)
partners <- 20L
serial <- nzchar(Sys.getenv("VELMORA_BENCH_SERIAL"))
backend <- if (serial) BiocParallel::SerialParam()

simulate <- function(seed) {
  set.seed(seed)
  cols <- n_reference + n_new
  shifts <- rnorm(cols, sd = 0.5)
  raised <- seq_len(rows) <= 0.1 * rows
  x <- rnorm(rows, mean = 22, sd = 2) +
    outer(ifelse(raised, 1, 0), rep(c(FALSE, TRUE), length.out = cols)) +
    rep(shifts, each = rows) + matrix(rnorm(rows * cols, sd = 0.3), rows, cols)
  lost <- runif(length(x)) < plogis((quantile(x, 0.1) - x) / 0.7)
  x[lost] <- NA
  dimnames(x) <- list(sprintf("f%04d", seq_len(rows)), sprintf("s%05d", seq_len(cols)))
  list(x = x, shifts = shifts)
}

if (is_worker()) {
  job <- readRDS(Sys.getenv("VELMORA_BENCH_JOB"))
  new <- n_reference + seq_len(n_new)
  seconds <- system.time(offsets <- if (job$kind == "full") {
    velmora(job$x, partners = partners, BPPARAM = backend)$offsets
  } else {
    velmora(job$x[, new], reference = job$reference, BPPARAM = backend)$offsets
  })[["elapsed"]]
  save_result(list(seconds = seconds, offsets = offsets))
  quit(save = "no")
}

banner(sprintf("%d new samples against a fit of %d, %d features, partners = %d, %s",
               n_new, n_reference, rows, partners,
               if (serial) "SerialParam()" else "the default backend"))
cat(sprintf("R %s, velmora %s, Matrix %s, page first touch %.1f us\n",
            getRversion(), packageVersion("velmora"), packageVersion("Matrix"),
            page_touch_cost()))
rmse <- function(error) sqrt(mean(error^2))
results <- list()
for (seed in seeds) {
  data <- simulate(seed)
  old <- seq_len(n_reference)
  new <- n_reference + seq_len(n_new)
  reference <- velmora(data$x[, old], partners = partners)
  job_file <- tempfile(fileext = ".rds")
  kinds <- if (seed %% 2 == 1) c("full", "reference") else c("reference", "full")
  runs <- list()
  for (kind in kinds) {
    saveRDS(list(x = data$x, reference = reference, kind = kind), job_file, compress = FALSE)
    runs[[kind]] <- run_worker("reference.R", c(VELMORA_BENCH_JOB = job_file))
    cat(sprintf("  seed %d, %s: %.1f s (load %s)\n", seed, kind, runs[[kind]]$seconds,
                load_average()))
  }
  unlink(job_file)
  truth <- data$shifts
  full <- runs$full$offsets
  grown <- runs$reference$offsets
  results[[length(results) + 1L]] <- data.frame(
    seed = seed,
    full_s = runs$full$seconds, reference_s = runs$reference$seconds,
    time_ratio = runs$reference$seconds / runs$full$seconds,
    rmse_full = rmse(full[new] - truth[new] - mean(full - truth)),
    rmse_reference = rmse(grown - truth[new] - mean(reference$offsets - truth[old])),
    max_shift_reference = max(abs(grown - (full[new] - mean(full[old] - reference$offsets))))
  )
}
table <- do.call(rbind, results)
table$rmse_ratio <- table$rmse_reference / table$rmse_full
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\nmean time ratio %.3f, mean RMSE ratio %.2f (load %s at the end)\n",
            mean(table$time_ratio), mean(table$rmse_ratio), load_average()))
