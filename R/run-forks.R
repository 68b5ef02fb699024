# The tasks of a run on forked copies of this session, which read the
# session's data themselves.

# The tasks on `workers` cores: this session and `workers - 1` forked
# copies of it, which inherit the source and read their columns themselves.
# Every worker takes tasks until none is left: it claims a task by creating
# the task's directory, which only one process can do, so that no worker
# idles while tasks remain and none is run twice. This session works too,
# after `while_forks_run()`: it reads the source at no cost, whereas a fresh
# process pays for every page it touches for the first time (about 5
# microseconds a page on a virtual machine that shadows page tables, as much
# as reading the values six times), and a fork costs tens of milliseconds
# on a large `x`. Only the estimates come back. After a failure no worker
# takes another task; an error or an interrupt kills the forks still running.
run_on_forks <- function(tasks, make_task, estimator, workers, backend, call, while_forks_run) {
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
  if (!is.null(while_forks_run)) while_forks_run()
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
