# Runs every benchmark, each script in a fresh R process, prints the tables
# and keeps a copy of the output under bench/results/ (not committed).
#
#   Rscript bench/run.R            from the repository root
#   VELMORA_BENCH_QUICK=1 ...      small sizes, to check the scripts
needed <- c("velmora", "bench", "matrixStats", "limma")
missing <- needed[!vapply(needed, requireNamespace, NA, quietly = TRUE)]
if (length(missing) > 0) {
  stop("not installed: ", paste(missing, collapse = ", "), " (see bench/README.md)")
}
if (!file.exists(file.path("bench", "common.R"))) stop("run this from the repository root")

dir.create(file.path("bench", "results"), showWarnings = FALSE)
output <- file.path("bench", "results", format(Sys.time(), "%Y%m%d-%H%M%S.txt"))
runs <- list(
  list("vector.R"),
  list("pairwise.R", c(OMP_NUM_THREADS = "1")),
  list("pairwise.R", c(OMP_NUM_THREADS = "2")),
  list("normalisation.R"),
  list("threads.R"),
  list("memory.R"),
  list("linkage.R"),
  list("cost.R"),
  list("blas.R")
)
header <- c(sprintf("velmora %s, R %s, %d cores, %s", packageVersion("velmora"),
                    getRversion(), parallel::detectCores(), format(Sys.time())),
            sprintf("velmora loaded from %s", find.package("velmora")))
writeLines(header)
writeLines(header, output)
for (run in runs) {
  env <- if (length(run) > 1) paste0(names(run[[2]]), "=", run[[2]]) else character()
  lines <- system2(file.path(R.home("bin"), "Rscript"), file.path("bench", run[[1]]),
                   env = env, stdout = TRUE, stderr = TRUE)
  writeLines(lines)
  cat(lines, file = output, sep = "\n", append = TRUE)
  status <- attr(lines, "status")
  if (!is.null(status) && status != 0) stop(run[[1]], " failed with status ", status)
}
cat("\nkept in", output, "\n")
