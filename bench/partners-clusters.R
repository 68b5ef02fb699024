# Small clusters on the partners path: 22 283 features x 57 samples in 5
# clusters of 10 to 13 samples, `partners = 20` against the all-pairs call
# on the same clusters (median). Each cluster is smaller than the partners,
# so both compare every pair within the clusters; what the partners path
# adds is its R stages, above all the cluster representatives: a trimmed
# mean of each of 22 283 rows of 10 to 13 values, per cluster.
#
# An earlier build (a library given as the first argument, or in
# VELMORA_BENCH_BEFORE_LIBRARY) against the installed package: each round
# runs one fresh process per build, the builds alternating, and each process
# times both calls (the best of three each). Prints each round's times, the
# median over the rounds of the partners call against the all-pairs call for
# each build, the representatives' share of the partners call (the installed
# build's R profile), and whether the two builds give the same offsets.
#
#   Rscript bench/partners-clusters.R /tmp/lib-before            (about 2 minutes)
#   VELMORA_BENCH_MISSING=0.1 Rscript bench/partners-clusters.R /tmp/lib-before
#   VELMORA_BENCH_ROUNDS=5 ...                                      (default 3)
source(file.path("bench", "common.R"))

rows <- sized(22283L, 4000L)
sizes <- c(10L, 11L, 12L, 11L, 13L)
missing <- as.numeric(Sys.getenv("VELMORA_BENCH_MISSING", "0"))

simulate <- function() {
  set.seed(7)
  x <- data_matrix(rows, sum(sizes), missing = missing, mean = 8) +
    rep(rnorm(sum(sizes), sd = 0.5), each = rows)
  list(x = x, clusters = rep(seq_along(sizes), sizes))
}

best_of_three <- function(expr) {
  expr <- substitute(expr)
  frame <- parent.frame()
  seconds <- vapply(1:3, function(i) system.time(eval(expr, frame))[["elapsed"]], 0)
  min(seconds)
}

if (is_worker()) {
  data <- simulate()
  # Loaded before timing: the partners path's first call would load Matrix.
  loadNamespace("Matrix")
  all_pairs <- best_of_three(velmora(data$x, "median", clusters = data$clusters))
  partners <- best_of_three(
    fit <- velmora(data$x, "median", clusters = data$clusters, partners = 20)
  )
  share <- NA_real_
  if (nzchar(Sys.getenv("VELMORA_BENCH_PROFILE"))) {
    profile <- tempfile()
    utils::Rprof(profile, interval = 0.002)
    for (i in 1:3) velmora(data$x, "median", clusters = data$clusters, partners = 20)
    utils::Rprof(NULL)
    totals <- utils::summaryRprof(profile)$by.total
    share <- totals["\"representative\"", "total.pct"] / 100
  }
  save_result(list(all_pairs = all_pairs, partners = partners, offsets = fit$offsets,
                   share = share))
  quit(save = "no")
}

before_library <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(before_library)) before_library <- Sys.getenv("VELMORA_BENCH_BEFORE_LIBRARY")
if (!nzchar(before_library)) stop("give the library of the earlier build")
libraries <- compared_libraries(before_library)
cat(sprintf("R %s, Matrix %s, matrixStats %s, %d cores, VELMORA_NUM_THREADS=%s\n",
            getRversion(), packageVersion("Matrix"), packageVersion("matrixStats"),
            parallel::detectCores(), Sys.getenv("VELMORA_NUM_THREADS", "(unset)")))
banner(sprintf("median, %d x %d in clusters of %s, partners = 20 against all pairs, %.0f %% NA",
               rows, sum(sizes), paste(sizes, collapse = ", "), 100 * missing))
rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", as.character(sized(3L, 1L))))
runs <- list()
for (round in seq_len(rounds)) {
  # Which build goes first swaps from round to round.
  sides <- if (round %% 2 == 1) names(libraries) else rev(names(libraries))
  for (side in sides) {
    lib_path <- paste(c(libraries[[side]], .libPaths()), collapse = .Platform$path.sep)
    env <- c(R_LIBS = lib_path,
             VELMORA_BENCH_PROFILE = if (side == "after" && round == rounds) "1" else "")
    run <- run_worker("partners-clusters.R", env)
    run$side <- side
    runs[[length(runs) + 1L]] <- run
    cat(sprintf("round %d %-6s all pairs %.3f s, partners %.3f s: %.2fx  (load %s)\n",
                round, side, run$all_pairs, run$partners, run$partners / run$all_pairs,
                load_average()))
  }
}
side_of <- vapply(runs, `[[`, "", "side")
for (side in names(libraries)) {
  mine <- runs[side_of == side]
  ratio <- stats::median(vapply(mine, function(r) r$partners / r$all_pairs, 0))
  cat(sprintf("%-6s median: all pairs %.3f s, partners %.3f s, partners / all pairs %.2fx\n",
              side, stats::median(vapply(mine, `[[`, 0, "all_pairs")),
              stats::median(vapply(mine, `[[`, 0, "partners")), ratio))
}
share <- runs[[length(runs)]]$share
if (is.na(share)) share <- Filter(function(r) !is.na(r$share), runs)[[1L]]$share
cat(sprintf("representatives: %.0f %% of the installed build's partners call (R profile)\n",
            100 * share))
before <- runs[[which(side_of == "before")[[1L]]]]$offsets
after <- runs[[which(side_of == "after")[[1L]]]]$offsets
cat(sprintf("offsets of the two builds: %s\n", if (identical(before, after)) {
  "identical"
} else {
  sprintf("differ by up to %.2g", max(abs(before - after)))
}))
cat(sprintf("load at the end %s\n", load_average()))
