# Runs against the one-node Slurm that tools/slurm-test.sh starts. The
# script exports SLURM_CONF for the client commands, R_LIBS with the velmora
# under test (the jobs inherit it) and VELMORA_SLURM_SHARED, the directory
# that holds the registries and must be empty again after every test.
source(test_path("..", "testthat", "helper-subprocess.R"))
shared <- Sys.getenv("VELMORA_SLURM_SHARED")

skip_without_slurm <- function() {
  skip_if(!nzchar(shared), "needs the Slurm cluster that tools/slurm-test.sh starts")
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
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
# the file `hold` exists: jobs that stay queued for as long as a test needs.
held_template <- function(hold) {
  template <- readLines(system.file("templates", "slurm-simple.tmpl", package = "batchtools"))
  start <- grep("^Rscript ", template)
  template <- append(template, sprintf("while [ -e '%s' ]; do sleep 1; done", hold),
                     after = start - 1L)
  path <- tempfile(fileext = ".tmpl")
  writeLines(template, path)
  path
}

slurm_jobs <- function() system2("squeue", c("-h", "-o", "%i"), stdout = TRUE)

set.seed(19)
x <- matrix(rnorm(300 * 90, mean = 20), 300, 90) + rep(rnorm(90), each = 300)
x[sample(length(x), 2000)] <- NA
clusters <- rep(c("a", "b", "c"), each = 30)
results <- function(fit) fit[c("normalised", "offsets", "clusters", "unlinked", "edges")]

test_that("the documented recipe gives the results of no backend, with and without clusters", {
  skip_without_slurm()
  for (labels in list(NULL, clusters)) {
    fit <- velmora(x, clusters = labels, partners = 8, BPPARAM = slurm_param())
    expect_identical(results(fit), results(velmora(x, clusters = labels, partners = 8)),
                     label = if (is.null(labels)) "without clusters" else "with clusters")
  }
  expect_identical(list.files(shared), character())
})

# The jobs' R does not find velmora when the session found it through
# .libPaths() alone: R_LIBS is empty in the environment the jobs inherit.
test_that("jobs that cannot load velmora raise a backend error naming the remedy", {
  skip_without_slurm()
  outcome <- run_in_subprocess({
    tryCatch({
      velmora(x, partners = 8, BPPARAM = slurm_param())
      list(class = "no error", message = "")
    }, error = function(e) list(class = class(e), message = conditionMessage(e)))
  }, data = list(x = x, slurm_param = slurm_param, shared = shared),
  env = c(R_LIBS = ""), timeout = 120)
  expect_true("velmora_backend_error" %in% outcome$class)
  expect_match(outcome$message, "velmora", fixed = TRUE)
  expect_match(outcome$message, "R_LIBS", fixed = TRUE)
})

# SIGINT reaches the session while its jobs wait in Slurm (two running on the
# node's two CPUs, one pending). The same param then runs to the end.
test_that("an interrupt cancels the jobs, removes the registry, and the param works again", {
  skip_without_slurm()
  hold <- tempfile()
  file.create(hold)
  on.exit(unlink(hold))
  outcome <- run_in_subprocess({
    param <- slurm_param(workers = 3L, template = held_template(hold))
    parent <- Sys.getpid()
    signaller <- parallel::mcparallel({
      for (i in seq_len(120)) if (length(slurm_jobs()) == 3L) break else Sys.sleep(0.5)
      sent <- Sys.time()
      tools::pskill(parent, tools::SIGINT)
      sent
    })
    result <- tryCatch(velmora(x, partners = 8, BPPARAM = param),
                       interrupt = function(e) "interrupted")
    returned <- Sys.time()
    sent <- parallel::mccollect(signaller)[[1]]
    Sys.sleep(max(0, 30 - as.numeric(Sys.time() - sent, units = "secs")))
    left <- list(jobs = slurm_jobs(), files = list.files(shared))
    unlink(hold)
    again <- velmora(x, partners = 8, BPPARAM = param)
    list(result = if (identical(result, "interrupted")) result else "finished",
         seconds = as.numeric(returned - sent, units = "secs"), left = left,
         same = identical(again$offsets, velmora(x, partners = 8)$offsets))
  }, data = list(x = x, slurm_param = slurm_param, held_template = held_template,
                 slurm_jobs = slurm_jobs, shared = shared, hold = hold), timeout = 200)
  expect_identical(outcome$result, "interrupted")
  expect_lt(outcome$seconds, 10)
  expect_identical(outcome$left, list(jobs = character(), files = character()))
  expect_true(outcome$same)
  expect_identical(list.files(shared), character())
})

# Jobs that outlive a one-minute walltime: Slurm kills them (OverTimeLimit=0)
# and writes the reason into their logs.
test_that("jobs killed for their walltime raise an error with their states, reason and logs", {
  skip_without_slurm()
  hold <- tempfile()
  file.create(hold)
  on.exit(unlink(hold))
  param <- slurm_param(walltime = 60L, template = held_template(hold))
  err <- tryCatch({
    velmora(x, partners = 8, BPPARAM = param)
    NULL
  }, error = identity)
  expect_s3_class(err, "velmora_backend_error")
  message <- conditionMessage(err)
  expect_match(message, "DUE TO TIME LIMIT", fixed = TRUE)
  expect_match(message, "expired", fixed = TRUE)
  logs <- sub("^.*logs are kept in (.+?)\\.?\n?$", "\\1", message)
  expect_true(dir.exists(logs))
  expect_true(any(grepl("DUE TO TIME LIMIT", unlist(lapply(list.files(logs, full.names = TRUE),
                                                             readLines)), fixed = TRUE)))
  expect_identical(slurm_jobs(), character())
  unlink(logs, recursive = TRUE)
  expect_identical(list.files(shared), character())
})
