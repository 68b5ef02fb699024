# The tasks of a BatchtoolsParam as jobs of a batchtools registry that the
# call creates for itself and removes afterwards; the param only says how
# to make it (cluster, template, resources, registry arguments) and is never
# started or changed, so that it serves the next call whatever became of
# this one. batchtools groups the tasks into `workers` jobs, which carry the
# run's name. An error, an interrupt, a timeout or a failed job cancels the
# jobs still queued or running; the log of a failed job is kept.
run_on_batchtools <- function(source, tasks, make_task, transport, estimator, BPPARAM,
                              backend, call) {
  withr::local_options(batchtools.verbose = FALSE, batchtools.progress = FALSE)
  # batchtools lists a user's jobs on Slurm, LSF and SGE by the variable
  # USER, which containers and cron leave unset: every job would look as if
  # it had left the scheduler.
  if (!nzchar(Sys.getenv("USER"))) withr::local_envvar(USER = Sys.info()[["user"]])
  run <- new_batch_run(BPPARAM)
  if (dir.exists(run$directory)) {
    abort_registry_exists(run$directory, backend, call)
  }
  state <- new.env(parent = emptyenv())
  state$registry <- NULL
  state$ids <- NULL
  state$settled <- FALSE
  # Registered before the registry exists: an interrupt may come at any
  # moment, during batchtools' own writes included.
  withr::defer(suspendInterrupts(end_batch_run(run, state, BPPARAM)))
  registry <- tryCatch(open_registry(run, BPPARAM), error = function(e) {
    abort_backend(backend, c(x = paste("batchtools could not create the registry:",
                                       conditionMessage(e))), unavailable = FALSE, call = call)
  })
  state$registry <- registry
  values_file <- if (transport$how == "values_file") {
    tryCatch(write_values_file(source, file.path(run$directory, "values.bin")),
             error = function(e) {
               abort_backend(backend, c(x = paste("The columns of `x` could not be read:",
                                                  conditionMessage(e))),
                             unavailable = FALSE, call = call)
             })
  }
  ids <- batchtools::batchMap(worker$run_job,
                              task = lapply(seq_along(tasks), make_task, values_file = values_file),
                              more.args = list(estimator = estimator), reg = registry)
  batchtools::setJobNames(ids, rep(run$name, nrow(ids)), reg = registry)
  ids$chunk <- batchtools::chunk(ids$job.id, n.chunks = BiocParallel::bpnworkers(BPPARAM))
  state$ids <- ids
  submitted <- tryCatch(batchtools::submitJobs(ids, resources = BPPARAM$resources, reg = registry),
                        error = function(e) e)
  if (inherits(submitted, "error")) {
    abort_backend(backend, c(x = paste("The scheduler refused the jobs:",
                                       conditionMessage(submitted))),
                  unavailable = FALSE, call = call)
  }
  inform_jobs_submitted(length(unique(ids$chunk)), nrow(ids), run$name, run$directory)
  finished <- wait_for_jobs(ids, registry, timeout_seconds(BPPARAM), run)
  if (!finished) {
    waiting <- scheduler_reasons(run, registry)
    cancel_jobs(run, state)
    abort_backend(backend, c(
      x = sprintf(
        "The jobs did not finish within the param's timeout of %s seconds; they were cancelled.",
        format(BiocParallel::bptimeout(BPPARAM))),
      i = if (length(waiting)) cli_escape(paste("The scheduler said why they waited:", waiting))
    ), unavailable = FALSE, call = call)
  }
  expired <- lasting_expired(function() batchtools::findExpired(ids, reg = registry)$job.id)
  jobs <- batchtools::getJobStatus(ids, reg = registry)
  expired <- jobs$job.id %in% expired
  failed <- !is.na(jobs$error) | expired
  if (any(failed)) {
    cancel_jobs(run, state)
    report_failed_jobs(jobs, failed, expired, registry, backend, call)
  }
  state$settled <- TRUE
  results <- batchtools::reduceResultsList(ids, missing.val = NULL, reg = registry)
  if (any(!is.na(result_problems(results, tasks)))) {
    abort_failed_tasks(results, tasks, backend, call)
  }
  results
}

