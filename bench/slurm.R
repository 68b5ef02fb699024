# What a Slurm job costs a `partners` run, and from what size a cluster of w
# workers compares the samples sooner than this session alone. Needs a Slurm
# cluster (SLURM_CONF) and VELMORA_SLURM_SHARED, a directory its nodes
# share; tools/slurm-test.sh starts a one-node cluster and runs the script:
#
#   tools/slurm-test.sh LIBRARY bench/slurm.R
#
# The task stage of a run (from the first task issued to the last result
# collected) is split at batchtools' calls: "write" (the tasks' columns
# into the registry, batchMap()), "submit" (job files and sbatch,
# submitJobs()), "wait" (queue, R start-up, the pairs, polling) and
# "collect" (reduceResultsList()); "registry" is the rest of the stage:
# creating and removing the registry.
#
# The model: the task stage takes  fixed + per_job * w + per_value * n * m
# + per_pair * pairs * n / w  on the cluster, and  per_pair * pairs * n
# without a backend, where n is the features, m the samples, pairs about
# `pairs_per_sample * m`. per_pair comes from runs without a backend,
# per_job from runs too small to compute anything, fixed and per_value
# from the stage minus the pairs, fitted over the sizes on two workers.
# Distributing pays
# once  n * m > (fixed + per_job * w) /
# (per_pair * pairs_per_sample * (1 - 1/w) - per_value).
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(BiocParallel))
shared <- Sys.getenv("VELMORA_SLURM_SHARED")
if (!nzchar(shared) || !nzchar(Sys.getenv("SLURM_CONF"))) {
  stop("run through tools/slurm-test.sh, or set SLURM_CONF and VELMORA_SLURM_SHARED")
}
partners <- 20L

# Time stamps at the entry and exit of the calls that bound the stages: each
# is replaced in its namespace by a wrapper (trace()'s exit hook would be
# replaced by the function's own on.exit()).
clock <- new.env()
stamp <- function(name) assign(name, Sys.time(), envir = clock)
watch <- function(fun, namespace) {
  ns <- asNamespace(namespace)
  original <- get(fun, envir = ns)
  unlockBinding(fun, ns)
  assign(fun, function(...) {
    stamp(paste(fun, "in"))
    on.exit(stamp(paste(fun, "out")))
    original(...)
  }, envir = ns)
}
for (fun in c("batchMap", "submitJobs", "reduceResultsList")) watch(fun, "batchtools")
watch("run_tasks", "velmora")
between <- function(from, to) as.numeric(clock[[to]] - clock[[from]], units = "secs")

slurm_param <- function(workers) {
  BatchtoolsParam(
    workers = workers, cluster = "slurm",
    template = system.file("templates", "slurm-simple.tmpl", package = "batchtools"),
    registryargs = batchtoolsRegistryargs(file.dir = tempfile("velmora-", tmpdir = shared)),
    resources = list(walltime = 3600L, ncpus = 1L, memory = 2048L))
}

# One call; its whole time and its stages. An HDF5-backed `x` reaches the
# jobs as a reference to its file, which lies in the shared directory.
run <- function(x, method, workers) {
  rm(list = ls(clock), envir = clock)
  param <- if (workers > 0L) slurm_param(workers)
  whole <- system.time(fit <- velmora(x, method, partners = partners, BPPARAM = param))
  stage <- between("run_tasks in", "run_tasks out")
  parts <- if (workers > 0L) {
    c(write = between("batchMap in", "batchMap out"),
      submit = between("submitJobs in", "submitJobs out"),
      wait = between("submitJobs out", "reduceResultsList in"),
      collect = between("reduceResultsList in", "reduceResultsList out"))
  } else {
    c(write = NA, submit = NA, wait = NA, collect = NA)
  }
  data.frame(method = method, input = class(x)[[1L]], n = nrow(x), m = ncol(x), workers = workers,
             pairs = fit$edges[["within"]], call = whole[["elapsed"]], stage = stage,
             as.list(parts), registry = stage - sum(parts), offsets = I(list(fit$offsets)))
}

