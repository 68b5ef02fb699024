# velmora's thread count: what velmora_threads() reports and sets, what the
# engine then uses (observed in subprocesses, where the OpenMP runtime is
# fresh), and forked children after a threaded parent.

# Evaluates `expr` with the environment variables of `env` set (NA: unset),
# restoring them afterwards.
with_env <- function(env, expr) {
  old <- Sys.getenv(names(env), unset = NA, names = TRUE)
  on.exit({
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

test_that("velmora_threads() follows its own variable, then OMP_NUM_THREADS, capped by the limit", {
  skip_if_not(velmora:::built_with_openmp, "built without OpenMP")
  processors <- velmora:::processor_count()
  cases <- list(
    list(env = unset, count = processors),
    list(env = c(VELMORA_NUM_THREADS = "3", OMP_NUM_THREADS = "5", OMP_THREAD_LIMIT = NA),
         count = 3L),
    list(env = c(VELMORA_NUM_THREADS = NA, OMP_NUM_THREADS = "5,2", OMP_THREAD_LIMIT = NA),
         count = 5L),
    list(env = c(VELMORA_NUM_THREADS = "6", OMP_NUM_THREADS = NA, OMP_THREAD_LIMIT = "4"),
         count = 4L),
    # Values that are not counts are passed over, as the engine passes them.
    list(env = c(VELMORA_NUM_THREADS = "0", OMP_NUM_THREADS = "many", OMP_THREAD_LIMIT = "x"),
         count = processors),
    list(env = c(VELMORA_NUM_THREADS = " 7", OMP_NUM_THREADS = "2", OMP_THREAD_LIMIT = NA),
         count = 7L)
  )
  for (case in cases) {
    expect_identical(with_env(case$env, velmora_threads()), case$count,
                     label = paste(names(case$env), case$env, collapse = " "))
  }
})

test_that("velmora_threads(n) sets the count and returns the old one invisibly", {
  with_env(unset, {
    before <- velmora_threads()
    expect_invisible(old <- velmora_threads(3))
    expect_identical(old, before)
    expect_identical(Sys.getenv("VELMORA_NUM_THREADS"), "3")
    expect_identical(velmora_threads(), if (velmora:::built_with_openmp) 3L else 1L)
    velmora_threads(1L)
    expect_identical(velmora_threads(), 1L)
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

# The threads of the process, as the kernel counts them: the OpenMP runtime
# keeps a team's threads alive after its region, so a fresh process that
# ran one team of k threads has k - 1 more than before.
test_that("the engine's team follows the count set after R started", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status here")
  skip_if_not(velmora:::built_with_openmp, "built without OpenMP")
  cases <- list(
    list(env = c(OMP_NUM_THREADS = "1"), set = 2L, cols = 12L, added = 1L),
    list(env = c(OMP_NUM_THREADS = "2"), set = 1L, cols = 12L, added = 0L),
    list(env = c(OMP_NUM_THREADS = "1", VELMORA_NUM_THREADS = "3"), set = NA, cols = 12L,
         added = 2L),
    # At most 10 columns run on the calling thread alone.
    list(env = c(OMP_NUM_THREADS = "1"), set = 3L, cols = 10L, added = 0L)
  )
  for (case in cases) {
    added <- run_in_subprocess({
      threads <- function() {
        status <- readLines("/proc/self/status")
        as.integer(sub("^Threads:\\s*", "", grep("^Threads:", status, value = TRUE)))
      }
      if (!is.na(set)) velmora_threads(set)
      before <- threads()
      pairwise_differences(x[, seq_len(cols)])
      threads() - before
    }, data = list(x = threads_data, set = case$set, cols = case$cols), env = case$env,
    timeout = 60)
    expect_identical(added, case$added, label = paste(case$env, case$set, case$cols))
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
# what the parent computes. The timeout fails the test should a child hang.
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
