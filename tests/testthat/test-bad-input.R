# Every registered routine must turn any input into a value or an R error of
# a documented class: a crash takes the user's session, and unsaved work,
# with it. The sweep runs in a subprocess so that a crash fails the test
# instead of ending the run, and the subprocess logs each case before it runs
# it so that the case that crashed can be named.

documented_classes <- c(
  "std::invalid_argument", "Rcpp::not_compatible", "Rcpp::not_a_matrix",
  "std::logic_error", "std::out_of_range", "std::runtime_error", "std::bad_alloc"
)

# A failed check or conversion happens before any computation, so it must
# leave the caller's matrix as it was.
check_classes <- c("std::invalid_argument", "Rcpp::not_compatible", "Rcpp::not_a_matrix")

# Values of every R type, lengths 0, 1 and 2, the missing and non-finite
# values, huge and negative numbers, and degenerate matrices.
sweep_values <- list(
  "NULL" = NULL,
  "TRUE" = TRUE, "logical NA" = NA, "logical(0)" = logical(0), "two logicals" = c(TRUE, FALSE),
  "1L" = 1L, "0L" = 0L, "-1L" = -1L, "integer NA" = NA_integer_,
  "largest integer" = .Machine$integer.max, "most negative integer" = -.Machine$integer.max,
  "integer(0)" = integer(0), "two integers" = c(1L, 2L),
  "1" = 1, "0" = 0, "-0" = -0, "-1" = -1, "2.5" = 2.5, "NaN" = NaN, "double NA" = NA_real_,
  "Inf" = Inf, "-Inf" = -Inf, "1e300" = 1e300, "-1e300" = -1e300, "2^31" = 2^31,
  "double(0)" = double(0), "two doubles" = c(1, 2),
  "complex" = 1 + 0i, "complex NA" = NA_complex_, "complex(0)" = complex(0),
  "two complex" = c(1i, 2),
  "string" = "a", "valid na_mode" = "unchecked", "valid bandwidth_method" = "nrd",
  "character NA" = NA_character_, "character(0)" = character(0), "two strings" = c("a", "b"),
  "raw" = as.raw(1), "raw(0)" = raw(0), "two raws" = as.raw(c(1, 2)),
  "list()" = list(), "list of one" = list(1), "list of two" = list(1, 2),
  "closure" = eval(quote(function() 1), globalenv()), "builtin" = sum,
  "environment" = globalenv(), "empty environment" = new.env(parent = emptyenv()),
  "factor" = factor("a"), "two-level factor" = factor(c("b", "a")), "empty factor" = factor(character(0)),
  "symbol" = quote(x), "call" = quote(f(x)),
  "data frame" = data.frame(a = 1:2, b = 3:4),
  "0x0 matrix" = matrix(numeric(0), 0, 0), "0x4 matrix" = matrix(numeric(0), 0, 4),
  "4x0 matrix" = matrix(numeric(0), 4, 0), "1x1 matrix" = matrix(1, 1, 1),
  "1x4 matrix" = matrix(c(1, 2, 3, 4), 1), "4x1 matrix" = matrix(c(1, 2, 3, 4), 4),
  "2x2 matrix" = matrix(c(1, 2, 4, 3), 2),
  "non-finite 2x4 matrix" = matrix(c(NA, NaN, Inf, -Inf, 1, NaN, -Inf, 2), 2),
  "all-NaN 3x4 matrix" = matrix(NaN, 3, 4),
  "overflowing 3x4 matrix" = matrix(c(1.7e308, -1.7e308, 1, -1.7e308, 1.7e308, 2, 0, 0, 0, 1, 2, 3), 3),
  "integer 3x4 matrix" = matrix(c(1:11, NA), 3), "logical 3x4 matrix" = matrix(c(TRUE, FALSE, NA), 3, 4),
  "complex 2x2 matrix" = matrix(c(1i, 2, 3, NA), 2), "raw 2x2 matrix" = matrix(as.raw(1:4), 2),
  "character 2x2 matrix" = matrix(c("1", "2", "3", "4"), 2), "list 2x2 matrix" = matrix(list(1, 2, 3, 4), 2),
  "3-d array" = array(as.double(1:8), c(2, 2, 2))
)

# Arguments that set the amount of work get no value above this bound: the
# sweep must not ask for 2^31 reweighting steps.
work_arguments <- "niter_irls"
work_bound <- 1000

