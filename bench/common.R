# Shared by every benchmark script: loads velmora from the library path,
# times expressions side by side with bench::mark and prints tables of
# medians and ratios.
suppressPackageStartupMessages({
  library(velmora)
  library(bench)
})
options(width = 200)

# The registered routines are called directly, so the numbers measure the
# library and not argument checking in R.
routine <- function(name, ...) {
  hand_over_threads()
  .Call(paste0("_velmora_", name), ..., PACKAGE = "velmora")
}

# A build that decides its thread count in R hands it to the engine only
# around its own calls, so a routine called directly would start a team of
# every processor whatever VELMORA_NUM_THREADS says. Here the count is
# decided by velmora's own rule whenever the variable changes and left in
# the engine's channel; earlier builds, which have no channel, read the
# variable themselves.
hand_over_threads <- function() {
  channel <- asNamespace("velmora")$engine_channel
  if (is.null(channel)) return(invisible())
  variable <- Sys.getenv("VELMORA_NUM_THREADS")
  if (identical(handed_over$variable, variable) && identical(handed_over$channel, channel)) {
    return(invisible())
  }
  channel$threads <- get("thread_count", asNamespace("velmora"))()
  handed_over$variable <- variable
  handed_over$channel <- channel
  invisible()
}
handed_over <- new.env()

# A smaller run that checks the scripts themselves (VELMORA_BENCH_QUICK=1).
quick <- nzchar(Sys.getenv("VELMORA_BENCH_QUICK"))
sized <- function(full, small) if (quick) small else full

threads <- function() Sys.getenv("OMP_NUM_THREADS", unset = "default")

# A figure of this process's memory from /proc/self/status in KiB: VmRSS its
# resident size, VmHWM the peak of it (which writing 5 to
# /proc/self/clear_refs resets to the resident size).
status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}
load_average <- function() scan("/proc/loadavg", what = "", n = 1, quiet = TRUE)

# What this machine charges for memory a process touches for the first time:
# microseconds per 4 KiB page, from filling a fresh 256 MB vector less a
# second pass over it. Ordinary hardware charges a fraction of a
# microsecond; a virtual machine that shadows the guest's page tables can
# charge 5 to 15, which then dominates every step that makes a fresh copy
# of a large matrix or runs in a freshly forked process.
page_touch_cost <- function() {
  n <- 2^25
  first <- system.time(v <- numeric(n))[["elapsed"]]
  again <- system.time(v[] <- 0)[["elapsed"]]
  1e6 * max(first - again, 0) / (8 * n / 4096)
}

banner <- function(title) {
  cat(sprintf("\n== %s  (OMP_NUM_THREADS=%s, load %s)\n", title, threads(), load_average()))
}

# Normal values with a share of NA placed at random.
numbers <- function(n, missing = 0, mean = 0) {
  x <- rnorm(n, mean)
  if (missing > 0) x[sample.int(n, round(n * missing))] <- NA
  x
}
data_matrix <- function(rows, cols, missing = 0, mean = 0) {
  matrix(numbers(rows * cols, missing, mean), rows, cols)
}

# Median time in seconds of each named expression; every expression runs
# `iterations` times (or, when NULL, as often as bench::mark chooses).
median_times <- function(..., iterations = NULL) {
  exprs <- as.list(substitute(list(...)))[-1]
  args <- list(exprs = exprs, env = parent.frame(), check = FALSE, filter_gc = FALSE,
               memory = FALSE)
  if (is.null(iterations)) args$min_iterations <- 3 else args$iterations <- iterations
  timing <- do.call(bench::mark, args)
  setNames(as.numeric(timing$median), names(exprs))
}

format_time <- function(seconds) format(bench::as_bench_time(seconds))

# One row per comparison: velmora's median time, the alternative's and how
# many times faster velmora is.
comparison_row <- function(case, size, times, ours = 1, theirs = 2) {
  data.frame(case = case, size = size,
             velmora = format_time(times[[ours]]),
             alternative = names(times)[theirs],
             alternative_time = format_time(times[[theirs]]),
             ratio = sprintf("%.1fx", times[[theirs]] / times[[ours]]),
             stringsAsFactors = FALSE)
}

print_table <- function(rows) {
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
}

