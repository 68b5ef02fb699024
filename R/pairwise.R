#' Pairwise differences between the columns of a matrix
#'
#' For every pair of selected columns, estimates the centre of their
#' row-wise differences with one of the five measures of
#' [central_tendency()]. This is the first half of what [velmora()] does
#' within each sample cluster; [solve_offsets()] is the second half.
#'
#' Entry `[r, s]` estimates the centre of `x[, cols[r]] - x[, cols[s]]` over
#' the rows where both are usable, so the matrix is antisymmetric: entry
#' `[s, r]` is exactly `-[r, s]` and the diagonal is 0. A pair with fewer
#' than `min_value_count` usable rows gets `NaN` in both entries. `x` must
#' have at least `min_value_count` rows, and fewer than 2^32 elements; every
#' malformed argument is an error of class `velmora_input_error`.
#'
#' With `na_mode = "check"` the whole of `x` is scanned for missing values,
#' including columns that `cols` leaves out.
#'
#' @param x The data: a numeric matrix (or a data frame of numeric columns)
#'   with features in rows and samples in columns, at least 2 of each.
#' @param method The measure; see [central_tendency()]. The default, the
#'   median, needs no tuning and tolerates up to half the features differing
#'   between two samples. [velmora()] takes the mode by default, which holds
#'   on to the unchanged features when many change in one direction; its
#'   `method` says which measure to take when.
#' @param cols The columns to compare, by position or by name, at least two
#'   and without repeats; the result follows their order. The default `NULL`
#'   takes all columns in order.
#' @param min_value_count The fewest rows with usable values in both
#'   columns for which a pair gets an estimate. The default 10: a difference
#'   estimated from fewer shared features is more noise than signal.
#' @inheritParams central_tendency
#'
#' @return A square numeric matrix with one row and one column per selected
#'   column, named after them when `x` has column names.
#'
#' @inheritSection velmora Threads and cost
#' @seealso [solve_offsets()] turns the matrix into one offset per column.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(400 * 4), 400, 4, dimnames = list(NULL, c("a", "b", "c", "d")))
#' x <- sweep(x, 2, c(0, 1, 2, 3), "+")
#' round(pairwise_differences(x), 2)
#' round(pairwise_differences(x, "mode", cols = c("d", "a")), 2)
#' x[1:350, "a"] <- NA   # a shares 50 rows with the others
#' pairwise_differences(x, cols = c("a", "b"), min_value_count = 100)
pairwise_differences <- function(x, method = c("median", "mean", "trimmedmean", "madmean", "mode"),
                                 cols = NULL, min_value_count = 10L, na_mode = "check",
                                 trim = 0.2, threshold_std = 3, n_bin = 200L, adjust = 1,
                                 kernel_width_in_sd = 3, bandwidth_method = "nrd",
                                 mode_frac_maxdens = 0.7) {
  arguments <- as.list(environment())
  call <- user_call("pairwise_differences")
  settings <- measure_settings(arguments, call)
  x <- as_data_matrix(x, call)
  positions <- as_column_positions(cols, x, call)
  if (nrow(x) < min_pairwise_rows || ncol(x) < 2L) {
    abort_input("x", sprintf("a matrix of at least %d rows and 2 columns", min_pairwise_rows), x,
                call)
  }
  check_enough_rows(x, settings$min_value_count, call)
  routine <- routines$pairdiff[[settings$method]]
  differences <- call_routine("pairdiff", settings$method,
                              c(list(x = x, cols = positions), routine_settings(routine, settings)),
                              call)
  names <- colnames(x)
  if (!is.null(names)) {
    names <- if (is.null(positions)) names else names[positions]
    dimnames(differences) <- list(names, names)
  }
  differences
}
