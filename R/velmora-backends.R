#' Distributed runs: velmora(partners = k) on a BiocParallel backend
#'
#' With `partners = k`, [velmora()] estimates the pairwise differences of
#' each sample's groups in tasks, a few groups per task. `BPPARAM` says where
#' the tasks run: `NULL` runs them on the cores velmora may use
#' ([velmora_threads()]); a BiocParallel backend runs them on its workers.
#' Every backend and number of workers gives exactly the same result. This
#' page says how the tasks reach the workers, what happens when one fails or
#' the run is interrupted, and how to run on a Slurm cluster.
#'
#' @section Which backend:
#' Each task runs the engine on one thread, so w workers keep w cores busy
#' and never more. Without a backend, on Linux and macOS, this session and
#' `velmora_threads() - 1` forked copies of it share the tasks; the copies
#' inherit `x` and read their own columns, so no values are copied between
#' processes and the session's memory does not grow. On Windows, inside a
#' forked process (a `MulticoreParam()` worker, [parallel::mclapply()]),
#' under `velmora_threads(1)` and with a backend of one worker
#' (`SerialParam()`, `BatchtoolsParam(workers = 1)`, ...) the tasks run in
#' this session on one core. A `MulticoreParam()` started by the call (not
#' by you beforehand) runs the same way on its number of workers. Workers in
#' separate processes (`SnowParam()`, a
#' `MulticoreParam()` you started with `bpstart()` before the call, and
#' batch jobs) receive each task's columns: for a plain matrix the block of
#' values; for a DelayedArray whose data lie in a file (an HDF5-backed
#' matrix from HDF5Array) only the delayed column subset, a reference to
#' the file, so that each worker reads its columns from the file and the
#' session never holds more than a task's columns. The file must then be
#' readable at the same path on every worker.
#'
#' @section When a task fails:
#' Any task that fails, on any backend, ends the call with one error of
#' class `velmora_backend_error`; no partial result is returned. Its message
#' names the backend (also in the condition's field `backend`) and the
#' first failed task's error. When the workers cannot load velmora (it is
#' installed in a library that only a `.libPaths()` call in the session
#' made known, which no worker started afresh sees), the message says so
#' and gives the remedy: set the environment variable `R_LIBS` to that
#' library before R starts, or install velmora in a library the workers
#' search. Once a task has failed, velmora starts no further tasks.
#'
#' @section Batch jobs (BatchtoolsParam):
#' velmora drives a `BatchtoolsParam()` through its batchtools registry
#' itself, so that it can watch, cancel and clean up its jobs:
#' * *Jobs.* batchtools groups the tasks into `workers` jobs, so `workers`
#'   is the number of scheduler jobs (and the largest number of them that
#'   run at once), not of tasks.
#' * *What is written to disk.* The registry, a directory in the working
#'   directory unless `registryargs` says otherwise, receives every task's
#'   columns before the jobs start: for a plain matrix each value about
#'   twice (the task definitions and the jobs' input), so about twice the
#'   size of `x`; for an HDF5-backed `x` only file references, a few
#'   kilobytes per task. The registry must lie on a file system that the
#'   compute nodes share with the session, as must an HDF5 file.
#' * *Progress.* While jobs run, a line counts the tasks queued, running and
#'   done; schedulers give no honest estimate of the time left.
#' * *Failure.* A job that ends with an error, or that leaves the scheduler
#'   without a result (killed for its walltime or memory), ends the call as
#'   above: the error lists each failed scheduler job, batchtools' status
#'   for it and, where its log gives one, the scheduler's reason (such as
#'   Slurm's `CANCELLED ... DUE TO TIME LIMIT`). The other jobs are
#'   cancelled; the failed jobs' logs are copied to a directory beside the
#'   registry, `velmora-failed-jobs-*`, which the error names, and the rest
#'   of the registry is removed.
#' * *Interrupt.* An interrupt (Ctrl-C) cancels the queued and running jobs
#'   with batchtools' `killJobs()`, removes the registry and ends the call
#'   with R's interrupt. batchtools' local `"socket"` and `"multicore"`
#'   clusters cannot cancel jobs: velmora waits up to ten seconds for them
#'   and warns if it has to leave the registry behind.
#' * *Afterwards.* A param that velmora started is stopped again, which
#'   removes the registry (unless `saveregistry = TRUE`); one you started
#'   keeps its registry, emptied of velmora's jobs. Either way the same
#'   param can be used again.
#'
#' @section On a Slurm cluster:
#' The jobs start R afresh on the nodes: velmora, BiocParallel and batchtools
#' must be installed in a library that R finds there, by `R_LIBS` set
#' before R starts (in `~/.Renviron` or the shell) or in a site library.
#' batchtools' `slurm-simple.tmpl` template serves as a start; the resources
#' fill its placeholders: `walltime` in seconds (rounded up to whole
#' minutes), `memory` in megabytes per CPU, `ncpus` per job. Give them as
#' integers (`100000L`): the template writes the number as R prints it, and
#' sbatch rejects `1e+05`.
#' \preformatted{
#' library(BiocParallel)
#' param <- BatchtoolsParam(
#'   workers = 20L, cluster = "slurm",
#'   template = system.file("templates", "slurm-simple.tmpl",
#'                          package = "batchtools"),
#'   registryargs = batchtoolsRegistryargs(
#'     file.dir = file.path("/shared/scratch", "velmora-registry")),
#'   resources = list(walltime = 3600L, ncpus = 1L, memory = 4000L))
#' fit <- velmora(x, partners = 20, BPPARAM = param)
#' }
#'
#' @section What a backend gains:
#' Forked workers pay when the comparisons cost more than what a new process
#' pays to read `x`. On an ordinary machine that is little; on a virtual
#' machine that shadows page tables a forked worker pays, for every page of
#' `x` it reads for the first time, about as much as reading the values
#' several times. On the two-core virtual machine velmora is developed on,
#' the median with `partners = 20` on 2000 features x 20 000 samples was
#' about as fast with two cores, without a backend or on `MulticoreParam(2)`,
#' as on one. A batchtools registry holds about twice the values of a plain
#' matrix `x` but only file references for an HDF5-backed one. A batch job
#' also costs seconds of submission, scheduling and polling before it
#' computes, so a cluster pays only when the comparisons take minutes on one
#' machine. `bench/README.md` in the sources has the measured figures.
#'
#' @seealso [velmora()], its section "Large cohorts" on the `partners`
#'   design.
#' @name velmora-backends
#' @aliases velmora_backend_error
NULL
