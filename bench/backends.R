# velmora(partners = 20) on backends, side by side in one process:
#  1. MulticoreParam(2) against SerialParam() at 20 000 samples x 2000
#     features (10 % NA, median): the task stage (run_tasks(), from the
#     fork of BiocParallel's workers, which read x where it lies, to the
#     last result) and the whole call, and
#     whether the offsets are identical, over alternating rounds. The
#     forked run goes first, before this process has started a thread team.
#     What the machine charges for a page touched for the first time is
#     printed beside them: it is what a forked worker pays for the columns it
#     reads and what every fresh copy of a large matrix costs.
#  2. The bytes a BatchtoolsParam's registry holds once its jobs are done
#     (local "multicore" cluster, 2 workers), for an HDF5-backed x and for
#     the same values as a plain matrix.
#
#   Rscript bench/backends.R                (about 4 minutes on 2 cores)
#   VELMORA_BENCH_QUICK=1 Rscript bench/backends.R
source(file.path("bench", "common.R"))
suppressPackageStartupMessages({
  library(BiocParallel)
  library(HDF5Array)
})

namespace <- asNamespace("velmora")

# Replaces a function of velmora's namespace by `wrapper(original)` while
# `expr` runs.
with_wrapped <- function(name, wrapper, expr) {
  original <- get(name, envir = namespace)
  utils::assignInNamespace(name, wrapper(original), "velmora")
  on.exit(utils::assignInNamespace(name, original, "velmora"))
  expr
}

# The call's elapsed time and that of its task stages (summed).
staged <- function(expr) {
  stage <- 0
  with_wrapped("run_tasks", function(original) function(...) {
    started <- proc.time()[["elapsed"]]
    on.exit(stage <<- stage + proc.time()[["elapsed"]] - started)
    original(...)
  }, {
    started <- proc.time()[["elapsed"]]
    fit <- suppressMessages(expr)
    list(fit = fit, stage = stage, call = proc.time()[["elapsed"]] - started)
  })
}

# The bytes in the registry directory once every job has finished, before
# velmora removes it.
registry_bytes <- function(expr) {
  bytes <- NA
  tasks <- 0L
  with_wrapped("wait_for_jobs", function(original) function(ids, registry, backend) {
    original(ids, registry, backend)
    files <- list.files(registry$file.dir, recursive = TRUE, full.names = TRUE, all.files = TRUE)
    bytes <<- sum(file.size(files))
    tasks <<- tasks + nrow(ids)
  }, {
    fit <- suppressMessages(expr)
    list(fit = fit, bytes = bytes, tasks = tasks)
  })
}

cat(sprintf("velmora %s, BiocParallel %s, batchtools %s, HDF5Array %s, R %s, %d cores\n",
            packageVersion("velmora"), packageVersion("BiocParallel"),
            packageVersion("batchtools"), packageVersion("HDF5Array"),
            getRversion(), parallel::detectCores()))
cat("uptime:", system("uptime", intern = TRUE), "\n")

rows <- sized(2000, 500)
cols <- sized(20000, 2000)
set.seed(5)
x <- data_matrix(rows, cols, missing = 0.1, mean = 20)

banner(sprintf("MulticoreParam(2) against SerialParam(), %d features x %d samples, partners = 20",
               rows, cols))
# Loads what the first call would load (Matrix, the sparse solve), so that
# neither side pays for it.
invisible(suppressMessages(velmora(x[, 1:200], partners = 20)))
# Rounds alternate between the two, so that a change in the machine's load
# or in the state of the allocator strikes both alike; the best and the
# median round are printed.
rounds <- sized(3L, 1L)
forked <- serial <- list()
for (round in seq_len(rounds)) {
  forked[[round]] <- staged(velmora(x, "median", partners = 20, BPPARAM = MulticoreParam(2)))
  serial[[round]] <- staged(velmora(x, "median", partners = 20, BPPARAM = SerialParam()))
}
summary_of <- function(runs, what) {
  times <- vapply(runs, `[[`, 0, what)
  c(best = min(times), median = stats::median(times))
}
cells <- function(what) {
  s <- summary_of(serial, what)
  f <- summary_of(forked, what)
  c(sprintf("%.1f s (median %.1f s)", s[["best"]], s[["median"]]),
    sprintf("%.1f s (median %.1f s)", f[["best"]], f[["median"]]),
    sprintf("%.2fx (median %.2fx)", s[["best"]] / f[["best"]], s[["median"]] / f[["median"]]))
}
cat(sprintf("best and median of %d alternating rounds\n", rounds))
print(data.frame(
  backend = c("SerialParam()", "MulticoreParam(2)", "ratio"),
  task_stage = cells("stage"),
  whole_call = cells("call")
), row.names = FALSE, right = FALSE)
cat("identical offsets:", all(vapply(c(forked, serial), function(run) {
  identical(run$fit$offsets, serial[[1]]$fit$offsets)
}, TRUE)), "\n")
cat(sprintf("first touch of a page: %.1f microseconds\n", page_touch_cost()))
cat("uptime:", system("uptime", intern = TRUE), "\n")

h5_cols <- sized(5000, 1000)
banner(sprintf("bytes in a batchtools registry, %d features x %d samples, partners = 20",
               rows, h5_cols))
plain <- x[, seq_len(h5_cols)]
on_file <- writeHDF5Array(plain, filepath = tempfile(fileext = ".h5"), name = "x")
batch <- function() {
  BatchtoolsParam(2, cluster = "multicore",
                  registryargs = batchtoolsRegistryargs(file.dir = tempfile()))
}
runs <- list(hdf5 = registry_bytes(velmora(on_file, partners = 20, BPPARAM = batch())),
             matrix = registry_bytes(velmora(plain, partners = 20, BPPARAM = batch())))
values_bytes <- 8 * as.double(length(plain))
print(data.frame(
  x = names(runs),
  tasks = vapply(runs, `[[`, 0L, "tasks"),
  registry = vapply(runs, function(r) sprintf("%.1f MB", r$bytes / 1e6), ""),
  share_of_x = vapply(runs, function(r) sprintf("%.2f %%", 100 * r$bytes / values_bytes), ""),
  per_task = vapply(runs, function(r) sprintf("%.1f kB", r$bytes / r$tasks / 1e3), ""),
  target = vapply(runs, function(r) sprintf("%.1f MB", (0.01 * values_bytes + 1e5 * r$tasks) / 1e6), "")
), row.names = FALSE, right = FALSE)
cat(sprintf("x holds %.1f MB of values; HDF5 offsets identical to the matrix's: %s\n",
            values_bytes / 1e6, identical(runs$hdf5$fit$offsets, runs$matrix$fit$offsets)))
cat("uptime:", system("uptime", intern = TRUE), "\n")
