# The exported functions: input forms, messages, the caller's data, warnings
# and names.

# A small data set with known column shifts: 60 features x 6 samples, a few
# values missing.
shifted_matrix <- function(shifts = c(0, 0.5, -0.3, 1, 0.2, -0.8), n = 60L) {
  set.seed(11)
  x <- matrix(stats::rnorm(n * length(shifts), mean = 20), n, length(shifts),
              dimnames = list(paste0("f", seq_len(n)), paste0("s", seq_along(shifts))))
  x <- x + rep(shifts, each = n)
  x[c(3, 70, 200, 333)] <- NA
  x
}

expect_input_error <- function(expr, message) {
  err <- condition_of(expr)
  expect_s3_class(err, "velmora_input_error")
  expect_identical(conditionMessage(err), message)
}

test_that("velmora() leaves the caller's matrix unchanged, also when two variables share it", {
  x <- shifted_matrix()
  shared <- x
  snapshot <- unserialize(serialize(x, NULL))
  fit <- velmora(x, clusters = c(1, 1, 1, 2, 2, 2))
  expect_identical(x, snapshot)
  expect_identical(shared, snapshot)
  expect_false(isTRUE(all.equal(fit$normalised, snapshot)))
})

test_that("velmora() with in_place = TRUE normalises the caller's matrix and every variable sharing it", {
  x <- shifted_matrix()
  shared <- x
  expected <- velmora(x)
  fit <- velmora(x, in_place = TRUE)
  expect_identical(fit$offsets, expected$offsets)
  expect_identical(x, expected$normalised)
  expect_identical(shared, expected$normalised)
})

test_that("in_place = TRUE refuses what it cannot change in place", {
  x <- shifted_matrix()
  expect_input_error(velmora(matrix(1:12, 3), in_place = TRUE),
                     "`x` must be a double matrix when `in_place` is TRUE, not a 3 x 4 integer matrix.")
  expect_input_error(velmora(as.data.frame(x), in_place = TRUE),
                     "`x` must be a double matrix when `in_place` is TRUE, not a data frame.")
  expect_input_error(velmora(x, in_place = NA), "`in_place` must be TRUE or FALSE, not NA.")
})

test_that("the normalised matrix is the input minus the named offsets and keeps the dimnames", {
  x <- shifted_matrix()
  fit <- velmora(x)
  expect_s3_class(fit, "velmora")
  expect_identical(dimnames(fit$normalised), dimnames(x))
  expect_named(fit$offsets, colnames(x))
  expect_identical(unname(fit$normalised), unname(x - fit$offsets[col(x)]))
  expect_identical(fit$method, "median")
  expect_null(fit$clusters)
})

test_that("the offsets recover known shifts up to one constant with every measure", {
  shifts <- c(0, 0.5, -0.3, 1, 0.2, -0.8)
  x <- shifted_matrix(shifts, n = 400L)
  for (method in c("median", "mean", "trimmedmean", "madmean", "mode")) {
    offsets <- velmora(x, method)$offsets
    expect_lt(max(abs((offsets - mean(offsets)) - (shifts - mean(shifts)))), 0.15)
  }
})

test_that("a double, an integer matrix and a data frame give the same result", {
  x <- round(shifted_matrix() * 10)
  expected <- velmora(x)
  integer_x <- x
  storage.mode(integer_x) <- "integer"
  frame <- as.data.frame(x)
  frame$s2 <- as.integer(frame$s2)
  for (given in list(integer_x, frame)) {
    fit <- velmora(given)
    expect_identical(fit$offsets, expected$offsets)
    expect_identical(fit$normalised, expected$normalised)
  }
})

test_that("a data frame without row names gives a matrix without row names", {
  frame <- as.data.frame(unname(shifted_matrix()))
  fit <- velmora(frame)
  expect_identical(dimnames(fit$normalised), list(NULL, names(frame)))
})