sweep_data <- local({
  x <- matrix(c(1, 2, 3, 4, 5, 6.5,
                2, 2.5, 4, 7, 5, 6,
                0, 1, 3.5, 3, 4, 9,
                3, 4, 4, 6, 8, 7), 6)
  v <- c(3, 1, 4, 1, 5, 9, 2, 6)
  mode_args <- list(n_bin = 50L, adjust = 1, kernel_width_in_sd = 3, bandwidth_method = "nrd",
                    mode_frac_maxdens = 0.8)
  u <- "unchecked"
  vec <- list(x = v, min_value_count = 1L)
  pair <- list(x = x, cols = NULL, min_value_count = 1L)
  norm <- list(x = x, clusters = NULL, min_value_count = 1L)
  # One valid call per routine: every argument position of each is replaced
  # in turn by every value of the table. Unchecked data let non-finite
  # values reach the kernels unscreened, the harshest case.
  baselines <- list(
    list("vector_mean", c(vec, na_mode = u)),
    list("vector_median", c(vec, na_mode = u)),
    list("vector_trimmedmean", c(vec, trim = 0.2, na_mode = u)),
    list("vector_madmean", c(vec, threshold_std = 3, na_mode = u)),
    list("vector_mode", c(vec, mode_args, na_mode = u)),
    list("pairdiff_mean", c(pair, na_mode = u)),
    list("pairdiff_median", c(pair, na_mode = u)),
    list("pairdiff_trimmedmean", c(pair, trim = 0.2, na_mode = u)),
    list("pairdiff_madmean", c(pair, threshold_std = 3, na_mode = u)),
    list("pairdiff_mode", c(pair, mode_args, na_mode = u)),
    list("velmora_mode", c(norm, mode_args, niter_irls = 3L, na_mode = u)),
    list("velmora_median", c(norm, niter_irls = 3L, na_mode = u)),
    list("velmora_mean", c(norm, niter_irls = 3L, na_mode = u)),
    list("velmora_trimmedmean", c(norm, trim = 0.2, niter_irls = 3L, na_mode = u)),
    list("velmora_madmean", c(norm, threshold_std = 3, niter_irls = 3L, na_mode = u)),
    list("solve_graph_laplacian", list(M = matrix(c(0, 1, 2, -1, 0, 1, -2, -1, 0), 3),
                                       niter_irls = 3L))
  )
  # The same with three clusters of a four-column matrix, so that the
  # between-cluster step meets every bad value too.
  clustered <- lapply(baselines[startsWith(vapply(baselines, `[[`, "", 1), "velmora_")],
                      function(b) { b[[2]]$clusters <- c(2L, 1L, 2L, 3L); b })
  list(baselines = c(baselines, clustered), values = sweep_values,
       work_arguments = work_arguments, work_bound = work_bound, check_classes = check_classes)
})

# Runs every case of the sweep and returns one row per call: the routine, the
# argument, the value's label, the outcome ("value" or the condition's first
# class), whether the class vector has the C++ error shape, and whether a
# double matrix given to a normalisation routine is still as it was.
sweep_program <- quote({
  bounded <- function(name, value) {
    if (!name %in% work_arguments || !is.atomic(value) || length(value) != 1) return(TRUE)
    n <- suppressWarnings(as.integer(if (is.complex(value)) Re(value) else value))
    is.na(n) || n <= work_bound
  }
  rows <- list()
  for (b in baselines) {
    name <- b[[1]]
    args <- b[[2]]
    for (position in seq_along(args)) {
      for (label in names(values)) {
        value <- values[[label]]
        if (!bounded(names(args)[position], value)) next
        call_args <- args
        if (is.null(value)) call_args[position] <- list(NULL) else call_args[[position]] <- value
        cat(name, names(args)[position], label, "\n", file = progress, append = TRUE)
        # A fresh copy, so that an in-place write shows in no other variable.
        given <- call_args[[1]]
        if (is.double(given)) call_args[[1]] <- given + 0
        outcome <- tryCatch({
          result <- do.call(.Call, c(list(paste0("_velmora_", name)), call_args), quote = TRUE)
          list(class = "value", shape = is.double(result), message = "")
        }, error = function(e) {
          list(class = class(e)[1],
               shape = identical(class(e), c(class(e)[1], "C++Error", "error", "condition")),
               message = conditionMessage(e))
        })
        untouched <- !startsWith(name, "velmora_") || !is.double(given) ||
          !outcome$class %in% check_classes || identical(call_args[[1]], given)
        rows[[length(rows) + 1]] <- data.frame(
          routine = name, argument = names(args)[position], value = label,
          outcome = outcome$class, shape = outcome$shape, message = outcome$message,
          untouched = untouched, stringsAsFactors = FALSE
        )
      }
    }
  }
  do.call(rbind, rows)
})

