# What runs where a task runs, on every backend, and how its result is
# judged when it comes back.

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
  source <- session_data$source
  in_place <- is.null(task$data) && is.matrix(source) && is.double(source)
  block <- if (in_place) source else tryCatch(if (is.null(task$data)) {
    column_block(source, task$columns)
  } else if (is.matrix(task$data)) {
    task$data
  } else {
    column_block(task$data, seq_len(ncol(task$data)))
  }, error = function(e) stop(unreadable(e), call. = FALSE))
  position <- if (in_place) function(columns) task$columns[columns] else identity
  # Rows of NA, which every pair skips as missing, bring a block up to the
  # rows the pairwise routines ask for.
  if (nrow(block) < min_pairwise_rows) {
    block <- rbind(block, matrix(NA_real_, min_pairwise_rows - nrow(block), ncol(block)))
    estimator$arguments$na_mode <- "present"
  }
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