test_that("cluster labels as integers, strings or a factor give the same offsets", {
  x <- shifted_matrix()
  expected <- velmora(x, clusters = c(2L, 2L, 5L, 5L, 9L, 9L))$offsets
  given <- list(
    c(2, 2, 5, 5, 9, 9),
    c("b", "b", "a", "a", "c", "c"),
    factor(c("x", "x", "y", "y", "z", "z"), levels = c("x", "y", "z", "unused"))
  )
  for (clusters in given) {
    expect_equal(velmora(x, clusters = clusters)$offsets, expected, tolerance = 1e-12)
  }
})

test_that("the result keeps the labels: strings in order of first appearance, factors in level order", {
  x <- shifted_matrix()
  strings <- velmora(x, clusters = c("b", "b", "a", "a", "c", "c"))$clusters
  expect_identical(strings, factor(c("b", "b", "a", "a", "c", "c"), levels = c("b", "a", "c")))
  f <- factor(c("x", "x", "y", "y", "z", "z"), levels = c("z", "y", "x", "unused"))
  expect_identical(velmora(x, clusters = f)$clusters, droplevels(f))
})

test_that("malformed inputs get one R error that names the argument", {
  x <- shifted_matrix()
  data <- "`x` must be a numeric matrix or data frame, not "
  labels <- "`clusters` must be NULL, or a vector of integer labels, strings or a factor, not "
  columns <- "`cols` must be NULL, or column positions or names, not "
  cases <- list(
    list(quote(velmora(list(1))), paste0(data, "a list.")),
    list(quote(velmora(1:6)), paste0(data, "an integer vector of length 6.")),
    list(quote(velmora(matrix(letters[1:4], 2))), paste0(data, "a 2 x 2 character matrix.")),
    list(quote(velmora(data.frame(a = 1:3, id = c("p", "q", "r"), g = factor(1:3)))),
         paste0(data, "a data frame with non-numeric columns (id, g).")),
    list(quote(velmora(x, "average")),
         paste("`method` must be one of \"median\", \"mean\", \"trimmedmean\", \"madmean\",",
               "\"mode\", not the string \"average\".")),
    list(quote(velmora(x, clusters = list(1, 2))), paste0(labels, "a list.")),
    list(quote(velmora(x, clusters = as.Date("2024-01-01") + c(0, 0, 0, 1, 1, 1))),
         paste0(labels, "an object of class \"Date\".")),
    list(quote(velmora(x, clusters = rep(c(TRUE, FALSE), 3))),
         paste0(labels, "a logical vector of length 6.")),
    list(quote(velmora(x, clusters = c(1, 1.5, 2, 2, 3, 3))),
         paste0(labels, "numbers with a fractional part.")),
    list(quote(velmora(x, min_value_count = 2.5)),
         "`min_value_count` must be a single whole number, not the number 2.5."),
    list(quote(velmora(x, niter_irls = "5")),
         "`niter_irls` must be a single whole number, not the string \"5\"."),
    list(quote(velmora(x, na_mode = 1)), "`na_mode` must be a single string, not the number 1."),
    list(quote(velmora(x, "trimmedmean", trim = c(0.1, 0.2))),
         "`trim` must be a single number, not a numeric vector of length 2."),
    list(quote(velmora(x, "mode", bandwidth_method = NULL)),
         "`bandwidth_method` must be a single string, not NULL."),
    list(quote(pairwise_differences(x, cols = c("s1", "nope", "other"))),
         paste0(columns, "names that `x` does not have (\"nope\", \"other\").")),
    list(quote(pairwise_differences(x, cols = c(TRUE, FALSE))),
         paste0(columns, "a logical vector of length 2.")),
    list(quote(pairwise_differences(x, cols = c(1, 2.5))),
         paste0(columns, "numbers with a fractional part.")),
    list(quote(solve_offsets(matrix(0, 2, 3))),
         "`x` must be a square numeric matrix, not a 2 x 3 numeric matrix."),
    list(quote(solve_offsets(data.frame(a = 1:2, b = 1:2))),
         "`x` must be a square numeric matrix, not a data frame."),
    list(quote(central_tendency(c("1", "2"))),
         "`x` must be a numeric vector, not a character vector of length 2."),
    list(quote(central_tendency(factor(1:3))), "`x` must be a numeric vector, not a factor.")
  )
  for (case in cases) expect_input_error(eval(case[[1]]), case[[2]])
})

