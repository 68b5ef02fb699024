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

# Where the tasks of the `partners` design run: in this session, or on a
# BiocParallel backend. The design decides which columns each task compares;
# this file decides how a task reaches its worker, how its result comes back
# and what is left behind when a run fails or is interrupted.

# The data of the current run, for the workers that can read it themselves:
# this session and the forked workers started for the run, which inherit it.
shared <- new.env(parent = emptyenv())

# Columns of `x` as an ordinary double matrix, read from `x` alone.
column_block <- function(x, columns) {
  block <- as.matrix(x[, columns, drop = FALSE])
  storage.mode(block) <- "double"
  block
}

# Runs the tasks and returns each task's estimates, in the order of `tasks`.
# A task is `list(columns, groups)`: the column positions of `source` it
# reads and its groups as positions within those columns. Without a backend
# the tasks run on forked copies of this session, one per core velmora may
# use (velmora_threads()), as on a MulticoreParam that the call starts; a
# backend of one worker, one core or a system without forks runs them in
# this session; a BatchtoolsParam is driven through its batchtools
# registry; every other backend runs them through bplapply(). Any task that
# fails, on any backend, ends the call with one `velmora_backend_error`
# raised against `call`; nothing partial is returned. `meanwhile`, when
# given, is called once while forked workers compute, so that this session
# prepares what comes after the tasks instead of waiting.
run_tasks <- function(source, tasks, estimator, BPPARAM, call = NULL, meanwhile = NULL) {
  backend <- backend_name(BPPARAM)
  shared$source <- source
  on.exit(rm(list = ls(shared), envir = shared))
  carrier <- task_carrier(source, tasks, BPPARAM)
  make_task <- function(i) {
    columns <- tasks[[i]]$columns
    task <- list(id = i, columns = columns, groups = tasks[[i]]$groups,
                 packages = carrier$packages)
    data <- tryCatch(switch(carrier$how,
      block = column_block(source, columns),
      reference = source[, columns, drop = FALSE]
    ), error = function(e) e)
    if (inherits(data, "error")) task$error <- unreadable(data) else task$data <- data
    task
  }
  forks <- fork_count(BPPARAM)
  results <- if (forks > 1L) {
    run_on_forks(tasks, make_task, estimator, forks, backend, call, meanwhile)
  } else if (runs_in_session(BPPARAM)) {
    run_in_session(tasks, make_task, estimator, backend, call)
  } else if (methods::is(BPPARAM, "BatchtoolsParam")) {
    run_on_batchtools(tasks, make_task, estimator, BPPARAM, backend, call)
  } else {
    run_on_biocparallel(tasks, make_task, carrier, estimator, BPPARAM, backend, call)
  }
  lapply(results, `[[`, "estimates")
}

# A backend runs its tasks in this session when it has one worker or may
# not schedule (inside a worker), as BiocParallel itself would.
runs_in_session <- function(BPPARAM) {
  is.null(BPPARAM) || !BiocParallel::bpschedule(BPPARAM) ||
    BiocParallel::bpnworkers(BPPARAM) == 1L
}

# How many forked workers velmora starts for the run: without a backend one
# per core velmora may use, for a MulticoreParam not yet started its
# workers; none (1) for other backends, where R cannot fork (Windows), and
# inside a forked child, whose own forks would compete with its siblings
# for the same cores. A MulticoreParam the user started before the call
# forked before the data existed, so its workers are used as they are.
fork_count <- function(BPPARAM) {
  if (.Platform$OS.type != "unix" || in_forked_child()) return(1L)
  if (is.null(BPPARAM)) return(thread_count())
  if (methods::is(BPPARAM, "MulticoreParam") && !BiocParallel::bpisup(BPPARAM) &&
      BiocParallel::bpschedule(BPPARAM)) {
    return(BiocParallel::bpnworkers(BPPARAM))
  }
  1L
}

