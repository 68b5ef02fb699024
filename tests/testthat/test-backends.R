# Eight tasks of five consecutive columns, each one group, and an estimator
# written in R that workers without velmora's routines can run: column 13,
# in task 3, holds the value -999, on which it fails ("stop") or returns a
# result of the wrong size ("malformed").
task_fixture <- function() {
  list(
    x = matrix(c(seq_len(60), rep(-999, 5), seq_len(35 * 5)), 5),
    tasks = lapply(seq_len(8), function(i) list(columns = 5 * i - 4:0, groups = list(1:5))),
    estimator = function(fault = "none") {
      list(routine = function(x, columns, fault) {
        if (fault != "none" && any(x[, columns] == -999)) {
          if (fault == "stop") stop("a faulty group") else return(matrix(0, 1, 1))
        }
        means <- colMeans(x[, columns, drop = FALSE])
        outer(means, means, "-")
      }, arguments = list(fault))
    },
    expected = lapply(seq_len(8), function(i) {
      means <- colMeans(matrix(c(seq_len(60), rep(-999, 5), seq_len(35 * 5)), 5)[, 5 * i - 4:0])
      d <- outer(means, means, "-")
      d[lower.tri(d)]
    })
  )
}

test_that("a task runs the engine on its threads and the caller's count comes back", {
  # What the engine would read from its channel while the task runs.
  channel <- velmora:::engine_channel
  seen_threads <- function(x, columns, ...) {
    matrix(as.numeric(channel$threads), length(columns), length(columns))
  }
  estimator <- list(routine = seen_threads, arguments = list())
  for (threads in 1:2) {
    task <- new_task(1L, 1:3, list(1:3), threads, data = matrix(0, 3, 3))
    for (outside in list(NULL, 3L)) {
      channel$threads <- outside
      expect_identical(estimate_task(task, estimator)$estimates, rep(as.double(threads), 3))
      expect_identical(channel$threads, outside)
    }
  }
  channel$threads <- NULL
})

test_that("a file of values gives back any columns, missing and infinite values included", {
  x <- matrix(c(1.5, NA, Inf, -Inf, NaN, 1e300, -2, 0, 3), 3)
  x <- cbind(x, x * 2, -x)
  values_file <- write_values_file(x, withr::local_tempfile())
  for (columns in list(1L, 9L, c(1L, 2L, 3L), c(2L, 5L, 6L, 9L))) {
    expect_identical(read_values_file(values_file, columns), x[, columns, drop = FALSE],
                     label = paste(columns, collapse = ","))
  }
})

test_that("every backend and worker count gives the same result", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_on_os("windows")
  x <- partner_fixture(n_rows = 100, n_cols = 24)
  have_hdf5 <- requireNamespace("HDF5Array", quietly = TRUE)
  outcome <- run_in_subprocess({
    library(BiocParallel)
    run_tasks <- get("run_tasks", asNamespace("velmora"))
    registry <- tempfile()
    # Forked workers first, before the subprocess has started a thread
    # team; the started backends serve both stages of each call.
    params <- list(
      multicore = MulticoreParam(2), multicore_started = bpstart(MulticoreParam(3)),
      serial = SerialParam(), snow_started = bpstart(SnowParam(2)),
      batchtools = BatchtoolsParam(2, cluster = "multicore",
                                   registryargs = batchtoolsRegistryargs(file.dir = registry)),
      batchtools_one = BatchtoolsParam(1, cluster = "multicore")
    )
    run <- function(p, data = x) {
      suppressMessages(velmora(data, "mode", clusters = rep(1:2, 12), partners = 6, BPPARAM = p))
    }
    fits <- lapply(params, run)
    velmora_threads(2)
    fits$none_two_threads <- run(NULL)
    velmora_threads(1)
    fits$none <- run(NULL)
    if (have_hdf5) {
      fits$hdf5_snow <- run(params$snow_started, HDF5Array::writeHDF5Array(x, with.dimnames = TRUE))
      fits$hdf5_snow$normalised <- as.matrix(fits$hdf5_snow$normalised)
    }
    bpstop(params$multicore_started)
    bpstop(params$snow_started)
    list(fits = lapply(fits, `[`, c("offsets", "normalised", "edges")),
         registry_left = file.exists(registry))
  }, data = list(x = x, have_hdf5 = have_hdf5), timeout = 600)
  for (backend in setdiff(names(outcome$fits), "none")) {
    expect_identical(outcome$fits[[backend]], outcome$fits$none, label = backend)
  }
  expect_false(outcome$registry_left)
})