# A batch run: its name, which its jobs carry and which says velmora, the
# time of the call and the session's process id, so that jobs left by a
# session that died can be told apart and cancelled; and its registry
# directory. A path drawn by tempfile(), as BatchtoolsParam() draws one
# when the param is made, names only a place: the run's registry is a fresh
# directory there, named after the run, so that no two calls share one. A
# path the user chose is used as it is.
new_batch_run <- function(BPPARAM) {
  batch_runs$count <- batch_runs$count + 1L
  name <- sprintf("velmora-%s-%d-%d", format(Sys.time(), "%Y%m%d-%H%M%S"), Sys.getpid(),
                  batch_runs$count)
  named <- BPPARAM$registryargs$file.dir
  if (is.null(named)) named <- tempfile(tmpdir = getwd())
  directory <- if (grepl("^file[0-9a-f]+$", basename(named))) {
    file.path(dirname(named), name)
  } else {
    named
  }
  list(name = name, directory = normalizePath(directory, mustWork = FALSE),
       keep = isTRUE(BPPARAM$saveregistry))
}

batch_runs <- new.env(parent = emptyenv())
batch_runs$count <- 0L

# The registry of a run, made as BiocParallel makes a param's own (its
# cluster functions, template, seed and registry arguments), in the run's
# directory. Jobs write their results uncompressed: gzip took 14.6 s to
# write 64 MB of doubles, which hardly compress, that took 0.6 s as they
# are.
open_registry <- function(run, BPPARAM) {
  arguments <- BPPARAM$registryargs
  arguments$file.dir <- run$directory
  maker <- BiocParallel::BatchtoolsParam(
    workers = BiocParallel::bpnworkers(BPPARAM), cluster = BiocParallel::bpbackend(BPPARAM),
    template = BPPARAM$template, registryargs = arguments,
    RNGseed = BiocParallel::bpRNGseed(BPPARAM)
  )
  registry <- BiocParallel::bpstart(maker)$registry
  registry$compress <- FALSE
  registry
}

# BiocParallel's timeout of a BatchtoolsParam bounds the wait for all its
# jobs; NA, its default, is none.
timeout_seconds <- function(BPPARAM) {
  timeout <- BiocParallel::bptimeout(BPPARAM)
  if (is.na(timeout)) Inf else timeout
}

# Whatever the way out of a run: cancels its jobs unless they ended, copies
# their logs where the param asks for them, and removes the registry the
# run created unless the param keeps registries or jobs could not be
# cancelled. Runs with interrupts held back, so that a second interrupt
# cannot leave jobs behind.
end_batch_run <- function(run, state, BPPARAM) {
  if (!is.null(state$registry) && !is.null(state$ids)) {
    if (!state$settled) cancel_jobs(run, state)
    keep_logs(run, BPPARAM)
  }
  if (!dir.exists(run$directory) || run$keep) return(invisible())
  left <- if (!is.null(state$ids)) jobs_on_scheduler(run, state) else 0L
  if (left > 0L) {
    warn_registry_left(run$directory, sprintf(
      "%d job%s named %s could not be cancelled and may still write to it", left,
      if (left == 1L) "" else "s", run$name))
  } else {
    unlink(run$directory, recursive = TRUE)
  }
}

# An interrupt between batchtools' writing of the registry's main file and
# its noting of the file's time makes batchtools take the file for another
# process's and refuse every further write ("Registry must be writeable").
# Only this session writes that file of the run's registry.
reclaim_registry <- function(registry) {
  main <- file.path(registry$file.dir, "registry.rds")
  if (file.exists(main)) registry$mtime <- file.mtime(main)
  registry$writeable <- TRUE
}

