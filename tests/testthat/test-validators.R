# The neighbouring double of a positive x, one unit in the last place up or
# down (below a power of two that unit is half as large).
adjacent_double <- function(x, direction) {
  e <- floor(log2(x))
  ulp <- 2^(e - 52)
  if (direction < 0 && x == 2^e) ulp <- ulp / 2
  x + direction * ulp
}

test_that("adjacent_double finds the neighbouring doubles", {
  for (x in c(0.05, 0.1, 0.3, 0.5, 1, 5, 6, 50)) {
    for (direction in c(-1, 1)) {
      y <- adjacent_double(x, direction)
      expect_true(if (direction < 0) y < x else y > x)
      expect_true((x + y) / 2 == x || (x + y) / 2 == y)
    }
  }
})

x4 <- c(4, 1, 3, 2)
m43 <- matrix(c(1, 2, 3, 4, 2, 3, 5, 4, 9, 1, 1, 2), 4)

# Calls a routine with one parameter set to `value` and all others valid.
probes <- list(
  min_value_count = function(v) routine("vector_mean", x4, v, "check"),
  na_mode = function(v) routine("vector_mean", x4, 1L, v),
  trim = function(v) routine("vector_trimmedmean", x4, 1L, v, "check"),
  threshold_std = function(v) routine("vector_madmean", x4, 1L, v, "check"),
  n_bin = function(v) routine("vector_mode", x4, 1L, v, 1, 3, "nrd", 1, "check"),
  adjust = function(v) routine("vector_mode", x4, 1L, 200L, v, 3, "nrd", 1, "check"),
  kernel_width_in_sd = function(v) routine("vector_mode", x4, 1L, 200L, 1, v, "nrd", 1, "check"),
  bandwidth_method = function(v) routine("vector_mode", x4, 1L, 200L, 1, 3, v, 1, "check"),
  mode_frac_maxdens = function(v) routine("vector_mode", x4, 1L, 200L, 1, 3, "nrd", v, "check"),
  niter_irls = function(v) routine("velmora_mean", m43 + 0, NULL, 1L, v, "check"),
  shape = function(v) routine("pairdiff_mean", v, NULL, 1L, "check")
)

bounds <- list(
  min_value_count = list(
    accepted = list(1L, 2L, TRUE, 1.9, .Machine$integer.max),
    rejected = list(0L, -3L, FALSE, 0.99, -0.5, NA, NA_integer_, NA_real_, NaN,
                    -.Machine$integer.max)
  ),
  trim = list(
    accepted = list(0, -0, 0.4999999, adjacent_double(0.5, -1), 0.2, 0L, FALSE),
    rejected = list(0.5, 0.7, -1e-300, -0.1, NaN, NA_real_, NA_integer_, Inf, -Inf)
  ),
  threshold_std = list(
    accepted = list(0.1, 50, 3, 50L),
    rejected = list(adjacent_double(0.1, -1), adjacent_double(50, 1), 50.5, 0, -1, NaN,
                    NA_integer_, Inf, -Inf)
  ),
  n_bin = list(
    accepted = list(25L, 10000L, 200L, 25.9, 10000.9),
    rejected = list(24L, 10001L, 24.99, 0L, -1L, NA_integer_, NA_real_, -.Machine$integer.max,
                    .Machine$integer.max)
  ),
  adjust = list(
    accepted = list(0.05, 5, 1, 5L, TRUE),
    rejected = list(adjacent_double(0.05, -1), adjacent_double(5, 1), 0, -1, NaN, NA_integer_,
                    Inf, -Inf)
  ),
  kernel_width_in_sd = list(
    accepted = list(1, 6, 3),
    rejected = list(adjacent_double(1, -1), adjacent_double(6, 1), 0, NaN, Inf, -Inf)
  ),
  mode_frac_maxdens = list(
    accepted = list(0.3, 1, 0.5, TRUE),
    rejected = list(adjacent_double(0.3, -1), adjacent_double(1, 1), 0, NaN, Inf, -Inf)
  ),
  niter_irls = list(
    accepted = list(0L, 5L, 0.9, FALSE),
    rejected = list(-1L, -1.5, NA_integer_, NA_real_, -.Machine$integer.max)
  ),
  bandwidth_method = list(
    accepted = list("nrd", "nrd_fast", "nrd_fastest"),
    rejected = list("NRD_FASTEST", "Nrd", "nrd_fastestt", "nrd_fastes", "nrd ", " nrd", "",
                    "nrd\n", NA_character_)
  ),
  na_mode = list(
    accepted = list("unchecked", "present", "check"),
    rejected = list("Check", "CHECK", "check ", " check", "", "checks", "chec", "Present",
                    "un checked", "check\n", NA_character_)
  ),
  shape = list(
    accepted = list(matrix(1, 2, 2), matrix(1, 2, 5), matrix(1, 5, 2), matrix(1L, 2, 2)),
    rejected = list(matrix(1, 1, 5), matrix(1, 5, 1), matrix(1, 1, 1), matrix(1, 0, 0),
                    matrix(1, 0, 3), matrix(1, 3, 0))
  )
)