# Every process notes the tasks whose columns it reads and those it
# estimates; a task takes a tenth of a second, so that every worker gets some.
# Workers, forked for the run or not, get their columns with the task; without
# a backend or with one worker the tasks read the run's source here.
test_that("workers get their columns with the task; no backend runs here", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  outcome <- run_in_subprocess({
    library(BiocParallel)
    run_tasks <- get("run_tasks", asNamespace("velmora"))
    # One log per process: appends from several processes to one file
    # interleave.
    logs <- tempfile()
    note <- function(what) cat(what, "\n", file = file.path(logs, Sys.getpid()), append = TRUE)
    counted <- structure(list(data = fixture$x), class = "velmora_test_counted")
    registerS3method("dim", "velmora_test_counted", function(x) dim(x$data))
    registerS3method("[", "velmora_test_counted", function(x, i, j, drop = FALSE) {
      note("read")
      x$data[i, j, drop = FALSE]
    })
    estimator <- fixture$estimator()
    compute <- estimator$routine
    estimator$routine <- function(x, columns, fault) {
      note("estimate")
      Sys.sleep(0.1)
      compute(x, columns, fault)
    }
    count <- function(p) {
      unlink(logs, recursive = TRUE)
      dir.create(logs)
      same <- identical(run_tasks(counted, fixture$tasks, estimator, p), fixture$expected)
      noted <- lapply(list.files(logs), function(pid) trimws(readLines(file.path(logs, pid))))
      pids <- rep(list.files(logs), lengths(noted))
      reads <- sort(pids[unlist(noted) == "read"])
      estimates <- sort(pids[unlist(noted) == "estimate"])
      list(same = same, read_where_run = identical(reads, estimates),
           processes = length(unique(estimates)), here = identical(unique(estimates), as.character(Sys.getpid())))
    }
    started <- bpstart(MulticoreParam(2))
    velmora_threads(2)
    outcome <- list(for_run = count(MulticoreParam(2)), none = count(NULL),
                    started = count(started), serial = count(SerialParam()))
    bpstop(started)
    outcome
  }, data = list(fixture = task_fixture()), timeout = 120)
  expect_identical(outcome$for_run, list(same = TRUE, read_where_run = FALSE, processes = 2L, here = FALSE))
  expect_identical(outcome$started, list(same = TRUE, read_where_run = FALSE, processes = 2L, here = FALSE))
  for (in_session in c("none", "serial")) {
    expect_identical(outcome[[in_session]], list(same = TRUE, read_where_run = TRUE, processes = 1L, here = TRUE),
                     label = in_session)
  }
})

# Every fork goes through parallel's mcfork(), which mcparallel(), mclapply()
# and BiocParallel's MulticoreParam call. Without a backend every task runs
# here on one engine thread, whatever velmora_threads() says: a team per
# small selection costs more than it shares (bench/README.md).
test_that("partners without a backend forks no process and runs each task on one thread", {
  skip_on_os("windows")
  x <- partner_fixture(n_rows = 200, n_cols = 60)
  outcome <- run_in_subprocess({
    # The record lives where parallel's and velmora's functions find it.
    seen <- new.env()
    seen$forks <- 0L
    seen$threads <- integer()
    assign("velmora_test_seen", seen, envir = globalenv())
    suppressMessages({
      trace("mcfork", quote(velmora_test_seen$forks <- velmora_test_seen$forks + 1L),
            where = asNamespace("parallel"), print = FALSE)
      trace("estimate_task", quote(velmora_test_seen$threads <- c(velmora_test_seen$threads, task$threads)),
            where = asNamespace("velmora"), print = FALSE)
    })
    velmora_threads(2)
    fits <- list(plain = velmora(x, partners = 6), clusters = velmora(x, clusters = rep(1:3, 20), partners = 6))
    list(forks = seen$forks, threads = unique(seen$threads),
         fitted = vapply(fits, function(fit) all(is.finite(fit$offsets)), TRUE))
  }, data = list(x = x), timeout = 120)
  expect_identical(outcome, list(forks = 0L, threads = 1L, fitted = c(plain = TRUE, clusters = TRUE)))
})

