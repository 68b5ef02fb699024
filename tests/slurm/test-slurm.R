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

# The Slurm recipe of ?velmora ("Large cohorts"), with this cluster's shared
# directory: batchtools' own template, walltime in seconds, memory in MB per
# CPU as whole numbers.
slurm_param <- function(workers = 2L, walltime = 600L,
                        template = system.file("templates", "slurm-simple.tmpl",
                                               package = "batchtools")) {
  BiocParallel::BatchtoolsParam(
    workers = workers, cluster = "slurm", template = template,
    registryargs = BiocParallel::batchtoolsRegistryargs(
      file.dir = tempfile("velmora-", tmpdir = shared)),
    resources = list(walltime = walltime, ncpus = 1L, memory = 1024L))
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

# The ids of the jobs on the cluster that belong to a registry: batchtools
# submits the job scripts it writes there.
registry_jobs <- function(registry) {
  jobs <- system2("squeue", c("-h", "-o", shQuote("%i %o")), stdout = TRUE)
  sub(" .*", "", jobs[startsWith(sub("^\\S+ ", "", jobs), registry)])
}

# The directory where a backend error says the failed jobs' logs are kept
# (the message may be wrapped at any space).
kept_logs <- function(message) {
  found <- regmatches(message, regexec("logs are kept in\\s+(\\S+?)\\.?(\\s|$)", message))[[1L]]
  if (length(found)) found[[2L]] else "(no directory named)"
}

failing_run <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = identity)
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
    expect_false(dir.exists(param$registryargs$file.dir), label = label)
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
         registry = dir.exists(param$registryargs$file.dir))
  }, data = list(x = x, slurm_param = slurm_param, failing_run = failing_run, shared = shared),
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
    registry <- param$registryargs$file.dir
    parent <- Sys.getpid()
    signaller <- parallel::mcparallel({
      for (i in seq_len(120)) if (length(registry_jobs(registry)) == 3L) break else Sys.sleep(0.5)
      sent <- Sys.time()
      tools::pskill(parent, tools::SIGINT)
      sent
    })
    result <- tryCatch(velmora(x, partners = 8, BPPARAM = param),
                       interrupt = function(e) "interrupted")
    returned <- Sys.time()
    sent <- parallel::mccollect(signaller)[[1]]
    Sys.sleep(max(0, 30 - as.numeric(Sys.time() - sent, units = "secs")))
    left <- list(jobs = registry_jobs(registry), registry = dir.exists(registry))
    unlink(hold)
    again <- velmora(x, partners = 8, BPPARAM = param)
    list(result = if (identical(result, "interrupted")) result else "finished",
         seconds = as.numeric(returned - sent, units = "secs"), left = left,
         same = identical(again$offsets, velmora(x, partners = 8)$offsets),
         registry = dir.exists(registry))
  }, data = list(x = x, slurm_param = slurm_param, held_template = held_template,
                 registry_jobs = registry_jobs, shared = shared, hold = hold), timeout = 200)
  expect_identical(outcome$result, "interrupted")
  expect_lt(outcome$seconds, 10)
  expect_identical(outcome$left, list(jobs = character(), registry = FALSE))
  expect_true(outcome$same)
  expect_false(outcome$registry)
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
  registry <- overtime_param$registryargs$file.dir
  expect_identical(registry_jobs(registry), character())
  expect_false(dir.exists(registry))
  unlink(logs, recursive = TRUE)
  expect_identical(list.files(shared), character())
})