test_that("each parameter check accepts its range and rejects the rest with its message", {
  for (param in names(bounds)) {
    for (value in bounds[[param]]$accepted) {
      expect_error(probes[[param]](value), NA, info = paste(param, deparse(value)))
    }
    for (value in bounds[[param]]$rejected) {
      err <- condition_of(probes[[param]](value))
      expect_identical(conditionMessage(err), check_message[[param]],
                       info = paste(param, deparse(value)))
      expect_identical(class(err), cpp_classes("std::invalid_argument"))
    }
  }
})

test_that("niter_irls is checked as a double: negative zero passes, non-finite values do not", {
  k <- kernel_module()
  for (value in c(0, -0, 2.5, 1e300)) expect_error(k$k_validate_niterirls(value), NA)
  for (value in c(-1e-300, -1, NaN, NA, Inf, -Inf)) {
    expect_cpp_error(k$k_validate_niterirls(value), check_message$niter_irls)
  }
})

test_that("validate_minvaluecount tells whether there are too few values", {
  k <- kernel_module()
  expect_true(k$k_validate_minvaluecount(4L, 5L))
  expect_false(k$k_validate_minvaluecount(5L, 5L))
  expect_false(k$k_validate_minvaluecount(6L, 5L))
  expect_true(k$k_validate_minvaluecount(0L, 1L))
  expect_cpp_error(k$k_validate_minvaluecount(5L, 0L), check_message$min_value_count)
  expect_cpp_error(k$k_validate_minvaluecount(-1L, -3L), check_message$min_value_count)
})

test_that("the na_mode of a matrix decides has_nonfinite, and check scans every column", {
  k <- kernel_module()
  with_nan_outside <- cbind(matrix(1, 3, 2), c(1, NaN, 1))
  with_inf_last <- matrix(c(1, 2, 3, -Inf), 2)
  expect_true(k$k_validate_namode_mat(with_nan_outside, "check"))
  expect_true(k$k_validate_namode_mat(with_inf_last, "check"))
  expect_true(k$k_validate_namode_mat(matrix(c(1, NA, 3, 4), 2), "check"))
  expect_false(k$k_validate_namode_mat(matrix(c(1, 2, 3, .Machine$double.xmax), 2), "check"))
  expect_false(k$k_validate_namode_mat(matrix(numeric(), 0, 0), "check"))
  expect_false(k$k_validate_namode_mat(matrix(NaN, 3, 3), "unchecked"))
  expect_true(k$k_validate_namode_mat(matrix(1, 3, 3), "present"))
})

test_that("the na_mode of a vector decides whether non-finite values are set aside", {
  expect_identical(routine("vector_mean", c(1, Inf), 1L, "check"), 1)
  expect_identical(routine("vector_mean", c(1, 3, -Inf), 1L, "check"), 2)
  expect_identical(routine("vector_median", c(NA, 5, 1, 3), 1L, "check"), 3)
  expect_identical(routine("vector_median", c(NA, 5, 1, 3), 1L, "present"), 3)
  # "unchecked" hands the NaN to the kernel, which then cannot give 3.
  expect_false(identical(routine("vector_mean", c(NaN, 5, 1, 3), 1L, "unchecked"), 3))
})