# How a task reaches its worker: by its column positions when the worker
# can read the shared source; as a delayed column subset when that is a
# reference to a file (its seeds, which the subset carries whole, take less
# memory than the smallest task's block of values), so that jobs read their
# columns from the file and this session never realises them; else as the
# block of its columns.
task_carrier <- function(source, tasks, BPPARAM) {
  if (runs_in_session(BPPARAM) || fork_count(BPPARAM) > 1L) return(list(how = "shared"))
  if (methods::is(source, "DelayedArray")) {
    seeds <- unlist(DelayedArray::seedApply(source, function(seed) {
      list(bytes = as.double(utils::object.size(seed)), package = attr(class(seed), "package"))
    }), recursive = FALSE)
    bytes <- sum(unlist(seeds[names(seeds) == "bytes"]))
    smallest <- min(vapply(tasks, function(task) length(task$columns), 0L))
    if (bytes < 8 * as.double(nrow(source)) * smallest) {
      packages <- unique(c(attr(class(source), "package"), unlist(seeds[names(seeds) == "package"])))
      return(list(how = "reference", packages = packages))
    }
  }
  list(how = "block")
}

backend_name <- function(BPPARAM) {
  if (is.null(BPPARAM)) return("no backend: this R session")
  workers <- BiocParallel::bpnworkers(BPPARAM)
  cluster <- if (methods::is(BPPARAM, "BatchtoolsParam")) {
    sprintf("cluster \"%s\", ", BiocParallel::bpbackend(BPPARAM))
  } else {
    ""
  }
  sprintf("%s, %s%d worker%s", class(BPPARAM)[[1L]], cluster, workers,
          if (workers == 1L) "" else "s")
}

# The tasks one after another in this session, stopping at the first that
# fails. Progress shows once the run has lasted two seconds.
run_in_session <- function(tasks, make_task, estimator, backend, call) {
  n_tasks <- length(tasks)
  bar <- start_progress(n_tasks)
  on.exit(end_progress(bar))
  results <- vector("list", n_tasks)
  for (i in seq_len(n_tasks)) {
    results[[i]] <- worker$run_task(make_task(i), estimator)
    if (!is.na(task_problem(results[[i]], tasks[[i]], i))) {
      abort_failed_tasks(results, tasks, backend, call)
    }
    cli::cli_progress_update(id = bar)
  }
  results
}

# The tasks on `workers` cores: this session and `workers - 1` forked
# copies of it, which inherit the source and read their columns themselves.
# Every worker takes tasks until none is left: it claims a task by creating
# the task's directory, which only one process can do, so that no worker
# idles while tasks remain and none is run twice. This session works too,
# after `meanwhile()`: it reads the source at no cost, whereas a fresh
# process pays for every page it touches for the first time (about 5
# microseconds a page on a virtual machine that shadows page tables, as much
# as reading the values six times), and a fork costs tens of milliseconds
# on a large `x`. Only the estimates come back. After a failure no worker
# takes another task; an error or an interrupt kills the forks still running.
run_on_forks <- function(tasks, make_task, estimator, workers, backend, call, meanwhile) {
  n_tasks <- length(tasks)
  claims <- tempfile("velmora-tasks-")
  dir.create(claims)
  failed_mark <- file.path(claims, "failed")
  work <- function(tick = function() NULL) {
    done <- list()
    for (i in seq_len(n_tasks)) {
      if (file.exists(failed_mark)) break
      if (!dir.create(file.path(claims, i), showWarnings = FALSE)) next
      done[[as.character(i)]] <- worker$run_task(make_task(i), estimator)
      if (!is.na(task_problem(done[[as.character(i)]], tasks[[i]], i))) {
        file.create(failed_mark)
        break
      }
      tick()
    }
    done
  }
  bar <- start_progress(n_tasks)
  running <- list()
  on.exit({
    stop_forks(running)
    unlink(claims, recursive = TRUE)
    end_progress(bar)
  })
  for (w in seq_len(min(workers, n_tasks) - 1L)) {
    job <- fork_function("mcparallel")(work(), mc.set.seed = FALSE)
    running[[as.character(job$pid)]] <- job
  }
  if (!is.null(meanwhile)) meanwhile()
  # Claimed tasks less those in progress elsewhere.
  show_progress <- function() {
    started <- length(list.files(claims)) - file.exists(failed_mark)
    cli::cli_progress_update(id = bar, set = max(0L, started - length(running)))
  }
  results <- vector("list", n_tasks)
  own <- work(show_progress)
  results[as.integer(names(own))] <- own
  while (length(running) > 0L) {
    # A fork that ended without a result leaves its tasks without one,
    # which is reported below.
    done <- suppressWarnings(fork_function("mccollect")(running, wait = FALSE, timeout = 0.25))
    for (pid in names(done)) {
      if (is.list(done[[pid]])) results[as.integer(names(done[[pid]]))] <- done[[pid]]
      running[[pid]] <- NULL
    }
    show_progress()
  }
  if (any(!is.na(result_problems(results, tasks)))) {
    abort_failed_tasks(results, tasks, backend, call)
  }
  results
}

