# A normalisation or a graph solve that would run for hours must still
# answer Ctrl-C: the dense solve polls before each reweighting step, so it
# returns at the latest after the step under way. Each case asks for
# 2^31 - 1 reweighting steps, so the call can only end through the
# interrupt; a forked child sends SIGINT once the call is well under way,
# and the timeout fails the test should the interrupt be ignored. The
# larger cases take tens of milliseconds per step.
test_that("a long dense solve answers an interrupt between reweighting steps", {
  skip_on_os("windows")
  set.seed(8)
  wide <- matrix(rnorm(20 * 400), 20) + rep(seq_len(400) / 100, each = 20)
  cases <- list(
    three_samples = list(routine = "_velmora_velmora_mean",
                         x = matrix(c(1, 2, 3, 2, 3, 5, 4, 1, 0), 3)),
    many_samples = list(routine = "_velmora_velmora_mean", x = wide),
    solve_only = list(routine = "_velmora_solve_graph_laplacian",
                      x = outer(seq_len(400), seq_len(400), "-") + 0)
  )
  outcomes <- run_in_subprocess({
    parent <- Sys.getpid()
    lapply(cases, function(case) {
      x <- case$x
      before <- x + 0
      signaller <- parallel::mcparallel({
        Sys.sleep(1)
        tools::pskill(parent, tools::SIGINT)
      })
      arguments <- if (endsWith(case$routine, "laplacian")) {
        list(x, .Machine$integer.max)
      } else {
        list(x, NULL, 1L, .Machine$integer.max, "unchecked")
      }
      result <- tryCatch(do.call(.Call, c(list(case$routine), arguments)),
                         interrupt = function(e) "interrupted")
      parallel::mccollect(signaller)
      # The interrupt came during the first cluster's graph solve, before any
      # column was written.
      list(result = result, untouched = identical(x, before))
    })
  }, data = list(cases = cases), timeout = 120)
  for (name in names(cases)) {
    expect_identical(outcomes[[name]], list(result = "interrupted", untouched = TRUE),
                     label = name)
  }
})

# The pairwise stage of a long mode run (tens of seconds uninterrupted) must
# end within about a second of SIGINT, on one thread and on two: the calling
# thread polls for the interrupt between pairs and the workers stop at the
# next pair. The caller's matrix is unchanged.
test_that("an interrupt ends a long pairwise stage within about a second", {
  skip_on_os("windows")
  set.seed(2)
  # Several seconds of pairs even on two fast cores with the faster mode
  # engine, so that the signal always comes while the stage runs.
  x <- matrix(rnorm(16000 * 500), 16000)
  cases <- expand.grid(threads = 1:2, call = c("velmora", "pairwise_differences"),
                       stringsAsFactors = FALSE)
  outcomes <- run_in_subprocess({
    parent <- Sys.getpid()
    before <- x + 0
    lapply(seq_len(nrow(cases)), function(i) {
      velmora_threads(cases$threads[i])
      signaller <- parallel::mcparallel({
        Sys.sleep(1)
        sent <- Sys.time()
        tools::pskill(parent, tools::SIGINT)
        sent
      })
      result <- tryCatch(
        switch(cases$call[i],
          velmora = velmora(x, method = "mode", min_value_count = 3L),
          pairwise_differences = pairwise_differences(x, method = "mode", min_value_count = 3L)
        ),
        interrupt = function(e) "interrupted"
      )
      ended <- Sys.time()
      sent <- parallel::mccollect(signaller)[[1]]
      list(result = if (identical(result, "interrupted")) result else "finished",
           seconds = as.numeric(ended - sent, units = "secs"), untouched = identical(x, before))
    })
  }, data = list(x = x, cases = cases), timeout = 300)
  for (i in seq_len(nrow(cases))) {
    label <- paste(cases$call[i], "on", cases$threads[i], "thread(s)")
    expect_identical(outcomes[[i]]$result, "interrupted", label = label)
    expect_lt(outcomes[[i]]$seconds, 1.5, label = label)
    expect_true(outcomes[[i]]$untouched, label = label)
  }
})

# With several clusters the first is normalised long before the last is
# estimated; `x` is written only once every cluster and the step between
# them are done, so an interrupt leaves the caller's matrix as it was.
test_that("an interrupted in-place run with several clusters leaves `x` untouched", {
  skip_on_os("windows")
  set.seed(5)
  # Several seconds of pairs in the second cluster, even on two fast cores.
  x <- matrix(rnorm(12000 * 403), 12000) + rep(seq_len(403) / 10, each = 12000)
  clusters <- rep(c("a", "b"), c(3L, 400L))
  outcome <- run_in_subprocess({
    parent <- Sys.getpid()
    before <- x + 0
    signaller <- parallel::mcparallel({
      Sys.sleep(1.5)
      tools::pskill(parent, tools::SIGINT)
    })
    result <- tryCatch(velmora(x, method = "mode", clusters = clusters, in_place = TRUE),
                       interrupt = function(e) "interrupted")
    parallel::mccollect(signaller)
    list(result = if (identical(result, "interrupted")) result else "finished",
         untouched = identical(x, before))
  }, data = list(x = x, clusters = clusters), timeout = 300)
  expect_identical(outcome, list(result = "interrupted", untouched = TRUE))
})
