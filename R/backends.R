# Where the tasks of the `partners` design run: serially, or on a
# BiocParallel backend. The design decides which columns each task compares;
# this file decides how a task reaches its worker and how its result comes
# back.

# Columns of `x` as an ordinary double matrix, read from `x` alone.
column_block <- function(x, columns) {
  block <- as.matrix(x[, columns, drop = FALSE])
  storage.mode(block) <- "double"
  block
}

# Runs the tasks, serially without a backend, else on BPPARAM, with a
# progress bar that shows once a run has lasted two seconds. A task is
# `list(columns, groups)`: the column positions of `source` it reads and its
# groups as positions within those columns. Returns each task's estimates,
# in the order of `tasks`.
run_tasks <- function(source, tasks, estimator, BPPARAM) {
  n_tasks <- length(tasks)
  make_task <- function(i) {
    list(id = i, block = column_block(source, tasks[[i]]$columns), groups = tasks[[i]]$groups)
  }
  # Closed here rather than by cli's own exit hook: on an interrupt, cli 3.6.0
  # fails while closing the bar and its error would replace the interrupt.
  bar <- cli::cli_progress_bar("Comparing samples", total = n_tasks, .auto_close = FALSE)
  on.exit(tryCatch(cli::cli_progress_done(id = bar), error = function(e) NULL))
  if (is.null(BPPARAM)) {
    results <- vector("list", n_tasks)
    for (i in seq_len(n_tasks)) {
      results[[i]] <- estimate_task(make_task(i), estimator)$estimates
      cli::cli_progress_update(id = bar)
    }
    return(results)
  }
  issued <- 0L
  next_task <- function() {
    if (issued == n_tasks) return(NULL)
    issued <<- issued + 1L
    make_task(issued)
  }
  collect <- function(results, result) {
    results[[result$id]] <- result$estimates
    cli::cli_progress_update(id = bar)
    results
  }
  BiocParallel::bpiterate(next_task, estimate_task, estimator = estimator, REDUCE = collect,
                          init = vector("list", n_tasks), BPPARAM = BPPARAM)
}

# One task, wherever it runs: the lower triangle of each group's pairwise
# matrix. Pairwise routines write no solve warnings, so they are called
# without call_routine()'s console capture, which would cost more than a
# small group's estimates. The engine runs on one thread: in a worker its
# siblings already occupy the other cores, and without a backend a group of
# about k/2 + 1 samples is too small to share (measured at k = 20, 2000 rows:
# two threads per group used 2.7 times the CPU time of one, spinning between
# groups, and took longer on a busy machine).
estimate_task <- function(task, estimator) {
  previous <- Sys.getenv("VELMORA_NUM_THREADS", unset = NA)
  Sys.setenv(VELMORA_NUM_THREADS = "1")
  on.exit(if (is.na(previous)) {
    Sys.unsetenv("VELMORA_NUM_THREADS")
  } else {
    Sys.setenv(VELMORA_NUM_THREADS = previous)
  })
  estimates <- lapply(task$groups, function(columns) {
    d <- do.call(estimator$routine, c(list(task$block, columns), estimator$arguments))
    d[lower.tri(d)]
  })
  list(id = task$id, estimates = unlist(estimates))
}
