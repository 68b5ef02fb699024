# The graph solve with R's reference LAPACK against OpenBLAS: one
# reweighting step (solve_offsets() with niter_irls = 1 minus niter_irls = 0)
# at c = 400 ... 3200 samples. A process cannot swap its LAPACK, so each side
# runs in its own Rscript: OpenBLAS is put first on the library path of its
# process, without touching the system's choice (Debian's alternatives). The
# sides alternate for three rounds and each keeps its best round.
#
# OpenBLAS is looked for in $VELMORA_OPENBLAS_DIR, else in Debian's
# /usr/lib/x86_64-linux-gnu/openblas-pthread (see bench/README.md).
source(file.path("bench", "common.R"))

sizes <- sized(c(400L, 800L, 1600L, 3200L), c(100L, 200L))

# The libraries the process has mapped whose names mention BLAS or LAPACK.
mapped_linear_algebra <- function() {
  maps <- readLines("/proc/self/maps")
  paths <- unique(sub("^.* ", "", maps[grepl("blas|lapack", maps, ignore.case = TRUE)]))
  basename(paths)
}

if (is_worker()) {
  timings <- lapply(sizes, function(c) {
    set.seed(c)
    shifts <- rnorm(c)
    noise <- matrix(rnorm(c * c, sd = 0.05), c)
    d <- outer(shifts, shifts, "-") + noise - t(noise)
    repeats <- if (c <= 800L) 3L else 1L
    times <- median_times(
      first = routine("solve_graph_laplacian", d, 0L),
      `first and one step` = routine("solve_graph_laplacian", d, 1L),
      iterations = repeats
    )
    list(times = times, offsets = routine("solve_graph_laplacian", d, 1L))
  })
  save_result(list(timings = timings, lapack = La_library(),
                   blas = unname(extSoftVersion()["BLAS"]), mapped = mapped_linear_algebra()))
} else {
  banner("one reweighting step of the graph solve: reference LAPACK and OpenBLAS")
  openblas <- Sys.getenv("VELMORA_OPENBLAS_DIR",
                         "/usr/lib/x86_64-linux-gnu/openblas-pthread")
  if (!file.exists(file.path(openblas, "liblapack.so.3"))) {
    cat("skipped: OpenBLAS not found in", openblas, "(see bench/README.md)\n")
    quit(status = 0)
  }
  # Debian's R puts its own library directories before LD_LIBRARY_PATH
  # (etc/ldpaths), so the directory goes first in R_LD_LIBRARY_PATH as well.
  first_on_path <- function(dir) {
    c(LD_LIBRARY_PATH = dir,
      R_LD_LIBRARY_PATH = paste(Filter(nzchar, c(dir, file.path(R.home(), "lib"),
                                                  Sys.getenv("R_LD_LIBRARY_PATH"))),
                                collapse = ":"))
  }
  sides <- list(
    reference = character(),
    `OpenBLAS, 1 thread` = c(first_on_path(openblas), OPENBLAS_NUM_THREADS = "1"),
    `OpenBLAS, 2 threads` = c(first_on_path(openblas), OPENBLAS_NUM_THREADS = "2")
  )
  rounds <- lapply(seq_len(sized(3, 1)), function(round) {
    lapply(sides, function(env) run_worker("blas.R", env))
  })
  for (side in names(sides)) {
    seen <- rounds[[1]][[side]]
    cat(sprintf("%-20s LAPACK %s; BLAS %s; mapped: %s\n", side, seen$lapack, seen$blas,
                paste(seen$mapped, collapse = ", ")))
  }
  best <- function(side, i) {
    do.call(pmin, lapply(rounds, function(r) r[[side]]$timings[[i]]$times))
  }
  rows <- lapply(seq_along(sizes), function(i) {
    step <- vapply(names(sides), function(side) {
      b <- best(side, i)
      b[["first and one step"]] - b[["first"]]
    }, 0)
    first <- vapply(names(sides), function(side) best(side, i)[["first"]], 0)
    reference <- rounds[[1]]$reference$timings[[i]]$offsets
    differs <- max(vapply(names(sides)[-1], function(side) {
      max(abs(rounds[[1]][[side]]$timings[[i]]$offsets - reference))
    }, 0))
    data.frame(c = sizes[i],
               `first solve, reference` = format_time(first[[1]]),
               `step, reference` = format_time(step[[1]]),
               `step, OpenBLAS 1 thread` = format_time(step[[2]]),
               `step, OpenBLAS 2 threads` = format_time(step[[3]]),
               `speed-up 1 / 2 threads` = sprintf("%.1fx / %.1fx", step[[1]] / step[[2]],
                                                  step[[1]] / step[[3]]),
               `largest offset difference` = format(differs, digits = 2),
               check.names = FALSE)
  })
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
  cat(sprintf("R %s, velmora %s, RcppArmadillo %s; load after: %s\n", getRversion(),
              packageVersion("velmora"), packageVersion("RcppArmadillo"), load_average()))
}
