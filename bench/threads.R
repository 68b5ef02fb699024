# Threads in the pairwise engine, in fresh processes:
#  1. One against two threads for every pairwise engine on a 5000 x 200
#     matrix with 10 % missing values. The two alternate for three rounds
#     and each keeps its best round, so that a burst of load from elsewhere
#     does not decide the ratio.
#  2. One against two threads on the selections a cohort's clusters and
#     partners groups give (16-32 samples x 1000-4000 features, and loops of
#     many calls on groups of 11 samples at 249 and 2923 features), by the
#     median engine and (16-32 x 1000-4000) by the mode's, on an
#     idle machine and beside a process that keeps one core busy, for this
#     build and an earlier one (VELMORA_BENCH_BEFORE_LIB, a library holding
#     it): elapsed and CPU time of the whole process, rounds alternating
#     between the builds, the best round of each kept.
#
#   Rscript bench/threads.R                               (table 1 and, with
#   VELMORA_BENCH_BEFORE_LIB=<library> Rscript bench/threads.R   table 2)
#   VELMORA_BENCH_THREADS_PART=shares ... runs table 2 alone.
source(file.path("bench", "common.R"))

# The selections of table 2: `calls` calls on `cols` columns of a
# `rows` x `cols` matrix with 10 % NA, by the median engine and by the
# mode's (velmora's default without clusters) with its default tuning.
# The single calls repeat too, so that every case runs for tens of
# milliseconds on one thread; the tables give the time of all the calls.
share_cases <- data.frame(
  case = c("median 16 x 1000, 40 calls", "median 16 x 4000, 10 calls",
           "median 24 x 2000, 10 calls", "median 32 x 1000, 10 calls",
           "median 32 x 4000, 4 calls", "median 11 x 249, 400 calls",
           "median 11 x 2923, 40 calls", "mode 16 x 1000, 10 calls", "mode 16 x 4000, 4 calls",
           "mode 24 x 2000, 4 calls", "mode 32 x 1000, 4 calls", "mode 32 x 4000, 2 calls"),
  engine = rep(c("median", "mode"), c(7, 5)),
  rows = c(1000, 4000, 2000, 1000, 4000, 249, 2923, 1000, 4000, 2000, 1000, 4000),
  cols = c(16, 16, 24, 32, 32, 11, 11, 16, 16, 24, 32, 32),
  calls = c(40, 10, 10, 10, 4, 400, 40, 10, 4, 4, 4, 2)
)

pairwise_call <- function(engine, x) {
  switch(engine,
         median = routine("pairdiff_median", x, NULL, 1L, "present"),
         mode = routine("pairdiff_mode", x, NULL, 1L, 200L, 1, 3, "nrd", 0.7, "present"))
}

# Seconds of elapsed and of CPU time (all threads) of `calls` calls, the
# median of `iterations` repetitions.
timed_calls <- function(engine, x, calls, iterations) {
  runs <- vapply(seq_len(iterations), function(i) {
    start <- proc.time()
    for (k in seq_len(calls)) pairwise_call(engine, x)
    used <- proc.time() - start
    c(elapsed = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]])
  }, numeric(2))
  apply(runs, 1, stats::median)
}

shares_worker <- function() {
  set.seed(5)
  t(vapply(seq_len(nrow(share_cases)), function(i) {
    x <- data_matrix(share_cases$rows[i], share_cases$cols[i], missing = 0.1)
    pairwise_call(share_cases$engine[i], x)
    timed_calls(share_cases$engine[i], x, share_cases$calls[i], sized(5, 3))
  }, numeric(2)))
}

# A process that keeps one core busy until it is stopped by its id.
busy_core <- function() parallel::mcparallel(repeat {})
stop_busy_core <- function(job) {
  tools::pskill(job$pid)
  # Killed, it delivers no result, which is what mccollect() warns about.
  invisible(suppressWarnings(parallel::mccollect(job, wait = TRUE)))
}

