# The partners path without a backend on the machine's cores, as measured
# for the choice of how its tasks use them: one engine thread per task (what
# velmora does since), forked workers by whole task with a team of one each
# (the trial of commit 19eea1a), and each task's selections on the
# session's teams of two threads (velmora until then); all in the build of
# commit 19eea1a, which has the three (run it with R_LIBS naming a library
# with that build), each run in its own fresh Rscript, configurations
# alternating, on the machine as it is and beside a process that keeps one
# core busy (`yes > /dev/null`, started and killed here). Prints the best
# elapsed and CPU time (the process's and its children's), whether the
# offsets are identical to one thread's, the load and the versions.
#
#   R_LIBS=<library with 19eea1a> Rscript bench/session-forks.R
#   (VELMORA_BENCH_ROUNDS, default 2; VELMORA_BENCH_QUICK=1 for the small
#   shape only, VELMORA_BENCH_SHAPE=RxC for one shape)
quick <- nzchar(Sys.getenv("VELMORA_BENCH_QUICK"))
rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", "2"))
shapes <- list(c(1000, 1500), c(2923, 5000), c(2923, 54219))
if (quick) shapes <- shapes[1]
# One shape alone, as "rows x columns".
only <- Sys.getenv("VELMORA_BENCH_SHAPE")
if (nzchar(only)) shapes <- list(as.numeric(strsplit(only, "x")[[1]]))
configurations <- c(one = "velmora_threads(1)", forks = "velmora_threads(2)",
                    threads = "velmora_threads(2); assignInNamespace('fork_value_limit', Inf, 'velmora')")

run_one <- function(shape, setup) {
  out <- tempfile(fileext = ".rds")
  script <- sprintf(paste(
    "suppressPackageStartupMessages(library(velmora)); %s;",
    "set.seed(1); x <- matrix(rnorm(%d * %d, 20), %d); x[sample.int(length(x), length(x) %%/%% 10)] <- NA;",
    "fit <- velmora(x, 'median', partners = 20); t0 <- proc.time();",
    "fit <- velmora(x, 'median', partners = 20); t <- proc.time() - t0;",
    "saveRDS(list(elapsed = t[['elapsed']], cpu = sum(t[c(1, 2, 4, 5)], na.rm = TRUE),",
    "offsets = fit$offsets), %s)"), setup, shape[1], shape[2], shape[1], deparse(out))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)))
  readRDS(out)
}

measure <- function(busy) {
  if (busy) {
    busy_pid <- as.integer(system("yes > /dev/null & echo $!", intern = TRUE))
    on.exit(tools::pskill(busy_pid))
  }
  rows <- list()
  for (shape in shapes) {
    runs <- list()
    for (round in seq_len(rounds)) for (name in names(configurations)) {
      runs[[name]][[round]] <- run_one(shape, configurations[[name]])
    }
    best <- vapply(runs, function(r) min(vapply(r, `[[`, 0, "elapsed")), 0)
    cpu <- vapply(runs, function(r) min(vapply(r, `[[`, 0, "cpu")), 0)
    same <- vapply(runs, function(r) identical(r[[1]]$offsets, runs$one[[1]]$offsets), TRUE)
    rows[[length(rows) + 1]] <- data.frame(
      shape = paste(shape, collapse = " x "), busy = busy,
      one = best[["one"]], forks = best[["forks"]], threads = best[["threads"]],
      "one / forks" = best[["one"]] / best[["forks"]],
      "one / threads" = best[["one"]] / best[["threads"]],
      cpu_one = cpu[["one"]], cpu_forks = cpu[["forks"]], cpu_threads = cpu[["threads"]],
      identical = all(same), load = readLines("/proc/loadavg"), check.names = FALSE)
  }
  do.call(rbind, rows)
}

cat(sprintf("%s; velmora %s, R %s; uptime: %s\n",
            format(Sys.time(), tz = "UTC", usetz = TRUE), packageVersion("velmora"),
            getRversion(), system("uptime", intern = TRUE)))
print(rbind(measure(busy = FALSE), measure(busy = TRUE)), digits = 3, row.names = FALSE)