banner("a partners run (k = 20) on Slurm against no backend")
cat(sprintf("velmora %s, batchtools %s, BiocParallel %s, R %s, %s, %d cores\n",
            packageVersion("velmora"), packageVersion("batchtools"),
            packageVersion("BiocParallel"), getRversion(),
            system2("sinfo", "-V", stdout = TRUE), parallel::detectCores()))
cat("uptime:", system2("uptime", stdout = TRUE), "\n")

set.seed(5)
cases <- list(
  list(n = 100L, m = 60L, method = "median", workers = c(0L, 2L, 4L, 8L)),
  list(n = 1000L, m = 1000L, method = "median", workers = c(0L, 2L)),
  list(n = 2000L, m = sized(4000L, 1000L), method = "median", workers = c(0L, 2L)),
  list(n = 2000L, m = sized(4000L, 1000L), method = "median", workers = c(0L, 2L), hdf5 = TRUE),
  list(n = 2000L, m = sized(1000L, 200L), method = "mode", workers = c(0L, 2L))
)
rows <- list()
for (case in cases) {
  x <- data_matrix(case$n, case$m, missing = 0.1, mean = 20)
  if (isTRUE(case$hdf5)) {
    x <- HDF5Array::writeHDF5Array(x, tempfile("x-", tmpdir = shared, fileext = ".h5"), "x")
  }
  measured <- do.call(rbind, lapply(case$workers, function(w) run(x, case$method, w)))
  stopifnot(all(vapply(measured$offsets, identical, logical(1L), measured$offsets[[1L]])))
  rows[[length(rows) + 1L]] <- measured
}
measured <- do.call(rbind, rows)
measured$offsets <- NULL
cat("\nSeconds (identical offsets in every row of a size):\n")
print(format(measured, digits = 3), row.names = FALSE)

# The model's constants.
local <- measured[measured$workers == 0L & measured$input == "matrix", ]
per_pair <- with(local[local$n * local$m >= 1e6, ], tapply(stage / (pairs * n), method, median))
remote <- measured[measured$workers > 0L, ]
remote$spare <- remote$stage - per_pair[remote$method] * remote$pairs * remote$n / remote$workers
remote$values <- remote$n * remote$m
tiny <- remote[remote$values < 1e5, ]
per_job <- stats::coef(stats::lm(spare ~ workers, data = tiny))[["workers"]]
two <- remote[remote$workers == 2L & remote$input == "matrix", ]
fit <- stats::coef(stats::lm(I(spare - per_job * workers) ~ values, data = two))
overhead <- c(fit[[1]], per_job)
hdf5 <- remote[remote$input != "matrix", ]
per_value <- c(matrix = fit[["values"]],
               stats::setNames(median((hdf5$spare - overhead[[1]] - per_job * hdf5$workers) /
                                        hdf5$values), unique(hdf5$input)))
pairs_per_sample <- median(measured$pairs / measured$m)
cat(sprintf(paste0("\nper pair and feature without a backend: %s; pairs per sample %.1f;\n",
                   "per run %.2f s + per job %.2f s; per value of x sent to the jobs: %s\n"),
            paste(sprintf("%s %.3g s", names(per_pair), per_pair), collapse = ", "),
            pairs_per_sample, overhead[[1]], overhead[[2]],
            paste(sprintf("%s %.3g s", names(per_value), per_value), collapse = ", ")))

cat("\nFrom how many values of x (features x samples) w workers are sooner than none:\n")
workers <- c(2L, 4L, 8L, 16L, 32L, 64L)
pays <- do.call(cbind, lapply(names(per_value), function(input) {
  vapply(per_pair, function(c) {
    gain <- c * pairs_per_sample * (1 - 1 / workers) - max(0, per_value[[input]])
    ifelse(gain > 0, (overhead[[1]] + overhead[[2]] * workers) / gain, Inf)
  }, numeric(length(workers)))
}))
dimnames(pays) <- list(paste(workers, "workers"),
                       paste(rep(names(per_value), each = length(per_pair)), names(per_pair)))
print(signif(pays, 2))
cat("that is, at 2000 features, from this many samples:\n")
print(ceiling(pays / 2000))
