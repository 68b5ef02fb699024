msg_type <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}
msg_single_value <- function(extent) sprintf("Expecting a single value: [extent=%i].", extent)
msg_single_string <- function(type, extent) {
  sprintf("Expecting a single string value: [type=%s; extent=%i].", type, extent)
}

routine_table <- c(
  vector_mean = 3L, vector_median = 3L, vector_trimmedmean = 4L, vector_madmean = 4L,
  vector_mode = 8L, pairdiff_mean = 4L, pairdiff_median = 4L, pairdiff_trimmedmean = 5L,
  pairdiff_madmean = 5L, pairdiff_mode = 9L, velmora_mode = 10L, velmora_median = 5L,
  velmora_mean = 5L, velmora_trimmedmean = 6L, velmora_madmean = 6L, solve_graph_laplacian = 2L
)

m43 <- matrix(c(1, 2, 3, 4, 2, 3, 5, 4, 9, 1, 1, 2), 4)

test_that("the library registers exactly the sixteen routines, in order, with their counts", {
  registered <- getDLLRegisteredRoutines("velmora")
  expect_length(registered$.C, 0)
  expect_length(registered$.Fortran, 0)
  expect_length(registered$.External, 0)
  expect_identical(names(registered$.Call), paste0("_velmora_", names(routine_table)))
  counts <- vapply(registered$.Call, function(r) as.integer(r$numParameters), integer(1))
  expect_identical(unname(counts), unname(routine_table))
})

test_that("R reaches the library only through the registered names", {
  dll <- getLoadedDLLs()[["velmora"]]
  expect_false(unclass(dll)$dynamicLookup)
  expect_true(is.loaded("_velmora_vector_mean", PACKAGE = "velmora"))
  expect_false(is.loaded("R_init_velmora", PACKAGE = "velmora"))
  expect_error(.Call("vector_mean", 1, 1L, "check", PACKAGE = "velmora"), "not available")
})

test_that("R refuses a call with a wrong number of arguments before the wrapper runs", {
  for (name in names(routine_table)) {
    for (n in routine_table[[name]] + c(-1L, 1L)) {
      expect_error(do.call(routine, c(list(name), rep(list(NULL), n))),
                   "Incorrect number of arguments", info = name)
    }
  }
})

test_that("the RcppArmadillo installed meets the version DESCRIPTION requires", {
  linking_to <- utils::packageDescription("velmora")$LinkingTo
  required <- regmatches(linking_to, regexec("RcppArmadillo \\(>= ([0-9.-]+)\\)", linking_to))
  expect_length(required[[1]], 2)
  required <- package_version(required[[1]][2])
  expect_true(required >= package_version("15.6.2"))
  expect_true(utils::packageVersion("RcppArmadillo") >= required)
})

test_that("loading velmora loads Rcpp, whose entry points every routine needs", {
  expect_true("Rcpp" %in% names(getNamespaceImports("velmora")))
  expect_true("Rcpp" %in% loadedNamespaces())
})

test_that("an integer parameter arrives through R's coercion", {
  # The shortest vector that still gets an estimate shows min_value_count.
  arrived_as <- function(given) {
    for (k in 1:6) {
      if (!is.nan(routine("vector_mean", as.double(seq_len(k)), given, "check"))) return(k)
    }
    NA
  }
  expect_identical(arrived_as(2.9), 2L)
  expect_identical(arrived_as(3L), 3L)
  expect_identical(arrived_as(TRUE), 1L)
  expect_identical(arrived_as(4 + 0i), 4L)
  expect_identical(arrived_as(as.raw(5)), 5L)
  expect_identical(arrived_as(c(a = 2L)), 2L)
  expect_identical(arrived_as(matrix(3L)), 3L)
  # NA, NaN and values beyond the 32-bit range arrive as the most negative int.
  for (given in list(NA, NA_integer_, NA_real_, NaN, Inf, 3e9, -3e9)) {
    expect_cpp_error(suppressWarnings(routine("vector_mean", 1, given, "check")),
                     check_message$min_value_count)
  }
})

