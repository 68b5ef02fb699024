msg_cols_duplicates <- check_message$cols
msg_cols_range <- paste0(
  "'cols' must contain integer values, NA/NaN/Infinite values not allowed. R-style indexes ",
  "(1-based) are expected, so the smallest accepted value is 1 and the largest is ncol(x)"
)
msg_cols_count <- "'cols' must contain at least 2 values"
msg_clusters_length <- check_message$clusters
msg_clusters_labels <-
  "'clusters' must contain only positive integer values (not NA, not negative, not zero)"

# R's coercion warns when a double lies outside the 32-bit range; the value
# still arrives, as NA.
quietly <- function(expr) suppressWarnings(expr)

test_that("a column selection becomes 0-based indices in the order given", {
  k <- kernel_module()
  cases <- list(
    list(ncol = 5L, cols = NULL, expected = 0:4),
    list(ncol = 2L, cols = NULL, expected = 0:1),
    list(ncol = 5L, cols = c(3L, 1L), expected = c(2L, 0L)),
    list(ncol = 5L, cols = c(4L, 2L, 5L), expected = c(3L, 1L, 4L)),
    list(ncol = 5L, cols = c(1L, 5L), expected = c(0L, 4L)),
    list(ncol = 5L, cols = c(5L, 4L, 3L, 2L, 1L), expected = 4:0)
  )
  for (case in cases) {
    expect_identical(k$k_column_indices(case$ncol, case$cols), case$expected,
                     info = deparse(case$cols))
  }
})

test_that("a column selection of another type goes through R's integer coercion", {
  k <- kernel_module()
  cases <- list(
    list(cols = c(2.9, 1.2), expected = c(1L, 0L)),
    list(cols = c(4.999, 1), expected = c(3L, 0L)),
    list(cols = factor(c("b", "a", "c")), expected = c(1L, 0L, 2L)),
    list(cols = factor(c("z", "y"), levels = c("y", "z")), expected = c(1L, 0L)),
    list(cols = as.raw(c(3, 2)), expected = c(2L, 1L)),
    list(cols = c(2 + 0i, 4 + 0i), expected = c(1L, 3L))
  )
  for (case in cases) {
    expect_identical(k$k_column_indices(5L, case$cols), case$expected,
                     info = deparse(case$cols))
  }
})

test_that("a malformed column selection reports the first broken rule", {
  k <- kernel_module()
  cases <- list(
    list(cols = 2L, message = msg_cols_count),
    list(cols = integer(), message = msg_cols_count),
    list(cols = numeric(), message = msg_cols_count),
    list(cols = 7L, message = msg_cols_range),
    list(cols = 0L, message = msg_cols_range),
    list(cols = NA_integer_, message = msg_cols_range),
    list(cols = c(1L, 1L), message = msg_cols_duplicates),
    list(cols = c(9L, 9L), message = msg_cols_duplicates),
    list(cols = c(NA, NA), message = msg_cols_duplicates),
    list(cols = c(0L, 3L, 0L, 7L), message = msg_cols_duplicates),
    list(cols = c(1.9, 1.2), message = msg_cols_duplicates),
    list(cols = c(NaN, Inf), message = msg_cols_duplicates),
    list(cols = c(TRUE, FALSE, TRUE), message = msg_cols_duplicates),
    list(cols = c(TRUE, FALSE), message = msg_cols_range),
    list(cols = c(1L, NA), message = msg_cols_range),
    list(cols = c(1L, -2L), message = msg_cols_range),
    list(cols = c(1L, 6L), message = msg_cols_range),
    list(cols = c(-0.5, 2), message = msg_cols_range),
    list(cols = c(1, NaN), message = msg_cols_range),
    list(cols = c(1, Inf), message = msg_cols_range),
    list(cols = c(1, -Inf), message = msg_cols_range),
    list(cols = c(1, 3e9), message = msg_cols_range),
    list(cols = c(1L, -2147483647L), message = msg_cols_range)
  )
  for (case in cases) {
    given <- case$cols
    expect_cpp_error(quietly(k$k_column_indices(5L, given)), case$message)
    expect_identical(given, case$cols)
  }
})