test_that("a file-backed DelayedArray travels as a reference, other sources as blocks", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("BiocParallel")
  x <- partner_fixture(n_rows = 100, n_cols = 10)
  snow <- BiocParallel::SnowParam(2)
  on_file <- HDF5Array::writeHDF5Array(x)
  tasks <- list(list(columns = 1:5), list(columns = 6:10))
  batchtools <- BiocParallel::BatchtoolsParam(2, cluster = "multicore")
  cases <- list(
    list(on_file, tasks, snow, new_transport("reference", "HDF5Array")),
    list(on_file, tasks, batchtools, new_transport("reference", "HDF5Array")),
    list(on_file, list(list(columns = 1L)), snow, new_transport("block")),
    list(DelayedArray::DelayedArray(x), tasks, snow, new_transport("block")),
    list(x, tasks, snow, new_transport("block")),
    list(x, tasks, batchtools, new_transport("values_file")),
    list(x, tasks, BiocParallel::MulticoreParam(2), new_transport("block")),
    list(on_file, tasks, NULL, new_transport("in_session"))
  )
  for (i in seq_along(cases)) {
    expect_identical(do.call(task_transport, cases[[i]][1:3]), cases[[i]][[4]], label = i)
  }
})

test_that("a failed task ends the run with one error on every backend", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_on_os("windows")
  outcomes <- run_in_subprocess({
    library(BiocParallel)
    run_tasks <- get("run_tasks", asNamespace("velmora"))
    place <- tempfile()
    dir.create(place)
    unreadable <- structure(list(data = fixture$x), class = "velmora_test_unreadable")
    registerS3method("dim", "velmora_test_unreadable", function(x) dim(x$data))
    registerS3method("[", "velmora_test_unreadable", function(x, i, j, drop = FALSE) {
      if (13 %in% j) stop("the disk failed")
      x$data[i, j, drop = FALSE]
    })
    batchtools <- BatchtoolsParam(2, cluster = "multicore", registryargs =
                                    batchtoolsRegistryargs(file.dir = file.path(place, "registry")))
    backends <- list(none = NULL, serial = SerialParam(), multicore = MulticoreParam(2),
                     multicore_started = bpstart(MulticoreParam(2)), batchtools = batchtools)
    faults <- list(unreadable = list(unreadable, "none"), stop = list(fixture$x, "stop"),
                   malformed = list(fixture$x, "malformed"))
    outcomes <- lapply(backends, function(p) lapply(faults, function(fault) {
      err <- tryCatch(run_tasks(fault[[1]], fixture$tasks, fixture$estimator(fault[[2]]), p),
                      error = identity)
      list(class = class(err), message = gsub("\\s+", " ", conditionMessage(err)),
           backend = err$backend, left = list.files(place))
    }))
    bpstop(backends$multicore_started)
    kept <- list.files(place, full.names = TRUE)
    list(outcomes = outcomes, logs = lapply(kept, list.files),
         again = identical(run_tasks(fixture$x, fixture$tasks, fixture$estimator(), batchtools),
                           fixture$expected),
         left = list.files(place))
  }, data = list(fixture = task_fixture()), timeout = 300)
  names <- c(none = "no backend: this R session", serial = "SerialParam, 1 worker",
             multicore = "MulticoreParam, 2 workers", multicore_started = "MulticoreParam, 2 workers",
             batchtools = "BatchtoolsParam, cluster \"multicore\", 2 workers")
  says <- c(unreadable = "could not be read: the disk failed",
            stop = "a faulty group", malformed = "its result is malformed")
  for (backend in names(outcomes$outcomes)) {
    for (fault in names(says)) {
      outcome <- outcomes$outcomes[[backend]][[fault]]
      label <- paste(fault, "on", backend)
      expect_identical(outcome$class[[1]], "velmora_backend_error", label = label)
      expect_match(outcome$message, says[[fault]], fixed = TRUE, label = label)
      expect_identical(outcome$backend, names[[backend]], label = label)
      if (backend != "batchtools") {
        expect_match(outcome$message, "Task 3 of 8 failed", fixed = TRUE, label = label)
      }
    }
  }
  # A job that raised keeps its log; a malformed result is found after the
  # jobs, whose logs go with the registry; unreadable columns stop the run
  # before any job, as the session writes the jobs' values.
  batch <- outcomes$outcomes$batchtools
  expect_match(batch$stop$message, "Their logs are kept in .*/velmora-failed-jobs-")
  expect_length(batch$stop$left, 1L)
  expect_identical(lengths(outcomes$logs), 1L)
  expect_true(outcomes$again)
  expect_length(outcomes$left, 1L)
})

