# Runs against the one-node Slurm that tools/slurm-test.sh starts. The
# script exports SLURM_CONF for the client commands, R_LIBS with the velmora
# under test (the jobs inherit it) and VELMORA_SLURM_SHARED, the directory
# that holds the registries and is empty again at the end.
source(test_path("..", "testthat", "helper-subprocess.R"))
shared <- Sys.getenv("VELMORA_SLURM_SHARED")
slurm_ready <- nzchar(shared) && requireNamespace("BiocParallel", quietly = TRUE) &&
  requireNamespace("batchtools", quietly = TRUE)

skip_without_slurm <- function() {
  skip_if_not(slurm_ready, "needs the Slurm cluster that tools/slurm-test.sh starts, BiocParallel and batchtools")
}

# The Slurm recipe of ?velmora-backends, with this cluster's shared
# directory as the place of the registries: batchtools' own template,
# walltime in seconds, memory in MB per CPU as whole numbers.
slurm_param <- function(workers = 2L, walltime = 600L, memory = 1024L,
                        template = system.file("templates", "slurm-simple.tmpl",
                                               package = "batchtools"), ...) {
  BiocParallel::BatchtoolsParam(
    workers = workers, cluster = "slurm", template = template,
    registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = tempfile(tmpdir = shared)),
    resources = list(walltime = walltime, ncpus = 1L, memory = memory), ...)
}

# batchtools' template with jobs that wait, before starting R, for as long as
# the file `hold` exists: jobs that stay on the cluster for as long as a test
# needs.
held_template <- function(hold) {
  template <- readLines(system.file("templates", "slurm-simple.tmpl", package = "batchtools"))
  start <- grep("^Rscript ", template)
  template <- append(template, sprintf("while [ -e '%s' ]; do sleep 1; done", hold),
                     after = start - 1L)
  path <- tempfile(fileext = ".tmpl")
  writeLines(template, path)
  path
}

# A run's name, which its jobs and its registry carry, for the runs of the
# R session with process id `pid`.
run_pattern <- function(pid) sprintf("^velmora-[0-9]{8}-[0-9]{6}-%s-[0-9]+$", pid)

# The ids of the jobs on the cluster of the runs of session `pid`, named by
# their run.
session_jobs <- function(pid) {
  jobs <- system2("squeue", c("-h", "-o", shQuote("%i %j")), stdout = TRUE)
  names <- sub("^\\S+ ", "", jobs)
  stats::setNames(sub(" .*", "", jobs), names)[grepl(run_pattern(pid), names)]
}

# The registries of the runs of session `pid` in the shared directory.
session_registries <- function(pid) list.files(shared, pattern = run_pattern(pid))

# The directory where a backend error says the failed jobs' logs are kept
# (the message may be wrapped at any space).
kept_logs <- function(message) {
  found <- regmatches(message, regexec("logs are kept in\\s+(\\S+?)[.;]?(\\s|$)", message))[[1L]]
  if (length(found)) found[[2L]] else "(no directory named)"
}

failing_run <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = identity)
}

# What a subprocess needs to run the recipe and find its jobs.
cluster_helpers <- list(slurm_param = slurm_param, held_template = held_template,
                        session_jobs = session_jobs, session_registries = session_registries,
                        run_pattern = run_pattern, failing_run = failing_run, shared = shared)

# An interrupted run in a subprocess left, 30 seconds after the interrupt,
# no job and no registry, and the same param then gave the results of no
# backend.
expect_clean_interrupt <- function(outcome) {
  expect_identical(outcome$result, "interrupted")
  expect_identical(outcome$left, list(jobs = character(), registry = character()))
  expect_true(outcome$same)
  expect_identical(outcome$registry, character())
}

set.seed(19)
x <- matrix(rnorm(300 * 90, mean = 20), 300, 90) + rep(rnorm(90), each = 300)
x[sample(length(x), 2000)] <- NA
clusters <- rep(c("a", "b", "c"), each = 30)
results <- function(fit) fit[c("normalised", "offsets", "clusters", "unlinked", "edges")]