# The vector entries with valid arguments and their parameters in the order
# they check them. The pairwise and normalisation entries have their own
# order tests beside their numerics.
entries <- list(
  vector_mean = list(
    args = list(x = x4, min_value_count = 1L, na_mode = "check"),
    order = c("min_value_count", "na_mode")
  ),
  vector_median = list(
    args = list(x = x4, min_value_count = 1L, na_mode = "check"),
    order = c("min_value_count", "na_mode")
  ),
  vector_trimmedmean = list(
    args = list(x = x4, min_value_count = 1L, trim = 0.2, na_mode = "check"),
    order = c("min_value_count", "na_mode", "trim")
  ),
  vector_madmean = list(
    args = list(x = x4, min_value_count = 1L, threshold_std = 3, na_mode = "check"),
    order = c("min_value_count", "threshold_std", "na_mode")
  ),
  vector_mode = list(
    args = list(x = x4, min_value_count = 1L, n_bin = 200L, adjust = 1, kernel_width_in_sd = 3,
                bandwidth_method = "nrd", mode_frac_maxdens = 1, na_mode = "check"),
    order = c("min_value_count", "n_bin", "adjust", "kernel_width_in_sd", "mode_frac_maxdens",
              "bandwidth_method", "na_mode")
  )
)

bad_values <- list(
  min_value_count = 0L, na_mode = "bogus", trim = 0.7, threshold_std = 100, n_bin = 24L,
  adjust = 0, kernel_width_in_sd = 7, mode_frac_maxdens = 0.2, bandwidth_method = "NRD"
)

test_that("every vector entry reports the first failing check in its order", {
  for (name in names(entries)) {
    entry <- entries[[name]]
    checks <- entry$order
    for (i in seq_along(checks)) {
      for (j in seq_along(checks)[seq_along(checks) >= i]) {
        args <- entry$args
        args[checks[c(i, j)]] <- bad_values[checks[c(i, j)]]
        err <- condition_of(do.call(routine, c(list(name), unname(args))))
        what <- paste(name, "with bad", checks[i], "and", checks[j])
        expect_identical(conditionMessage(err), check_message[[checks[i]]], info = what)
        expect_identical(class(err), cpp_classes("std::invalid_argument"), info = what)
      }
    }
  }
})

test_that("a vector entry checks min_value_count first, even on an empty vector", {
  for (name in names(entries)) {
    args <- entries[[name]]$args
    args$x <- numeric()
    args$min_value_count <- 0L
    args$na_mode <- "bogus"
    expect_cpp_error(do.call(routine, c(list(name), unname(args))), check_message$min_value_count)
  }
})

test_that("a vector entry with fewer values than min_value_count answers NaN before its checks", {
  for (name in names(entries)) {
    entry <- entries[[name]]
    args <- entry$args
    args[entry$order[-1]] <- bad_values[entry$order[-1]]
    args$x <- c(1, 2)
    args$min_value_count <- 3L
    expect_identical(do.call(routine, c(list(name), unname(args))), NaN, info = name)
    args$x <- numeric()
    args$min_value_count <- 1L
    expect_identical(do.call(routine, c(list(name), unname(args))), NaN, info = name)
  }
})

# Malformed arguments of the exported functions: one error class, messages
# that name the argument, say what was given and what is allowed, and no
# warning on the way.

