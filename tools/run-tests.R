# Runs the whole test suite (or the test files of the directory given as
# the only argument) against the installed package and closes with one line
# "N passed, N failed, N skipped" counting test_that() blocks: a block with a
# failed expectation or an error counts as failed.
suppressPackageStartupMessages(library(testthat))
Sys.setenv(NOT_CRAN = "true")
directory <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(directory)) directory <- "tests/testthat"

results <- testthat::test_dir(
  directory,
  package = "velmora",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
summary <- as.data.frame(results)
failed <- summary$failed > 0 | summary$error
skipped <- !failed & summary$skipped
passed <- !failed & !skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(passed), sum(failed), sum(skipped)))
quit(status = if (any(failed)) 1L else 0L)