# Jobs that outlive a one-minute walltime: Slurm ends them (OverTimeLimit=0)
# only after its next time-limit check, more than a minute on, so this run
# starts first, in a fork, and the other tests run meanwhile.
if (slurm_ready) {
  overtime_hold <- tempfile()
  file.create(overtime_hold)
  overtime_param <- slurm_param(walltime = 60L, template = held_template(overtime_hold))
  overtime_run <- parallel::mcparallel(
    failing_run(velmora(x, partners = 8, BPPARAM = overtime_param)), silent = TRUE)
}

test_that("the documented recipe gives the results of no backend, with and without clusters", {
  skip_without_slurm()
  for (labels in list(NULL, clusters)) {
    param <- slurm_param()
    fit <- velmora(x, clusters = labels, partners = 8, BPPARAM = param)
    label <- if (is.null(labels)) "without clusters" else "with clusters"
    expect_identical(results(fit), results(velmora(x, clusters = labels, partners = 8)),
                     label = label)
    expect_identical(session_registries(Sys.getpid()), character(), label = label)
  }
})

# The jobs' R does not find velmora when the session found it through
# .libPaths() alone: R_LIBS is empty in the environment the jobs inherit.
test_that("jobs that cannot load velmora raise a backend error naming the remedy", {
  skip_without_slurm()
  outcome <- run_in_subprocess({
    param <- slurm_param()
    err <- failing_run(velmora(x, partners = 8, BPPARAM = param))
    list(class = class(err), message = conditionMessage(err),
         registry = length(session_registries(Sys.getpid())) > 0L)
  }, data = c(cluster_helpers, list(x = x)),
  env = c(R_LIBS = ""), timeout = 120)
  expect_true("velmora_backend_error" %in% outcome$class)
  expect_match(outcome$message, "velmora cannot be loaded", fixed = TRUE)
  expect_match(outcome$message, "R_LIBS", fixed = TRUE)
  expect_false(outcome$registry)
  logs <- kept_logs(outcome$message)
  expect_true(dir.exists(logs))
  unlink(logs, recursive = TRUE)
})

# SIGINT reaches the session while its jobs wait on the cluster. The same
# param then runs to the end.
test_that("an interrupt cancels the jobs, removes the registry, and the param works again", {
  skip_without_slurm()
  hold <- tempfile()
  file.create(hold)
  on.exit(unlink(hold))
  outcome <- run_in_subprocess({
    param <- slurm_param(workers = 3L, template = held_template(hold))
    parent <- Sys.getpid()
    signaller <- parallel::mcparallel({
      for (i in seq_len(120)) if (length(session_jobs(parent)) == 3L) break else Sys.sleep(0.5)
      sent <- Sys.time()
      tools::pskill(parent, tools::SIGINT)
      sent
    })
    result <- tryCatch(velmora(x, partners = 8, BPPARAM = param),
                       interrupt = function(e) "interrupted")
    returned <- Sys.time()
    sent <- parallel::mccollect(signaller)[[1]]
    Sys.sleep(max(0, 30 - as.numeric(Sys.time() - sent, units = "secs")))
    left <- list(jobs = unname(session_jobs(parent)), registry = session_registries(parent))
    unlink(hold)
    again <- velmora(x, partners = 8, BPPARAM = param)
    list(result = if (identical(result, "interrupted")) result else "finished",
         seconds = as.numeric(returned - sent, units = "secs"), left = left,
         same = identical(again$offsets, velmora(x, partners = 8)$offsets),
         registry = session_registries(parent))
  }, data = c(cluster_helpers, list(x = x, hold = hold)), timeout = 200)
  expect_clean_interrupt(outcome)
  expect_lt(outcome$seconds, 10)
})