test_that("malformed inputs get one R error that names the argument", {
  x <- shifted_matrix()
  data <- "`x` must be a numeric matrix or data frame, not "
  labels <- paste("`clusters` must be NULL, or one label per column of `x`: positive whole",
                  "numbers, strings or a factor, not ")
  columns <- "`cols` must be NULL, or at least two distinct column positions or names of `x`, not "
  cases <- list(
    list(quote(velmora(list(1))), paste0(data, "a list.")),
    list(quote(velmora(1:6)), paste0(data, "an integer vector of length 6.")),
    list(quote(velmora(matrix(letters[1:4], 2))), paste0(data, "a 2 x 2 character matrix.")),
    list(quote(velmora(matrix(c(TRUE, NA), 2, 2))), paste0(data, "a 2 x 2 logical matrix.")),
    list(quote(velmora(data.frame(a = 1:3, id = c("p", "q", "r"), g = factor(1:3)))),
         paste0(data, "a data frame with non-numeric columns (id, g).")),
    list(quote(velmora(data.frame(a = 1:3, flag = c(TRUE, NA, FALSE)))),
         paste0(data, "a data frame with non-numeric columns (flag).")),
    list(quote(velmora(x, "average")),
         paste("`method` must be one of \"mode\", \"median\", \"mean\", \"trimmedmean\",",
               "\"madmean\", not the string \"average\".")),
    list(quote(velmora(x, clusters = list(1, 2))), paste0(labels, "a list.")),
    list(quote(velmora(x, clusters = as.Date("2024-01-01") + c(0, 0, 0, 1, 1, 1))),
         paste0(labels, "an object of class \"Date\".")),
    list(quote(velmora(x, clusters = rep(c(TRUE, FALSE), 3))),
         paste0(labels, "a logical vector of length 6.")),
    list(quote(velmora(x, clusters = c(1, 1.5, 2, 2, 3, 3))), paste0(labels, "1.5 at position 2.")),
    list(quote(velmora(x, clusters = c(1, 1, 0, 2, 3, 3))), paste0(labels, "0 at position 3.")),
    list(quote(velmora(x, clusters = c(1, 1, 2, 2, 3, 3e9))), paste0(labels, "3e+09 at position 6.")),
    list(quote(velmora(x, clusters = c("a", NA, "b", "b", "a", "a"))),
         paste0(labels, "NA at position 2.")),
    list(quote(velmora(x, clusters = factor(c("a", "a", "b", "b", NA, "a")))),
         paste0(labels, "NA at position 5.")),
    list(quote(velmora(x, clusters = c("a", "a", "b", "", "a", "b"))),
         paste0(labels, "\"\" at position 4.")),
    list(quote(velmora(x, clusters = factor(c("a", "a", "b", "b", "a", "")))),
         paste0(labels, "\"\" at position 6.")),
    list(quote(velmora(x, clusters = 1:5)), paste0(labels, "an integer vector of length 5 for 6 columns.")),
    list(quote(velmora(x, min_value_count = 2.5)),
         "`min_value_count` must be a whole number from 1 to 2147483647, not the number 2.5."),
    list(quote(velmora(x, min_value_count = 0L)),
         "`min_value_count` must be a whole number from 1 to 2147483647, not the number 0."),
    list(quote(velmora(x, niter_irls = "5")),
         "`niter_irls` must be a whole number from 0 to 2147483647, not the string \"5\"."),
    list(quote(velmora(x, niter_irls = 3e9)),
         "`niter_irls` must be a whole number from 0 to 2147483647, not the number 3e+09."),
    list(quote(velmora(x, niter_irls = -1L)),
         "`niter_irls` must be a whole number from 0 to 2147483647, not the number -1."),
    list(quote(velmora(x, niter_irls = NA)),
         "`niter_irls` must be a whole number from 0 to 2147483647, not NA."),
    list(quote(velmora(x, na_mode = 1)),
         "`na_mode` must be one of \"check\", \"present\", \"unchecked\", not the number 1."),
    list(quote(velmora(x, na_mode = "Check")),
         "`na_mode` must be one of \"check\", \"present\", \"unchecked\", not the string \"Check\"."),
    list(quote(velmora(x, "trimmedmean", trim = c(0.1, 0.2))),
         "`trim` must be a number from 0 to below 0.5, not a numeric vector of length 2."),
    list(quote(velmora(x, "mode", bandwidth_method = NULL)),
         "`bandwidth_method` must be one of \"nrd\", \"nrd_fast\", \"nrd_fastest\", not NULL."),
    list(quote(velmora(x, in_place = NA)), "`in_place` must be TRUE or FALSE, not NA."),
    list(quote(velmora(x[1:8, ])),
         "`x` must be a matrix of at least 10 rows, as `min_value_count` asks, not one of 8 rows."),
    list(quote(pairwise_differences(x, cols = c("s1", "nope", "other"))),
         paste0(columns, "names that `x` does not have (\"nope\", \"other\").")),
    list(quote(pairwise_differences(x, cols = c(TRUE, FALSE))),
         paste0(columns, "a logical vector of length 2.")),
    list(quote(pairwise_differences(x, cols = c(1, 2.5))), paste0(columns, "2.5 at position 2 for 6 columns.")),
    list(quote(pairwise_differences(x, cols = c(1, 7))), paste0(columns, "7 at position 2 for 6 columns.")),
    list(quote(pairwise_differences(x, cols = c(2, NA))), paste0(columns, "NA at position 2 for 6 columns.")),
    list(quote(pairwise_differences(x, cols = c("s2", "s3", "s2"))),
         paste0(columns, "a selection that repeats \"s2\" at position 3.")),
    list(quote(pairwise_differences(x, cols = 3)), paste0(columns, "the number 3.")),
    list(quote(pairwise_differences(x[, 1, drop = FALSE])),
         "`x` must be a matrix of at least 2 rows and 2 columns, not a 60 x 1 numeric matrix."),
    list(quote(pairwise_differences(x, min_value_count = 61L)),
         "`x` must be a matrix of at least 61 rows, as `min_value_count` asks, not one of 60 rows."),
    list(quote(solve_offsets(matrix(0, 2, 3))),
         "`x` must be a square numeric matrix of at least 2 x 2, not a 2 x 3 numeric matrix."),
    list(quote(solve_offsets(matrix(0, 1, 1))),
         "`x` must be a square numeric matrix of at least 2 x 2, not a 1 x 1 numeric matrix."),
    list(quote(solve_offsets(data.frame(a = 1:2, b = 1:2))),
         "`x` must be a square numeric matrix of at least 2 x 2, not a data frame."),
    list(quote(solve_offsets(diag(2), niter_irls = -5)),
         "`niter_irls` must be a whole number from 0 to 2147483647, not the number -5."),
    list(quote(central_tendency(c("1", "2"))),
         "`x` must be a numeric vector, not a character vector of length 2."),
    list(quote(central_tendency(factor(1:3))), "`x` must be a numeric vector, not a factor."),
    list(quote(central_tendency(1:3, min_value_count = NA_integer_)),
         "`min_value_count` must be a whole number from 1 to 2147483647, not an integer NA.")
  )
  for (case in cases) expect_input_error(eval(case[[1]]), case[[2]])
})

