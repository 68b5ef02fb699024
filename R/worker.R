# What runs where a task runs, on every backend, and how its result is
# judged when it comes back.

# A task as it travels to its worker: its id, the column positions of the
# run's source it reads, its groups as positions within those columns, the
# engine threads it may use and the packages its data need. Its columns come
# with it: in the run's whole `source` (a task run in this session, which
# reads its columns where they lie), as `data` (a block, or a delayed subset
# of a file) or as positions in the run's `values_file`; `error` says why
# its columns could not be read.
new_task <- function(id, columns, groups, threads, packages = character(), source = NULL,
                     data = NULL, values_file = NULL, error = NULL) {
  list(id = id, columns = columns, groups = groups, threads = threads, packages = packages,
       source = source, data = data, values_file = values_file, error = error)
}

# What a task returns: the estimates of its groups' pairs.
task_result <- function(id, estimates) list(id = id, estimates = estimates)

# What a worker runs. These functions live outside velmora's namespace, so
# that a worker which cannot load velmora still runs them and says so. A
# task's error comes back as its result's `error`: every backend then
# reports failures alike. Batch jobs raise it instead, so that batchtools
# counts the job as failed while the others run.
worker <- local({
  unavailable <- "velmora cannot be loaded where this task ran"
  failed_result <- function(id, error) list(id = id, error = error)
  run_task <- function(task, estimator) {
    tryCatch({
      if (is.character(task$error)) stop(task$error, call. = FALSE)
      loaded <- tryCatch(loadNamespace("velmora"), error = function(e) e)
      if (inherits(loaded, "error")) {
        stop(sprintf("%s (%s); the libraries R searched there: %s", unavailable,
                     conditionMessage(loaded), paste(.libPaths(), collapse = ", ")))
      }
      get("estimate_task", envir = loaded)(task, estimator)
    }, error = function(e) failed_result(task$id, conditionMessage(e)))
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
# matrix, on the task's engine threads. Pairwise routines write no solve
# warnings, so they are called without call_routine()'s console capture,
# which would cost more than a small group's estimates.
estimate_task <- function(task, estimator) {
  local_engine_threads(task$threads)
  for (package in task$packages) loadNamespace(package)
  # The run's double matrix is read where it lies: the routines take the
  # columns they compare, so no block of it is copied.
  source <- task$source
  in_place <- is.matrix(source) && is.double(source)
  block <- if (in_place) source else tryCatch(if (!is.null(task$values_file)) {
    read_values_file(task$values_file, task$columns)
  } else if (!is.null(source)) {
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
  task_result(task$id, as.double(unlist(estimates)))
}

# The run's values as one file of doubles, column after column: a batch
# run writes every value once, and each job reads only its columns.
new_values_file <- function(path, n_rows) list(path = path, n_rows = n_rows)

write_values_file <- function(source, path) {
  connection <- file(path, "wb")
  on.exit(close(connection))
  for (columns in in_blocks(seq_len(ncol(source)), block_width(nrow(source)))) {
    writeBin(as.vector(column_block(source, columns)), connection, size = 8L, endian = "little")
  }
  new_values_file(path, nrow(source))
}

# Runs of consecutive columns are read at once.
read_values_file <- function(values_file, columns) {
  n_rows <- values_file$n_rows
  connection <- file(values_file$path, "rb")
  on.exit(close(connection))
  block <- matrix(NA_real_, n_rows, length(columns))
  runs <- split(seq_along(columns), cumsum(c(1L, diff(columns) != 1L)))
  for (run in runs) {
    seek(connection, 8 * n_rows * (columns[[run[[1L]]]] - 1))
    values <- readBin(connection, "double", n_rows * length(run), size = 8L, endian = "little")
    if (length(values) != n_rows * length(run)) stop("the file of values is cut short")
    block[, run] <- values
  }
  block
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