test_that("a real parameter arrives through R's coercion; an integer NA arrives as NaN", {
  x <- c(5, 1, 4, 2, 3, 100)
  expect_identical(routine("vector_trimmedmean", x, 1L, 0L, "check"),
                   routine("vector_trimmedmean", x, 1L, 0, "check"))
  expect_identical(routine("vector_trimmedmean", x, 1L, FALSE, "check"),
                   routine("vector_trimmedmean", x, 1L, 0, "check"))
  expect_identical(routine("vector_trimmedmean", x, 1L, 0.2 + 0i, "check"),
                   routine("vector_trimmedmean", x, 1L, 0.2, "check"))
  expect_cpp_error(routine("vector_trimmedmean", x, 1L, NA_integer_, "check"), check_message$trim)
  expect_cpp_error(routine("vector_trimmedmean", x, 1L, NA, "check"), check_message$trim)
})

test_that("a scalar parameter of the wrong length or type is refused by the conversion", {
  cases <- list(
    list(call = quote(routine("vector_mean", 1, NULL, "check")), message = msg_single_value(0)),
    list(call = quote(routine("vector_mean", 1, integer(), "check")), message = msg_single_value(0)),
    list(call = quote(routine("vector_mean", 1, 1:2, "check")), message = msg_single_value(2)),
    list(call = quote(routine("vector_trimmedmean", 1, 1L, NULL, "check")),
         message = msg_single_value(0)),
    list(call = quote(routine("vector_trimmedmean", 1, 1L, c(0.1, 0.2), "check")),
         message = msg_single_value(2)),
    list(call = quote(routine("vector_mean", 1, "1", "check")),
         message = msg_type("character", "integer")),
    list(call = quote(routine("vector_trimmedmean", 1, 1L, "0.1", "check")),
         message = msg_type("character", "double")),
    list(call = quote(routine("vector_mean", 1, list(1L), "check")),
         message = msg_type("list", "integer")),
    list(call = quote(routine("vector_mean", 1, sum, "check")),
         message = msg_type("builtin", "integer"))
  )
  for (case in cases) {
    expect_cpp_error(eval(case$call), case$message, "Rcpp::not_compatible")
  }
})

test_that("a string parameter must be one character string", {
  cases <- list(
    list(given = c("check", "present"), message = msg_single_string("character", 2)),
    list(given = character(), message = msg_single_string("character", 0)),
    list(given = 1, message = msg_single_string("double", 1)),
    list(given = 1L, message = msg_single_string("integer", 1)),
    list(given = NA, message = msg_single_string("logical", 1)),
    list(given = NULL, message = msg_single_string("NULL", 0)),
    list(given = factor("check"), message = msg_single_string("integer", 1)),
    list(given = list("check"), message = msg_single_string("list", 1))
  )
  for (case in cases) {
    expect_cpp_error(routine("vector_mean", c(1, 2), 1L, case$given), case$message,
                     "Rcpp::not_compatible")
  }
  # R's NA string arrives as the text "NA", which no mode accepts.
  expect_cpp_error(routine("vector_mean", c(1, 2), 1L, NA_character_), check_message$na_mode)
  expect_identical(routine("vector_mean", c(1, 2), 1L, c(mode = "check")), 1.5)
})

test_that("a vector argument of another type is computed on its double copy", {
  expect_identical(routine("vector_median", c(4L, 1L, 3L, 2L), 1L, "check"), 2.5)
  expect_identical(routine("vector_median", c(4L, NA, 3L, 2L), 1L, "present"), 3)
  expect_identical(routine("vector_mean", c(TRUE, FALSE, TRUE, TRUE), 1L, "check"), 0.75)
  expect_identical(routine("vector_mean", as.raw(c(1, 2, 6)), 1L, "check"), 3)
  expect_identical(routine("vector_mean", c(1 + 0i, 5 + 0i), 1L, "check"), 3)
  expect_identical(routine("vector_median", factor(c("c", "a", "b")), 1L, "check"), 2)
  given <- c(9L, 1L, 5L)
  routine("vector_median", given, 1L, "check")
  expect_identical(given, c(9L, 1L, 5L))
})