test_that("the library's messages reach the user unchanged, with their class and the user's call", {
  x <- shifted_matrix()
  err <- condition_of(velmora(x, "trimmedmean", trim = 0.7))
  expect_identical(class(err), cpp_classes("std::invalid_argument"))
  expect_identical(conditionMessage(err), check_message$trim)
  expect_identical(conditionCall(err), quote(velmora(x, "trimmedmean", trim = 0.7)))
  expect_cpp_error(velmora(x, clusters = c("a", NA, "b", "b", "a", "a")),
                   "'clusters' must contain only positive integer values (not NA, not negative, not zero)")
  expect_cpp_error(velmora(x, clusters = 1:5), check_message$clusters)
  expect_cpp_error(pairwise_differences(x, cols = c("s2", "s2")), check_message$cols)
  expect_cpp_error(solve_offsets(matrix(0, 1, 1)),
                   "Mat::submat(): indices out of bounds or incorrectly used", "std::out_of_range")
})

test_that("each tuning argument reaches its own parameter of the routine", {
  x <- shifted_matrix()
  bad <- list(
    list("trimmedmean", trim = 0.5),
    list("madmean", threshold_std = 51),
    list("mode", n_bin = 24L),
    list("mode", adjust = 6),
    list("mode", kernel_width_in_sd = 0.5),
    list("mode", mode_frac_maxdens = 0.2),
    list("mode", bandwidth_method = "NRD"),
    list("median", na_mode = "Check"),
    list("median", min_value_count = 0L)
  )
  for (case in bad) {
    message <- check_message[[names(case)[[2]]]]
    expect_cpp_error(do.call(velmora, c(list(x), case)), message)
    expect_cpp_error(do.call(pairwise_differences, c(list(x), case)), message)
    expect_cpp_error(do.call(central_tendency, c(list(x[, 1]), case)), message)
  }
  expect_cpp_error(velmora(x, niter_irls = -1L), check_message$niter_irls)
})

test_that("the solve warnings of one call become one R warning", {
  x <- shifted_matrix()
  warnings <- list()
  fit <- withCallingHandlers(
    velmora(x, min_value_count = 100L, niter_irls = 2L),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }
  )
  expect_length(warnings, 1L)
  expect_s3_class(warnings[[1]], "velmora_solve_warning")
  expect_identical(conditionMessage(warnings[[1]]),
                   "solve(): system is singular; attempting approx solution (3 times)")
  expect_identical(unname(fit$offsets), rep(0, 6))
  expect_identical(sink.number(type = "message"), 2L)
})

test_that("solve warnings can be silenced and caught", {
  singular <- matrix(NaN, 3, 3)
  expect_silent(offsets <- suppressWarnings(solve_offsets(singular, niter_irls = 0L)))
  expect_identical(offsets, c(0, 0, 0))
  caught <- tryCatch(solve_offsets(singular, niter_irls = 0L),
                     velmora_solve_warning = function(w) conditionMessage(w))
  expect_identical(caught, "solve(): system is singular; attempting approx solution")
})

test_that("a message sink of the caller's own stays in place", {
  lines <- character()
  own <- textConnection("lines", "w", local = TRUE)
  sink(own, type = "message")
  warned <- tryCatch(solve_offsets(matrix(NaN, 2, 2), niter_irls = 0L), warning = function(w) w)
  message("still mine")
  sink(type = "message")
  close(own)
  expect_s3_class(warned, "velmora_solve_warning")
  expect_identical(lines, "still mine")
})