# batchtools jobs that cannot load velmora are tested on the one-node Slurm
# (tests/slurm): its local socket cluster starts its workers through snow,
# which under R CMD check hands them the check's own library path, velmora
# included, so that it cannot stand for jobs on other machines here.
test_that("workers that cannot load velmora end the run with the remedy", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  x <- partner_fixture(n_rows = 100, n_cols = 40)
  # velmora only on the subprocess's .libPaths(), as after a .libPaths()
  # call in a session: the workers' own R does not search there. They do
  # find every other package of this session: R CMD check links velmora and
  # its dependencies into one library of its own, so the workers get a
  # library of links to everything but velmora.
  elsewhere <- withr::local_tempfile(pattern = "library-")
  dir.create(elsewhere)
  for (library in .libPaths()) {
    packages <- setdiff(list.files(library), c("velmora", list.files(elsewhere)))
    if (length(packages) > 0L) {
      file.symlink(file.path(library, packages), file.path(elsewhere, packages))
    }
  }
  outcomes <- run_in_subprocess({
    library(BiocParallel)
    lapply(list(snow = SnowParam(2)), function(p) {
      err <- tryCatch(velmora(x, partners = 6, BPPARAM = p), error = identity)
      list(class = class(err)[[1]], message = gsub("\\s+", " ", conditionMessage(err)))
    })
  }, data = list(x = x),
  env = c(R_LIBS = elsewhere, R_LIBS_USER = tempfile()),
  timeout = 300)
  for (backend in names(outcomes)) {
    expect_identical(outcomes[[backend]]$class, "velmora_backend_error", label = backend)
    expect_match(outcomes[[backend]]$message, "velmora cannot be loaded where this task ran",
                 fixed = TRUE, label = backend)
    expect_match(outcomes[[backend]]$message, "set `R_LIBS` to a library that holds it",
                 fixed = TRUE, label = backend)
  }
})

# The run would take about a minute (the mode with its widest grid on long
# columns); the interrupt comes after two seconds and must end it at the
# next task, not after the whole stage.
test_that("an interrupt ends a partners run between tasks", {
  skip_on_os("windows")
  outcome <- run_in_subprocess({
    set.seed(1)
    x <- matrix(rnorm(20000 * 800), 20000)
    parent <- Sys.getpid()
    signaller <- parallel::mcparallel({
      Sys.sleep(2)
      tools::pskill(parent, tools::SIGINT)
    })
    started <- Sys.time()
    result <- tryCatch(
      velmora(x, "mode", n_bin = 10000L, kernel_width_in_sd = 6, partners = 10),
      interrupt = function(e) "interrupted"
    )
    parallel::mccollect(signaller)
    list(result = result, seconds = as.numeric(difftime(Sys.time(), started, units = "secs")))
  }, timeout = 200)
  expect_identical(outcome$result, "interrupted")
  expect_lt(outcome$seconds, 25)
})

