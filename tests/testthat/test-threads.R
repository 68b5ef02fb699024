# velmora's thread count: what velmora_threads() reports and sets, what the
# engine then uses (observed in subprocesses, where the OpenMP runtime is
# fresh), and forked children after a threaded parent.

# Evaluates `expr` with the environment variables of `env` set (NA: unset),
# no count set by velmora_threads(n) and no variable warned about yet,
# restoring the variables and the count afterwards.
with_env <- function(env, expr) {
  old <- Sys.getenv(names(env), unset = NA, names = TRUE)
  stored <- velmora:::thread_setting
  setting <- stored$count
  stored$count <- NULL
  stored$refused <- NULL
  on.exit({
    stored$count <- setting
    for (name in names(old)) {
      if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old[name]))
    }
  })
  for (name in names(env)) {
    if (is.na(env[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(env[name]))
  }
  expr
}

unset <- c(VELMORA_NUM_THREADS = NA, OMP_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA,
           SLURM_CPUS_PER_TASK = NA, SLURM_CPUS_ON_NODE = NA, SLURM_JOB_CPUS_PER_NODE = NA)

# 12 columns of 1000 rows, so that the pairwise stage starts a team.
threads_data <- local({
  set.seed(21)
  x <- matrix(rnorm(1000 * 12), 1000) + rep(seq(0, 2.2, by = 0.2), each = 1000)
  x[sample(length(x), 200)] <- NA
  x
})

test_that("velmora_threads() follows its own variable, then OMP_NUM_THREADS, capped", {
  skip_if_not(velmora:::built_with_openmp, "built without OpenMP")
  processors <- velmora:::processor_count()
  # Every count is capped by the processors, so the cases tell the variables
  # apart on any machine of at least 2 processors and check the cap on all.
  cases <- list(
    list(env = unset, count = processors),
    list(env = c(VELMORA_NUM_THREADS = "1", OMP_NUM_THREADS = "2", OMP_THREAD_LIMIT = NA),
         count = 1L),
    list(env = c(VELMORA_NUM_THREADS = NA, OMP_NUM_THREADS = "1,2", OMP_THREAD_LIMIT = NA),
         count = 1L),
    list(env = c(VELMORA_NUM_THREADS = "3", OMP_NUM_THREADS = "5", OMP_THREAD_LIMIT = NA),
         count = 3L),
    list(env = c(VELMORA_NUM_THREADS = "6", OMP_NUM_THREADS = NA, OMP_THREAD_LIMIT = "1"),
         count = 1L),
    list(env = c(VELMORA_NUM_THREADS = "1000", OMP_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA),
         count = 1000L),
    list(env = c(VELMORA_NUM_THREADS = "99999999999", OMP_NUM_THREADS = NA,
                 OMP_THREAD_LIMIT = NA), count = processors),
    list(env = c(VELMORA_NUM_THREADS = NA, OMP_NUM_THREADS = "many", OMP_THREAD_LIMIT = "x"),
         count = processors),
    list(env = c(VELMORA_NUM_THREADS = " 7", OMP_NUM_THREADS = "1", OMP_THREAD_LIMIT = NA),
         count = 7L),
    # A Slurm job's CPUs per task cap the count as the processors do; a job
    # without them, on a node that binds no CPUs, by its CPUs on the node.
    list(env = c(VELMORA_NUM_THREADS = "4", SLURM_CPUS_PER_TASK = "1"), count = 1L),
    list(env = c(VELMORA_NUM_THREADS = NA, SLURM_CPUS_PER_TASK = "3"), count = 3L),
    list(env = c(SLURM_CPUS_ON_NODE = "1", SLURM_JOB_CPUS_PER_NODE = "1"), count = 1L),
    list(env = c(SLURM_JOB_CPUS_PER_NODE = "1(x2),4"), count = 1L),
    list(env = c(SLURM_CPUS_PER_TASK = "3", SLURM_CPUS_ON_NODE = "1"), count = 3L)
  )
  for (case in cases) {
    env <- replace(unset, names(case$env), case$env)
    expect_identical(with_env(env, velmora_threads()), min(case$count, processors),
                     label = paste(names(case$env), case$env, collapse = " "))
  }
})

test_that("velmora_threads(verbose = TRUE) says which input decided the count", {
  skip_if_not(velmora:::built_with_openmp, "built without OpenMP")
  skip_if(velmora:::processor_count() < 2L, "one processor")
  cases <- list(
    list(env = c(VELMORA_NUM_THREADS = "1"), set = NA, decided_by = "variable"),
    list(env = c(OMP_NUM_THREADS = "1"), set = NA, decided_by = "OpenMP setting"),
    list(env = c(OMP_THREAD_LIMIT = "1"), set = NA, decided_by = "OpenMP setting"),
    list(env = c(VELMORA_NUM_THREADS = "1"), set = 1L, decided_by = "setting"),
    list(env = c(SLURM_CPUS_ON_NODE = "1"), set = NA, decided_by = "Slurm"),
    list(env = c(VELMORA_NUM_THREADS = "1000"), set = NA, decided_by = "affinity"),
    list(env = c(), set = NA, decided_by = "affinity")
  )
  for (case in cases) {
    with_env(replace(unset, names(case$env), case$env), {
      if (!is.na(case$set)) velmora_threads(case$set)
      message <- expect_message(count <- velmora_threads(verbose = TRUE),
                                class = "velmora_threads_message")
      expect_identical(c(message$count, message$decided_by), c(count, case$decided_by),
                       label = case$decided_by)
      expect_match(conditionMessage(message), "SLURM_CPUS_ON_NODE: ")
    })
  }
  # A forked child says so.
  skip_on_os("windows")
  forked <- parallel::mccollect(parallel::mcparallel(
    tryCatch(velmora_threads(verbose = TRUE), velmora_threads_message = function(m) m$decided_by)))
  expect_identical(forked[[1L]], "fork")
})

test_that("the serial limits R names are the engine's", {
  expect_identical(kernel_module()$k_serial_limits(),
                   list(columns = velmora:::serial_column_limit,
                        values = velmora:::serial_value_limit))
  # At the limits: 10 columns alone; 11 columns of too few values alone.
  expect_identical(velmora:::engine_team(c(10, 11, 11, 12), c(1e6, 909, 910, 1e3), 2L),
                   c(1L, 1L, 2L, 2L))
})

test_that("a VELMORA_NUM_THREADS that is not a count is passed over with a warning", {
  skip_if_not(velmora:::built_with_openmp, "built without OpenMP")
  for (value in c("abc", "0", "-1", "2.5", "", "3 threads", "1e2")) {
    env <- replace(unset, c("VELMORA_NUM_THREADS", "OMP_NUM_THREADS"), c(value, "1"))
    with_env(env, {
      warning <- expect_warning(count <- velmora_threads(), class = "velmora_thread_warning")
      expect_identical(c(warning$variable, warning$value), c("VELMORA_NUM_THREADS", value))
      # The fallback: OMP_NUM_THREADS, here 1.
      expect_identical(count, 1L, label = value)
      # Once per value and session.
      expect_no_warning(velmora_threads())
    })
  }
})

test_that("velmora_threads(n) sets the count and returns the old one invisibly", {
  with_env(unset, {
    before <- velmora_threads()
    expect_invisible(old <- velmora_threads(1000))
    expect_identical(old, before)
    expect_identical(velmora_threads(), if (velmora:::built_with_openmp) before else 1L)
    velmora_threads(1L)
    expect_identical(velmora_threads(), 1L)
    # The setting outranks the variable, which stays the user's.
    Sys.setenv(VELMORA_NUM_THREADS = "2")
    expect_identical(velmora_threads(), 1L)
    expect_identical(Sys.getenv("VELMORA_NUM_THREADS"), "2")
  })
})

test_that("velmora_threads(n) refuses anything but one whole number of at least 1", {
  bad <- list(0, -2, 1.5, NA, NA_integer_, "2", c(1, 2), integer(), TRUE, matrix(2))
  with_env(unset, {
    for (n in bad) {
      err <- condition_of(velmora_threads(n))
      expect_s3_class(err, "velmora_input_error")
      expect_match(conditionMessage(err),
                   "^`n` must be a single whole number of at least 1, not .+\\.$")
    }
    expect_identical(Sys.getenv("VELMORA_NUM_THREADS", unset = NA), NA_character_)
  })
  expect_identical(conditionMessage(condition_of(velmora_threads(0))),
                   "`n` must be a single whole number of at least 1, not the number 0.")
})

# The engine uses the count R hands it. What it uses is seen in
# the threads of the process, as the kernel counts them: the OpenMP runtime
# keeps a team's threads alive after its region, so a process that ran one
# team of k threads has k - 1 more than before (a forked child starts with
# one). Each case runs in a fresh process, with the variables set when it
# starts or by velmora_threads() after it started; a child that opened a
# team of more than one would hang, which the timeout reports.
test_that("velmora_threads() is the team size the engine uses", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status here")
  skip_if_not(velmora:::built_with_openmp, "built without OpenMP")
  skip_on_os("windows")
  processors <- velmora:::processor_count()
  fresh <- c(VELMORA_NUM_THREADS = "1000", OMP_NUM_THREADS = "", OMP_THREAD_LIMIT = "")
  cases <- list(
    session = list(env = fresh, set = NA, count = processors),
    set_after_start = list(env = replace(fresh, "OMP_NUM_THREADS", "1"), set = 2L,
                           count = min(2L, processors)),
    one_set_after_start = list(env = replace(fresh, "OMP_NUM_THREADS", "2"), set = 1L,
                               count = 1L),
    limit = list(env = replace(fresh, c("VELMORA_NUM_THREADS", "OMP_THREAD_LIMIT"), c("2", "1")),
                 set = NA, count = 1L),
    large_request = list(env = fresh, set = 1000L, count = processors),
    slurm_job = list(env = c(fresh, SLURM_CPUS_PER_TASK = "1"), set = NA, count = 1L),
    not_a_count = list(env = replace(fresh, "VELMORA_NUM_THREADS", "2.5"), set = NA,
                       count = processors),
    forked_child = list(env = fresh, set = 2L, count = 1L, fork = TRUE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    seen <- run_in_subprocess({
      threads <- function() {
        status <- readLines("/proc/self/status")
        as.integer(sub("^Threads:\\s*", "", grep("^Threads:", status, value = TRUE)))
      }
      # The team of a pairwise call over `cols` columns.
      team <- function(cols) {
        before <- threads()
        pairwise_differences(x[, seq_len(cols)])
        threads() - before + 1L
      }
      # At most 10 columns run on the calling thread alone; 12 start a team.
      observe <- function() {
        c(reported = velmora_threads(), few_columns = team(10L), many_columns = team(12L))
      }
      if (!is.na(set)) velmora_threads(set)
      if (!fork) return(observe())
      # The parent's team has started its threads before the child is forked.
      invisible(pairwise_differences(x))
      parallel::mccollect(parallel::mcparallel(observe()))[[1L]]
    }, data = list(x = threads_data, set = case$set, fork = isTRUE(case$fork)), env = case$env,
    timeout = 60)
    expect_identical(seen, c(reported = case$count, few_columns = 1L, many_columns = case$count),
                     label = name)
  }
})

test_that("results are bit-identical whatever the count set in the session", {
  runs <- run_in_subprocess({
    lapply(c(1L, 2L, 3L), function(n) {
      velmora_threads(n)
      fit <- velmora(x, method = "mode", clusters = rep(1:2, c(11, 1)), min_value_count = 3L)
      list(offsets = fit$offsets, normalised = fit$normalised,
           pairs = pairwise_differences(x, method = "madmean", min_value_count = 3L))
    })
  }, data = list(x = threads_data), timeout = 120)
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
})

# A forked child of a parent whose OpenMP runtime has started threads must
# not wait for threads it does not have: it runs on one thread and returns
# what the parent computes. The timeout fails the test should a child hang;
# velmora's regions take their size from its own count alone, so the child's
# OpenMP default is not changed.
test_that("forked children after a threaded parent finish with the parent's results", {
  skip_on_os("windows")
  cases <- list(
    # velmora's own team ran in the parent.
    velmora = quote(velmora(x, min_value_count = 3L)$offsets),
    pairwise = quote(pairwise_differences(x, method = "median", min_value_count = 3L)),
    # Armadillo's evaluation of a large kernel, once a region of its own.
    density = quote(central_tendency(x[, 1] - x[, 2], "mode", n_bin = 2000L,
                                     kernel_width_in_sd = 6))
  )
  outcome <- run_in_subprocess({
    velmora_threads(2)
    lapply(cases, function(work) {
      # Any team of more than 10 columns starts the parent's threads.
      invisible(pairwise_differences(x))
      in_parent <- eval(work)
      in_children <- parallel::mclapply(1:2, function(i) eval(work), mc.cores = 2)
      vapply(in_children, identical, logical(1), in_parent)
    })
  }, data = list(x = threads_data, cases = cases), timeout = 120)
  for (name in names(cases)) {
    expect_identical(outcome[[name]], c(TRUE, TRUE), label = name)
  }
})

# The OpenMP runtime of another package (data.table here) has started its
# threads before the fork, and velmora is loaded only in the children: the
# library's fork handler was never registered in the parent, so the
# children must be told apart at the call. A child that opened a team of
# two would wait for ever, which the timeout reports.
test_that("children forked before velmora was loaded, after another package's threads, finish", {
  skip_on_os("windows")
  skip_if_not_installed("data.table")
  set.seed(3)
  x <- matrix(rnorm(2000 * 40, 20), 2000) + rep(seq(0, 3.9, by = 0.1), each = 2000)
  children <- run_in_subprocess({
    data.table::setDTthreads(2)
    invisible(data.table::fsort(runif(2e6)))
    parallel::mclapply(1:2, function(i) {
      library(velmora)
      list(threads = velmora_threads(), offsets = velmora(x)$offsets)
    }, mc.cores = 2)
  }, data = list(x = x), attach = FALSE, timeout = 120)
  expected <- velmora(x)$offsets
  for (child in children) {
    expect_identical(child, list(threads = 1L, offsets = expected))
  }
})

# Whether the library has OpenMP is what its compiler knew; R reads the
# library's own record, so the two cannot disagree: with OpenMP a team of
# two threads starts, without it none.
test_that("R's record of OpenMP is the library's", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status here")
  skip_if(velmora:::processor_count() < 2L, "one processor")
  seen <- run_in_subprocess({
    threads <- function() {
      status <- readLines("/proc/self/status")
      as.integer(sub("^Threads:\\s*", "", grep("^Threads:", status, value = TRUE)))
    }
    before <- threads()
    pairwise_differences(x)
    c(built_with_openmp = velmora:::built_with_openmp, started_a_thread = threads() > before)
  }, data = list(x = threads_data), env = c(VELMORA_NUM_THREADS = "2"), timeout = 60)
  expect_identical(seen[["built_with_openmp"]], seen[["started_a_thread"]])
  expect_type(velmora:::built_with_openmp, "logical")
})

# A library compiled without OpenMP records so and runs one thread; R, given
# that record, reports one thread too, whatever is asked for.
test_that("without OpenMP the library and R both count one thread", {
  src <- package_sources()
  old <- Sys.getenv(c("PKG_CPPFLAGS", "VELMORA_NUM_THREADS"), unset = NA, names = TRUE)
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)), VELMORA_NUM_THREADS = "2")
  on.exit(for (name in names(old)) {
    if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old[name]))
  })
  module <- new.env()
  Rcpp::sourceCpp(test_path("kernels", "threads-without-openmp.cpp"), env = module,
                  cacheDir = file.path(tempdir(), "velmora-threads-without-openmp"))
  r_decision <- velmora:::thread_decision
  environment(r_decision) <- list2env(list(built_with_openmp = FALSE),
                                      parent = asNamespace("velmora"))
  expect_identical(module$k_threads_without_openmp(),
                   list(built_with_openmp = FALSE, count = r_decision()$count))
  expect_identical(r_decision()$decided_by, "build")
})
