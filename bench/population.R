# Cohorts of population size with `partners = 20` and 10 % missing values:
# 249 features x 500 000 samples and 2923 features x 54 219 samples, an
# earlier revision against the installed package on two threads. Each run
# is a fresh process, the two sides alternate, and every run prints its
# time, the peak resident set of the whole process (input and result
# included: VmHWM, never reset) against the size of the matrix, and the
# load. Then, for the installed package alone:
#
# - the limit: one pass over the compared values (every pair of the design
#   reads two columns), measured as a pass over x and scaled to them;
# - whether both sides compared the same pairs (their number, a checksum of
#   their ends and the sum of their estimates);
# - how far the offsets lie from an accurate solution of the same reweighted
#   problem: the solve run again on the same pair estimates with every fit
#   taken to a relative residual of 1e-14;
# - where the time goes, from R's profiler.
#
#   Rscript bench/population.R [revision]             from the repository root
#   VELMORA_BENCH_QUICK=1 Rscript bench/population.R  249 x 50 000 and 2923 x 5000
#   VELMORA_BENCH_METHOD=mode Rscript ...             the default without clusters
#                                                     (the median otherwise)
#
# The revision defaults to 080f71c; it is installed into a temporary library
# from `git archive`, unless VELMORA_BENCH_BEFORE_LIBRARY names a library
# where it is installed already. VELMORA_BENCH_ROUNDS sets the rounds
# (default 2).
source(file.path("bench", "common.R"))

shapes <- list(c(rows = 2923L, cols = sized(54219L, 5000L)),
               c(rows = 249L, cols = sized(500000L, 50000L)))

# data_matrix()'s values, drawn into the matrix column block by column
# block (the normal stream is the same), so that making the input does not
# hold two copies of it at once and the peak is the call's own.
filled_matrix <- function(rows, cols, missing, mean) {
  x <- matrix(0, rows, cols)
  block <- max(1L, 2^22 %/% rows)
  for (start in seq(1L, cols, by = block)) {
    columns <- start:min(cols, start + block - 1L)
    x[, columns] <- rnorm(rows * length(columns), mean)
  }
  x[sample.int(length(x), round(length(x) * missing))] <- NA
  x
}

# An order-free summary of a set of pairs: their number, a checksum of their
# ends (exact in doubles) and the sum of their estimates.
pairs_summary <- function(pairs) {
  low <- pmin(pairs$from, pairs$to)
  high <- pmax(pairs$from, pairs$to)
  c(pairs = length(low), ends = sum((as.double(low) * 7919 + high) %% 1000003),
    estimates = sum(pairs$difference[is.finite(pairs$difference)]))
}

method <- Sys.getenv("VELMORA_BENCH_METHOD", "median")

