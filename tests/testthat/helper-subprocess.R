# Evaluates `expr` in a fresh R process that has velmora attached (unless
# `attach` is FALSE), with the given environment variables (a named
# character vector), and returns its value. `data` is a named list
# of values the expression may use; a `timeout` in seconds (0: none) ends a
# subprocess that hangs; when the subprocess fails, the error carries what
# it printed, so that a failure under load says why. The OpenMP runtime reads
# OMP_NUM_THREADS once, when it loads, so different thread counts can only be
# compared across processes.
run_in_subprocess <- function(expr, data = list(), env = character(), timeout = 0,
                              attach = TRUE) {
  job_file <- tempfile(fileext = ".rds")
  result_file <- tempfile(fileext = ".rds")
  output_file <- tempfile(fileext = ".txt")
  on.exit(unlink(c(job_file, result_file, output_file)))
  saveRDS(list(expr = substitute(expr), data = data, libs = .libPaths(), attach = attach),
          job_file)
  script <- sprintf(
    "job <- readRDS(%s); .libPaths(job$libs); if (job$attach) library(velmora); saveRDS(eval(job$expr, job$data, globalenv()), %s)",
    deparse(job_file), deparse(result_file)
  )
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)),
                    env = if (length(env)) paste0(names(env), "=", env) else character(),
                    stdout = output_file, stderr = output_file, timeout = timeout)
  if (!identical(status, 0L) || !file.exists(result_file)) {
    output <- if (file.exists(output_file)) readLines(output_file, warn = FALSE)
    stop("the R subprocess failed with status ", status,
         if (length(output)) paste0("; it printed:\n", paste(utils::tail(output, 40L), collapse = "\n")),
         call. = FALSE)
  }
  readRDS(result_file)
}
