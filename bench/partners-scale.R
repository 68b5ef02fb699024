# Time and peak memory of a whole normalisation against the number of
# samples c, for the sparse comparison design (`partners`) and for all pairs.
# Each call runs in a fresh process that resets its peak resident size just
# before the call and reads VmHWM after it, so "extra" is what the call adds
# to the input matrix. A series stops at the first call that exceeds the time
# limit (10 minutes; VELMORA_BENCH_LIMIT in seconds).
#
# CPU is the process's user and system time, threads included: on a shared
# machine it moves less with the load than the elapsed time does.
#
#   Rscript bench/partners-scale.R            (an hour or more on 2 cores)
#   VELMORA_BENCH_QUICK=1 Rscript bench/partners-scale.R
#   VELMORA_BENCH_PARTNERS=20                 the k of the partners path
source(file.path("bench", "common.R"))

partners <- as.integer(Sys.getenv("VELMORA_BENCH_PARTNERS", "20"))

if (is_worker()) {
  method <- Sys.getenv("VELMORA_BENCH_METHOD")
  rows <- as.integer(Sys.getenv("VELMORA_BENCH_ROWS"))
  cols <- as.integer(Sys.getenv("VELMORA_BENCH_COLS"))
  k <- if (Sys.getenv("VELMORA_BENCH_PATH") == "partners") partners else NULL
  set.seed(5)
  x <- data_matrix(rows, cols, missing = 0.1, mean = 20)
  invisible(gc())
  # Writing 5 to clear_refs resets the peak resident size to the current one.
  writeLines("5", "/proc/self/clear_refs")
  before <- status_kib("VmRSS")
  times <- system.time(velmora(x, method, partners = k))
  save_result(c(seconds = times[["elapsed"]], cpu = times[["user.self"]] + times[["sys.self"]],
                input = object.size(x) / 1024, extra = status_kib("VmHWM") - before))
} else {
  limit <- as.numeric(Sys.getenv("VELMORA_BENCH_LIMIT", "600"))
  banner(sprintf("time and peak memory against the samples c, partners = %d", partners))
  cat(sprintf("velmora %s, Matrix %s, R %s, %d cores, serial (no BPPARAM)\n",
              packageVersion("velmora"), packageVersion("Matrix"), getRversion(),
              parallel::detectCores()))
  # The two targets first (20 000 x 2000 and 100 000 x 1000), then the
  # series against c.
  series <- list(
    list(path = "partners", method = "median", rows = sized(2000L, 200L),
         cols = sized(20000L, 1000L)),
    list(path = "partners", method = "median", rows = sized(1000L, 100L),
         cols = sized(100000L, 2000L)),
    list(path = "all pairs", method = "median", rows = sized(2000L, 200L),
         cols = sized(c(250L, 500L, 1000L, 2000L, 4000L), c(100L, 200L))),
    list(path = "partners", method = "median", rows = sized(2000L, 200L),
         cols = sized(c(1000L, 2000L, 5000L, 10000L, 50000L, 100000L), 500L)),
    list(path = "partners", method = "mode", rows = sized(2000L, 200L),
         cols = sized(c(1000L, 5000L, 20000L), 500L)),
    list(path = "all pairs", method = "mode", rows = sized(2000L, 200L),
         cols = sized(c(250L, 500L, 1000L), 100L))
  )
  for (s in series) {
    for (cols in s$cols) {
      started <- Sys.time()
      used <- tryCatch(
        run_worker_limited("partners-scale.R", limit, c(
          VELMORA_BENCH_PATH = s$path, VELMORA_BENCH_METHOD = s$method,
          VELMORA_BENCH_ROWS = s$rows, VELMORA_BENCH_COLS = cols,
          VELMORA_BENCH_PARTNERS = partners)),
        error = function(e) NULL)
      if (is.null(used)) {
        cat(sprintf("%-9s %-6s %5d x %6d  over %.0f s (or failed); series stopped\n",
                    s$path, s$method, s$rows, cols, limit))
        break
      }
      cat(sprintf(paste("%-9s %-6s %5d x %6d  %7.1f s (CPU %7.1f s)  input %6.0f MiB",
                        "extra peak %6.0f MiB  (load %s)\n"),
                  s$path, s$method, s$rows, cols, used[["seconds"]], used[["cpu"]],
                  used[["input"]] / 1024, used[["extra"]] / 1024, load_average()))
    }
  }
}