shares <- function(before_lib) {
  builds <- c(before = before_lib, after = "")
  banner("selections of clusters and partners groups, one and two threads, idle and busy")
  grid <- expand.grid(threads = 1:2, build = names(builds), busy = c(FALSE, TRUE),
                      stringsAsFactors = FALSE)
  best <- vector("list", nrow(grid))
  for (round in seq_len(sized(2, 1))) {
    for (busy in c(FALSE, TRUE)) {
      job <- if (busy) busy_core()
      for (build in names(builds)) for (threads in 1:2) {
        env <- c(VELMORA_NUM_THREADS = as.character(threads), VELMORA_BENCH_PART = "shares")
        if (nzchar(builds[[build]])) {
          env <- c(env, R_LIBS = paste(c(builds[[build]], .libPaths()), collapse = ":"))
        }
        seen <- run_worker("threads.R", env)
        key <- which(grid$threads == threads & grid$build == build & grid$busy == busy)
        best[[key]] <- if (is.null(best[[key]])) seen else pmin(best[[key]], seen)
      }
      if (busy) stop_busy_core(job)
    }
  }
  rows <- list()
  for (busy in c(FALSE, TRUE)) for (build in names(builds)) {
    one <- best[[which(grid$threads == 1 & grid$build == build & grid$busy == busy)]]
    two <- best[[which(grid$threads == 2 & grid$build == build & grid$busy == busy)]]
    rows[[length(rows) + 1L]] <- data.frame(
      case = share_cases$case, build = build, other_core = if (busy) "busy" else "idle",
      `1 thread` = format_time(one[, 1]), `2 threads` = format_time(two[, 1]),
      `speed-up` = sprintf("%.2fx", one[, 1] / two[, 1]),
      `CPU 2 / CPU 1` = sprintf("%.2f", two[, 2] / one[, 2]), check.names = FALSE)
  }
  print_table(rows)
  cat(sprintf("load after: %s; R %s, velmora %s\n", load_average(),
              getRversion(), packageVersion("velmora")))
}

engines_worker <- function() {
  set.seed(4)
  x <- data_matrix(sized(5000, 2000), sized(200, 40), missing = 0.1)
  c(median_times(
    median = routine("pairdiff_median", x, NULL, 1L, "present"),
    mean = routine("pairdiff_mean", x, NULL, 1L, "present"),
    `trimmed mean` = routine("pairdiff_trimmedmean", x, NULL, 1L, 0.2, "present"),
    `MAD-trimmed mean` = routine("pairdiff_madmean", x, NULL, 1L, 3, "present"),
    `mode nrd` = routine("pairdiff_mode", x, NULL, 1L, 200L, 1, 3, "nrd", 0.7, "present"),
    `mode nrd_fastest` = routine("pairdiff_mode", x, NULL, 1L, 200L, 1, 3, "nrd_fastest", 0.7,
                                 "present"),
    iterations = 5), dim(x))
}

engines <- function() {
  banner("pairwise engines on one and on two threads")
  rounds <- lapply(1:sized(3, 1), function(round) {
    list(one = run_worker("threads.R", c(VELMORA_NUM_THREADS = "1", OMP_NUM_THREADS = "1")),
         two = run_worker("threads.R", c(VELMORA_NUM_THREADS = "2", OMP_NUM_THREADS = "2")))
  })
  one <- do.call(pmin, lapply(rounds, `[[`, "one"))
  two <- do.call(pmin, lapply(rounds, `[[`, "two"))
  engines <- head(names(one), -2)
  cat(sprintf("matrix %d x %d, 10%% NA\n", one[[length(one) - 1]], one[[length(one)]]))
  print(data.frame(engine = engines, `1 thread` = format_time(one[engines]),
                   `2 threads` = format_time(two[engines]),
                   `speed-up` = sprintf("%.2fx", one[engines] / two[engines]),
                   check.names = FALSE), row.names = FALSE, right = FALSE)
  cat(sprintf("load after: %s\n", load_average()))
}

if (is_worker()) {
  save_result(if (identical(Sys.getenv("VELMORA_BENCH_PART"), "shares")) {
    shares_worker()
  } else {
    engines_worker()
  })
} else {
  part <- Sys.getenv("VELMORA_BENCH_THREADS_PART")
  before_lib <- Sys.getenv("VELMORA_BENCH_BEFORE_LIB")
  if (part != "shares") engines()
  if (nzchar(before_lib)) shares(before_lib)
}
