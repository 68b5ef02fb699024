# A normalisation that would run for hours must still answer Ctrl-C. The
# subprocess asks for 2^31 - 1 reweighting steps, so the call can only end
# through the interrupt; a forked child sends SIGINT once the call is well
# under way, and the timeout fails the test should the interrupt be ignored.
test_that("a long normalisation answers an interrupt between reweighting steps", {
  skip_on_os("windows")
  outcome <- run_in_subprocess({
    x <- matrix(c(1, 2, 3, 2, 3, 5, 4, 1, 0), 3)
    before <- x + 0
    parent <- Sys.getpid()
    signaller <- parallel::mcparallel({
      Sys.sleep(1)
      tools::pskill(parent, tools::SIGINT)
    })
    result <- tryCatch(
      .Call("_velmora_velmora_mean", x, NULL, 1L, .Machine$integer.max, "unchecked"),
      interrupt = function(e) "interrupted"
    )
    parallel::mccollect(signaller)
    # The interrupt came during the first cluster's graph solve, before any
    # column was written.
    list(result = result, untouched = identical(x, before))
  }, timeout = 120)
  expect_identical(outcome, list(result = "interrupted", untouched = TRUE))
})
