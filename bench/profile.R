# Cost per pair and row of the pairwise median and mode engines on one
# thread, next to the cost of one pass over the same data: forming every
# pair's differences and summing them. Run on its own, or under a profiler
# (see profile.sh): VELMORA_PROFILE_ENGINE=median or mode repeats only that
# engine, for perf to sample.
source(file.path("bench", "common.R"))
# The engines read their thread count at every call: one thread, whatever
# the caller's setting, so that they compare with the one-threaded pass.
Sys.setenv(VELMORA_NUM_THREADS = 1)
set.seed(6)
x <- data_matrix(sized(5000, 2000), sized(200, 40), missing = 0.1)
pairs_rows <- ncol(x) * (ncol(x) - 1) / 2 * nrow(x)

engines <- list(
  median = quote(routine("pairdiff_median", x, NULL, 1L, "present")),
  `mode nrd` = quote(routine("pairdiff_mode", x, NULL, 1L, 200L, 1, 3, "nrd", 0.7, "present")),
  `mode nrd_fastest` = quote(routine("pairdiff_mode", x, NULL, 1L, 200L, 1, 3, "nrd_fastest",
                                     0.7, "present")))

profiled <- Sys.getenv("VELMORA_PROFILE_ENGINE")
if (nzchar(profiled)) {
  for (i in 1:5) eval(engines[[profiled]])
  quit(save = "no")
}

banner("cost per pair and row on one thread")
# Rounds alternate between the one pass and the engines and the best of
# each counts, so that a change in the machine's load strikes all alike.
rounds <- sized(5L, 2L)
calls <- c(list(`one pass: difference and sum` = quote(one_pass(x))), engines)
seconds <- matrix(NA_real_, rounds, length(calls), dimnames = list(NULL, names(calls)))
for (round in seq_len(rounds)) {
  for (what in names(calls)) seconds[round, what] <- system.time(eval(calls[[what]]))[["elapsed"]]
}
times <- apply(seconds, 2, min)
print(data.frame(what = names(times), size = paste(dim(x), collapse = " x "),
                 `ns per pair and row` = sprintf("%.2f", times / pairs_rows * 1e9),
                 `x one pass` = sprintf("%.1f", times / times[[1]]), check.names = FALSE),
      row.names = FALSE, right = FALSE)
cat(sprintf("best of %d alternating rounds; load at the end %s\n", rounds, load_average()))
