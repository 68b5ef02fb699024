# Two costs of the partners path outside the engine, each against the code
# it replaced, in one process: building the tasks of a 500 000-sample
# cohort (k = 20, 249 rows) with one match() per group against one per task
# (design_tasks()), and the normalised copy of a 2923 x 20 000 matrix in
# blocks of velmora_block_size() values against the single expression
# subtract_offsets() uses, and the value checks of that matrix with one
# -Inf, whole against in blocks: time, CPU and R's peak memory beyond the
# matrix (gc()'s "max used", which counts dead temporaries until they are
# collected). Prints the load and the versions.
#
#   Rscript bench/partners-tasks.R   (VELMORA_BENCH_QUICK=1: 50 000 samples
#   and 2923 x 2000)
suppressPackageStartupMessages(library(velmora))
quick <- nzchar(Sys.getenv("VELMORA_BENCH_QUICK"))
cat(sprintf("%s; velmora %s, R %s; %s\n", format(Sys.time(), tz = "UTC", usetz = TRUE),
            packageVersion("velmora"), getRversion(), system("uptime", intern = TRUE)))

measured <- function(expr) {
  invisible(gc(reset = TRUE))
  start <- sum(gc()[, 2])
  time <- system.time(value <- force(expr))
  list(value = value, elapsed = time[["elapsed"]], cpu = time[["user.self"]] + time[["sys.self"]],
       extra_mb = sum(gc()[, 6]) - start)
}

# The tasks, as built before: one match() per group.
tasks_by_group <- function(groups, n_rows, workers) {
  sizes <- lengths(groups)
  n_tasks <- min(length(groups), max(50, 4 * workers,
                                     ceiling(sum(sizes) * as.double(n_rows) / velmora_block_size())))
  runs <- unname(split(seq_along(groups), ceiling(cumsum(sizes) * n_tasks / sum(sizes))))
  lapply(runs, function(members) {
    task_groups <- groups[members]
    columns <- sort.int(unique(unlist(task_groups)))
    list(columns = columns, groups = lapply(task_groups, match, columns))
  })
}
samples <- if (quick) 50000 else 500000
groups <- unlist(velmora:::draw_designs(samples, 20), recursive = FALSE)
before <- measured(tasks_by_group(groups, 249, 1L))
now <- measured(velmora:::design_tasks(groups, 249, 1L))
cat(sprintf("tasks of %d samples (%d groups): one match() per group %.2f s (CPU %.2f), per task %.2f s (CPU %.2f), %.0fx; identical: %s\n",
            samples, length(groups), before$elapsed, before$cpu, now$elapsed, now$cpu,
            before$elapsed / now$elapsed, identical(before$value, now$value)))
rm(before, now, groups)

# The copy, as made before: in blocks of columns.
subtract_in_blocks <- function(x, offsets) {
  rows <- nrow(x)
  for (block in velmora:::in_blocks(seq_len(ncol(x)), velmora:::block_width(rows))) {
    x[, block] <- x[, block] - rep(offsets[block], each = rows)
  }
  x
}
columns <- if (quick) 2000 else 20000
set.seed(1)
x <- matrix(rnorm(2923 * columns), 2923)
offsets <- rnorm(columns)
matrix_mb <- 8 * length(x) / 2^20
before <- measured(subtract_in_blocks(x, offsets))
now <- measured(velmora:::subtract_offsets(x, offsets))
cat(sprintf("copy of 2923 x %d (%.0f MB): in blocks %.2f s (CPU %.2f), %.2fx the matrix beyond it; one expression %.2f s (CPU %.2f), %.2fx; identical: %s\n",
            columns, matrix_mb, before$elapsed, before$cpu, before$extra_mb / matrix_mb,
            now$elapsed, now$cpu, now$extra_mb / matrix_mb, identical(before$value, now$value)))
rm(before, now)

# The value checks of a matrix holding one -Inf (log2(0)), as made before:
# is.finite() and == -Inf of the whole matrix.
nonfinite_whole <- function(values) {
  finite <- values[is.finite(values)]
  list(finite = c(min(finite), max(finite)), minus_inf = sum(values == -Inf, na.rm = TRUE))
}
x[1, 1] <- -Inf
before <- measured(nonfinite_whole(x))
now <- measured(velmora:::value_summary(x))
cat(sprintf("value checks of 2923 x %d with one -Inf: whole matrix %.2f s, %.2fx the matrix beyond it; in blocks %.2f s, %.2fx; same range and count: %s\n",
            columns, before$elapsed, before$extra_mb / matrix_mb, now$elapsed, now$extra_mb / matrix_mb,
            all(before$value$finite == now$value$finite) &&
              before$value$minus_inf == now$value$minus_inf))