# parallel exports its fork functions on Unix only; looked up when used, they
# leave the package's code clean for checks on Windows, which never forks.
fork_function <- function(name) getExportedValue("parallel", name)

stop_forks <- function(running) {
  if (length(running) == 0L) return(invisible())
  tools::pskill(as.integer(names(running)), tools::SIGKILL)
  suppressWarnings(fork_function("mccollect")(running, wait = TRUE))
  invisible()
}

# The tasks through bplapply(), in rounds: a round is where the progress bar
# moves and where the run stops after a failure. Each round costs a
# message to and from every worker, which on a busy machine takes tenths of
# a second (bpiterate(), one message per task, took half a second per task
# on a busy MulticoreParam), so there are at most four rounds; blocks
# of values come at most four per worker per round, which bounds the
# session's memory. A backend not yet started is started for the run, so
# that its workers serve every round.
run_on_biocparallel <- function(tasks, make_task, carrier, estimator, BPPARAM, backend, call) {
  n_tasks <- length(tasks)
  if (!BiocParallel::bpisup(BPPARAM)) {
    BiocParallel::bpstart(BPPARAM)
    on.exit(BiocParallel::bpstop(BPPARAM), add = TRUE)
  }
  bar <- start_progress(n_tasks)
  on.exit(end_progress(bar), add = TRUE)
  round_size <- 4L * BiocParallel::bpnworkers(BPPARAM)
  if (carrier$how != "block") round_size <- max(round_size, ceiling(n_tasks / 4))
  rounds <- split(seq_len(n_tasks), ceiling(seq_len(n_tasks) / round_size))
  results <- vector("list", n_tasks)
  for (round in rounds) {
    returned <- tryCatch(
      BiocParallel::bplapply(lapply(round, make_task), worker$run_task, estimator = estimator,
                             BPPARAM = BPPARAM),
      error = function(e) e
    )
    if (inherits(returned, "error")) {
      abort_backend(backend, c(x = paste("The backend failed:", conditionMessage(returned))),
                    unavailable = loading_failed(conditionMessage(returned)), call = call)
    }
    results[round] <- returned
    cli::cli_progress_update(id = bar, inc = length(round))
    if (any(!is.na(result_problems(results, tasks)[round]))) break
  }
  if (any(!is.na(result_problems(results, tasks)))) {
    abort_failed_tasks(results, tasks, backend, call)
  }
  results
}