# Cancels the run's jobs still on the scheduler and waits, up to 20
# seconds, for them to leave it. On Slurm the jobs are also cancelled by
# their name, which reaches a job submitted the instant before an
# interrupt, before batchtools noted it. batchtools' local "socket" and
# "multicore" clusters cannot cancel jobs: they are given the 20 seconds to
# end.
cancel_jobs <- function(run, state) {
  registry <- state$registry
  reclaim_registry(registry)
  if (identical(registry$cluster.functions$name, "Slurm")) {
    suppressWarnings(system2("scancel", c("--name", shQuote(run$name)), stdout = FALSE,
                             stderr = FALSE))
  }
  if (!is.null(registry$cluster.functions$killJob)) {
    suppressMessages(suppressWarnings(try(batchtools::killJobs(state$ids, reg = registry),
                                          silent = TRUE)))
  }
  deadline <- Sys.time() + 20
  while (jobs_on_scheduler(run, state) > 0L && Sys.time() < deadline) Sys.sleep(0.5)
  state$settled <- TRUE
}

# The run's jobs that the scheduler still lists; when it cannot be asked,
# all the jobs not known to have ended.
jobs_on_scheduler <- function(run, state) {
  reclaim_registry(state$registry)
  status <- tryCatch(batchtools::getStatus(state$ids, reg = state$registry),
                     error = function(e) NULL)
  if (is.null(status)) nrow(state$ids) else status$system
}

# With `log = TRUE` and a `logdir`, the jobs' logs are copied to a
# directory of the run's name in `logdir`, as BiocParallel keeps its own.
keep_logs <- function(run, BPPARAM) {
  logdir <- BiocParallel::bplogdir(BPPARAM)
  logs <- list.files(file.path(run$directory, "logs"), full.names = TRUE)
  if (!BiocParallel::bplog(BPPARAM) || is.na(logdir) || length(logs) == 0L) return(invisible())
  kept <- file.path(logdir, run$name)
  dir.create(kept, recursive = TRUE, showWarnings = FALSE)
  file.copy(logs, kept, overwrite = TRUE)
  invisible()
}

# Polls the registry until every job is done, one has failed, or jobs have
# left the scheduler without a result for ten seconds (killed for their
# walltime or memory: the file system may report a finished job late);
# FALSE when `timeout` seconds pass first. Where progress is shown
# (show_progress()), a line counts the tasks queued, running and done,
# since a scheduler gives no estimate of the time left: at a terminal one
# line that changes, elsewhere a plain line whenever the count changed, at
# most every ten seconds, and always the last count, so that a log ends on
# how the jobs ended.
wait_for_jobs <- function(ids, registry, timeout, run) {
  n_tasks <- nrow(ids)
  status <- list(queued = 0L, running = 0L, done = 0L)
  shown_at_all <- show_progress()
  dynamic <- shown_at_all && cli::is_dynamic_tty()
  bar <- if (dynamic) {
    cli::cli_progress_bar(
      format = "{cli::pb_spin} Jobs: {status$queued} queued, {status$running} running, {status$done}/{n_tasks} tasks done",
      .auto_close = FALSE
    )
  }
  shown <- NULL
  counts <- NULL
  on.exit(if (dynamic) {
    end_progress(bar)
  } else if (shown_at_all && !is.null(counts) && !identical(counts, shown)) {
    inform_jobs_progress(counts, n_tasks, run$name, run$directory)
  })
  shown_at <- Sys.time() - 10
  started <- Sys.time()
  expired_since <- NULL
  poll <- 0L
  repeat {
    status <- batchtools::getStatus(ids, reg = registry)
    counts <- c(status$queued, status$running, status$done)
    if (dynamic) {
      cli::cli_progress_update(id = bar, set = status$done)
    } else if (shown_at_all && !identical(counts, shown) &&
               difftime(Sys.time(), shown_at, units = "secs") >= 10) {
      inform_jobs_progress(counts, n_tasks, run$name, run$directory)
      shown <- counts
      shown_at <- Sys.time()
    }
    if (status$error > 0L) return(TRUE)
    if (status$expired == 0L) {
      expired_since <- NULL
    } else if (is.null(expired_since)) {
      expired_since <- Sys.time()
    }
    if (status$done + status$expired == n_tasks &&
        (is.null(expired_since) || difftime(Sys.time(), expired_since, units = "secs") > 10)) {
      return(TRUE)
    }
    if (difftime(Sys.time(), started, units = "secs") > timeout) return(FALSE)
    Sys.sleep(min(5, 0.2 * 1.5^poll))
    poll <- poll + 1L
  }
}