test_that("a column selection that is neither numeric nor logical is refused by the conversion", {
  k <- kernel_module()
  cases <- list(
    list(cols = c("1", "2"), type = "character"),
    list(cols = list(1L, 2L), type = "list")
  )
  for (case in cases) {
    expect_cpp_error(
      k$k_column_indices(5L, case$cols),
      sprintf("Not compatible with requested type: [type=%s; target=integer].", case$type),
      "Rcpp::not_compatible"
    )
  }
})

test_that("cluster labels are kept as given, one per column", {
  k <- kernel_module()
  cases <- list(
    list(ncol = 4L, clusters = NULL, expected = c(1L, 1L, 1L, 1L)),
    list(ncol = 0L, clusters = NULL, expected = integer()),
    list(ncol = 3L, clusters = c(2L, 2L, 7L), expected = c(2L, 2L, 7L)),
    list(ncol = 3L, clusters = c(3L, 1L, 3L), expected = c(3L, 1L, 3L)),
    list(ncol = 2L, clusters = c(.Machine$integer.max, 1L), expected = c(.Machine$integer.max, 1L)),
    # An empty cluster vector for a matrix without columns is accepted.
    list(ncol = 0L, clusters = integer(), expected = integer())
  )
  for (case in cases) {
    expect_identical(k$k_clusters(case$ncol, case$clusters), case$expected,
                     info = deparse(case$clusters))
  }
})

test_that("cluster labels of another type go through R's integer coercion", {
  k <- kernel_module()
  cases <- list(
    list(clusters = c(1.5, 2.5, 2), expected = c(1L, 2L, 2L)),
    list(clusters = c(TRUE, TRUE, TRUE), expected = c(1L, 1L, 1L)),
    list(clusters = factor(c("b", "a", "b")), expected = c(2L, 1L, 2L)),
    list(clusters = as.raw(c(4, 4, 9)), expected = c(4L, 4L, 9L)),
    list(clusters = c(1 + 0i, 2 + 0i, 1 + 0i), expected = c(1L, 2L, 1L))
  )
  for (case in cases) {
    expect_identical(k$k_clusters(3L, case$clusters), case$expected,
                     info = deparse(case$clusters))
  }
})

test_that("malformed cluster labels report the length first, then the labels", {
  k <- kernel_module()
  cases <- list(
    list(ncol = 4L, clusters = c(1L, 1L, 2L), message = msg_clusters_length),
    list(ncol = 4L, clusters = c(1L, 1L, 2L, 2L, 3L), message = msg_clusters_length),
    list(ncol = 3L, clusters = integer(), message = msg_clusters_length),
    list(ncol = 3L, clusters = c(0L, -1L), message = msg_clusters_length),
    list(ncol = 3L, clusters = c(1L, 0L, 2L), message = msg_clusters_labels),
    list(ncol = 3L, clusters = c(1L, -1L, 2L), message = msg_clusters_labels),
    list(ncol = 3L, clusters = c(1L, NA, 2L), message = msg_clusters_labels),
    list(ncol = 3L, clusters = c(0.5, 1, 1), message = msg_clusters_labels),
    list(ncol = 3L, clusters = c(1, 2, NaN), message = msg_clusters_labels),
    list(ncol = 3L, clusters = c(1, 2, 3e9), message = msg_clusters_labels),
    list(ncol = 3L, clusters = c(FALSE, TRUE, TRUE), message = msg_clusters_labels)
  )
  for (case in cases) {
    given <- case$clusters
    expect_cpp_error(quietly(k$k_clusters(case$ncol, given)), case$message)
    expect_identical(given, case$clusters)
  }
})

test_that("cluster labels that are neither numeric nor logical are refused by the conversion", {
  k <- kernel_module()
  expect_cpp_error(
    k$k_clusters(2L, c("1", "2")),
    "Not compatible with requested type: [type=character; target=integer].",
    "Rcpp::not_compatible"
  )
  expect_cpp_error(
    k$k_clusters(2L, list(1L, 2L)),
    "Not compatible with requested type: [type=list; target=integer].",
    "Rcpp::not_compatible"
  )
})