test_that("each tuning argument accepts the library's range and refuses the rest in R", {
  x <- shifted_matrix()
  ranges <- list(
    trim = list(method = "trimmedmean", must = "a number from 0 to below 0.5",
                accepted = list(0, -0, adjacent_double(0.5, -1)),
                rejected = list(0.5, -1e-300, NaN, Inf, TRUE)),
    threshold_std = list(method = "madmean", must = "a number from 0.1 to 50",
                         accepted = list(0.1, 50, 3L),
                         rejected = list(adjacent_double(0.1, -1), adjacent_double(50, 1),
                                         NA_real_, -Inf)),
    n_bin = list(method = "mode", must = "a whole number from 25 to 10000",
                 accepted = list(25L, 10000, 200),
                 rejected = list(24L, 10001L, 25.5, 3e9, NA_integer_)),
    adjust = list(method = "mode", must = "a number from 0.05 to 5",
                  accepted = list(0.05, 5),
                  rejected = list(adjacent_double(0.05, -1), adjacent_double(5, 1), Inf)),
    kernel_width_in_sd = list(method = "mode", must = "a number from 1 to 6",
                              accepted = list(1, 6), rejected = list(0.5, 6.5, NaN)),
    mode_frac_maxdens = list(method = "mode", must = "a number from 0.3 to 1",
                             accepted = list(0.3, 1),
                             rejected = list(adjacent_double(0.3, -1), adjacent_double(1, 1)))
  )
  for (arg in names(ranges)) {
    r <- ranges[[arg]]
    for (value in r$accepted) {
      args <- stats::setNames(list(value), arg)
      expect_true(is.finite(do.call(central_tendency, c(list(x[, 1], r$method), args))),
                  info = paste(arg, format(value)))
    }
    for (value in r$rejected) {
      message <- sprintf("`%s` must be %s, not %s.", arg, r$must, velmora:::describe(value))
      args <- stats::setNames(list(value), arg)
      for (f in list(velmora, pairwise_differences)) {
        expect_input_error(do.call(f, c(list(x, r$method), args)), message)
      }
      expect_input_error(do.call(central_tendency, c(list(x[, 1], r$method), args)), message)
    }
  }
})

