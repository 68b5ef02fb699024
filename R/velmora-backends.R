#' Distributed runs: velmora(partners = k) on a BiocParallel backend
#'
#' With `partners = k`, [velmora()] estimates the pairwise differences of
#' each sample's groups in tasks, a few groups per task. `BPPARAM` says where
#' the tasks run: `NULL` runs them in this session on one engine thread; a
#' BiocParallel backend runs them on its workers. Every backend
#' and number of workers gives exactly the same result. This page says where
#' tasks run, how they reach the workers, what happens when one fails or the
#' run is interrupted, and how to run on a Slurm cluster.
#'
#' @section Where tasks run:
#' * *No backend* (`BPPARAM = NULL`): the tasks run one after another in
#'   this session, each on one engine thread (measured, teams of
#'   [velmora_threads()] threads per task were slower, and far slower on a
#'   machine with other work: `bench/README.md`). Nothing is forked and no value is copied. The same
#'   holds for a backend of one worker (`SerialParam()`,
#'   `BatchtoolsParam(workers = 1)`, ...) and inside a worker, where
#'   BiocParallel does not schedule.
#' * *Workers* (`MulticoreParam()`, `SnowParam()`, batch jobs): each worker
#'   runs its tasks on one engine thread, so w workers keep w cores busy and
#'   never more. Every worker (`MulticoreParam()`, `SnowParam()`, batch
#'   jobs) receives each task's columns with the task: for a plain matrix the block of values; for a
#'   DelayedArray whose data lie in a file (an HDF5-backed matrix from
#'   HDF5Array) only the delayed column subset, a reference to the file, so
#'   that each worker reads its columns from the file and the session never
#'   holds more than a task's columns. The file must then be readable at the
#'   same path on every worker.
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
#' velmora drives a `BatchtoolsParam()` through a batchtools registry of
#' each call's own, so that it can watch, cancel and clean up its jobs. The
#' param only says how to make the registry and the jobs; velmora never
#' starts or changes it, so the same param serves the next call, whatever
#' became of this one.
#' * *Jobs and their name.* batchtools groups the tasks into `workers` jobs,
#'   so `workers` is the number of scheduler jobs (and the largest number of
#'   them that run at once), not of tasks. Every job of a call carries the
#'   call's name, `velmora-<date>-<time>-<process id>-<n>` (the date and
#'   time of the call, the R session's process id, the session's n-th batch
#'   run), which a message gives when the jobs are submitted: `squeue --name`
#'   and `scancel --name` find them.
#' * *The registry.* Each call makes a fresh registry directory, named as
#'   its jobs, in the directory of `registryargs`' `file.dir` when that is a
#'   path drawn by [tempfile()], as `BatchtoolsParam()` draws one by default
#'   in the working directory; two calls or two sessions never share one. A
#'   `file.dir` you name otherwise is used as it is: it must not exist (a
#'   `velmora_backend_error` says so, and velmora neither reuses nor
#'   removes a directory it did not create). The registry must lie on a
#'   file system that the compute nodes share with the session, as must an
#'   HDF5 file.
#' * *What is written to disk.* For a plain matrix `x` the registry holds
#'   its values once, as one file of doubles (8 bytes a value) from which
#'   each job reads its own columns, beside a few kilobytes per job; the
#'   jobs' results add 8 bytes per pair compared. For an HDF5-backed `x`
#'   the registry holds only file references, a few kilobytes per task.
#' * *Progress.* In an interactive session, or where
#'   `options(velmora.progress = TRUE)` asks for it, a line counts the
#'   tasks queued, running and done while the jobs run; schedulers give no
#'   honest estimate of the time left. When the output goes to a file, the
#'   count is a plain line whenever it changed, at most every ten seconds,
#'   and the last line is the final count (messages of class
#'   `velmora_jobs_message`). An `Rscript` run shows none unless asked.
#' * *Failure.* A job that ends with an error, or that leaves the scheduler
#'   without a result (killed for its walltime or memory), ends the call as
#'   above: the error lists each failed scheduler job, batchtools' status
#'   for it and, where its log gives one, the scheduler's reason (such as
#'   Slurm's `CANCELLED ... DUE TO TIME LIMIT`). The other jobs are
#'   cancelled; the failed jobs' logs are copied to a directory beside the
#'   registry, `velmora-failed-jobs-*`, which the error names and which is
#'   yours to remove once you have read them. A job the scheduler refuses
#'   (`sbatch` rejecting a memory request, say) ends the call the same way,
#'   with the scheduler's words.
#' * *The param's settings.* `resources` fill the template's placeholders;
#'   `timeout` (seconds) bounds the wait for all the jobs: when it passes,
#'   the jobs are cancelled and the call ends with a `velmora_backend_error`
#'   that gives, on Slurm, the scheduler's reason for each job still
#'   waiting (`ReqNodeNotAvail` for a drained node, say).
#'   With `log = TRUE` and a `logdir`, every job's log is copied to a
#'   directory of the call's name in `logdir`. `saveregistry = TRUE` keeps
#'   the registry after the call.
#' * *Interrupt.* An interrupt (Ctrl-C) at any moment of the run cancels the
#'   queued and running jobs, waits up to 20 seconds for them to leave the
#'   scheduler, removes the registry and ends the call with R's interrupt; a
#'   second interrupt meanwhile does not stop the cleaning up. On Slurm the
#'   jobs are also cancelled by their name, which reaches a job submitted
#'   an instant before the interrupt. batchtools' local `"socket"` and
#'   `"multicore"` clusters cannot cancel jobs: velmora waits for them, and
#'   warns if it has to leave the registry behind.
#' * *After a session died.* A session that is killed (a lost connection,
#'   SIGHUP, SIGKILL, the node's end) cleans nothing: its jobs stay queued or
#'   running and its registry stays on disk. Find them by the call's name,
#'   which the message at submission gave and which the registry directory
#'   carries: `squeue --me --format "%i %j"` lists the jobs by name; cancel
#'   them with `scancel --name velmora-<...>`, then remove the registry
#'   directory of the same name. Other sessions' runs are unaffected
#'   meanwhile.
#'
#' @section On a Slurm cluster:
#' The jobs start R afresh on the nodes: velmora, BiocParallel and batchtools
#' must be installed in a library that R finds there, by `R_LIBS` set
#' before R starts (in `~/.Renviron` or the shell) or in a site library.
#' batchtools' `slurm-simple.tmpl` template serves as a start; the resources
#' fill its placeholders: `walltime` in seconds (rounded up to whole
#' minutes), `memory` in megabytes per CPU, `ncpus` per job. Give them as
#' integers (`100000L`): the template writes the number as R prints it, and
#' sbatch rejects `1e+05`. The one recipe, tested on a one-node Slurm:
#' \preformatted{
#' library(BiocParallel)
#' param <- BatchtoolsParam(
#'   workers = 20L, cluster = "slurm",
#'   template = system.file("templates", "slurm-simple.tmpl",
#'                          package = "batchtools"),
#'   # a place every node sees; each call makes its own directory there
#'   registryargs = batchtoolsRegistryargs(
#'     file.dir = tempfile(tmpdir = "/shared/scratch")),
#'   resources = list(walltime = 3600L, ncpus = 1L, memory = 4000L))
#' fit <- velmora(x, partners = 20, BPPARAM = param)
#' }
#' Inside a job, velmora's engine uses one thread for each CPU the job was
#' given.
#'
#' @section What a backend gains:
#' Without a backend the comparisons run on one core, at no cost of forks or
#' copies. Forked workers pay when
#' the comparisons cost more than what a new process pays to read `x`; on a
#' virtual machine that shadows page tables a forked worker pays, for every
#' page of `x` it reads for the first time, about as much as reading the
#' values several times. A batch job also costs seconds of submission,
#' scheduling and polling before it computes, so a cluster pays only when
#' the comparisons take minutes on one machine. `bench/README.md` in the
#' sources has the measured figures.
#'
#' @seealso [velmora()], its section "Large cohorts" on the `partners`
#'   design.
#' @name velmora-backends
#' @aliases velmora_backend_error
NULL
