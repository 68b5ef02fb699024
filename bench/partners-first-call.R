# The first velmora(x, "median", partners = 20) of a fresh R process (loading what the
# call loads included) at 20 000 samples x 2000 features with 10 % missing
# values, for an earlier revision and for the installed package, side by
# side: the revision is installed into a temporary library, and fresh
# processes alternate between the two, so that a change in the machine's
# load strikes both alike. Each run also checks that the pairwise estimates
# are the same bits as the earlier revision's and how far the offsets moved.
#
#   Rscript bench/partners-first-call.R [revision]      from the repository root
#
# The revision defaults to feb4735, the code the partners path's figures
# were first measured on. Without a backend the installed package uses
# velmora_threads() cores; VELMORA_NUM_THREADS=1 shows it on one.
source(file.path("bench", "common.R"))

if (is_worker()) {
  set.seed(5)
  x <- data_matrix(sized(2000L, 500L), sized(20000L, 4000L), missing = 0.1, mean = 20)
  namespace <- asNamespace("velmora")
  # The pairs the call estimates: the first group_pairs() result.
  pairs <- NULL
  group_pairs <- get("group_pairs", namespace)
  utils::assignInNamespace("group_pairs", function(...) {
    found <- group_pairs(...)
    if (is.null(pairs)) pairs <<- found
    found
  }, "velmora")
  matrix_before <- isNamespaceLoaded("Matrix")
  times <- system.time(fit <- suppressMessages(velmora(x, "median", partners = 20)))
  save_result(list(seconds = times[["elapsed"]],
                   cpu = times[["user.self"]] + times[["sys.self"]] +
                     times[["user.child"]] + times[["sys.child"]],
                   offsets = fit$offsets, pairs = pairs, matrix_before = matrix_before,
                   threads = velmora_threads()))
} else {
  revision <- commandArgs(trailingOnly = TRUE)[1]
  if (is.na(revision)) revision <- "feb4735"
  after_library <- dirname(system.file(package = "velmora"))
  before_library <- install_revision(revision)

  libraries <- c(before = before_library, after = after_library)
  versions <- vapply(libraries, function(lib) {
    as.character(utils::packageVersion("velmora", lib.loc = lib))
  }, "")
  cat(sprintf("before: %s (velmora %s); after: velmora %s from %s, %s\n", revision,
              versions[["before"]], versions[["after"]],
              system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), after_library))
  cat(sprintf("Matrix %s, R %s, %d cores\n", packageVersion("Matrix"), getRversion(),
              parallel::detectCores()))
  banner(sprintf("first velmora(x, "median", partners = 20) in a fresh process, %s", if (quick) {
    "500 x 4000"
  } else {
    "2000 features x 20 000 samples"
  }))
  rounds <- sized(3L, 1L)
  runs <- list()
  for (round in seq_len(rounds)) {
    for (side in names(libraries)) {
      lib_path <- paste(c(libraries[[side]], .libPaths()), collapse = .Platform$path.sep)
      run <- run_worker("partners-first-call.R", c(R_LIBS = lib_path))
      run$side <- side
      runs[[length(runs) + 1L]] <- run
      cat(sprintf("round %d %-6s %6.2f s (CPU %6.2f s, %d thread%s, Matrix loaded before: %s)  load %s\n",
                  round, side, run$seconds, run$cpu, run$threads,
                  if (run$threads == 1L) "" else "s", run$matrix_before, load_average()))
    }
  }
  side_of <- vapply(runs, `[[`, "", "side")
  seconds <- vapply(runs, `[[`, 0, "seconds")
  best <- tapply(seconds, side_of, min)
  middle <- tapply(seconds, side_of, stats::median)
  cat(sprintf("best   before %.2f s, after %.2f s: %.2fx\n", best[["before"]], best[["after"]],
              best[["before"]] / best[["after"]]))
  cat(sprintf("median before %.2f s, after %.2f s: %.2fx\n", middle[["before"]],
              middle[["after"]], middle[["before"]] / middle[["after"]]))
  before <- runs[[which(side_of == "before")[[1L]]]]
  after <- runs[[which(side_of == "after")[[1L]]]]
  key <- function(p) paste(p$from, p$to)
  same_pairs <- identical(sort(key(before$pairs)), sort(key(after$pairs))) &&
    identical(before$pairs$difference[order(key(before$pairs))],
              after$pairs$difference[order(key(after$pairs))])
  cat("pairwise estimates identical:", same_pairs, "\n")
  cat(sprintf("largest offset difference: %.2g\n", max(abs(before$offsets - after$offsets))))
  cat("uptime:", system("uptime", intern = TRUE), "\n")
}
