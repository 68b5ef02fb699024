# Peak memory of a normalisation call against the size of its input, read
# from the operating system (VmHWM of a fresh process whose peak is reset
# just before the call), not from R's heap. A double matrix is normalised in
# place: the call may add its pairwise and Laplacian matrices (c x c each),
# the cluster representatives (rows x K) and one or two difference vectors
# per thread (rows each), never a copy of the matrix. An integer matrix is
# converted to a new double matrix first and shows what a copy looks like.
source(file.path("bench", "common.R"))

if (is_worker()) {
  case <- Sys.getenv("VELMORA_BENCH_CASE")
  rows <- as.integer(Sys.getenv("VELMORA_BENCH_ROWS"))
  cols <- as.integer(Sys.getenv("VELMORA_BENCH_COLS"))
  clusters <- as.integer(Sys.getenv("VELMORA_BENCH_CLUSTERS"))
  set.seed(5)
  x <- data_matrix(rows, cols, missing = 0.1, mean = 20)
  if (case == "median, integer input") storage.mode(x) <- "integer"
  labels <- if (clusters > 1) rep_len(seq_len(clusters), cols) else NULL
  call <- switch(sub(",.*", "", case),
    median = quote(routine("velmora_median", x, labels, 10L, 10L, "present")),
    mean = quote(routine("velmora_mean", x, labels, 10L, 10L, "present")),
    `trimmed mean` = quote(routine("velmora_trimmedmean", x, labels, 10L, 0.2, 10L, "present")),
    `MAD-trimmed mean` = quote(routine("velmora_madmean", x, labels, 10L, 3, 10L, "present")),
    `mode nrd` = quote(routine("velmora_mode", x, labels, 10L, 200L, 1, 3, "nrd", 0.7, 10L,
                               "present")),
    `pairwise median` = quote(routine("pairdiff_median", x, NULL, 10L, "present")))
  invisible(gc())
  # Writing 5 to clear_refs resets the peak resident size to the current one.
  writeLines("5", "/proc/self/clear_refs")
  before <- status_kib("VmRSS")
  invisible(eval(call))
  save_result(c(input = object.size(x) / 1024, extra = status_kib("VmHWM") - before))
} else {
  banner("peak memory of a call against its input (VmHWM)")
  cases <- data.frame(
    case = c("median", "median, 4 clusters", "pairwise median", "median", "mean",
             "trimmed mean", "MAD-trimmed mean", "MAD-trimmed mean, 4 clusters", "mode nrd",
             "median, integer input"),
    rows = 20000L,
    cols = c(400L, 400L, 400L, rep(sized(100L, 40L), 7)),
    clusters = c(1L, 4L, 1L, 1L, 1L, 1L, 1L, 4L, 1L, 1L))
  if (quick) cases$cols[1:3] <- 100L
  n_threads <- if (threads() == "default") parallel::detectCores() else as.integer(threads())
  table <- lapply(seq_len(nrow(cases)), function(i) {
    with(cases[i, ], {
      used <- run_worker("memory.R", c(VELMORA_BENCH_CASE = case, VELMORA_BENCH_ROWS = rows,
                                       VELMORA_BENCH_COLS = cols,
                                       VELMORA_BENCH_CLUSTERS = clusters))
      square <- cols^2 * 8 / 1024^2
      per_row <- rows * (clusters + 2 * n_threads) * 8 / 1024^2
      data.frame(case = case, size = paste(rows, "x", cols),
                 `input MiB` = sprintf("%.1f", used[["input"]] / 1024),
                 `extra peak MiB` = sprintf("%.1f", used[["extra"]] / 1024),
                 `extra / input` = sprintf("%.2f", used[["extra"]] / used[["input"]]),
                 `c x c MiB` = sprintf("%.2f", square),
                 `rows x (K + 2 x threads) MiB` = sprintf("%.2f", per_row),
                 check.names = FALSE)
    })
  })
  print_table(table)
  cat("\nextra peak: VmHWM after the call minus VmRSS before it (the peak reset just before)\n")
}
