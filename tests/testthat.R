library(testthat)
library(velmora)

# The run closes with one line counting test blocks, "N passed, N failed,
# N skipped" (a block with a failed expectation or an error counts as failed,
# one that skipped as skipped), which tools/test.sh reads from this file's
# output; a failed block still fails R CMD check.
results <- as.data.frame(test_check("velmora", stop_on_failure = FALSE))
failed <- results$failed > 0 | results$error
skipped <- !failed & results$skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(!failed & !skipped), sum(failed), sum(skipped)))
if (any(failed)) stop(sum(failed), " test blocks failed", call. = FALSE)