# The interrupt comes during batchtools' save of the registry that follows
# the submission, between its writing of the registry's main file and its
# noting of the file's time; squeue answers 1.5 seconds late, as a busy
# controller does.
test_that("an interrupt during the registry save after submission leaves no job, no registry and a working param", {
  skip_without_slurm()
  hold <- tempfile()
  file.create(hold)
  on.exit(unlink(hold))
  late <- tempfile()
  dir.create(late)
  writeLines(c("#!/bin/sh", "sleep 1.5", sprintf("exec %s \"$@\"", Sys.which("squeue"))),
             file.path(late, "squeue"))
  Sys.chmod(file.path(late, "squeue"), "755")
  outcome <- run_in_subprocess({
    Sys.setenv(PATH = paste(late, Sys.getenv("PATH"), sep = ":"))
    param <- slurm_param(workers = 3L, template = held_template(hold))
    interrupted <- new.env()
    interrupted$done <- FALSE
    save_steps <- as.list(body(batchtools::saveRegistry))
    noting_time <- which(vapply(save_steps, function(step) any(grepl("^reg\\$mtime", deparse(step))), TRUE))
    suppressMessages(trace("saveRegistry", at = noting_time[[1]], print = FALSE,
      where = asNamespace("batchtools"), tracer = bquote({
        if (!.(interrupted)$done && any(!is.na(reg$status$batch.id))) {
          assign("done", TRUE, envir = .(interrupted))
          assign("at", Sys.time(), envir = .(interrupted))
          rlang::interrupt()
        }
      })))
    result <- tryCatch(velmora(x, partners = 8, BPPARAM = param),
                       interrupt = function(e) "interrupted")
    untrace("saveRegistry", where = asNamespace("batchtools"))
    Sys.sleep(max(0, 30 - as.numeric(Sys.time() - interrupted$at, units = "secs")))
    left <- list(jobs = unname(session_jobs(Sys.getpid())), registry = session_registries(Sys.getpid()))
    unlink(hold)
    again <- velmora(x, partners = 8, BPPARAM = param)
    list(result = if (identical(result, "interrupted")) result else "finished", left = left,
         same = identical(again$offsets, velmora(x, partners = 8)$offsets),
         registry = session_registries(Sys.getpid()))
  }, data = c(cluster_helpers, list(x = x, hold = hold, late = late)), timeout = 240)
  expect_clean_interrupt(outcome)
})

# Containers and cron start R without USER; the jobs wait 15 seconds on the
# cluster, long after a job would count as gone.
test_that("without USER, jobs that wait on the cluster are waited for", {
  skip_without_slurm()
  hold <- tempfile()
  file.create(hold)
  on.exit(unlink(hold))
  outcome <- run_in_subprocess({
    Sys.unsetenv("USER")
    param <- slurm_param(template = held_template(hold))
    release <- parallel::mcparallel({
      Sys.sleep(15)
      unlink(hold)
    })
    fit <- tryCatch(velmora(x, partners = 8, BPPARAM = param), error = identity)
    parallel::mccollect(release)
    list(same = identical(fit$offsets, velmora(x, partners = 8)$offsets),
         error = if (inherits(fit, "error")) conditionMessage(fit),
         jobs = unname(session_jobs(Sys.getpid())), registry = session_registries(Sys.getpid()))
  }, data = c(cluster_helpers, list(x = x, hold = hold)), timeout = 200)
  expect_null(outcome$error)
  expect_true(outcome$same)
  expect_identical(outcome[c("jobs", "registry")], list(jobs = character(), registry = character()))
})