# Jobs of a second each, interrupted while they run: the call ends with R's
# interrupt, velmora's registry is gone and the same param runs again.
test_that("an interrupted batch run removes its registry and leaves the param usable", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_on_os("windows")
  outcome <- run_in_subprocess({
    run_tasks <- get("run_tasks", asNamespace("velmora"))
    registry <- tempfile()
    param <- BiocParallel::BatchtoolsParam(2, cluster = "multicore", registryargs =
                                             BiocParallel::batchtoolsRegistryargs(file.dir = registry))
    slow <- fixture$estimator()
    slow$routine <- function(x, columns, fault) {
      Sys.sleep(1)
      means <- colMeans(x[, columns, drop = FALSE])
      outer(means, means, "-")
    }
    parent <- Sys.getpid()
    signaller <- parallel::mcparallel({
      Sys.sleep(4)
      tools::pskill(parent, tools::SIGINT)
    })
    result <- tryCatch(run_tasks(fixture$x, fixture$tasks, slow, param),
                       interrupt = function(e) "interrupted")
    parallel::mccollect(signaller)
    list(result = result, registry_left = file.exists(registry),
         again = identical(run_tasks(fixture$x, fixture$tasks, fixture$estimator(), param),
                           fixture$expected),
         registry_after = file.exists(registry))
  }, data = list(fixture = task_fixture()), timeout = 120)
  expect_identical(outcome, list(result = "interrupted", registry_left = FALSE, again = TRUE,
                                 registry_after = FALSE))
})

# Jobs of a second a task: a timeout of two seconds ends the run before
# they do.
test_that("a batch run keeps to the param's timeout, logs and registry, and says where its jobs are", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_on_os("windows")
  outcome <- run_in_subprocess({
    library(BiocParallel)
    run_tasks <- get("run_tasks", asNamespace("velmora"))
    place <- tempfile()
    dir.create(file.path(place, "logs"), recursive = TRUE)
    slow <- fixture$estimator()
    slow$routine <- function(x, columns, fault) {
      Sys.sleep(1)
      means <- colMeans(x[, columns, drop = FALSE])
      outer(means, means, "-")
    }
    attempt <- function(param, estimator = fixture$estimator()) {
      messages <- character()
      result <- withCallingHandlers(
        tryCatch(run_tasks(fixture$x, fixture$tasks, estimator, param), error = identity),
        message = function(m) {
          messages <<- c(messages, conditionMessage(m))
          invokeRestart("muffleMessage")
        })
      list(ok = identical(result, fixture$expected),
           class = if (inherits(result, "error")) class(result)[[1]],
           message = if (inherits(result, "error")) gsub("\\s+", " ", conditionMessage(result)),
           messages = messages, left = sort(list.files(place)))
    }
    existing <- file.path(place, "existing")
    dir.create(existing)
    file.create(file.path(existing, "mine"))
    registry <- function(path) batchtoolsRegistryargs(file.dir = path)
    list(
      timeout = attempt(BatchtoolsParam(2, cluster = "multicore", timeout = 2L,
                                        registryargs = registry(file.path(place, "timed"))), slow),
      logged = withr::with_options(list(velmora.progress = TRUE), attempt(
        BatchtoolsParam(2, cluster = "multicore", log = TRUE, logdir = file.path(place, "logs"),
                        registryargs = registry(file.path(place, "logged"))))),
      logs = list.files(file.path(place, "logs"), recursive = TRUE),
      existing = attempt(BatchtoolsParam(2, cluster = "multicore", registryargs = registry(existing))),
      existing_kept = list.files(existing),
      drawn = attempt(BatchtoolsParam(2, cluster = "multicore",
                                      registryargs = registry(tempfile(tmpdir = place)))),
      place = place
    )
  }, data = list(fixture = task_fixture()), timeout = 120)
  expect_identical(outcome$timeout$class, "velmora_backend_error")
  expect_match(outcome$timeout$message, "did not finish within the param's timeout of 2 seconds",
               fixed = TRUE)
  expect_identical(outcome$timeout$left, c("existing", "logs"))
  expect_true(outcome$logged$ok)
  expect_length(outcome$logs, 2L)
  expect_match(outcome$logs, "^velmora-[0-9]{8}-[0-9]{6}-[0-9]+-[0-9]+/")
  expect_identical(outcome$existing$class, "velmora_backend_error")
  expect_match(outcome$existing$message, "exists already", fixed = TRUE)
  expect_identical(outcome$existing_kept, "mine")
  # A path drawn by tempfile() names a place; each run has a directory of
  # its own there, named as its jobs are, and removed afterwards.
  expect_true(outcome$drawn$ok)
  expect_identical(outcome$drawn$left, c("existing", "logs"))
  submitted <- grep("^Submitted", outcome$drawn$messages, value = TRUE)
  expect_length(submitted, 1L)
  name <- regmatches(submitted, regexpr("velmora-[0-9-]+", submitted))
  expect_match(submitted, file.path(outcome$place, name), fixed = TRUE)
  # Progress only where asked for (an Rscript is watched by nobody), then in
  # plain lines, never a carriage return, the last one the final count.
  progress <- grep("^Jobs:", outcome$logged$messages, value = TRUE)
  expect_match(progress, "^Jobs: [0-9]+ queued, [0-9]+ running, [0-9]+/8 tasks done")
  expect_match(progress[[length(progress)]], "0 queued, 0 running, 8/8 tasks done", fixed = TRUE)
  expect_false(any(grepl("^Jobs:", outcome$drawn$messages)))
  expect_false(any(grepl("\r", unlist(lapply(outcome[c("timeout", "logged", "existing", "drawn")], `[[`, "messages")), fixed = TRUE)))
})