test_that("a vector argument given as a matrix uses all its elements", {
  m <- matrix(c(9, 1, 5, 7, NA, 3), 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(routine("vector_median", m, 1L, "check"), 5)
  expect_identical(routine("vector_mean", m, 1L, "present"), 5)
})

test_that("a vector argument that is not numeric is refused by the conversion", {
  cases <- list(
    list(given = NULL, type = "NULL"),
    list(given = c("1", "2"), type = "character"),
    list(given = list(1, 2), type = "list")
  )
  for (case in cases) {
    for (name in c("vector_mean", "vector_median")) {
      expect_cpp_error(routine(name, case$given, 1L, "check"), msg_type(case$type, "double"),
                       "Rcpp::not_compatible")
    }
  }
})

test_that("a matrix parameter converts the type first, then requires a matrix", {
  cases <- list(
    list(given = c(1, 2, 3, 4), message = "Not a matrix.", class = "Rcpp::not_a_matrix"),
    list(given = 1:4, message = "Not a matrix.", class = "Rcpp::not_a_matrix"),
    list(given = array(1, c(2, 2, 2)), message = "Not a matrix.", class = "Rcpp::not_a_matrix"),
    list(given = matrix(letters[1:4], 2), message = msg_type("character", "double"),
         class = "Rcpp::not_compatible"),
    list(given = letters[1:4], message = msg_type("character", "double"),
         class = "Rcpp::not_compatible"),
    list(given = NULL, message = msg_type("NULL", "double"), class = "Rcpp::not_compatible")
  )
  for (case in cases) {
    expect_cpp_error(routine("pairdiff_mean", case$given, NULL, 1L, "check"), case$message,
                     case$class)
    expect_cpp_error(routine("velmora_mean", case$given, NULL, 1L, 0L, "check"), case$message,
                     case$class)
  }
})

test_that("the graph solve's matrix needs a dim of exactly two elements, then a known type", {
  cases <- list(
    list(given = NULL, message = "Not a matrix.", class = "Rcpp::not_a_matrix"),
    list(given = array(0, c(2, 2, 1)), message = "Not a matrix.", class = "Rcpp::not_a_matrix"),
    list(given = structure(list(0, 1, -1, 0), dim = c(2L, 2L)), message = msg_type("list", "double"),
         class = "Rcpp::not_compatible")
  )
  for (case in cases) {
    expect_cpp_error(routine("solve_graph_laplacian", case$given, 0L), case$message, case$class)
  }
})

test_that("a matrix of another type gives the same result as its double version", {
  mi <- matrix(c(1L, 2L, 3L, 4L, 2L, 3L, 5L, 4L, 9L, 1L, 1L, 2L), 4)
  expect_identical(routine("pairdiff_median", mi, NULL, 1L, "check"),
                   routine("pairdiff_median", mi + 0, NULL, 1L, "check"))
  ml <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE), 3)
  expect_identical(routine("pairdiff_mean", ml, NULL, 1L, "check"),
                   routine("pairdiff_mean", ml + 0, NULL, 1L, "check"))
  d <- matrix(c(0L, 1L, -1L, 0L), 2)
  expect_identical(routine("solve_graph_laplacian", d, 0L),
                   routine("solve_graph_laplacian", d + 0, 0L))
})

test_that("the first argument is converted before any other", {
  expect_cpp_error(routine("vector_mode", "a", 1L, 200L, 1, 3, "nrd", 1, 5),
                   msg_type("character", "double"), "Rcpp::not_compatible")
  expect_cpp_error(routine("vector_mean", list(), NULL, NULL), msg_type("list", "double"),
                   "Rcpp::not_compatible")
  expect_cpp_error(routine("pairdiff_mode", 1:4, NULL, "a", NULL, "b", 1, 2, 3, 4),
                   "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(routine("velmora_median", matrix("a"), 1L, NULL, NULL, 1),
                   msg_type("character", "double"), "Rcpp::not_compatible")
})

