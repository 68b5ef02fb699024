# One block size for every block loop: set, read, refused when malformed,
# and without effect on the results.

test_that("velmora_block_size() sets the option and returns the old size", {
  withr::local_options(velmora.block_size = NULL)
  expect_identical(velmora_block_size(), 2^22)
  expect_invisible(old <- velmora_block_size(4096))
  expect_identical(old, 2^22)
  expect_identical(getOption("velmora.block_size"), 4096)
  for (size in list(0, 1023, 2048.5, NA_real_, "4096", c(4096, 8192), TRUE)) {
    expect_error(velmora_block_size(size), "`size` must be a single whole number of at least 1024",
                 class = "velmora_input_error")
  }
  options(velmora.block_size = "big")
  expect_error(velmora_block_size(),
               "`options(velmora.block_size)` must be a single whole number of at least 1024",
               fixed = TRUE, class = "velmora_input_error")
})

test_that("results do not depend on the block size, on every path that reads in blocks", {
  set.seed(12)
  x <- matrix(rnorm(300 * 24, 20), 300, 24) + rep(rnorm(24), each = 300)
  x[sample(length(x), 400)] <- NA
  x[, 5] <- NA
  clusters <- rep(c("a", "b", "c"), 8)
  runs <- function() {
    list(all_pairs = velmora(x, "median", clusters = clusters),
         partners = velmora(x, "median", clusters = clusters, partners = 4),
         delayed = if (requireNamespace("DelayedArray", quietly = TRUE)) {
           velmora(DelayedArray::DelayedArray(x), "median", partners = 4)$offsets
         })
  }
  default <- suppressWarnings(runs())
  small <- withr::with_options(list(velmora.block_size = 1024), suppressWarnings(runs()))
  expect_identical(small, default)
})
