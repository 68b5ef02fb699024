#' Number of threads velmora uses
#'
#' `velmora_threads()` returns the number of threads velmora's pairwise
#' stage will use; `velmora_threads(n)` sets it for the rest of the session
#' and returns the previous number invisibly, as data.table's
#' `setDTthreads()` does.
#'
#' The number is decided afresh every time velmora starts its threads, so a
#' change takes effect with the next call, even after the OpenMP runtime is
#' loaded (unlike `OMP_NUM_THREADS`, which that runtime reads once, when it
#' loads). Only velmora's own threads follow it: other packages that use
#' OpenMP keep their own settings. The rule:
#'
#' 1. The number given to `velmora_threads(n)` in this session.
#' 2. Without it, the environment variable `VELMORA_NUM_THREADS` (set in
#'    `~/.Renviron` or on the command line, so that every R process started
#'    with it, a cluster's workers included, uses that number). A value that
#'    is not a whole number of at least 1 (`"abc"`, `"0"`, `"2.5"`, `""`) is
#'    passed over with a warning of class `velmora_thread_warning` (fields
#'    `variable` and `value`), once per session and value.
#' 3. Without either, `OMP_NUM_THREADS` (its first number).
#' 4. Without any, every processor the process may use.
#'
#' The count never exceeds the processors the process may use: on Linux
#' those of its CPU affinity (what `taskset`, a container or a Slurm job's
#' task binding allows), elsewhere [parallel::detectCores()]; inside a Slurm
#' job, never more than the CPUs Slurm gave it: `SLURM_CPUS_PER_TASK` when
#' the job sets it (as `sbatch --cpus-per-task` and batchtools' `ncpus`
#' resource do), else the job's CPUs on the node (`SLURM_CPUS_ON_NODE`, or
#' the first count of `SLURM_JOB_CPUS_PER_NODE`), which a node that does not
#' bind CPUs shows in no affinity; and never more than `OMP_THREAD_LIMIT`. A larger number, however it was set, gives
#' that cap, as in data.table's `setDTthreads()`, since more threads than
#' processors gain nothing and a team the system cannot start ends the R
#' session.
#' It is 1 when velmora was built without OpenMP (some macOS and Windows
#' toolchains): the library records when it is compiled whether it has
#' OpenMP, and `velmora_threads()` reads that record.
#'
#' `velmora_threads(verbose = TRUE)` also says, in a message of class
#' `velmora_threads_message`, what each input holds and which one decided
#' the count: the setting (`velmora_threads(n)`), the variable
#' (`VELMORA_NUM_THREADS`), the OpenMP setting (`OMP_NUM_THREADS`,
#' `OMP_THREAD_LIMIT`), the affinity, Slurm, a fork, or a build without
#' OpenMP; as data.table's `getDTthreads(verbose = TRUE)` does.
#' `VELMORA_NUM_THREADS` is read by R alone: the compiled engine is handed
#' the count R decided, at each call.
#'
#' Selections of at most 10 columns, and selections whose comparisons read
#' fewer than 50 000 values in all (pairs times features, as in the groups
#' of `partners` at a few hundred features), run on one thread whatever the
#' count: waking a second thread for them costs more than it saves, and far
#' more when another process holds the other core. Larger selections are
#' shared among the threads in pieces of a few rows of the pairwise matrix,
#' handed to whichever thread is free. Results are the same, bit for bit,
#' for every count. Armadillo's own element-wise evaluations inside velmora
#' run on the calling thread. The comparisons of `partners` without a backend
#' run one task after another on one thread, whatever the count: their
#' selections are small, and measured against one thread, teams of two were
#' slower on a machine with other work and forked workers by whole task
#' slower still (bench/README.md); a backend (`BPPARAM`) spreads them.
#'
#' An interrupt (Ctrl-C, or Esc in the R GUIs) stops the pairwise stage
#' within about a second on any number of threads, and a graph
#' solve of all pairs at the latest when the reweighting step under way
#' ends; the data passed in are left as they were.
#'
#' @section Forked processes:
#' [parallel::mclapply()], BiocParallel's `MulticoreParam` and other
#' fork-based backends copy the R process. The OpenMP runtime cannot start
#' threads in such a copy once the parent has used them (velmora's threads
#' or those of another package, such as data.table), so in every forked
#' child velmora runs on one thread, whatever the setting, and
#' `velmora_threads()` there returns 1. velmora tells a child at each call:
#' by its process id when velmora was loaded before the fork, and by
#' parallel's record of the processes it forked when the child loads velmora
#' itself. velmora leaves the child's OpenMP settings alone: other packages'
#' OpenMP code called in the child follows its own rules. The results in the
#' child are the same as in the parent.
#' Parallelise over data sets with forks, or within
#' one data set with threads; socket-based backends (`SnowParam`,
#' [parallel::makeCluster()]) start fresh R processes, which follow
#' `VELMORA_NUM_THREADS` as they inherit it, not the session's
#' `velmora_threads(n)`.
#'
#' @param n The number of threads: a single whole number, at least 1.
#' @param verbose `TRUE` to say which input decided the number (see above).
#' @return `velmora_threads()`: the number of threads velmora will use, an
#'   integer. `velmora_threads(n)`: the previous number, invisibly.
#' @seealso The section "Threads and cost" of [velmora()].
#' @examples
#' velmora_threads()
#' old <- velmora_threads(1)
#' velmora_threads()
#' velmora_threads(old)
#' velmora_threads(verbose = TRUE)
#' @export
velmora_threads <- function(n, verbose = FALSE) {
  call <- sys.call()
  verbose <- check_flag(verbose, "verbose", call)
  old <- thread_count()
  if (!missing(n)) {
    if (!is.numeric(n) || length(n) != 1L || is.matrix(n) || is.na(n) || n != trunc(n) || n < 1) {
      abort_input("n", "a single whole number of at least 1", n, call)
    }
    thread_setting$count <- min(n, 1e6)
  }
  if (verbose) inform_threads(thread_decision(), thread_inputs())
  if (missing(n)) old else invisible(old)
}