# Runs `script` in a fresh Rscript with the given environment variables and
# returns the value it saves with save_result(). The OpenMP runtime reads
# OMP_NUM_THREADS once, when it loads, so each thread count needs its own
# process.
run_worker <- function(script, env = character()) {
  result_file <- tempfile(fileext = ".rds")
  on.exit(unlink(result_file))
  env <- c(env, VELMORA_BENCH_RESULT = result_file)
  status <- system2(file.path(R.home("bin"), "Rscript"), file.path("bench", script),
                    env = paste0(names(env), "=", shQuote(env)))
  if (!identical(status, 0L) || !file.exists(result_file)) {
    stop("the worker ", script, " failed with status ", status)
  }
  readRDS(result_file)
}
is_worker <- function() nzchar(Sys.getenv("VELMORA_BENCH_RESULT"))

# A worker that compares builds loads velmora from the library it was given
# (VELMORA_BENCH_LIBRARY) in place of the one found first.
attach_bench_library <- function() {
  library_path <- Sys.getenv("VELMORA_BENCH_LIBRARY")
  if (nzchar(library_path)) {
    detach("package:velmora", unload = TRUE)
    library(velmora, lib.loc = library_path)
  }
}
save_result <- function(value) saveRDS(value, Sys.getenv("VELMORA_BENCH_RESULT"))

# run_worker() with a time limit in seconds: an error when the worker takes
# longer.
run_worker_limited <- function(script, limit, env = character()) {
  result_file <- tempfile(fileext = ".rds")
  on.exit(unlink(result_file))
  env <- c(env, VELMORA_BENCH_RESULT = result_file)
  status <- system2(file.path(R.home("bin"), "Rscript"), file.path("bench", script),
                    env = paste0(names(env), "=", shQuote(env)), timeout = limit)
  if (!identical(status, 0L) || !file.exists(result_file)) {
    stop("the worker ", script, " failed or ran out of time (status ", status, ")")
  }
  readRDS(result_file)
}

# The limit a pairwise engine is measured against: one pass over the values
# it compares, forming the differences of every pair within each group of
# `cols` consecutive columns and summing them. Compiled on first use.
one_pass <- local({
  compiled <- NULL
  function(x, cols = ncol(x)) {
    if (is.null(compiled)) {
      compiled <<- Rcpp::cppFunction('
        double one_pass(const Rcpp::NumericMatrix& x, int cols) {
          const int n = x.nrow();
          double total = 0.0;
          for (int first = 0; first + cols <= x.ncol(); first += cols) {
            for (int r = first + 1; r < first + cols; ++r) {
              for (int s = first; s < r; ++s) {
                const double* a = &x(0, r);
                const double* b = &x(0, s);
                double sum = 0.0;
                for (int k = 0; k < n; ++k) sum += a[k] - b[k];
                total += sum;
              }
            }
          }
          return total;
        }')
    }
    compiled(x, cols)
  }
})

# The library of an earlier `revision` of this repository:
# VELMORA_BENCH_BEFORE_LIBRARY when it names one where that revision is
# installed already, else a temporary library it is installed into from
# `git archive`.
install_revision <- function(revision) {
  given <- Sys.getenv("VELMORA_BENCH_BEFORE_LIBRARY")
  if (nzchar(given)) return(given)
  library_path <- file.path(tempdir(), "before-library")
  sources <- file.path(tempdir(), "before-sources")
  dir.create(library_path)
  dir.create(sources)
  archive <- file.path(tempdir(), "before.tar")
  system2("git", c("archive", "-o", archive, revision))
  utils::untar(archive, exdir = sources)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(library_path),
                      shQuote(sources)),
                    stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L)) stop("could not install ", revision)
  library_path
}

# The library of an earlier build (before) beside the installed package
# (after), with a line that says which is which.
compared_libraries <- function(before_library) {
  libraries <- c(before = before_library, after = dirname(system.file(package = "velmora")))
  versions <- vapply(libraries, function(lib) {
    as.character(utils::packageVersion("velmora", lib.loc = lib))
  }, "")
  cat(sprintf("before: velmora %s from %s; after: velmora %s (%s) from %s\n",
              versions[["before"]], libraries[["before"]], versions[["after"]],
              system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE),
              libraries[["after"]]))
  libraries
}