test_that("an error of the library restores the message console", {
  expect_error(solve_offsets(matrix(0, 1, 1)))
  expect_identical(sink.number(type = "message"), 2L)
})

test_that("pairwise_differences() matches a slow R version and carries the selected names", {
  x <- shifted_matrix()
  slow <- function(x, cols) {
    outer(cols, cols, Vectorize(function(r, s) {
      if (r == s) 0 else stats::median(x[, r] - x[, s], na.rm = TRUE)
    }))
  }
  result <- pairwise_differences(x, cols = c("s4", "s1", "s6"))
  expect_identical(dimnames(result), list(c("s4", "s1", "s6"), c("s4", "s1", "s6")))
  expect_equal(unname(result), slow(x, c(4, 1, 6)), tolerance = 1e-12)
  expect_identical(pairwise_differences(x, cols = c(4, 1, 6)), result)
  expect_identical(dimnames(pairwise_differences(x)), list(colnames(x), colnames(x)))
  expect_null(dimnames(pairwise_differences(unname(x), cols = 2:3)))
})

test_that("pairwise_differences() takes a data frame", {
  x <- shifted_matrix()
  expect_identical(pairwise_differences(as.data.frame(x), cols = c("s2", "s5")),
                   pairwise_differences(x, cols = c("s2", "s5")))
})

test_that("solve_offsets() names the offsets and recovers a consistent matrix", {
  truth <- c(a = 3, b = -1, c = 0.5, d = 2)
  d <- outer(truth, truth, "-")
  expect_equal(solve_offsets(d), truth - mean(truth), tolerance = 1e-10)
  expect_named(solve_offsets(unname(d)), NULL)
  colnames_only <- d
  rownames(colnames_only) <- NULL
  expect_named(solve_offsets(colnames_only), names(truth))
})

test_that("central_tendency() agrees with base R", {
  x <- c(5, NA, 1, 9, 2, Inf, 7, 3, 100, 4, -Inf, 6)
  finite <- x[is.finite(x)]
  expect_identical(central_tendency(x), stats::median(finite))
  expect_equal(central_tendency(x, "mean"), mean(finite))
  expect_equal(central_tendency(x, "trimmedmean", trim = 0.2), mean(finite, trim = 0.2))
  expect_equal(central_tendency(1:10, "trimmedmean", trim = 0.2), 5.5)
  window <- abs(finite - stats::median(finite)) <= 3 * stats::mad(finite)
  expect_equal(central_tendency(x, "madmean"), mean(finite[window]))
  expect_identical(central_tendency(c(NA, 1), min_value_count = 2L), NaN)
})

test_that("the default measure is the median in every family", {
  x <- shifted_matrix()
  expect_identical(velmora(x)[c("normalised", "offsets", "method")],
                   velmora(x, "median")[c("normalised", "offsets", "method")])
  expect_identical(pairwise_differences(x), pairwise_differences(x, "median"))
  expect_identical(central_tendency(x[, 1]), central_tendency(x[, 1], "median"))
})

test_that("print() and summary() describe the normalisation", {
  x <- shifted_matrix()
  fit <- velmora(x, clusters = c("ctrl", "ctrl", "ctrl", "trt", "trt", "trt"))
  expect_output(expect_identical(print(fit), fit), paste(
    "velmora normalisation by the median of pairwise differences",
    "  60 features x 6 samples, 1.1 % missing",
    "  2 clusters: ctrl \\(3\\), trt \\(3\\)", sep = "\n"))
  s <- summary(fit)
  expect_s3_class(s, "summary.velmora")
  expect_identical(s$clusters$cluster, c("ctrl", "trt"))
  expect_identical(s$clusters$samples, c(3L, 3L))
  expect_equal(s$clusters$mean_offset, as.vector(tapply(fit$offsets, fit$clusters, mean)))
  expect_lt(s$spread[["after"]], s$spread[["before"]] / 5)
  expect_output(print(s), "Spread \\(sd\\) of the column medians")
})
