# The sparse reweighted graph solve (the offsets fit on a comparison graph
# of about `degree` partners per sample, niter_irls = 10):
#   0. before and after a change, on the graphs velmora(partners = k) draws
#      (k = 20, 3 and 4; 2000 and 20 000 samples; niter_irls 10 and 0): the
#      earlier revision's R/laplacian-sparse.R sourced beside the installed
#      one, alternating rounds, best CPU time of each, the largest offset
#      difference and whether the iterations agree; then a first call in a
#      fresh Rscript each way (loading Matrix, where a solve loads it,
#      included);
#   1. side by side in one process, on one graph: the conjugate gradient,
#      a sparse Cholesky factor of the Laplacian with one node pinned
#      (Matrix::Cholesky, the symbolic analysis done once and only the
#      values refactored per fit), and the dense solve_offsets() on the
#      c x c matrix with NaN for the pairs not compared;
#   2. time, peak memory, conjugate gradient iterations per fit and the
#      final relative residuals against c, each size in a fresh process;
#   3. the same convergence figures for degrees 10 and 40.
# Graphs of tables 1 to 3 are unions of random Hamiltonian cycles (expanders
# with high probability, like the graphs the comparison design makes);
# differences are true shifts plus noise, 1 % of them grossly wrong.
#
#   Rscript bench/laplacian-sparse.R [revision] [part]     from the repository root
#   Rscript bench/laplacian-sparse.R "" before-after       (the default revision)
#
# The revision defaults to the last commit that main and HEAD share; `part`
# "before-after" runs table 0 only (a few minutes), by default all run
# (about 10 minutes more under load).
source(file.path("bench", "common.R"))

# The comparison graph velmora(partners = k) draws for n samples, with
# differences as in comparison_graph() below.
design_graph <- function(n, k, seed = 1) {
  groups <- velmora:::draw_designs(n, k)[[1L]]
  cells <- lapply(groups, function(g) which(lower.tri(diag(length(g))), arr.ind = TRUE))
  from <- unlist(Map(function(g, cell) g[cell[, 1L]], groups, cells))
  to <- unlist(Map(function(g, cell) g[cell[, 2L]], groups, cells))
  once <- !duplicated(from * (n + 1) + to)
  with_differences(from[once], to[once], n, seed)
}

with_differences <- function(from, to, c, seed) {
  set.seed(seed)
  shifts <- rnorm(c)
  difference <- shifts[from] - shifts[to] + rnorm(length(from), sd = 0.05)
  gross <- sample.int(length(from), ceiling(0.01 * length(from)))
  difference[gross] <- difference[gross] +
    sample(c(-1, 1), length(gross), replace = TRUE) * runif(length(gross), 2, 10)
  list(from = from, to = to, difference = difference, c = c, shifts = shifts - mean(shifts))
}

# The earlier revision's solve, its functions in an environment whose
# parent is velmora's namespace.
before_solve <- function(revision) {
  file <- file.path(tempdir(), "laplacian-sparse-before.R")
  writeLines(system2("git", c("show", paste0(revision, ":R/laplacian-sparse.R")), stdout = TRUE),
             file)
  env <- new.env(parent = asNamespace("velmora"))
  sys.source(file, env)
  env
}

cpu_seconds <- function(expr) {
  time <- system.time(expr)
  time[["user.self"]] + time[["sys.self"]]
}

comparison_graph <- function(c, degree, seed) {
  set.seed(seed)
  cycles <- replicate(degree %/% 2, sample.int(c), simplify = FALSE)
  from <- unlist(cycles)
  to <- unlist(lapply(cycles, function(cycle) c(cycle[-1], cycle[1])))
  keep <- !duplicated(pmin(from, to) * (c + 1) + pmax(from, to))
  with_differences(from[keep], to[keep], c, seed)
}

sparse_fit <- function(graph, niter_irls = 10L) {
  velmora:::sparse_irls(graph$from, graph$to, graph$difference, graph$c, niter_irls)
}