# The jobs that left the scheduler without a result, as `expired_ids()`
# lists them. batchtools asks the scheduler for the running jobs and then
# for the queued ones, so a job that starts between the two questions is in
# neither list and looks, for that moment, as if it had left: only a job
# that looks so at every look over `grace` seconds (the polling loop's ten)
# is taken to have expired.
lasting_expired <- function(expired_ids, grace = 10, pause = 1) {
  expired <- expired_ids()
  deadline <- Sys.time() + grace
  while (length(expired) > 0L && Sys.time() < deadline) {
    Sys.sleep(pause)
    expired <- intersect(expired, expired_ids())
  }
  expired
}

# Why the run's jobs still wait, as Slurm gives it for each pending job
# ("job 12: ReqNodeNotAvail, UnavailableNodes:node1"), one string; NULL on
# other schedulers, or when squeue cannot say.
scheduler_reasons <- function(run, registry) {
  if (!identical(registry$cluster.functions$name, "Slurm")) return(NULL)
  lines <- suppressWarnings(tryCatch(
    system2("squeue", c("-h", "--name", shQuote(run$name), "-t", "PENDING", "-o", shQuote("%i %r")),
            stdout = TRUE, stderr = FALSE),
    error = function(e) character()))
  lines <- trimws(lines[nzchar(trimws(lines))])
  if (length(lines) == 0L) return(NULL)
  reasons <- sub("^(\\S+)\\s+", "job \\1: ", lines)
  paste(unique(reasons), collapse = "; ")
}

# The line of a job log in which the scheduler or the system says why it
# ended the job, such as Slurm's "CANCELLED ... DUE TO TIME LIMIT".
log_reason <- function(log) {
  if (is.na(log) || !file.exists(log)) return(NULL)
  lines <- readLines(log, warn = FALSE)
  reasons <- grep("DUE TO|CANCELLED|[Kk]illed|[Oo]ut of memory|oom-kill", lines, value = TRUE)
  if (length(reasons)) trimws(reasons[[length(reasons)]])
}

# Ends a batch run whose jobs failed: says how each scheduler job ended
# (batchtools' status, and the reason its log gives when the scheduler wrote
# one), with the failed jobs' logs copied to a directory beside the
# registry.
report_failed_jobs <- function(jobs, failed, expired, registry, backend, call) {
  logs <- file.path(registry$file.dir, "logs",
                    ifelse(is.na(jobs$log.file), paste0(jobs$job.hash, ".log"), jobs$log.file))
  # batchtools keeps a job's error as R prints it: "Error : <message>".
  errors <- trimws(sub("^Error[^:]*: ", "", jobs$error))
  kept <- tempfile("velmora-failed-jobs-", tmpdir = dirname(registry$file.dir))
  failed_logs <- unique(logs[failed & file.exists(logs)])
  if (length(failed_logs)) {
    dir.create(kept)
    file.copy(failed_logs, kept)
  } else {
    kept <- NULL
  }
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
  abort_failed_jobs(unname(endings), kept, loading_failed(errors[!is.na(errors)]), backend, call)
}
