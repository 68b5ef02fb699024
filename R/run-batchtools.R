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
    report_failed_jobs(jobs, failed, expired, registry, backend, call)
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
  if (inherits(released, "error")) warn_registry_left(directory, conditionMessage(released))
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
