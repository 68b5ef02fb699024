# Where the tasks of the `partners` design run: in this session, or on a
# BiocParallel backend. The design (tasks.R) decides which columns each task
# compares; run_tasks() decides where each task runs. How a task runs
# through bplapply() and as batch jobs is in run-biocparallel.R and
# run-batchtools.R; what runs on the worker is in worker.R; the messages of
# failed runs are in conditions.R.

# Columns of `x` as an ordinary double matrix, read from `x` alone.
column_block <- function(x, columns) {
  block <- as.matrix(x[, columns, drop = FALSE])
  storage.mode(block) <- "double"
  block
}

# Runs the tasks and returns each task's estimates, in the order of `tasks`.
# A task of the design is `list(columns, groups)`: the column positions of
# `source` it reads and its groups as positions within those columns.
# Without a backend, or with one that runs its tasks in this session, the
# tasks run here one after another, each on one engine thread; a BatchtoolsParam is driven through a batchtools registry of the
# call's own; every other backend runs them through bplapply(), one engine
# thread per worker. Any task that fails, on any backend, ends the call with
# one `velmora_backend_error` raised against `call`; nothing partial is
# returned.
run_tasks <- function(source, tasks, estimator, BPPARAM, call = NULL) {
  backend <- backend_name(BPPARAM)
  in_session <- runs_in_session(BPPARAM)
  transport <- task_transport(source, tasks, BPPARAM)
  # One engine thread per task wherever it runs. A worker process has the
  # cores of its siblings beside it; in this session a task's selections
  # are too small for a team: measured without a backend, teams of two
  # made a partners run 2.7 times slower than one thread, and forked
  # workers by whole task 1.9 times, whose first reads of the inherited
  # matrix cost more than they shared (bench/README.md, "Both cores by
  # whole task").
  threads <- 1L
  make_task <- function(i, values_file = NULL) {
    columns <- tasks[[i]]$columns
    data <- tryCatch(switch(transport$how,
      block = column_block(source, columns),
      reference = source[, columns, drop = FALSE]
    ), error = function(e) e)
    new_task(i, columns, tasks[[i]]$groups, threads, transport$packages,
             source = if (transport$how == "in_session") source,
             data = if (!inherits(data, "error")) data, values_file = values_file,
             error = if (inherits(data, "error")) unreadable(data))
  }
  results <- if (in_session) {
    run_in_session(tasks, make_task, estimator, backend, call)
  } else if (methods::is(BPPARAM, "BatchtoolsParam")) {
    run_on_batchtools(source, tasks, make_task, transport, estimator, BPPARAM, backend, call)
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

# How a task reaches its worker (`how`), and the packages the worker loads
# to read what it receives.
# * "in_session": with the run's source itself (a reference, not a copy)
#   and its column positions, for a task run in this session;
# * "reference": as a delayed column subset when the source is a reference
#   to a file (its seeds, which the subset carries whole, take less memory
#   than the smallest task's block of values), so that workers read their
#   columns from the file and this session never realises them;
# * "values_file": for batch jobs, by the positions of its columns in one
#   file of the source's values that the run writes beside its registry, so
#   that every value is written once however many tasks read it;
# * "block": as the block of its columns.
new_transport <- function(how, packages = character()) {
  list(how = how, packages = packages)
}

task_transport <- function(source, tasks, BPPARAM) {
  if (runs_in_session(BPPARAM)) return(new_transport("in_session"))
  if (methods::is(source, "DelayedArray")) {
    seeds <- unlist(DelayedArray::seedApply(source, function(seed) {
      list(bytes = as.double(utils::object.size(seed)), package = attr(class(seed), "package"))
    }), recursive = FALSE)
    bytes <- sum(unlist(seeds[names(seeds) == "bytes"]))
    smallest <- min(vapply(tasks, function(task) length(task$columns), 0L))
    if (bytes < 8 * as.double(nrow(source)) * smallest) {
      packages <- unique(c(attr(class(source), "package"), unlist(seeds[names(seeds) == "package"])))
      return(new_transport("reference", packages))
    }
  }
  new_transport(if (methods::is(BPPARAM, "BatchtoolsParam")) "values_file" else "block")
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
    update_progress(bar)
  }
  results
}

start_progress <- function(n_tasks) {
  if (show_progress()) {
    cli::cli_progress_bar("Comparing samples", total = n_tasks, .auto_close = FALSE)
  }
}

update_progress <- function(bar, ...) {
  if (!is.null(bar)) cli::cli_progress_update(id = bar, ...)
}

# Closed here rather than by cli's own exit hook: on an interrupt, cli 3.6.0
# fails while closing the bar and its error would replace the interrupt.
end_progress <- function(bar) {
  if (!is.null(bar)) tryCatch(cli::cli_progress_done(id = bar), error = function(e) NULL)
}

# Progress is for a person watching: shown in an interactive session, or
# where the option `velmora.progress` asks for it (TRUE shows it in an
# Rscript's log too; FALSE hides it everywhere).
show_progress <- function() {
  isTRUE(getOption("velmora.progress", interactive()))
}
