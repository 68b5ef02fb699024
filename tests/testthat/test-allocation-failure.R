# A worker thread that cannot allocate its working vectors must not take the
# R session down: its failure is carried out of the parallel region and
# raised on the calling thread as an ordinary R error. Two threads and 12
# columns of 800 rows, so that a team runs; the module makes one chosen thread's
# allocation of one of its vectors fail.
test_that("an allocation failure inside the parallel region becomes an R error", {
  module <- allocation_failure_module()
  set.seed(7)
  x <- matrix(rnorm(800 * 12), 800)
  cases <- list(
    list(thread = -1L, vector = ""),
    list(thread = 1L, vector = "difference"),
    list(thread = 1L, vector = "scratch"),
    list(thread = 0L, vector = "difference")
  )
  outcomes <- run_in_subprocess({
    functions <- load_module(module)
    lapply(cases, function(case) {
      tryCatch({
        d <- functions$k_pairwise_failing_allocation(x, case$thread, case$vector)
        list(dim = dim(d), finite = all(is.finite(d)))
      }, error = function(e) list(class = class(e), message = conditionMessage(e)))
    })
  }, data = list(module = module, cases = cases, x = x, load_module = load_module),
  timeout = 120)

  expect_identical(outcomes[[1]], list(dim = c(12L, 12L), finite = TRUE))
  for (outcome in outcomes[-1]) {
    expect_identical(outcome, list(class = cpp_classes("std::bad_alloc"), message = "std::bad_alloc"))
  }
})