# A session that dies of SIGHUP runs no exit handler: its jobs and registry
# stay. They carry its run's name; another session runs with the same
# param meanwhile; the clean-up of ?velmora-backends removes them.
test_that("after a session died, its jobs and registry are found by name and the param still works", {
  skip_without_slurm()
  hold <- tempfile()
  file.create(hold)
  on.exit(unlink(hold))
  place <- tempfile(tmpdir = shared)
  script <- tempfile(fileext = ".R")
  pid_file <- tempfile()
  saveRDS(list(x = x, place = place, hold = hold), data_file <- tempfile())
  writeLines(c(
    sprintf("data <- readRDS('%s'); writeLines(as.character(Sys.getpid()), '%s')", data_file, pid_file),
    "library(velmora)",
    "template <- readLines(system.file('templates', 'slurm-simple.tmpl', package = 'batchtools'))",
    "template <- append(template, sprintf(\"while [ -e '%s' ]; do sleep 1; done\", data$hold), after = grep('^Rscript ', template) - 1L)",
    "writeLines(template, path <- tempfile(fileext = '.tmpl'))",
    "param <- BiocParallel::BatchtoolsParam(workers = 2L, cluster = 'slurm', template = path,",
    "  registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = data$place),",
    "  resources = list(walltime = 600L, ncpus = 1L, memory = 1024L))",
    "velmora(data$x, partners = 8, BPPARAM = param)"), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE, stderr = FALSE)
  for (i in seq_len(120)) if (file.exists(pid_file)) break else Sys.sleep(0.5)
  dead <- readLines(pid_file)
  for (i in seq_len(120)) if (length(session_jobs(dead)) == 2L) break else Sys.sleep(0.5)
  tools::pskill(as.integer(dead), tools::SIGHUP)
  for (i in seq_len(20)) if (!file.exists(file.path("/proc", dead))) break else Sys.sleep(0.5)
  left <- session_jobs(dead)
  expect_length(left, 2L)
  name <- unique(names(left))
  expect_length(name, 1L)
  expect_identical(session_registries(dead), name)
  # The same registry place in a new session.
  param <- BiocParallel::BatchtoolsParam(
    workers = 2L, cluster = "slurm",
    template = system.file("templates", "slurm-simple.tmpl", package = "batchtools"),
    registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = place),
    resources = list(walltime = 600L, ncpus = 1L, memory = 1024L))
  expect_identical(velmora(x, partners = 8, BPPARAM = param)$offsets,
                   velmora(x, partners = 8)$offsets)
  # The clean-up of the help page.
  system2("scancel", c("--name", name))
  for (i in seq_len(60)) if (length(session_jobs(dead)) == 0L) break else Sys.sleep(0.5)
  expect_identical(session_jobs(dead), stats::setNames(character(), character()))
  unlink(file.path(dirname(place), name), recursive = TRUE)
  expect_identical(session_registries(dead), character())
})

test_that("a job the scheduler refuses ends the run with a backend error and leaves nothing", {
  skip_without_slurm()
  err <- failing_run(velmora(x, partners = 8, BPPARAM = slurm_param(memory = 100000000L)))
  expect_s3_class(err, "velmora_backend_error")
  expect_match(conditionMessage(err), "The scheduler refused the jobs", fixed = TRUE)
  expect_identical(session_jobs(Sys.getpid()), stats::setNames(character(), character()))
  expect_identical(session_registries(Sys.getpid()), character())
})

# The registry while the jobs wait holds the values of x once, beside a few
# kilobytes per job.
test_that("the registry of a plain matrix stays within one and a half times its values", {
  skip_without_slurm()
  hold <- tempfile()
  file.create(hold)
  on.exit(unlink(hold))
  set.seed(3)
  wide <- matrix(rnorm(2000 * 90, mean = 20), 2000, 90)
  sizes <- run_in_subprocess({
    param <- slurm_param(template = held_template(hold))
    parent <- Sys.getpid()
    watcher <- parallel::mcparallel({
      sizes <- numeric()
      for (i in seq_len(240)) {
        registries <- file.path(shared, session_registries(parent))
        files <- list.files(registries, recursive = TRUE, full.names = TRUE)
        if (length(files)) sizes <- c(sizes, sum(file.size(files), na.rm = TRUE))
        if (length(session_jobs(parent)) == 2L && i %% 4 == 0) unlink(hold)
        if (length(sizes) && !length(registries)) break
        Sys.sleep(0.25)
      }
      sizes
    })
    velmora(wide, partners = 8, BPPARAM = param)
    parallel::mccollect(watcher)[[1]]
  }, data = c(cluster_helpers, list(wide = wide, hold = hold)), timeout = 200)
  expect_gt(length(sizes), 0L)
  expect_lt(max(sizes), 1.5 * 8 * length(wide))
})

