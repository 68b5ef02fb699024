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
#
# With the library of an earlier build in VELMORA_BENCH_BEFORE_LIBRARY, the
# runs against the reference alone, that build against the installed one:
# one new sample and all of them, each run in a fresh process without a
# backend, the builds alternating (which goes first swaps from round to
# round). Each run reports the pairs its tasks estimated, its time (elapsed
# and CPU) and its peak resident size beyond what the process held before
# the call (the peak reset just before it); the table ends with whether the
# two builds gave the same offsets.
#
#   VELMORA_BENCH_BEFORE_LIBRARY=/tmp/lib-before Rscript bench/reference.R
#   (VELMORA_BENCH_ROUNDS, default 3; VELMORA_BENCH_QUICK=1 for small sizes)
source(file.path("bench", "common.R"))

rows <- sized(1000L, 300L)
n_reference <- sized(20000L, 2000L)
n_new <- sized(1000L, 100L)
seeds <- sized(1:3, 1:2)
partners <- 20L
serial <- nzchar(Sys.getenv("VELMORA_BENCH_SERIAL"))
backend <- if (serial) BiocParallel::SerialParam()

simulate <- function(seed, n_rows = rows, cols = n_reference + n_new) {
  set.seed(seed)
  shifts <- rnorm(cols, sd = 0.5)
  raised <- seq_len(n_rows) <= 0.1 * n_rows
  x <- rnorm(n_rows, mean = 22, sd = 2) +
    outer(ifelse(raised, 1, 0), rep(c(FALSE, TRUE), length.out = cols)) +
    rep(shifts, each = n_rows) + matrix(rnorm(n_rows * cols, sd = 0.3), n_rows, cols)
  lost <- runif(length(x)) < plogis((quantile(x, 0.1) - x) / 0.7)
  x[lost] <- NA
  dimnames(x) <- list(sprintf("f%04d", seq_len(n_rows)), sprintf("s%05d", seq_len(cols)))
  list(x = x, shifts = shifts)
}

if (is_worker() && nzchar(Sys.getenv("VELMORA_BENCH_BUILDS"))) {
  job <- readRDS(Sys.getenv("VELMORA_BENCH_JOB"))
  new <- job$x_new
  reference <- job$reference
  # The pairs the call's tasks estimate: every pair of every group they run.
  estimated <- new.env()
  estimated$pairs <- 0
  suppressMessages(trace("run_tasks", bquote(assign("pairs", .(estimated)$pairs +
    sum(vapply(tasks, function(task) sum(choose(lengths(task$groups), 2)), 0)),
    envir = .(estimated))), where = asNamespace("velmora"), print = FALSE))
  loadNamespace("Matrix")
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  before <- status_kib("VmRSS")
  times <- system.time(fit <- velmora(new, reference = reference))
  save_result(list(seconds = times[["elapsed"]],
                   cpu = times[["user.self"]] + times[["sys.self"]],
                   peak_mib = (status_kib("VmHWM") - before) / 1024,
                   pairs = estimated$pairs, offsets = fit$offsets))
  quit(save = "no")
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

before_library <- Sys.getenv("VELMORA_BENCH_BEFORE_LIBRARY")
if (nzchar(before_library)) {
  libraries <- compared_libraries(before_library)
  cat(sprintf("R %s, Matrix %s, %d cores, VELMORA_NUM_THREADS=%s, page first touch %.1f us\n",
              getRversion(), packageVersion("Matrix"), parallel::detectCores(),
              Sys.getenv("VELMORA_NUM_THREADS", "(unset)"), page_touch_cost()))
  rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", "3"))
  job_file <- tempfile(fileext = ".rds")
  results <- list()
  # The shape above (one new sample and all 1000 against the mode's fit of
  # 20 000), and new samples as many and as large as the reference (2500
  # against a median fit of 2500, 5000 features: 95 MiB of new values).
  shapes <- list(
    list(rows = rows, n_reference = n_reference, added = unique(c(1L, n_new)), method = "mode"),
    list(rows = sized(5000L, 1000L), n_reference = sized(2500L, 500L),
         added = sized(2500L, 500L), method = "median")
  )
  for (shape in shapes) {
    banner(sprintf("runs against a %s fit of %d, %d features, partners = %d: earlier build against this one",
                   shape$method, shape$n_reference, shape$rows, partners))
    data <- simulate(1, shape$rows, shape$n_reference + max(shape$added))
    reference <- velmora(data$x[, seq_len(shape$n_reference)], shape$method, partners = partners)
    for (added in shape$added) {
      saveRDS(list(x_new = data$x[, shape$n_reference + seq_len(added), drop = FALSE],
                   reference = reference), job_file, compress = FALSE)
      runs <- list()
      for (round in seq_len(rounds)) {
        sides <- if (round %% 2 == 1) names(libraries) else rev(names(libraries))
        for (side in sides) {
          lib_path <- paste(c(libraries[[side]], .libPaths()), collapse = .Platform$path.sep)
          run <- run_worker("reference.R", c(R_LIBS = lib_path, VELMORA_BENCH_JOB = job_file,
                                             VELMORA_BENCH_BUILDS = "1"))
          cat(sprintf("  %d new, round %d, %-6s %7.2f s (CPU %6.2f s), peak +%6.1f MiB, %d pairs  (load %s)\n",
                      added, round, side, run$seconds, run$cpu, run$peak_mib, run$pairs,
                      load_average()))
          runs[[side]] <- c(runs[[side]], list(run))
        }
      }
      figure <- function(side, name) stats::median(vapply(runs[[side]], `[[`, 0, name))
      results[[length(results) + 1L]] <- data.frame(
        method = shape$method, rows = shape$rows, reference = shape$n_reference, new = added,
        pairs_before = runs$before[[1L]]$pairs, pairs_after = runs$after[[1L]]$pairs,
        seconds_before = figure("before", "seconds"), seconds_after = figure("after", "seconds"),
        speed_up = figure("before", "seconds") / figure("after", "seconds"),
        cpu_before = figure("before", "cpu"), cpu_after = figure("after", "cpu"),
        peak_mib_before = figure("before", "peak_mib"), peak_mib_after = figure("after", "peak_mib"),
        new_mib = 8 * shape$rows * added / 2^20,
        same_offsets = identical(runs$before[[1L]]$offsets, runs$after[[1L]]$offsets)
      )
    }
  }
  unlink(job_file)
  cat("\nmedians over the rounds:\n")
  print(format(do.call(rbind, results), digits = 3), row.names = FALSE)
  cat(sprintf("load at the end %s\n", load_average()))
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
