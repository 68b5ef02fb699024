# The measurements behind the cost model of velmora()'s long-run message,
# printed beside what the model expects: the pairwise stage of every
# measure at three shapes (many features, a middle size, many samples of few
# features) and the graph solve at two sizes.
source(file.path("bench", "common.R"))

threads_used <- velmora_threads()
best_of <- function(expr, rounds = 2) {
  e <- substitute(expr)
  f <- parent.frame()
  min(vapply(seq_len(rounds), function(i) system.time(eval(e, f))[["elapsed"]], 0))
}

banner("pairwise stage: measured against the model")
shapes <- list(c(sized(20000, 2000), 60), c(2000, sized(100, 40)), c(24, sized(600, 200)))
rows <- list()
set.seed(1)
for (shape in shapes) {
  x <- data_matrix(shape[1], shape[2], missing = 0.1, mean = 20)
  for (method in c("mean", "median", "trimmedmean", "madmean", "mode")) {
    measured <- best_of(pairwise_differences(x, method, min_value_count = 5L))
    pairs <- shape[2] * (shape[2] - 1) / 2
    model <- pairs * (velmora:::seconds_per_pair[[method]] +
                        shape[1] * velmora:::seconds_per_pair_feature[[method]]) / threads_used
    rows[[length(rows) + 1L]] <- data.frame(
      method = method, size = sprintf("%d x %d", shape[1], shape[2]),
      measured = format_time(measured), model = format_time(model),
      ratio = sprintf("%.2f", measured / model))
  }
}
print_table(rows)

banner("graph solve: measured against the model")
rows <- list()
for (c in sized(c(800, 1600), c(200, 400))) {
  offsets <- rnorm(c)
  d <- outer(offsets, offsets, "-") + rnorm(c * c, sd = 0.1)
  measured <- best_of(solve_offsets(d, niter_irls = 0L), rounds = 1)
  model <- c^3 * velmora:::seconds_per_solve_cube
  rows[[length(rows) + 1L]] <- data.frame(samples = c, measured = format_time(measured),
                                          model = format_time(model),
                                          ratio = sprintf("%.2f", measured / model))
}
print_table(rows)
cat(sprintf("velmora %s, R %s, %d threads in the model\n", packageVersion("velmora"),
            getRversion(), threads_used))