test_that("each tuning argument reaches its own parameter of the routine", {
  x <- shifted_matrix()
  v <- x[, 2]
  direct <- list(
    list(args = list("trimmedmean", trim = 0.35), routine = list("trimmedmean", 0.35)),
    list(args = list("madmean", threshold_std = 1.2), routine = list("madmean", 1.2)),
    list(args = list("mode", n_bin = 80L, adjust = 0.6, kernel_width_in_sd = 2,
                     bandwidth_method = "nrd_fast", mode_frac_maxdens = 0.9),
         routine = list("mode", 80L, 0.6, 2, "nrd_fast", 0.9))
  )
  for (case in direct) {
    method <- case$routine[[1]]
    tuning <- case$routine[-1]
    expect_identical(do.call(central_tendency, c(list(v), case$args)),
                     do.call(routine, c(list(paste0("vector_", method), v, 1L), tuning,
                                        list("check"))), info = method)
    expect_identical(unname(do.call(pairwise_differences, c(list(x), case$args))),
                     do.call(routine, c(list(paste0("pairdiff_", method), x, NULL, 10L), tuning,
                                        list("check"))), info = method)
    copy <- x + 0
    offsets <- do.call(routine, c(list(paste0("velmora_", method), copy, NULL, 10L), tuning,
                                  list(10L, "check")))
    expect_identical(unname(do.call(velmora, c(list(x), case$args))$offsets), offsets,
                     info = method)
  }
})

test_that("values that look like raw intensities get a scale warning, log-scale values do not", {
  set.seed(4)
  log2_intensities <- matrix(rnorm(300 * 4, mean = 25, sd = 4), 300, 4)
  # Raw intensities below the largest magnitude accepted, which is an error.
  raw_intensities <- 2^(log2_intensities - 10)
  counts <- matrix(rpois(300 * 4, 50), 300, 4)
  # Raw values in small units: below 1000, but with the long right tail of
  # unlogged data.
  small_units <- matrix(rexp(300 * 4, 1 / 7), 300, 4)
  small_units[1:3, 1] <- 800
  cases <- list(
    list(x = log2_intensities, warned = FALSE),
    list(x = log2_intensities / log2(10), warned = FALSE),
    list(x = log2(counts + 1), warned = FALSE),
    # Mostly zero: the median says nothing, the largest value is small.
    list(x = log2(matrix(c(rep(0, 900), rpois(300, 5)), 300) + 1), warned = FALSE),
    list(x = log2_intensities - 25, warned = FALSE),
    list(x = raw_intensities, warned = TRUE),
    list(x = counts * 100, warned = TRUE),
    list(x = small_units, warned = TRUE),
    list(x = replace(raw_intensities, 1, Inf), warned = TRUE),
    list(x = replace(log2_intensities, 1, -Inf), warned = FALSE),
    # Background-subtracted raw intensities: one negative value is enough to
    # have, and does not make them a log scale.
    list(x = replace(raw_intensities, 1, -40), warned = TRUE),
    list(x = replace(small_units, 2, -0.5), warned = TRUE),
    list(x = log2_intensities - 30, warned = FALSE)
  )
  for (case in cases) {
    # The mostly-zero case also gets the warning about zeros, not pinned here.
    warned <- withCallingHandlers(
      tryCatch({ suppressMessages(velmora(case$x)); FALSE },
               velmora_scale_warning = function(w) TRUE),
      velmora_zero_warning = function(w) invokeRestart("muffleWarning"))
    expect_identical(warned, case$warned, info = format(max(case$x[is.finite(case$x)])))
  }
  w <- tryCatch(velmora(cases[[6]]$x), velmora_scale_warning = function(w) w)
  expect_match(conditionMessage(w), "looks like raw intensities, not values on a log scale")
  e <- tryCatch(velmora(2^log2_intensities), velmora_input_error = identity)
  expect_match(conditionMessage(e), "raw intensities need a transformation first", fixed = TRUE)
  w <- tryCatch(velmora(cases[[11]]$x), velmora_scale_warning = function(w) w)
  expect_match(gsub("\\s+", " ", conditionMessage(w)), "some are negative (down to -40)",
               fixed = TRUE)
})

test_that("the scale warning rests on the bulk of the values", {
  # A handful of cells above 1000 in log data: quiet.
  set.seed(1)
  x <- matrix(rnorm(12000, 8), 2000)
  x[1, 1] <- 999
  expect_no_warning(velmora(x, "median"))
  x[1:12, 1] <- 2000
  expect_no_warning(velmora(x, "median"))
  # More than 0.1 % of the cells: said.
  x[1:13, 1] <- 2000
  expect_warning(velmora(x, "median"), "they reach 2000", class = "velmora_scale_warning")
})

