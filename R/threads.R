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
#'    with it, a cluster's workers included, uses that number).
#' 3. Without either, `OMP_NUM_THREADS` (its first number).
#' 4. Without any, every processor available to R: on Linux those of
#'    the process's CPU affinity (what `taskset` or a container allows),
#'    elsewhere [parallel::detectCores()].
#'
#' The count never exceeds those processors nor `OMP_THREAD_LIMIT`: a larger
#' number, however it was set, gives that cap, as in data.table's
#' `setDTthreads()`, since more threads than processors gain nothing and a
#' team the system cannot start ends the R session.
#' It is 1 when velmora was built without OpenMP (some macOS and Windows
#' toolchains).
#' Selections of at most 10 columns run on one thread whatever the count, and
#' results are the same, bit for bit, for every count. Armadillo's own
#' element-wise evaluations inside velmora run on the calling thread.
#'
#' @section Forked processes:
#' [parallel::mclapply()], BiocParallel's `MulticoreParam` and other
#' fork-based backends copy the R process. The OpenMP runtime cannot start
#' threads in such a copy once the parent has used them, so in every forked
#' child velmora runs on one thread, whatever the setting, and
#' `velmora_threads()` there returns 1. velmora leaves the child's OpenMP
#' settings alone: other packages' OpenMP code called in the child follows
#' its own rules. The results in the child are the same as in the parent.
#' Parallelise over data sets with forks, or within
#' one data set with threads; socket-based backends (`SnowParam`,
#' [parallel::makeCluster()]) start fresh R processes, which follow
#' `VELMORA_NUM_THREADS` as they inherit it, not the session's
#' `velmora_threads(n)`.
#'
#' @param n The number of threads: a single whole number, at least 1.
#' @return `velmora_threads()`: the number of threads velmora will use, an
#'   integer. `velmora_threads(n)`: the previous number, invisibly.
#' @seealso The section "Threads and cost" of [velmora()].
#' @examples
#' velmora_threads()
#' old <- velmora_threads(1)
#' velmora_threads()
#' velmora_threads(old)
#' @export
velmora_threads <- function(n) {
  old <- thread_count()
  if (missing(n)) return(old)
  if (!is.numeric(n) || length(n) != 1L || is.matrix(n) || is.na(n) || n != trunc(n) || n < 1) {
    abort_input("n", "a single whole number of at least 1", n, sys.call())
  }
  thread_setting$count <- min(n, 1e6)
  invisible(old)
}

# The count given to velmora_threads(n) in this session, if any. It lives
# here rather than in the process's environment, which belongs to the user:
# the engine is told the count only for the length of each call.
thread_setting <- new.env(parent = emptyenv())

# Tells the engine, for the rest of the calling frame, how many threads to
# start: the engine reads VELMORA_NUM_THREADS afresh at every region and
# caps it by the same rule as thread_count().
local_engine_threads <- function(count = thread_count(), frame = parent.frame()) {
  withr::local_envvar(VELMORA_NUM_THREADS = format(count, scientific = FALSE),
                      .local_envir = frame)
}

# Whether the library was built with OpenMP: read from the toolchain R was
# configured with, once, when the package is built (so at no cost to a
# session). Without an OpenMP flag for C++ the library runs on one thread.
built_with_openmp <- local({
  makeconf <- file.path(paste0(R.home("etc"), Sys.getenv("R_ARCH")), "Makeconf")
  lines <- if (file.exists(makeconf)) readLines(makeconf, warn = FALSE) else character()
  flag <- grep("^SHLIB_OPENMP_CXXFLAGS *=", lines, value = TRUE)
  length(flag) > 0L && nzchar(trimws(sub("^[^=]*=", "", flag[[1L]])))
})

# The process velmora was loaded in. A forked child, whose process id
# differs, runs the library on one thread: the library notes the fork itself,
# with a handler registered when it loads.
loaded_in <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  loaded_in$pid <- Sys.getpid()
}

in_forked_child <- function() !identical(Sys.getpid(), loaded_in$pid)

# The count the library will use, by the rule the library itself follows
# each time it starts threads (and with the same reading of the variables).
thread_count <- function() {
  if (!built_with_openmp || in_forked_child()) return(1L)
  count <- thread_setting$count
  if (is.null(count)) count <- leading_count("VELMORA_NUM_THREADS")
  if (count < 1L) count <- leading_count("OMP_NUM_THREADS")
  processors <- processor_count()
  if (count < 1L || count > processors) count <- processors
  limit <- leading_count("OMP_THREAD_LIMIT")
  as.integer(if (limit >= 1L) min(count, limit) else count)
}

# The leading whole number of an environment variable ("4" and "4,2" give
# 4), or 0 when it is unset or starts otherwise.
leading_count <- function(name) {
  digits <- regmatches(Sys.getenv(name), regexpr("^[ \t]*[0-9]+", Sys.getenv(name)))
  if (length(digits) == 0L) return(0L)
  min(as.numeric(digits), 1e6)
}

# The processors the OpenMP runtime counts: on Linux those of the process's
# CPU affinity, as listed in /proc/self/status ("0-3,8"), elsewhere all.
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