# The template asks for one CPU per job; a plain sbatch job asks for none
# and gets one CPU of a node that binds none, which only
# SLURM_CPUS_ON_NODE tells.
test_that("velmora_threads() is 1 inside a job of one CPU, asked for or not", {
  skip_without_slurm()
  for (asked in list("--cpus-per-task=1", character())) {
    out <- tempfile(tmpdir = shared)
    system2("sbatch", c("--wait", asked, "--ntasks=1", "-o", out, "--wrap",
                        shQuote("Rscript -e 'cat(velmora::velmora_threads())'")),
            stdout = FALSE, stderr = FALSE)
    expect_identical(readLines(out, warn = FALSE), "1", label = paste("sbatch", asked))
    unlink(out)
  }
})

test_that("jobs killed for their walltime raise an error with their states, reason and logs", {
  skip_without_slurm()
  on.exit(unlink(overtime_hold))
  err <- parallel::mccollect(overtime_run)[[1]]
  expect_s3_class(err, "velmora_backend_error")
  message <- conditionMessage(err)
  expect_match(message, "expired", fixed = TRUE)
  expect_match(message, "DUE TO TIME LIMIT", fixed = TRUE)
  logs <- kept_logs(message)
  expect_true(dir.exists(logs))
  expect_true(any(grepl("DUE TO TIME LIMIT", unlist(lapply(list.files(logs, full.names = TRUE),
                                                             readLines)), fixed = TRUE)))
  expect_identical(session_jobs(overtime_run$pid), stats::setNames(character(), character()))
  expect_identical(session_registries(overtime_run$pid), character())
  unlink(logs, recursive = TRUE)
  expect_identical(list.files(shared), character())
})

# A template whose first job to start cannot load velmora while the others
# wait: the run ends on that job's error and cancels the rest. A job that
# starts between batchtools' two squeue calls is in neither list for that
# moment; velmora looks again before it calls a job expired.
test_that("a failed job is reported alone, not the jobs velmora cancelled after it", {
  skip_without_slurm()
  hold <- tempfile()
  file.create(hold)
  first <- tempfile(tmpdir = shared)
  on.exit(unlink(c(hold, first), recursive = TRUE))
  template <- readLines(system.file("templates", "slurm-simple.tmpl", package = "batchtools"))
  template <- append(template, c(
    sprintf("if mkdir '%s' 2>/dev/null; then export R_LIBS=/nonexistent; else", first),
    sprintf("while [ -e '%s' ]; do sleep 1; done; fi", hold)
  ), after = grep("^Rscript ", template) - 1L)
  path <- tempfile(fileext = ".tmpl")
  writeLines(template, path)
  err <- failing_run(velmora(x, partners = 8, BPPARAM = slurm_param(workers = 4L, template = path)))
  expect_s3_class(err, "velmora_backend_error")
  message <- conditionMessage(err)
  expect_length(gregexpr("Job [0-9]+ \\(task", message)[[1]], 1L)
  expect_no_match(message, "expired", fixed = TRUE)
  expect_identical(session_jobs(Sys.getpid()), stats::setNames(character(), character()))
  unlink(kept_logs(message), recursive = TRUE)
  expect_identical(session_registries(Sys.getpid()), character())
})

test_that("jobs that wait past the timeout are cancelled with the scheduler's reason", {
  skip_without_slurm()
  template <- readLines(system.file("templates", "slurm-simple.tmpl", package = "batchtools"))
  template <- append(template, "#SBATCH --begin=now+3600", after = grep("^#SBATCH --ntasks", template))
  path <- tempfile(fileext = ".tmpl")
  on.exit(unlink(path))
  writeLines(template, path)
  err <- failing_run(velmora(x, partners = 8, BPPARAM = slurm_param(template = path, timeout = 10L)))
  expect_s3_class(err, "velmora_backend_error")
  message <- gsub("\\s+", " ", conditionMessage(err))
  expect_match(message, "did not finish within the param's timeout", fixed = TRUE)
  expect_match(message, "The scheduler said why they waited: job [0-9]+: BeginTime")
  expect_identical(session_jobs(Sys.getpid()), stats::setNames(character(), character()))
  expect_identical(session_registries(Sys.getpid()), character())
})