# What a worker runs. These functions live outside velmora's namespace, so
# that a worker which cannot load velmora still runs them and says so. A
# task's error comes back as its result's `error`: every backend then
# reports failures alike. Batch jobs raise it instead, so that batchtools
# counts the job as failed while the others run.
worker <- local({
  unavailable <- "velmora cannot be loaded where this task ran"
  run_task <- function(task, estimator) {
    tryCatch({
      if (is.character(task$error)) stop(task$error, call. = FALSE)
      loaded <- tryCatch(loadNamespace("velmora"), error = function(e) e)
      if (inherits(loaded, "error")) {
        stop(sprintf("%s (%s); the libraries R searched there: %s", unavailable,
                     conditionMessage(loaded), paste(.libPaths(), collapse = ", ")))
      }
      get("estimate_task", envir = loaded)(task, estimator)
    }, error = function(e) list(id = task$id, error = conditionMessage(e)))
  }
  run_job <- function(task, estimator) {
    result <- run_task(task, estimator)
    if (!is.null(result$error)) stop(result$error, call. = FALSE)
    result
  }
  environment()
}, envir = new.env(parent = baseenv()))

loading_failed <- function(messages) any(startsWith(messages, worker$unavailable))

# One task, wherever it runs: the lower triangle of each group's pairwise
# matrix. Pairwise routines write no solve warnings, so they are called
# without call_routine()'s console capture, which would cost more than a
# small group's estimates. The engine runs on one thread: in a worker its
# siblings already occupy the other cores, and in this session a group of
# about k/2 + 1 samples is too small to share (measured at k = 20, 2000 rows:
# two threads per group used 2.7 times the CPU time of one, spinning between
# groups, and took longer on a busy machine).
estimate_task <- function(task, estimator) {
  local_engine_threads(1L)
  for (package in task$packages) loadNamespace(package)
  # A shared double matrix is read where it lies: the routines take the
  # columns they compare, so no block of it is copied.
  source <- shared$source
  in_place <- is.null(task$data) && is.matrix(source) && is.double(source)
  block <- if (in_place) source else tryCatch(if (is.null(task$data)) {
    column_block(source, task$columns)
  } else if (is.matrix(task$data)) {
    task$data
  } else {
    column_block(task$data, seq_len(ncol(task$data)))
  }, error = function(e) stop(unreadable(e), call. = FALSE))
  position <- if (in_place) function(columns) task$columns[columns] else identity
  estimates <- lapply(task$groups, function(columns) {
    d <- do.call(estimator$routine, c(list(block, position(columns)), estimator$arguments))
    d[lower.tri(d)]
  })
  list(id = task$id, estimates = as.double(unlist(estimates)))
}

unreadable <- function(e) paste("its columns could not be read:", conditionMessage(e))

# What is wrong with a task's result, NA when it holds the estimates its
# groups call for.
task_problem <- function(result, task, i) {
  if (is.null(result)) return("no result came back")
  if (is.list(result) && is.character(result$error)) return(result$error[[1L]])
  if (!is.list(result) || !identical(result$id, i) || !is.double(result$estimates) ||
      length(result$estimates) != sum(choose(lengths(task$groups), 2))) {
    return("its result is malformed")
  }
  NA_character_
}

result_problems <- function(results, tasks) {
  vapply(seq_along(tasks), function(i) task_problem(results[[i]], tasks[[i]], i), "")
}