# The count given to velmora_threads(n) in this session, if any. It lives
# here rather than in the process's environment, which belongs to the user.
thread_setting <- new.env(parent = emptyenv())

# The engine's private channel: an environment the library creates when it
# loads (record_build() in src/entries.cpp), bound here in its place, from
# which the engine reads `threads` each time it opens a team.
engine_channel <- NULL

# Tells the engine, for the rest of the calling frame, how many threads to
# start: the engine takes the count it finds in the channel as it is, so
# every rule for the count lives in thread_decision().
local_engine_threads <- function(count = thread_count(), frame = parent.frame()) {
  channel <- engine_channel
  old <- channel$threads
  channel$threads <- as.integer(count)
  withr::defer(channel$threads <- old, envir = frame)
}

# Selections of at most this many columns, or whose comparisons read fewer
# than this many values (pairs times rows), run on one thread: the engine's
# serial_column_limit and serial_value_limit (src/pairwise.cpp), which
# test-threads.R holds to these.
serial_column_limit <- 10L
serial_value_limit <- 5e4

# The team a pairwise selection of `n_columns` columns of `n_rows` rows
# opens on `threads` threads.
engine_team <- function(n_columns, n_rows, threads) {
  pairs <- n_columns * (n_columns - 1) / 2
  ifelse(n_columns <= serial_column_limit | pairs * n_rows < serial_value_limit, 1L, threads)
}

# Whether the library was compiled with OpenMP: the library writes the
# answer here when it is loaded (see its initialisation in entries.cpp), so
# that R reports what the compiler did rather than what R's configuration
# suggests. Until then, and should the library not say, one thread.
built_with_openmp <- FALSE

# The process velmora was loaded in; the library notes later forks itself,
# with a handler registered when it loads.
loaded_in <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  loaded_in$pid <- Sys.getpid()
}

# A forked copy of an R session cannot start OpenMP threads once the
# session's OpenMP runtime has started its own, whichever package started
# them: a team of two or more would wait for ever. A fork after velmora was
# loaded shows in the process id; a fork before it (a session that loads
# velmora only in its mclapply() children) only in parallel's record of the
# processes it forked, asked at each call.
in_forked_child <- function() {
  !identical(Sys.getpid(), loaded_in$pid) || forked_by_parallel()
}

forked_by_parallel <- function() {
  .Platform$OS.type == "unix" && isTRUE(utils::getFromNamespace("isChild", "parallel")())
}

# The count the library will use.
thread_count <- function() thread_decision()$count