# The same fits with an exact sparse factorisation: the Laplacian with the
# last node dropped is A A' for A = t(incidence[, -c]) scaled by sqrt(weights).
cholesky_fit <- function(graph, niter_irls = 10L) {
  c <- graph$c
  edges <- seq_along(graph$from)
  incidence <- Matrix::sparseMatrix(i = c(edges, edges), j = c(graph$from, graph$to),
                            x = rep(c(1, -1), each = length(edges)),
                            dims = c(length(edges), c))
  pinned <- Matrix::t(incidence[, -c])
  weights <- rep(1, length(edges))
  factor <- NULL
  for (fit in 0:niter_irls) {
    if (fit > 0) {
      weights <- 1 / (abs(graph$difference - (offsets[graph$from] - offsets[graph$to])) + 1e-4)
    }
    a <- pinned %*% Matrix::Diagonal(x = sqrt(weights))
    factor <- if (is.null(factor)) Matrix::Cholesky(Matrix::tcrossprod(a), perm = TRUE) else Matrix::update(factor, a)
    y <- c(as.vector(Matrix::solve(factor, as.vector(a %*% (sqrt(weights) * graph$difference)))), 0)
    offsets <- y - mean(y)
  }
  list(offsets = offsets, factor_entries = length(methods::as(factor, "CsparseMatrix")@x))
}

dense_fit <- function(graph, niter_irls = 10L) {
  M <- matrix(NaN, graph$c, graph$c)
  M[cbind(graph$from, graph$to)] <- graph$difference
  M[cbind(graph$to, graph$from)] <- -graph$difference
  unname(solve_offsets(M, niter_irls))
}

convergence_columns <- function(fit, graph) {
  data.frame(`CG iterations per fit` = paste(fit$iterations, collapse = " "),
             `largest residual` = sprintf("%.1e", max(fit$residuals)),
             `RMSE vs true shifts` = sprintf("%.4f", sqrt(mean((fit$offsets - graph$shifts)^2))),
             check.names = FALSE)
}

# Workers get the revision from their parent.
revision <- Sys.getenv("VELMORA_BENCH_REVISION", commandArgs(trailingOnly = TRUE)[1])
if (is.na(revision) || !nzchar(revision)) revision <- system2("git", c("merge-base", "HEAD", "main"), stdout = TRUE)
part <- commandArgs(trailingOnly = TRUE)[2]
if (is.na(part)) part <- "all"

