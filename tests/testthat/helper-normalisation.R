# A small data set with known column shifts for the tests of the exported
# functions: n features x 6 samples, a few values missing.
shifted_matrix <- function(shifts = c(0, 0.5, -0.3, 1, 0.2, -0.8), n = 60L) {
  set.seed(11)
  x <- matrix(stats::rnorm(n * length(shifts), mean = 20), n, length(shifts),
              dimnames = list(paste0("f", seq_len(n)), paste0("s", seq_along(shifts))))
  x <- x + rep(shifts, each = n)
  x[c(3, 70, 200, 333)] <- NA
  x
}

# A DelayedMatrix over `values` whose seed counts the values read from it
# (`reads$values`), to show what is refused before any value is read, and
# notes the largest single read (`reads$largest`).
counting_source <- function(values) {
  where <- counting_seed_class()
  reads <- new.env()
  reads$values <- 0
  reads$largest <- 0
  list(x = DelayedArray::DelayedArray(methods::new("CountingSeed", values = values, reads = reads)),
       reads = reads)
}

counting_seed_class <- local({
  where <- NULL
  function() {
    if (!is.null(where)) return(where)
    where <<- new.env()
    methods::setClass("CountingSeed", slots = c(values = "matrix", reads = "environment"),
                      where = where)
    methods::setMethod("dim", "CountingSeed", function(x) dim(x@values), where = where)
    methods::setMethod("dimnames", "CountingSeed", function(x) dimnames(x@values), where = where)
    methods::setMethod(DelayedArray::extract_array, "CountingSeed", function(x, index) {
      rows <- if (is.null(index[[1L]])) seq_len(nrow(x@values)) else index[[1L]]
      columns <- if (is.null(index[[2L]])) seq_len(ncol(x@values)) else index[[2L]]
      block <- x@values[rows, columns, drop = FALSE]
      x@reads$values <- x@reads$values + length(block)
      x@reads$largest <- max(x@reads$largest, length(block))
      block
    }, where = where)
    where
  }
})

# 300 features x (30 reference + 6 new) samples with known shifts, two
# conditions that differ in a fifth of the features (as many up as down), a
# few values missing.
growing_cohort <- function(seed = 5) {
  set.seed(seed)
  n <- 300L
  shifts <- rnorm(36, sd = 0.7)
  condition <- rep(c("a", "b"), 18)
  x <- rnorm(n, 20, 2) + outer(c(rep(c(1, -1), 30), rep(0, n - 60)), condition == "b") +
    rep(shifts, each = n) + matrix(rnorm(n * 36, sd = 0.2), n, 36)
  x[sample(length(x), 200)] <- NA
  dimnames(x) <- list(sprintf("f%03d", seq_len(n)), sprintf("s%02d", 1:36))
  old <- 1:30
  new <- 31:36
  list(old = x[, old], new = x[, new], shifts_old = shifts[old], shifts_new = shifts[new],
       condition_old = condition[old], condition_new = condition[new])
}