# The tasks of a BatchtoolsParam as jobs of its registry, which the param
# creates when it is not started and removes afterwards. batchtools groups
# the tasks into `workers` jobs. An error, an interrupt or a failed job
# cancels the jobs still queued or running; the log of a failed job is kept.
run_on_batchtools <- function(tasks, make_task, estimator, BPPARAM, backend, call) {
  withr::local_options(batchtools.verbose = FALSE, batchtools.progress = FALSE,
                       BIOCPARALLEL_BATCHTOOLS_REMOVE_REGISTRY_WAIT = 0)
  started_here <- !BiocParallel::bpisup(BPPARAM)
  if (started_here) BiocParallel::bpstart(BPPARAM)
  withr::defer(release_registry(BPPARAM, started_here))
  registry <- BPPARAM$registry
  # batchtools gzips every file it writes into the registry: the tasks, the
  # jobs' collections and their results. Random doubles hardly compress,
  # and gzip took 14.6 s to write a 64 MB matrix that took 0.6 s
  # uncompressed, so velmora's jobs are written as they are; the registry's
  # own setting is put back before it is released.
  compress <- registry$compress
  registry$compress <- FALSE
  withr::defer(registry$compress <- compress)
  ids <- batchtools::batchMap(worker$run_job, task = lapply(seq_along(tasks), make_task),
                              more.args = list(estimator = estimator), reg = registry)
  ids$chunk <- batchtools::chunk(ids$job.id, n.chunks = BiocParallel::bpnworkers(BPPARAM))
  settled <- FALSE
  withr::defer(if (!settled) cancel_jobs(ids, registry))
  batchtools::submitJobs(ids, resources = BPPARAM$resources, reg = registry)
  wait_for_jobs(ids, registry, backend)
  jobs <- batchtools::getJobStatus(ids, reg = registry)
  expired <- jobs$job.id %in% batchtools::findExpired(ids, reg = registry)$job.id
  failed <- !is.na(jobs$error) | expired
  if (any(failed)) {
    cancel_jobs(ids, registry)
    settled <- TRUE
    abort_failed_jobs(jobs, failed, expired, registry, backend, call)
  }
  settled <- TRUE
  results <- batchtools::reduceResultsList(ids, missing.val = NULL, reg = registry)
  if (any(!is.na(result_problems(results, tasks)))) {
    abort_failed_tasks(results, tasks, backend, call)
  }
  results
}

# Polls the registry until every job is done, one has failed, or jobs have
# left the scheduler without a result for ten seconds (killed for their
# walltime or memory: the file system may report a finished job late). The
# display counts the tasks queued, running and done, since a scheduler
# gives no estimate of the time left.
wait_for_jobs <- function(ids, registry, backend) {
  n_tasks <- nrow(ids)
  status <- list(queued = 0L, running = 0L, done = 0L)
  bar <- cli::cli_progress_bar(
    format = paste("{cli::pb_spin} {backend}: {status$queued} queued,",
                   "{status$running} running, {status$done}/{n_tasks} tasks done"),
    .auto_close = FALSE
  )
  on.exit(end_progress(bar))
  expired_since <- NULL
  poll <- 0L
  repeat {
    status <- batchtools::getStatus(ids, reg = registry)
    cli::cli_progress_update(id = bar, set = status$done)
    if (status$error > 0L) return(invisible())
    if (status$expired == 0L) {
      expired_since <- NULL
    } else if (is.null(expired_since)) {
      expired_since <- Sys.time()
    }
    if (status$done + status$expired == n_tasks &&
        (is.null(expired_since) || difftime(Sys.time(), expired_since, units = "secs") > 10)) {
      return(invisible())
    }
    Sys.sleep(min(5, 0.2 * 1.5^poll))
    poll <- poll + 1L
  }
}

# Cancels the jobs still on the scheduler. Clusters whose jobs cannot be
# killed (batchtools' local socket and multicore clusters) are given ten
# seconds to finish them.
cancel_jobs <- function(ids, registry) {
  if (!is.null(registry$cluster.functions$killJob)) {
    suppressMessages(suppressWarnings(try(batchtools::killJobs(ids, reg = registry),
                                          silent = TRUE)))
  }
  deadline <- Sys.time() + 10
  while (Sys.time() < deadline &&
         batchtools::getStatus(ids, reg = registry)$system > 0L) {
    Sys.sleep(0.2)
  }
}

# Stops a param velmora started, which removes its registry unless the user
# asked to keep it, or empties the registry of a param the user started;
# should jobs velmora could not cancel still run, says where the registry
# is left.
release_registry <- function(BPPARAM, started_here) {
  directory <- BPPARAM$registry$file.dir
  released <- tryCatch(if (started_here) {
    BiocParallel::bpstop(BPPARAM)
  } else {
    batchtools::clearRegistry(reg = BPPARAM$registry)
  }, error = function(e) e)
  if (inherits(released, "error")) {
    cli::cli_warn(c("velmora could not remove its batchtools registry {.path {directory}}.",
                    i = cli_escape(conditionMessage(released))))
  }
}

