# The sparse reweighted graph solve (the offsets fit on a comparison graph
# of about `degree` partners per sample, niter_irls = 10):
#   1. side by side in one process, on one graph: the conjugate gradient,
#      a sparse Cholesky factor of the Laplacian with one node pinned
#      (Matrix::Cholesky, the symbolic analysis done once and only the
#      values refactored per fit), and the dense solve_offsets() on the
#      c x c matrix with NaN for the pairs not compared;
#   2. time, peak memory, conjugate gradient iterations per fit and the
#      final relative residuals against c, each size in a fresh process;
#   3. the same convergence figures for degrees 10 and 40.
# Graphs are unions of random Hamiltonian cycles (expanders with high
# probability, the kind of graph the comparison design makes); differences
# are true shifts plus noise, 1 % of them grossly wrong.
#
#   Rscript bench/laplacian-sparse.R          from the repository root
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Matrix))

comparison_graph <- function(c, degree, seed) {
  set.seed(seed)
  cycles <- replicate(degree %/% 2, sample.int(c), simplify = FALSE)
  from <- unlist(cycles)
  to <- unlist(lapply(cycles, function(cycle) c(cycle[-1], cycle[1])))
  low <- pmin(from, to)
  high <- pmax(from, to)
  keep <- !duplicated(low * (c + 1) + high)
  from <- from[keep]
  to <- to[keep]
  shifts <- rnorm(c)
  difference <- shifts[from] - shifts[to] + rnorm(length(from), sd = 0.05)
  gross <- sample.int(length(from), ceiling(0.01 * length(from)))
  difference[gross] <- difference[gross] +
    sample(c(-1, 1), length(gross), replace = TRUE) * runif(length(gross), 2, 10)
  list(from = from, to = to, difference = difference, c = c, shifts = shifts - mean(shifts))
}

sparse_fit <- function(graph, niter_irls = 10L) {
  velmora:::sparse_irls(graph$from, graph$to, graph$difference, graph$c, niter_irls)
}

# The same fits with an exact sparse factorisation: the Laplacian with the
# last node dropped is A A' for A = t(incidence[, -c]) scaled by sqrt(weights).
cholesky_fit <- function(graph, niter_irls = 10L) {
  c <- graph$c
  edges <- seq_along(graph$from)
  incidence <- sparseMatrix(i = c(edges, edges), j = c(graph$from, graph$to),
                            x = rep(c(1, -1), each = length(edges)),
                            dims = c(length(edges), c))
  pinned <- t(incidence[, -c])
  weights <- rep(1, length(edges))
  factor <- NULL
  for (fit in 0:niter_irls) {
    if (fit > 0) {
      weights <- 1 / (abs(graph$difference - (offsets[graph$from] - offsets[graph$to])) + 1e-4)
    }
    a <- pinned %*% Diagonal(x = sqrt(weights))
    factor <- if (is.null(factor)) Cholesky(tcrossprod(a), perm = TRUE) else update(factor, a)
    y <- c(as.vector(solve(factor, as.vector(a %*% (sqrt(weights) * graph$difference)))), 0)
    offsets <- y - mean(y)
  }
  list(offsets = offsets, factor_entries = length(as(factor, "CsparseMatrix")@x))
}

dense_fit <- function(graph, niter_irls = 10L) {
  M <- matrix(NaN, graph$c, graph$c)
  M[cbind(graph$from, graph$to)] <- graph$difference
  M[cbind(graph$to, graph$from)] <- -graph$difference
  unname(solve_offsets(M, niter_irls))
}

status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}

convergence_columns <- function(fit, graph) {
  data.frame(`CG iterations per fit` = paste(fit$iterations, collapse = " "),
             `largest residual` = sprintf("%.1e", max(fit$residuals)),
             `RMSE vs true shifts` = sprintf("%.4f", sqrt(mean((fit$offsets - graph$shifts)^2))),
             check.names = FALSE)
}

if (is_worker()) {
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
  cat(sprintf("R %s, Matrix %s, bench %s, velmora %s\n", getRversion(),
              packageVersion("Matrix"), packageVersion("bench"), packageVersion("velmora")))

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
