# velmora's thread count: what velmora_threads() reports and sets, what the
# engine then uses (observed in subprocesses, where the OpenMP runtime is
# fresh), and forked children after a threaded parent.

# Evaluates `expr` with the environment variables of `env` set (NA: unset)
# and no count set by velmora_threads(n), restoring both afterwards.
with_env <- function(env, expr) {
  old <- Sys.getenv(names(env), unset = NA, names = TRUE)
  stored <- velmora:::thread_setting
  setting <- stored$count
  stored$count <- NULL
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

unset <- c(VELMORA_NUM_THREADS = NA, OMP_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA)

# 12 columns, so that the pairwise stage starts a team.
threads_data <- local({
  set.seed(21)
  x <- matrix(rnorm(300 * 12), 300) + rep(seq(0, 2.2, by = 0.2), each = 300)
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
    # Values that are not counts are passed over, as the engine passes them.
    list(env = c(VELMORA_NUM_THREADS = "0", OMP_NUM_THREADS = "many", OMP_THREAD_LIMIT = "x"),
         count = processors),
    list(env = c(VELMORA_NUM_THREADS = " 7", OMP_NUM_THREADS = "1", OMP_THREAD_LIMIT = NA),
         count = 7L)
  )
  for (case in cases) {
    expect_identical(with_env(case$env, velmora_threads()), min(case$count, processors),
                     label = paste(names(case$env), case$env, collapse = " "))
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

# The engine keeps its own copy of the thread rule. What it uses is seen in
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
  fresh <- c(VELMORA_NUM_THREADS = "", OMP_NUM_THREADS = "", OMP_THREAD_LIMIT = "")
  cases <- list(
    session = list(env = fresh, set = NA, count = processors),
    set_after_start = list(env = replace(fresh, "OMP_NUM_THREADS", "1"), set = 2L,
                           count = min(2L, processors)),
    one_set_after_start = list(env = replace(fresh, "OMP_NUM_THREADS", "2"), set = 1L,
                               count = 1L),
    limit = list(env = replace(fresh, c("VELMORA_NUM_THREADS", "OMP_THREAD_LIMIT"), c("2", "1")),
                 set = NA, count = 1L),
    large_request = list(env = fresh, set = 1000L, count = processors),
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