if (is_worker() && nzchar(Sys.getenv("VELMORA_BENCH_FIRST_CALL"))) {
  graph <- design_graph(as.integer(Sys.getenv("VELMORA_BENCH_C")),
                        as.integer(Sys.getenv("VELMORA_BENCH_DEGREE")))
  solve <- if (Sys.getenv("VELMORA_BENCH_FIRST_CALL") == "before") {
    before_solve(revision)$sparse_irls
  } else {
    velmora:::sparse_irls
  }
  time <- system.time(solve(graph$from, graph$to, graph$difference, graph$c, 10L))
  save_result(list(elapsed = time[["elapsed"]], cpu = time[["user.self"]] + time[["sys.self"]],
                   matrix_loaded = isNamespaceLoaded("Matrix")))
} else if (is_worker()) {
  graph <- comparison_graph(as.integer(Sys.getenv("VELMORA_BENCH_C")),
                            as.integer(Sys.getenv("VELMORA_BENCH_DEGREE")), seed = 1)
  invisible(gc())
  # Writing 5 to clear_refs resets the peak resident size to the current one.
  writeLines("5", "/proc/self/clear_refs")
  before <- status_kib("VmRSS")
  time <- system.time(fit <- sparse_fit(graph))
  save_result(list(edges = length(graph$from), elapsed = time[["elapsed"]],
                   cpu = time[["user.self"]] + time[["sys.self"]],
                   extra_mib = (status_kib("VmHWM") - before) / 1024,
                   input_mib = as.numeric(object.size(graph[c("from", "to", "difference")])) /
                     1024^2,
                   convergence = convergence_columns(fit, graph)))
} else {
  cat(sprintf("R %s, Matrix %s, bench %s, velmora %s; before: %s\n", getRversion(),
              packageVersion("Matrix"), packageVersion("bench"), packageVersion("velmora"),
              revision))

  banner("sparse solve before and after, the graphs of velmora(partners = k), CPU, best of rounds")
  before <- before_solve(revision)
  # Loaded first, so that these rounds compare solves; the next table
  # counts the load.
  invisible(loadNamespace("Matrix"))
  rounds <- sized(3L, 1L)
  cases <- expand.grid(niter_irls = c(10L, 0L), k = c(20L, 3L, 4L), c = sized(c(2000L, 20000L), 2000L))
  print_table(lapply(seq_len(nrow(cases)), function(i) {
    case <- cases[i, ]
    graph <- design_graph(case$c, case$k)
    times <- matrix(NA_real_, rounds, 2L)
    for (round in seq_len(rounds)) {
      times[round, 1L] <- cpu_seconds(old <- before$sparse_irls(
        graph$from, graph$to, graph$difference, graph$c, case$niter_irls))
      times[round, 2L] <- cpu_seconds(new <- velmora:::sparse_irls(
        graph$from, graph$to, graph$difference, graph$c, case$niter_irls))
    }
    best <- apply(times, 2L, min)
    data.frame(c = case$c, k = case$k, edges = length(graph$from), niter_irls = case$niter_irls,
               before = format_time(best[1L]), after = format_time(best[2L]),
               `before / after` = sprintf("%.2fx", best[1L] / best[2L]),
               `CG iterations, all fits` = sum(new$iterations),
               `same iterations` = identical(old$iterations, new$iterations),
               `largest |after - before|` = sprintf("%.1e", max(abs(new$offsets - old$offsets))),
               check.names = FALSE)
  }))

  banner("first call in a fresh Rscript, loading included, niter_irls 10 (best of rounds)")
  print_table(lapply(sized(list(c(2000L, 20L), c(20000L, 20L), c(20000L, 3L)),
                           list(c(2000L, 20L))), function(case) {
    order <- rep(c("before", "after"), rounds)
    runs <- setNames(lapply(order, function(which) {
      run_worker("laplacian-sparse.R", c(VELMORA_BENCH_FIRST_CALL = which, VELMORA_BENCH_REVISION = revision,
                                         VELMORA_BENCH_C = case[1], VELMORA_BENCH_DEGREE = case[2]))
    }), order)
    best <- function(which, field) {
      min(vapply(runs[names(runs) == which], `[[`, 0, field))
    }
    data.frame(c = case[1], k = case[2],
               `before elapsed` = format_time(best("before", "elapsed")),
               `after elapsed` = format_time(best("after", "elapsed")),
               `before CPU` = format_time(best("before", "cpu")),
               `after CPU` = format_time(best("after", "cpu")),
               `CPU before / after` = sprintf("%.2fx", best("before", "cpu") / best("after", "cpu")),
               `Matrix loaded after` = runs[["after"]]$matrix_loaded,
               check.names = FALSE)
  }))
  if (part == "before-after") quit(save = "no")

  banner(paste("sparse solve against a sparse Cholesky factor and the dense solve,",
               "degree 20, niter_irls 10"))
  side_by_side <- lapply(sized(c(1000L, 2000L), 300L), function(c) {
    graph <- comparison_graph(c, 20L, seed = 1)
    times <- median_times(cg = sparse_fit(graph), cholesky = cholesky_fit(graph),
                          dense = dense_fit(graph), iterations = sized(3, 1))
    cg <- sparse_fit(graph)
    cholesky <- cholesky_fit(graph)
    dense <- dense_fit(graph)
    data.frame(c = c, edges = length(graph$from),
               `conjugate gradient` = format_time(times[["cg"]]),
               `Cholesky` = format_time(times[["cholesky"]]),
               `dense` = format_time(times[["dense"]]),
               `Cholesky / CG` = sprintf("%.1fx", times[["cholesky"]] / times[["cg"]]),
               `dense / CG` = sprintf("%.1fx", times[["dense"]] / times[["cg"]]),
               `factor entries / Laplacian entries` = sprintf(
                 "%d / %d", cholesky$factor_entries, length(graph$from) + c),
               `largest |CG - dense|` = sprintf("%.1e", max(abs(cg$offsets - dense))),
               `largest |Cholesky - dense|` = sprintf(
                 "%.1e", max(abs(cholesky$offsets - dense))),
               check.names = FALSE)
  })
  print_table(side_by_side)

  in_worker <- function(c, degree) {
    run_worker("laplacian-sparse.R", c(VELMORA_BENCH_C = c, VELMORA_BENCH_DEGREE = degree))
  }
  row_of <- function(c, degree, result, memory = TRUE) {
    row <- data.frame(c = c, degree = degree, edges = result$edges)
    if (memory) {
      row <- cbind(row, data.frame(
        elapsed = format_time(result$elapsed), cpu = format_time(result$cpu),
        `edge list MiB` = sprintf("%.1f", result$input_mib),
        `extra peak MiB` = sprintf("%.1f", result$extra_mib), check.names = FALSE))
    }
    cbind(row, result$convergence)
  }

  banner("sparse solve against c, degree 20, niter_irls 10 (each size in a fresh process)")
  print_table(lapply(sized(c(1000L, 10000L, 100000L), c(1000L, 5000L)), function(c) {
    row_of(c, 20L, in_worker(c, 20L))
  }))

  banner("convergence for other degrees, niter_irls 10")
  print_table(lapply(sized(c(10L, 40L), 10L), function(degree) {
    c <- sized(10000L, 2000L)
    row_of(c, degree, in_worker(c, degree), memory = FALSE)
  }))
}