test_that("a job log's line naming why the scheduler ended the job is found", {
  log <- withr::local_tempfile(lines = c(
    "### [bt]: Starting job [batchtools job.id=1]",
    "slurmstepd: error: *** JOB 12 ON node1 CANCELLED AT 2024-01-01T00:01:00 DUE TO TIME LIMIT ***"
  ))
  expect_identical(log_reason(log),
                   "slurmstepd: error: *** JOB 12 ON node1 CANCELLED AT 2024-01-01T00:01:00 DUE TO TIME LIMIT ***")
  expect_null(log_reason(NA_character_))
})

test_that("a job seen as gone for a moment, as between batchtools' two squeue calls, is not expired", {
  # Each look lists the ids that batchtools would call expired at that moment.
  scripted <- function(...) {
    looks <- list(...)
    i <- 0L
    function() {
      i <<- min(i + 1L, length(looks))
      looks[[i]]
    }
  }
  cases <- list(
    list(looks = list(3L, integer()), expired = integer()),          # started in between
    list(looks = list(c(2L, 3L), 2L, 2L), expired = 2L),             # job 2 really left
    list(looks = list(integer()), expired = integer()),
    list(looks = list(4L, 4L, 4L, 4L), expired = 4L)
  )
  for (case in cases) {
    expect_identical(lasting_expired(do.call(scripted, case$looks), grace = 0.3, pause = 0.05),
                     case$expired)
  }
})

test_that("the reason Slurm gives for a job's wait is read from squeue, and nothing elsewhere", {
  skip_on_os("windows")
  bin <- withr::local_tempdir()
  writeLines(c("#!/bin/sh", "echo '  17 ReqNodeNotAvail, UnavailableNodes:node1'",
               "echo '  18 ReqNodeNotAvail, UnavailableNodes:node1'"), file.path(bin, "squeue"))
  Sys.chmod(file.path(bin, "squeue"), "755")
  withr::local_envvar(PATH = paste(bin, Sys.getenv("PATH"), sep = .Platform$path.sep))
  slurm <- list(cluster.functions = list(name = "Slurm"))
  expect_identical(scheduler_reasons(list(name = "velmora-run"), slurm),
                   "job 17: ReqNodeNotAvail, UnavailableNodes:node1; job 18: ReqNodeNotAvail, UnavailableNodes:node1")
  expect_null(scheduler_reasons(list(name = "velmora-run"), list(cluster.functions = list(name = "Multicore"))))
})

test_that("progress shows in an interactive session or when asked, and nowhere else", {
  withr::local_options(velmora.progress = NULL)
  expect_identical(show_progress(), interactive())
  withr::local_options(velmora.progress = FALSE)
  expect_null(start_progress(3L))
  expect_silent(update_progress(NULL))
  withr::local_options(velmora.progress = TRUE)
  expect_true(show_progress())
})