test_that("more than 1 % of the values exactly 0 get a warning naming the share", {
  set.seed(2)
  x <- matrix(rnorm(3000, 10), 500)
  quiet <- replace(x, 1:30, 0)
  expect_no_warning(velmora(quiet, "median"))
  coded <- replace(x, 1:31, 0)
  w <- expect_warning(velmora(coded, "median"), class = "velmora_zero_warning")
  expect_equal(w$share, 31 / 3000)
  expect_identical(w$argument, "x")
  expect_match(gsub("\\s+", " ", conditionMessage(w)), "1.0 % of the values of `x` are exactly 0")
  expect_match(gsub("\\s+", " ", conditionMessage(w)), "make them NA first (`x[x == 0] <- NA`)",
               fixed = TRUE)
})

test_that("`assay` and `name` for an input without assays or runs get the unused-argument warning", {
  x <- matrix(rnorm(600, 10), 100)
  cases <- list(list(args = list(assay = "log"), argument = "assay"),
                list(args = list(name = "run1"), argument = "name"),
                list(args = list(assay = 2, name = "run1"), argument = c("assay", "name")))
  for (case in cases) {
    w <- expect_warning(do.call(velmora, c(list(x, "median"), case$args)),
                        class = "velmora_unused_argument_warning")
    expect_identical(w$argument, case$argument)
    expect_match(conditionMessage(w), "no effect for `x` a 100 x 6 numeric matrix", fixed = TRUE)
  }
  # With a container as reference, `name` picks its run.
  skip_if_not_installed("SummarizedExperiment")
  se <- velmora(SummarizedExperiment::SummarizedExperiment(list(log = x[, 1:4])), "median",
                name = "first")
  expect_no_warning(velmora(x[, 5:6], reference = se, name = "first"))
})

test_that("values from the largest magnitude whose offsets still scale are refused", {
  x <- shifted_matrix()
  bound <- velmora:::max_magnitude
  message <- "`x` must be a matrix of values from -1e9 to 1e9"
  # At the bound the offsets of a rescaled matrix are those of the matrix,
  # rescaled; the reweighting's absolute constant accounts for the rest.
  for (method in c("median", "mean", "trimmedmean", "madmean", "mode")) {
    s <- bound / max(abs(x), na.rm = TRUE)
    scaled <- suppressWarnings(velmora(x * s, method))$offsets / s
    expect_lt(max(abs(scaled - suppressWarnings(velmora(x * 1e4, method))$offsets / 1e4)), 1e-3)
  }
  for (partners in list(NULL, 3)) {
    for (value in c(bound * 1.01, -bound * 10)) {
      expect_error(velmora(replace(x, 7, value), partners = partners), message, fixed = TRUE,
                   class = "velmora_input_error")
    }
  }
})

test_that("inputs beyond the library's 32-bit counts are refused before any work", {
  # A compact sequence with a dim: no element is ever allocated.
  x <- seq_len(2^32)
  dim(x) <- c(2^16, 2^16)
  message <- "`x` must be a matrix of fewer than 2^32 elements, not a 65536 x 65536 matrix."
  expect_input_error(velmora(x), message)
  expect_input_error(pairwise_differences(x), message)
  expect_input_error(central_tendency(seq_len(2^31)),
                     "`x` must be a vector of fewer than 2^31 values, not one of 2147483648.")
})

test_that("cluster labels named by sample are matched to the columns by name", {
  x <- shifted_matrix()
  ordered <- c(s1 = "a", s2 = "a", s3 = "b", s4 = "b", s5 = "c", s6 = "c")
  shuffled <- ordered[c(4, 6, 1, 5, 3, 2)]
  expected <- velmora(x, clusters = unname(ordered))
  fit <- velmora(x, clusters = shuffled)
  expect_identical(fit$offsets, expected$offsets)
  expect_identical(as.character(fit$clusters), unname(ordered))
  must <- "`clusters` must be unnamed, or named by the column names of `x`, not "
  wrong <- stats::setNames(unname(ordered), c("s1", "s2", "s3", "s4", "s5", "S6"))
  expect_input_error(velmora(x, clusters = wrong), paste0(must, "named \"S6\"."))
  twice <- stats::setNames(unname(ordered), c("s1", "s1", "s3", "s4", "s5", "s6"))
  expect_input_error(velmora(x, clusters = twice), paste0(must, "named \"s1\"."))
  # A repeated column name would give both columns the label of its name.
  repeated <- x
  colnames(repeated)[2] <- "s1"
  expect_input_error(velmora(repeated, clusters = ordered),
                     paste0(must, "named while `x` repeats the column name \"s1\"."))
  expect_input_error(velmora(unname(x), clusters = ordered),
                     paste0(must, "named while `x` has no column names."))
})

