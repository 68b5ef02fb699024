# Results must not depend on the number of threads nor on the call: every
# cell of a pairwise matrix comes from one kernel call on the same input, and
# nothing is reduced across threads. The OpenMP runtime reads its thread
# count once, when it loads, so each count runs in its own subprocess, and
# every routine runs twice there.

reproducibility_data <- local({
  set.seed(20240611)
  # 400 rows: kernels of the mode estimator grow large (Armadillo once
  # evaluated such kernels on threads of its own).
  x <- matrix(rnorm(400 * 24, sd = 2), 400) + rep(seq(0, 4.6, by = 0.2), each = 400)
  x[sample(length(x), 300)] <- NaN
  x[sample(length(x), 20)] <- Inf
  v <- c(rnorm(2000), NaN, -Inf)
  list(x = x, v = v)
})

# Every routine on inputs large enough that the pairwise engine starts a
# team (more than 10 selected columns, and more than 10 columns in a
# cluster), as raw bytes so that the comparison is bit for bit, NaN payloads
# included.
reproducibility_program <- quote({
  bits <- function(value) writeBin(as.double(value), raw())
  call <- function(name, ...) .Call(paste0("_velmora_", name), ...)
  normalised <- function(name, ...) {
    y <- x + 0
    offsets <- call(name, y, ...)
    list(offsets = bits(offsets), x = bits(y))
  }
  clusters <- rep(c(1L, 2L, 3L), c(11L, 11L, 2L))
  p <- "present"
  runs <- list(
    vector_mean = function() bits(call("vector_mean", v, 1L, p)),
    vector_median = function() bits(call("vector_median", v, 1L, p)),
    vector_trimmedmean = function() bits(call("vector_trimmedmean", v, 1L, 0.2, p)),
    vector_madmean = function() bits(call("vector_madmean", v, 1L, 3, p)),
    vector_mode = function() bits(call("vector_mode", v, 1L, 5000L, 1, 6, "nrd", 0.8, p)),
    pairdiff_mean = function() bits(call("pairdiff_mean", x, NULL, 3L, p)),
    pairdiff_median = function() bits(call("pairdiff_median", x, NULL, 3L, p)),
    pairdiff_trimmedmean = function() bits(call("pairdiff_trimmedmean", x, NULL, 3L, 0.1, p)),
    pairdiff_madmean = function() bits(call("pairdiff_madmean", x, NULL, 3L, 2, p)),
    pairdiff_mode = function() bits(call("pairdiff_mode", x, NULL, 3L, 200L, 1, 3, "nrd_fast", 0.7, p)),
    # A selection of at most 10 columns runs on the calling thread alone,
    # with kernels of the density large enough to have been evaluated on
    # Armadillo's threads once.
    pairdiff_mode_serial = function() {
      bits(call("pairdiff_mode", x, c(4L, 1L, 9L, 2L, 7L), 3L, 2000L, 1, 6, "nrd", 1, p))
    },
    velmora_mean = function() normalised("velmora_mean", clusters, 3L, 5L, p),
    velmora_median = function() normalised("velmora_median", NULL, 3L, 5L, p),
    velmora_trimmedmean = function() normalised("velmora_trimmedmean", clusters, 3L, 0.2, 5L, p),
    velmora_madmean = function() normalised("velmora_madmean", clusters, 3L, 3, 5L, p),
    velmora_mode = function() normalised("velmora_mode", clusters, 3L, 200L, 1, 3, "nrd", 0.8, 5L, p),
    solve_graph_laplacian = function() {
      d <- call("pairdiff_median", x, NULL, 3L, p)
      d[cbind(c(2, 5, 9), c(7, 3, 12))] <- NaN
      bits(call("solve_graph_laplacian", d, 10L))
    }
  )
  lapply(runs, function(run) list(first = run(), second = run()))
})

reproducibility_runs <- local({
  runs <- NULL
  function() {
    if (is.null(runs)) {
      runs <<- lapply(c(one = "1", two = "2", eight = "8"), function(threads) {
        run_in_subprocess(eval(program), c(reproducibility_data, program = reproducibility_program),
                          env = c(OMP_NUM_THREADS = threads))
      })
    }
    runs
  }
})

test_that("repeated calls give bit-identical results", {
  for (threads in reproducibility_runs()) {
    for (name in names(threads)) {
      expect_identical(threads[[name]]$second, threads[[name]]$first, label = name)
    }
  }
})

test_that("every routine gives bit-identical results for 1, 2 and 8 threads", {
  runs <- reproducibility_runs()
  expect_length(runs$one, 17)
  for (name in names(runs$one)) {
    expect_identical(runs$two[[name]]$first, runs$one[[name]]$first, label = name)
    expect_identical(runs$eight[[name]]$first, runs$one[[name]]$first, label = name)
  }
})