start_progress <- function(n_tasks) {
  cli::cli_progress_bar("Comparing samples", total = n_tasks, .auto_close = FALSE)
}

# Closed here rather than by cli's own exit hook: on an interrupt, cli 3.6.0
# fails while closing the bar and its error would replace the interrupt.
end_progress <- function(bar) tryCatch(cli::cli_progress_done(id = bar), error = function(e) NULL)

# The error of a run whose tasks failed: the first failed task's error.
# Tasks that were not run once a task had failed are not counted.
abort_failed_tasks <- function(results, tasks, backend, call) {
  problems <- result_problems(results, tasks)
  returned <- !vapply(results, is.null, logical(1L))
  if (any(!is.na(problems) & returned)) problems[!returned] <- NA
  first <- which(!is.na(problems))[[1L]]
  abort_backend(backend, c(
    x = sprintf("Task %d of %d failed: %s", first, length(tasks), problems[[first]]),
    i = if (sum(!is.na(problems)) > 1L) sprintf("%d tasks failed.", sum(!is.na(problems)))
  ), unavailable = loading_failed(problems[!is.na(problems)]), call = call)
}

# The error of a batch run whose jobs failed: how each scheduler job ended
# (batchtools' status, and the reason its log gives when the scheduler
# wrote one) and the directory beside the registry where their logs are
# kept.
abort_failed_jobs <- function(jobs, failed, expired, registry, backend, call) {
  logs <- file.path(registry$file.dir, "logs",
                    ifelse(is.na(jobs$log.file), paste0(jobs$job.hash, ".log"), jobs$log.file))
  # batchtools keeps a job's error as R prints it: "Error : <message>".
  errors <- trimws(sub("^Error[^:]*: ", "", jobs$error))
  kept <- tempfile("velmora-failed-jobs-", tmpdir = dirname(registry$file.dir))
  dir.create(kept)
  failed_logs <- unique(logs[failed & file.exists(logs)])
  if (length(failed_logs)) file.copy(failed_logs, kept) else unlink(kept, recursive = TRUE)
  by_job <- split(seq_len(nrow(jobs))[failed], jobs$batch.id[failed])
  endings <- vapply(by_job, function(rows) {
    first <- rows[[1L]]
    ending <- if (expired[[first]]) {
      reason <- log_reason(logs[[first]])
      paste0("expired: it left the scheduler without a result",
             if (!is.null(reason)) paste0("; its log says \"", reason, "\""))
    } else {
      paste("error:", errors[[first]])
    }
    sprintf("Job %s (task%s %s) %s", jobs$batch.id[[first]], if (length(rows) > 1L) "s" else "",
            paste(jobs$job.id[rows], collapse = ", "), ending)
  }, character(1L))
  shown <- utils::head(endings, 5L)
  abort_backend(backend, c(
    stats::setNames(shown, rep("x", length(shown))),
    i = if (length(endings) > 5L) sprintf("%d more jobs failed.", length(endings) - 5L),
    i = if (length(failed_logs)) sprintf("Their logs are kept in %s.", kept)
  ), unavailable = loading_failed(errors[!is.na(errors)]), call = call)
}

# The line of a job log in which the scheduler or the system says why it
# ended the job, such as Slurm's "CANCELLED ... DUE TO TIME LIMIT".
log_reason <- function(log) {
  if (is.na(log) || !file.exists(log)) return(NULL)
  lines <- readLines(log, warn = FALSE)
  reasons <- grep("DUE TO|CANCELLED|[Kk]illed|[Oo]ut of memory|oom-kill", lines, value = TRUE)
  if (length(reasons)) trimws(reasons[[length(reasons)]])
}