if (is_worker()) {
  rows <- as.integer(Sys.getenv("VELMORA_BENCH_ROWS"))
  cols <- as.integer(Sys.getenv("VELMORA_BENCH_COLS"))
  mode <- Sys.getenv("VELMORA_BENCH_MODE")
  set.seed(5)
  x <- filled_matrix(rows, cols, missing = 0.1, mean = 20)
  namespace <- asNamespace("velmora")
  summary_of_pairs <- NULL
  group_pairs <- get("group_pairs", namespace)
  utils::assignInNamespace("group_pairs", function(...) {
    found <- group_pairs(...)
    if (is.null(summary_of_pairs)) summary_of_pairs <<- pairs_summary(found)
    found
  }, "velmora")
  if (mode == "timed") {
    invisible(gc())
    times <- system.time(fit <- suppressMessages(velmora(x, method, partners = 20)))
    save_result(list(seconds = times[["elapsed"]],
                     cpu = times[["user.self"]] + times[["sys.self"]] +
                       times[["user.child"]] + times[["sys.child"]],
                     peak = status_kib("VmHWM") * 1024, matrix = 8 * as.double(length(x)),
                     pairs = summary_of_pairs, threads = velmora_threads()))
  } else {
    # The solve's arguments, kept to solve them again accurately.
    solve_arguments <- NULL
    sparse_offsets <- get("sparse_offsets", namespace)
    utils::assignInNamespace("sparse_offsets", function(...) {
      if (is.null(solve_arguments)) solve_arguments <<- list(...)
      sparse_offsets(...)
    }, "velmora")
    profile <- tempfile()
    Rprof(profile, interval = 0.02)
    seconds <- system.time(fit <- suppressMessages(velmora(x, method, partners = 20)))[["elapsed"]]
    Rprof(NULL)
    stages <- summaryRprof(profile)$by.total
    a <- solve_arguments
    accurate <- velmora:::sparse_irls(a[[1]], a[[2]], a[[3]], a[[4]], a[[5]],
                                      tolerance = 1e-14, max_iterations = 20000L)
    linked <- !is.na(fit$offsets)
    # One pass over x, the cost floor of reading every value once.
    pass <- min(replicate(3, system.time(sum(x, na.rm = TRUE))[["elapsed"]]))
    save_result(list(seconds = seconds, stages = stages, pass = pass,
                     compared = 2 * as.double(summary_of_pairs[["pairs"]]) * rows,
                     values = as.double(length(x)),
                     accuracy = max(abs(fit$offsets[linked] - accurate$offsets)),
                     accurate_residuals = range(accurate$residuals)))
  }
} else {
  revision <- commandArgs(trailingOnly = TRUE)[1]
  if (is.na(revision)) revision <- "080f71c"
  rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", "2"))
  Sys.setenv(VELMORA_NUM_THREADS = "2")
  after_library <- dirname(system.file(package = "velmora"))
  before_library <- install_revision(revision)
  libraries <- c(before = before_library, after = after_library)
  cat(sprintf("before: %s; after: velmora %s from %s (%s)\n", revision,
              packageVersion("velmora", lib.loc = after_library),
              system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), after_library))
  cat(sprintf("Matrix %s, Rcpp %s, RcppArmadillo %s, R %s, %d cores, %s\n",
              packageVersion("Matrix"), packageVersion("Rcpp"), packageVersion("RcppArmadillo"),
              getRversion(), parallel::detectCores(), format(Sys.time(), tz = "UTC", usetz = TRUE)))
  for (shape in shapes) {
    env <- c(VELMORA_BENCH_ROWS = shape[["rows"]], VELMORA_BENCH_COLS = shape[["cols"]])
    banner(sprintf("%d x %d, method = \"%s\", partners = 20, 10 %% NA, VELMORA_NUM_THREADS=2",
                   shape[["rows"]], shape[["cols"]], method))
    runs <- list()
    for (round in seq_len(rounds)) {
      for (side in names(libraries)) {
        lib_path <- paste(c(libraries[[side]], .libPaths()), collapse = .Platform$path.sep)
        run <- run_worker("population.R", c(env, VELMORA_BENCH_MODE = "timed", R_LIBS = lib_path))
        run$side <- side
        runs[[length(runs) + 1L]] <- run
        cat(sprintf("round %d %-6s %7.1f s (CPU %7.1f s)  peak %5.2f GiB = %.2fx the matrix  load %s\n",
                    round, side, run$seconds, run$cpu, run$peak / 2^30, run$peak / run$matrix,
                    load_average()))
      }
    }
    side_of <- vapply(runs, `[[`, "", "side")
    best <- tapply(vapply(runs, `[[`, 0, "seconds"), side_of, min)
    peak <- tapply(vapply(runs, function(r) r$peak / r$matrix, 0), side_of, max)
    cat(sprintf("best before %.1f s, after %.1f s: %.2fx faster; peak %.2fx -> %.2fx the matrix\n",
                best[["before"]], best[["after"]], best[["before"]] / best[["after"]],
                peak[["before"]], peak[["after"]]))
    same <- identical(runs[[which(side_of == "before")[1]]]$pairs,
                      runs[[which(side_of == "after")[1]]]$pairs)
    cat("same pairs and estimates as the earlier revision:", same, "\n")

    lib_path <- paste(c(after_library, .libPaths()), collapse = .Platform$path.sep)
    checked <- run_worker("population.R", c(env, VELMORA_BENCH_MODE = "checked", R_LIBS = lib_path))
    limit <- checked$pass * checked$compared / checked$values
    cat(sprintf(paste("limit (one pass over the %.3g compared values): %.2f s; after's best is",
                      "%.1fx it  load %s\n"), checked$compared, limit, best[["after"]] / limit,
                load_average()))
    cat(sprintf("offsets against the accurate solve (fits to %.1e..%.1e): %.2g\n",
                checked$accurate_residuals[1], checked$accurate_residuals[2], checked$accuracy))
    cat(sprintf("where the time goes (R's profiler, %.1f s profiled run):\n", checked$seconds))
    stages <- c("draw_designs", "group_pairs", "run_tasks", "estimate_task", "loadNamespace",
                "group_pair_ends",
                "linked_offsets", "largest_component", "sparse_irls", "conjugate_gradient",
                "representative", "subtract_offsets", "new_fit")
    # The profiler quotes the names of functions.
    shown <- checked$stages[intersect(sprintf('"%s"', stages), rownames(checked$stages)), 1:2]
    print(shown)
  }
  cat("uptime:", system("uptime", intern = TRUE), "\n")
}
