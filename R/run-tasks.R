# Where the tasks of the `partners` design run: in this session, or on a
# BiocParallel backend. The design (tasks.R) decides which columns each task
# compares; run_tasks() decides where each task runs. How a task runs on
# forked workers, through bplapply() and as batch jobs is in run-forks.R,
# run-biocparallel.R and run-batchtools.R; what runs on the worker is in
# worker.R; the messages of failed runs are in conditions.R.

# The data of the current run, for the workers that can read it themselves:
# this session and the forked workers started for the run, which inherit it.
session_data <- new.env(parent = emptyenv())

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
# raised against `call`; nothing partial is returned. `while_forks_run`, when
# given, is called once while forked workers compute, so that this session
# prepares what comes after the tasks instead of waiting.
run_tasks <- function(source, tasks, estimator, BPPARAM, call = NULL, while_forks_run = NULL) {
  backend <- backend_name(BPPARAM)
  session_data$source <- source
  on.exit(rm(list = ls(session_data), envir = session_data))
  transport <- task_transport(source, tasks, BPPARAM)
  make_task <- function(i) {
    columns <- tasks[[i]]$columns
    task <- list(id = i, columns = columns, groups = tasks[[i]]$groups,
                 packages = transport$packages)
    data <- tryCatch(switch(transport$how,
      block = column_block(source, columns),
      reference = source[, columns, drop = FALSE]
    ), error = function(e) e)
    if (inherits(data, "error")) task$error <- unreadable(data) else task$data <- data
    task
  }
  forks <- fork_count(BPPARAM)
  results <- if (forks > 1L) {
    run_on_forks(tasks, make_task, estimator, forks, backend, call, while_forks_run)
  } else if (runs_in_session(BPPARAM)) {
    run_in_session(tasks, make_task, estimator, backend, call)
  } else if (methods::is(BPPARAM, "BatchtoolsParam")) {
    run_on_batchtools(tasks, make_task, estimator, BPPARAM, backend, call)
  } else {
    run_on_biocparallel(tasks, make_task, transport, estimator, BPPARAM, backend, call)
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
task_transport <- function(source, tasks, BPPARAM) {
  if (runs_in_session(BPPARAM) || fork_count(BPPARAM) > 1L) return(list(how = "in_session"))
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

start_progress <- function(n_tasks) {
  cli::cli_progress_bar("Comparing samples", total = n_tasks, .auto_close = FALSE)
}

# Closed here rather than by cli's own exit hook: on an interrupt, cli 3.6.0
# fails while closing the bar and its error would replace the interrupt.
end_progress <- function(bar) tryCatch(cli::cli_progress_done(id = bar), error = function(e) NULL)