test_that("a tuning argument that the chosen measure does not read is named in a warning", {
  x <- shifted_matrix()
  cases <- list(
    list(quote(velmora(x, "mode", threshold_std = 100)),
         "`threshold_std` has no effect with `method` \"mode\": it tunes only \"madmean\"."),
    list(quote(velmora(x, "median", trim = 0.1, n_bin = 50)),
         paste("`trim` and `n_bin` have no effect with `method` \"median\": they tune only",
               "\"trimmedmean\" and \"mode\".")),
    list(quote(pairwise_differences(x, "madmean", adjust = 2)),
         "`adjust` has no effect with `method` \"madmean\": it tunes only \"mode\"."),
    list(quote(central_tendency(x[, 1], "mean", thr = 1)),
         "`threshold_std` has no effect with `method` \"mean\": it tunes only \"madmean\".")
  )
  for (case in cases) {
    w <- tryCatch(eval(case[[1]]), velmora_unused_argument_warning = identity)
    expect_s3_class(w, "velmora_warning")
    expect_identical(gsub("\\s+", " ", conditionMessage(w)), case[[2]])
  }
  # Arguments the measure reads, defaults and a replay of the settings
  # raise nothing.
  expect_no_warning(velmora(x, "madmean", threshold_std = 2))
  expect_no_warning(fit <- velmora(x, "mode", n_bin = 100, adjust = 0.5))
  expect_no_warning(do.call(velmora, c(list(x), fit$settings)))
})

test_that("the rows the pairwise routines need are the rows R asks of them", {
  rows <- velmora:::min_pairwise_rows
  expect_cpp_error(routine("pairdiff_median", matrix(1, rows - 1L, 3), NULL, 1L, "check"),
                   "data matrix must have at least 2 columns and rows")
  expect_identical(dim(routine("pairdiff_median", matrix(1, rows, 3), NULL, 1L, "check")),
                   c(3L, 3L))
})

test_that("one row is normalised alike with and without partners", {
  x <- matrix(c(1, 2.5, 3, 7, 4, 4.5), 1, dimnames = list(NULL, paste0("s", 1:6)))
  for (method in c("median", "mean", "trimmedmean", "madmean", "mode")) {
    for (clusters in list(NULL, c(1, 1, 1, 2, 2, 2))) {
      all_pairs <- velmora(x, method, clusters = clusters, min_value_count = 1)
      partners <- velmora(x, method, clusters = clusters, min_value_count = 1, partners = 5)
      expect_equal(partners$offsets, all_pairs$offsets, tolerance = 1e-12, info = method)
      expect_equal(partners$normalised, all_pairs$normalised, tolerance = 1e-12, info = method)
    }
  }
  # The row of padding is missing whatever `na_mode` says of the values,
  # and a DelayedMatrix is padded alike.
  all_pairs <- velmora(x, "median", min_value_count = 1)
  expect_equal(velmora(x, "median", min_value_count = 1, partners = 5, na_mode = "unchecked")$offsets,
               all_pairs$offsets, tolerance = 1e-12)
  skip_if_not_installed("DelayedArray")
  expect_equal(velmora(DelayedArray::DelayedArray(x), "median", min_value_count = 1, partners = 5)$offsets,
               all_pairs$offsets, tolerance = 1e-12)
})

test_that("a sample whose name other columns bear is named with its position", {
  x <- shifted_matrix()
  colnames(x)[4] <- "s2"
  x[-(1:3), 4] <- NA
  for (partners in list(NULL, 3)) {
    expect_warning(fit <- velmora(x, partners = partners), "cannot be linked to the others: s2 (column 4).",
                   fixed = TRUE, class = "velmora_unlinked_warning")
    expect_identical(fit$unlinked, "s2 (column 4)")
  }
})