# The count the library will use and the input that decided it, one of
# "build" (no OpenMP), "fork", "setting" (velmora_threads(n)), "variable"
# (VELMORA_NUM_THREADS), "OpenMP setting" (OMP_NUM_THREADS or
# OMP_THREAD_LIMIT), "affinity" (the processors this process may use) and
# "Slurm" (the CPUs of the job): the request, else the tightest cap, within
# every cap.
thread_decision <- function() {
  if (!built_with_openmp) return(list(count = 1L, decided_by = "build"))
  if (in_forked_child()) return(list(count = 1L, decided_by = "fork"))
  request <- if (is.null(thread_setting$count)) {
    requested_count()
  } else {
    list(count = thread_setting$count, decided_by = "setting")
  }
  caps <- c(affinity = processor_count(), Slurm = slurm_cpus(),
            "OpenMP setting" = leading_count("OMP_THREAD_LIMIT"))
  caps <- caps[!is.na(caps)]
  tightest <- which.min(caps)
  if (is.na(request$count) || request$count > caps[[tightest]]) {
    return(list(count = as.integer(caps[[tightest]]), decided_by = names(caps)[[tightest]]))
  }
  list(count = as.integer(request$count), decided_by = request$decided_by)
}

# What the count is decided from, for velmora_threads(verbose = TRUE).
thread_inputs <- function() {
  variables <- c("VELMORA_NUM_THREADS", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT",
                 "SLURM_CPUS_PER_TASK", "SLURM_CPUS_ON_NODE", "SLURM_JOB_CPUS_PER_NODE")
  c(list(setting = thread_setting$count, built_with_openmp = built_with_openmp,
         forked_child = in_forked_child(), affinity = processor_count()),
    as.list(Sys.getenv(variables, unset = NA, names = TRUE)))
}

# VELMORA_NUM_THREADS, else the first number of OMP_NUM_THREADS (which may
# list one per nesting level, "4,2"), with the input that gave it; a count
# of NA without either. A VELMORA_NUM_THREADS that is not a whole number of
# at least 1 is passed over with a warning, once per session and value.
requested_count <- function() {
  own <- Sys.getenv("VELMORA_NUM_THREADS", unset = NA)
  if (!is.na(own)) {
    count <- whole_count(own)
    if (!is.na(count)) return(list(count = count, decided_by = "variable"))
    if (!identical(thread_setting$refused, own)) {
      thread_setting$refused <- own
      warn_thread_variable("VELMORA_NUM_THREADS", own)
    }
  }
  list(count = leading_count("OMP_NUM_THREADS"), decided_by = "OpenMP setting")
}

# The CPUs a Slurm job gave this task: SLURM_CPUS_PER_TASK when the job sets
# it (sbatch --cpus-per-task, batchtools' `ncpus`), else the CPUs of the job
# on this node (SLURM_CPUS_ON_NODE, or the first count of
# SLURM_JOB_CPUS_PER_NODE, "2(x3),1"): a node that does not bind CPUs to
# jobs shows them in no affinity. NA outside Slurm.
slurm_cpus <- function() {
  per_task <- whole_count(Sys.getenv("SLURM_CPUS_PER_TASK"))
  if (!is.na(per_task)) return(per_task)
  on_node <- whole_count(Sys.getenv("SLURM_CPUS_ON_NODE"))
  if (!is.na(on_node)) return(on_node)
  leading_count("SLURM_JOB_CPUS_PER_NODE")
}

# The number a variable's text states, "3" or " 3 ", at most 1e6; NA for
# anything else, 0 included.
whole_count <- function(text) {
  if (!grepl("^[ \t]*[0-9]+[ \t]*$", text)) return(NA_real_)
  count <- min(as.numeric(text), 1e6)
  if (count < 1) NA_real_ else count
}

# The leading whole number of an environment variable ("4" and "4,2" give
# 4), NA when it is unset, 0 or starts otherwise.
leading_count <- function(name) {
  whole_count(sub("^([ \t]*[0-9]*).*$", "\\1", Sys.getenv(name)))
}

# The processors of the process's CPU affinity, which taskset, containers
# and Slurm's task plugins narrow, as listed in /proc/self/status
# ("0-3,8"); elsewhere all.
processor_count <- function() {
  status <- "/proc/self/status"
  allowed <- if (file.exists(status)) {
    grep("^Cpus_allowed_list:", readLines(status, warn = FALSE), value = TRUE)
  } else {
    character()
  }
  if (length(allowed) == 0L) return(as.integer(max(1L, parallel::detectCores(), na.rm = TRUE)))
  ranges <- strsplit(strsplit(trimws(sub("^[^:]*:", "", allowed[[1L]])), ",")[[1L]], "-")
  as.integer(sum(vapply(ranges, function(r) diff(range(as.numeric(r))) + 1, numeric(1))))
}
