# A cohort of 249 features x 500 000 samples (10 % NA), read from an HDF5
# file, normalised with `partners = 20` on a Slurm cluster, the jobs reading
# their own columns from the file, against the same call without a backend
# (this session, velmora_threads() threads). Also the per-job overhead, from
# runs too small to compute anything on 2, 4 and 8 workers. Needs a Slurm
# cluster (SLURM_CONF) and VELMORA_SLURM_SHARED, a directory its nodes
# share; tools/slurm-test.sh starts a one-node cluster and runs it:
#
#   tools/slurm-test.sh LIBRARY bench/slurm-cohort.R
#
# VELMORA_COHORT_SAMPLES sets a smaller cohort (default 500000).
source(file.path("bench", "common.R"))
suppressPackageStartupMessages({
  library(BiocParallel)
  library(HDF5Array)
})
shared <- Sys.getenv("VELMORA_SLURM_SHARED")
if (!nzchar(shared) || !nzchar(Sys.getenv("SLURM_CONF"))) {
  stop("run through tools/slurm-test.sh, or set SLURM_CONF and VELMORA_SLURM_SHARED")
}
n_samples <- as.integer(Sys.getenv("VELMORA_COHORT_SAMPLES", "500000"))
n_features <- 249L

slurm_param <- function(workers) {
  BatchtoolsParam(
    workers = workers, cluster = "slurm",
    template = system.file("templates", "slurm-simple.tmpl", package = "batchtools"),
    registryargs = batchtoolsRegistryargs(file.dir = tempfile(tmpdir = shared)),
    resources = list(walltime = 7200L, ncpus = 1L, memory = 4000L))
}

# The task stage of a call: from run_tasks()'s entry to its exit, summed
# over the call's stages (within clusters and between them).
stage <- new.env()
namespace <- asNamespace("velmora")
run_tasks <- get("run_tasks", namespace)
unlockBinding("run_tasks", namespace)
assign("run_tasks", function(...) {
  started <- Sys.time()
  on.exit(stage$seconds <- stage$seconds + as.numeric(Sys.time() - started, units = "secs"))
  run_tasks(...)
}, envir = namespace)

timed <- function(x, param) {
  stage$seconds <- 0
  gc()
  whole <- system.time(fit <- suppressMessages(velmora(x, "median", partners = 20, BPPARAM = param)))
  list(call = whole[["elapsed"]], tasks = stage$seconds, offsets = fit$offsets)
}

banner("the per-job overhead: 100 x 60 on 2, 4 and 8 workers")
cat(sprintf("velmora %s, batchtools %s, BiocParallel %s, HDF5Array %s, R %s, %s, %d cores\n",
            packageVersion("velmora"), packageVersion("batchtools"),
            packageVersion("BiocParallel"), packageVersion("HDF5Array"), getRversion(),
            system2("sinfo", "-V", stdout = TRUE), parallel::detectCores()))
set.seed(5)
tiny <- data_matrix(100L, 60L, missing = 0.1, mean = 20)
overhead <- do.call(rbind, lapply(c(2L, 4L, 8L), function(w) {
  data.frame(workers = w, load = load_average(), tasks = timed(tiny, slurm_param(w))$tasks)
}))
print(overhead, row.names = FALSE)
per_job <- stats::coef(stats::lm(tasks ~ workers, data = overhead))
cat(sprintf("per run %.2f s, per job %.2f s\n", per_job[[1]], per_job[[2]]))

banner(sprintf("%d x %d from an HDF5 file, partners = 20", n_features, n_samples))
file <- file.path(shared, "cohort.h5")
x <- data_matrix(n_features, n_samples, missing = 0.1, mean = 20) +
  rep(rnorm(n_samples), each = n_features)
# Chunks of whole columns, so that a job reads the chunks of its columns.
written <- system.time(
  h5 <- writeHDF5Array(x, file, "x", chunkdim = c(n_features, 2000L), level = 1L)
)[["elapsed"]]
rm(x)
cat(sprintf("HDF5 file %.2f GiB, written in %.1f s\n", file.size(file) / 2^30, written))

runs <- list(none = NULL, slurm_4 = slurm_param(4L))
measured <- lapply(names(runs), function(name) {
  timed(h5, runs[[name]])
})
names(measured) <- names(runs)
same <- vapply(measured, function(m) identical(m$offsets, measured$none$offsets), TRUE)
table <- data.frame(backend = names(runs), load = load_average(),
                    call = vapply(measured, `[[`, 0, "call"),
                    tasks = vapply(measured, `[[`, 0, "tasks"), identical = same)
print(table, row.names = FALSE)

# Distributing pays once the session's task stage exceeds the cluster's:
# per value of x the session spends `local` seconds; w jobs spend the run's
# and jobs' overhead plus `remote` per value (reading and comparing) over w.
values <- as.double(n_features) * n_samples
local <- measured$none$tasks / values
for (w in 4L) {
  spent <- measured[[paste0("slurm_", w)]]$tasks
  # The one node has two cores: w jobs ran two at a time.
  remote <- (spent - per_job[[1]] - per_job[[2]] * w) * min(w, parallel::detectCores()) / values
  gain <- local - remote / w
  cat(sprintf(paste("%d workers: %.3g s per value in the session, %.3g s per value on a job;",
                    "distributing pays from %s values (%s samples of 249 features)\n"),
              w, local, remote,
              if (gain > 0) format(signif((per_job[[1]] + per_job[[2]] * w) / gain, 2)) else "no",
              if (gain > 0) format(ceiling((per_job[[1]] + per_job[[2]] * w) / gain / 249)) else "no"))
}
unlink(file)