test_that("a conversion failure stops the call before any parameter check", {
  expect_cpp_error(routine("vector_mean", c(1, 2), 0L, 1), msg_single_string("double", 1),
                   "Rcpp::not_compatible")
  expect_cpp_error(routine("pairdiff_trimmedmean", m43, NULL, 0L, "x", "check"),
                   msg_type("character", "double"), "Rcpp::not_compatible")
})

test_that("a failing check reaches R as a condition object carrying the exact message", {
  err <- condition_of(routine("vector_mean", c(1, 2), 0L, "check"))
  expect_identical(class(err), cpp_classes("std::invalid_argument"))
  expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  expect_identical(err$message, check_message$min_value_count)
  caught <- tryCatch(routine("vector_mean", c(1, 2), 0L, "check"),
                     `std::invalid_argument` = function(e) conditionMessage(e))
  expect_identical(caught, check_message$min_value_count)
  caught <- tryCatch(routine("vector_mean", "a", 1L, "check"),
                     `C++Error` = function(e) class(e)[1])
  expect_identical(caught, "Rcpp::not_compatible")
})

test_that("a failing call prints nothing to the console", {
  printed <- c(
    capture.output(try(routine("vector_mean", c(1, 2), 0L, "check"), silent = TRUE),
                   type = "message"),
    capture.output(try(routine("vector_mean", c(1, 2), 0L, "check"), silent = TRUE),
                   type = "output")
  )
  expect_identical(printed, character())
})

test_that("a missing estimate comes back as NaN, not NA", {
  for (result in list(routine("vector_mean", c(NA, NA), 1L, "present"),
                      routine("vector_median", numeric(), 1L, "check"),
                      routine("vector_median", c(1, 2, 3), 4L, "check"))) {
    expect_identical(result, NaN)
    expect_true(is.nan(result))
    expect_false(identical(result, NA_real_))
  }
})

test_that("an estimate is a bare double of length 1, whatever attributes x had", {
  x <- structure(c(a = 1, b = 2, c = 6), class = "myclass", note = "kept by R")
  result <- routine("vector_mean", x, 1L, "check")
  expect_identical(result, 3)
  expect_null(attributes(result))
})

test_that("a conversion failure in a normalisation leaves the double matrix untouched", {
  x <- m43 + 0
  expect_error(routine("velmora_mean", x, NULL, 1L, 0L, c("check", "check")))
  expect_error(routine("velmora_trimmedmean", x, NULL, 1L, "0.2", 0L, "check"))
  expect_identical(x, m43)
})