# The sweep in a fresh R process; a crash there is reported with the case
# that was running.
run_sweep <- local({
  outcomes <- NULL
  function() {
    if (is.null(outcomes)) {
      progress <- tempfile()
      on.exit(unlink(progress))
      outcomes <<- tryCatch(
        run_in_subprocess(eval(program), c(sweep_data, list(program = sweep_program,
                                                            progress = progress))),
        error = function(e) {
          last <- if (file.exists(progress)) tail(readLines(progress), 1) else "none"
          stop(conditionMessage(e), "; last case started: ", last, call. = FALSE)
        }
      )
    }
    outcomes
  }
})

test_that("every routine survives every bad argument and answers with a documented error class", {
  outcomes <- run_sweep()
  expect_setequal(unique(outcomes$routine), vapply(sweep_data$baselines, `[[`, "", 1))
  undocumented <- outcomes[!outcomes$outcome %in% c("value", documented_classes), ]
  expect_identical(nrow(undocumented), 0L, label = paste(
    "calls with an undocumented outcome:",
    paste(undocumented$routine, undocumented$argument, undocumented$value, undocumented$outcome,
          collapse = "; ")
  ))
  misshapen <- outcomes[!outcomes$shape, ]
  expect_identical(nrow(misshapen), 0L, label = paste(
    "calls whose result is not double or whose condition lacks the C++ error classes:",
    paste(misshapen$routine, misshapen$argument, misshapen$value, collapse = "; ")
  ))
  expect_true(all(nzchar(outcomes$message[outcomes$outcome != "value"])))
})

test_that("a normalisation that fails a check leaves the caller's double matrix untouched", {
  outcomes <- run_sweep()
  normalisations <- outcomes[startsWith(outcomes$routine, "velmora_"), ]
  expect_true(any(normalisations$outcome %in% check_classes))
  touched <- normalisations[!normalisations$untouched, ]
  expect_identical(nrow(touched), 0L, label = paste(
    "failed checks that changed x:",
    paste(touched$routine, touched$argument, touched$value, collapse = "; ")
  ))
})

test_that("the sweep reaches the computation as well as the checks of every routine", {
  outcomes <- run_sweep()
  answered <- tapply(outcomes$outcome == "value", outcomes$routine, sum)
  expect_true(all(answered > 1))
})

test_that("65536 selected columns fail with the size error before any thread starts", {
  # 65536 squared elements do not fit in 32 bits; the matrix is kept to two
  # rows so that only the pairwise matrix would be large.
  outcomes <- run_in_subprocess({
    wide <- matrix(as.double(seq_len(2 * 65536)), 2)
    tall <- matrix(0, 65536, 1)
    calls <- list(
      pairdiff_mean = list(wide, NULL, 1L, "unchecked"),
      pairdiff_median = list(wide, seq_len(65536), 1L, "check"),
      pairdiff_trimmedmean = list(wide, NULL, 1L, 0.2, "unchecked"),
      pairdiff_madmean = list(wide, NULL, 1L, 3, "unchecked"),
      pairdiff_mode = list(wide, NULL, 5L, 50L, 1, 3, "nrd", 0.8, "unchecked"),
      velmora_mean = list(wide, NULL, 1L, 0L, "unchecked"),
      velmora_median = list(wide, NULL, 1L, 0L, "unchecked"),
      velmora_trimmedmean = list(wide, NULL, 1L, 0.2, 0L, "unchecked"),
      velmora_madmean = list(wide, NULL, 1L, 3, 0L, "unchecked"),
      velmora_mode = list(wide, NULL, 1L, 50L, 1, 3, "nrd", 0.8, 0L, "unchecked"),
      solve_graph_laplacian = list(tall, 0L)
    )
    lapply(names(calls), function(name) {
      before <- calls[[name]][[1]] + 0
      err <- tryCatch({ do.call(.Call, c(list(paste0("_velmora_", name)), calls[[name]])); NULL },
                      error = identity)
      list(name = name, class = class(err), message = conditionMessage(err),
           untouched = identical(calls[[name]][[1]], before))
    })
  })
  for (outcome in outcomes) {
    expect_identical(outcome$message,
                     "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
                     label = outcome$name)
    expect_identical(outcome$class, cpp_classes("std::logic_error"), label = outcome$name)
    expect_true(outcome$untouched, label = outcome$name)
  }
})
