# One against two threads for every pairwise engine on a 5000 x 200 matrix
# with 10 % missing values; each thread count runs in its own process. The
# two alternate for three rounds and each keeps its best round, so that a
# burst of load from elsewhere does not decide the ratio.
source(file.path("bench", "common.R"))

if (is_worker()) {
  set.seed(4)
  x <- data_matrix(sized(5000, 2000), sized(200, 40), missing = 0.1)
  save_result(c(median_times(
    median = routine("pairdiff_median", x, NULL, 1L, "present"),
    mean = routine("pairdiff_mean", x, NULL, 1L, "present"),
    `trimmed mean` = routine("pairdiff_trimmedmean", x, NULL, 1L, 0.2, "present"),
    `MAD-trimmed mean` = routine("pairdiff_madmean", x, NULL, 1L, 3, "present"),
    `mode nrd` = routine("pairdiff_mode", x, NULL, 1L, 200L, 1, 3, "nrd", 0.7, "present"),
    `mode nrd_fastest` = routine("pairdiff_mode", x, NULL, 1L, 200L, 1, 3, "nrd_fastest", 0.7,
                                 "present"),
    iterations = 5), dim(x)))
} else {
  banner("pairwise engines on one and on two threads")
  rounds <- lapply(1:sized(3, 1), function(round) {
    list(one = run_worker("threads.R", c(OMP_NUM_THREADS = "1")),
         two = run_worker("threads.R", c(OMP_NUM_THREADS = "2")))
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