test_that("no malformed argument crashes a routine: each fails as a C++ error or computes", {
  valid <- list(
    vector_mean = list(c(1, 2, 3, 5), 1L, "check"),
    vector_median = list(c(1, 2, 3, 5), 1L, "check"),
    vector_trimmedmean = list(c(1, 2, 3, 5), 1L, 0.2, "check"),
    vector_madmean = list(c(1, 2, 3, 5), 1L, 3, "check"),
    vector_mode = list(c(1, 2, 3, 5), 1L, 200L, 1, 3, "nrd", 1, "check"),
    pairdiff_mean = list(m43, NULL, 1L, "check"),
    pairdiff_median = list(m43, NULL, 1L, "check"),
    pairdiff_trimmedmean = list(m43, NULL, 1L, 0.2, "check"),
    pairdiff_madmean = list(m43, NULL, 1L, 3, "check"),
    pairdiff_mode = list(m43, NULL, 1L, 200L, 1, 3, "nrd", 1, "check"),
    velmora_mode = list(m43, NULL, 1L, 200L, 1, 3, "nrd", 1, 2L, "check"),
    velmora_median = list(m43, NULL, 1L, 2L, "check"),
    velmora_mean = list(m43, NULL, 1L, 2L, "check"),
    velmora_trimmedmean = list(m43, NULL, 1L, 0.2, 2L, "check"),
    velmora_madmean = list(m43, NULL, 1L, 3, 2L, "check"),
    solve_graph_laplacian = list(matrix(c(0, 1, -1, 0), 2), 2L)
  )
  malformed <- list(NULL, list(), list(1, "a"), character(), NA, NA_character_, NaN, -Inf,
                    -.Machine$integer.max, -1L, 1:50, matrix(NA_real_, 3, 3),
                    matrix(numeric(), 0, 0), new.env(), sum, quote(x), 1i, as.raw(255))
  expect_identical(names(valid), names(routine_table))
  for (name in names(valid)) {
    for (position in seq_along(valid[[name]])) {
      for (value in malformed) {
        args <- valid[[name]]
        args[position] <- list(value)
        if (is.matrix(args[[1]]) && is.double(args[[1]])) args[[1]] <- args[[1]] + 0
        # Singular graph solves may write their warning lines; they are not
        # what this test looks at.
        capture.output(
          err <- condition_of(suppressWarnings(do.call(routine, c(list(name), args), quote = TRUE))),
          type = "message"
        )
        if (!is.null(err)) {
          expect_true(inherits(err, "C++Error"),
                      info = paste(name, position, deparse(value)))
        }
      }
    }
  }
})

# Only the entry and validator units meet R; the kernels see Armadillo values
# and sizes alone, so that they can run on worker threads and be reused and
# tested without R. Armadillo itself comes in through the project header.
test_that("the kernel units use nothing of R or Rcpp", {
  src <- package_sources()
  kernels <- c("values", "selection", "estimators", "density", "pairwise", "laplacian",
               "normalisation", "threads", "interrupt")
  files <- file.path(src, c(paste0(kernels, ".cpp"), paste0(kernels, ".h")))
  files <- files[file.exists(files)]
  expect_length(files, 2 * length(kernels) - 1)
  r_api <- paste0("\\bRcpp(::|\\.h)|\\bRcppArmadillo\\b|\\bR(f|cpp)?_[A-Za-z]|\\bSEXP\\b|",
                  "\\bRE?printf\\b|#include\\s*[<\"]R[A-Za-z]*(\\.h)?[>\"]")
  for (file in files) {
    code <- sub("//.*$", "", readLines(file, warn = FALSE))
    expect_identical(grep(r_api, code, value = TRUE), character(), label = basename(file))
  }
})

# How the exported functions report the library's console warnings and keep
# the caller's message sink.

test_that("the solve warnings of one call become one R warning", {
  # Two pairs that nothing links: every one of the three solves is singular.
  d <- matrix(NaN, 4, 4)
  d[1, 2] <- d[3, 4] <- 1
  d[2, 1] <- d[4, 3] <- -1
  warnings <- list()
  offsets <- withCallingHandlers(
    solve_offsets(d, niter_irls = 2L),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }
  )
  expect_length(warnings, 1L)
  expect_s3_class(warnings[[1]], "velmora_solve_warning")
  expect_identical(conditionMessage(warnings[[1]]),
                   "solve(): system is singular; attempting approx solution (3 times)")
  expect_length(offsets, 4L)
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

test_that("an error of the library keeps its message and class, names the user's call and restores the console", {
  # The exported functions check their arguments before any routine runs,
  # so the routine is called the way they call it, with what they refuse.
  user_call <- quote(solve_offsets(d))
  err <- condition_of(velmora:::call_routine("solve", "graph_laplacian",
                                             list(matrix(0, 1, 1), 0L), user_call))
  expect_identical(class(err), cpp_classes("std::out_of_range"))
  expect_identical(conditionMessage(err),
                   "Mat::submat(): indices out of bounds or incorrectly used")
  expect_identical(conditionCall(err), user_call)
  expect_identical(sink.number(type = "message"), 2L)
})
