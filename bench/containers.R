# What a container costs on top of the matrix it holds: velmora() on a
# matrix, on a SummarizedExperiment with that matrix as its assay and on a
# DelayedMatrix over it, side by side in one process, with the time and the
# memory R allocates. The offsets are the same in every case.
#
#   Rscript bench/containers.R          from the repository root
source(file.path("bench", "common.R"))
for (package in c("SummarizedExperiment", "DelayedArray")) {
  if (!requireNamespace(package, quietly = TRUE)) stop("not installed: ", package)
}

set.seed(1)
rows <- sized(20000, 2000)
cols <- sized(48, 12)
x <- data_matrix(rows, cols, missing = 0.1, mean = 20) + rep(rnorm(cols), each = rows)
dimnames(x) <- list(paste0("f", seq_len(rows)), paste0("s", seq_len(cols)))
clusters <- rep(c("a", "b"), length.out = cols)
se <- SummarizedExperiment::SummarizedExperiment(list(log = x),
                                                 colData = data.frame(condition = clusters))
delayed <- DelayedArray::DelayedArray(x)

banner(sprintf("velmora() on containers, median, %d x %d, 10 %% NA, two clusters", rows, cols))
cat(sprintf("velmora %s, SummarizedExperiment %s, DelayedArray %s, R %s\n",
            packageVersion("velmora"), packageVersion("SummarizedExperiment"),
            packageVersion("DelayedArray"), getRversion()))
timing <- bench::mark(
  matrix = velmora(x, clusters = clusters)$offsets,
  SummarizedExperiment = velmora(se, clusters = "condition")$velmora_offset,
  DelayedMatrix = velmora(delayed, clusters = clusters)$offsets,
  check = function(a, b) identical(unname(a), unname(b)),
  min_iterations = 5, filter_gc = FALSE
)
matrix_time <- as.numeric(timing$median[[1]])
print(data.frame(
  input = as.character(timing$expression),
  median = format(timing$median),
  ratio = sprintf("%.2f", as.numeric(timing$median) / matrix_time),
  allocated = format(timing$mem_alloc),
  matrix_size = format(bench::as_bench_bytes(object.size(x)))
), row.names = FALSE, right = FALSE)
