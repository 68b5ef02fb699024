# The R-level checks of the exported functions' arguments and the
# conversion of matrices, cluster labels and column selections into what
# the registered routines take. Values inside the accepted forms (ranges,
# lengths, duplicates, the strings of `na_mode` and `bandwidth_method`) are
# left to the library, whose messages reach the user unchanged.

# The five measures, the default first.
measures <- c("median", "mean", "trimmedmean", "madmean", "mode")

# Raises an input error in the package's one grammar:
# "`arg` must be <what>, not <what it is>." `not` describes the offending
# value; by default the description of `value`.
abort_input <- function(arg, must, value, call, not = describe(value)) {
  stop(errorCondition(sprintf("`%s` must be %s, not %s.", arg, must, not),
                      class = "velmora_input_error", call = call))
}

# A short description of an R value for the error messages.
describe <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.data.frame(value)) return("a data frame")
  if (is.factor(value)) return("a factor")
  if (is.function(value)) return("a function")
  if (is.object(value)) return(sprintf("an object of class \"%s\"", class(value)[[1L]]))
  if (is.list(value)) return("a list")
  if (!is.atomic(value)) return(sprintf("an object of type %s", typeof(value)))
  kind <- switch(typeof(value), double = "numeric", typeof(value))
  article <- if (kind == "integer") "an" else "a"
  if (is.matrix(value)) {
    return(sprintf("a %d x %d %s matrix", nrow(value), ncol(value), kind))
  }
  if (is.array(value)) return(sprintf("%s %s array", article, kind))
  if (length(value) == 1L) {
    if (is.na(value)) return(if (is.logical(value)) "NA" else sprintf("%s %s NA", article, kind))
    return(switch(kind,
      character = sprintf("the string \"%s\"", value),
      integer = ,
      numeric = sprintf("the number %s", format(value)),
      logical = format(value),
      sprintf("%s %s value", article, kind)
    ))
  }
  sprintf("%s %s vector of length %d", article, kind, length(value))
}

# The one measure named by `method`; the full default vector picks the first.
check_method <- function(method, call) {
  if (identical(method, measures)) return(measures[[1L]])
  if (!is.character(method) || length(method) != 1L || !(method %in% measures)) {
    abort_input("method", paste0("one of ", paste0("\"", measures, "\"", collapse = ", ")),
                method, call)
  }
  method
}

# Form checks of the scalar arguments. Numeric NA passes: the library's own
# range checks reject it with their messages.
scalar_forms <- c(number = "a single number", count = "a single whole number",
                  string = "a single string", flag = "TRUE or FALSE")

check_scalar <- function(value, arg, form, call) {
  ok <- length(value) == 1L && !is.matrix(value) && switch(form,
    number = is.numeric(value),
    count = is.numeric(value) && (is.na(value) || value == trunc(value)),
    string = is.character(value),
    flag = is.logical(value) && !is.na(value)
  )
  if (!ok) abort_input(arg, scalar_forms[[form]], value, call)
  value
}

# The tuning arguments each measure's routines take, in the order they take
# them (after `min_value_count`), checked for their form.
tuning_arguments <- function(method, trim, threshold_std, n_bin, adjust,
                             kernel_width_in_sd, bandwidth_method,
                             mode_frac_maxdens, call) {
  switch(method,
    mean = ,
    median = list(),
    trimmedmean = list(check_scalar(trim, "trim", "number", call)),
    madmean = list(check_scalar(threshold_std, "threshold_std", "number", call)),
    mode = list(
      check_scalar(n_bin, "n_bin", "count", call),
      check_scalar(adjust, "adjust", "number", call),
      check_scalar(kernel_width_in_sd, "kernel_width_in_sd", "number", call),
      check_scalar(bandwidth_method, "bandwidth_method", "string", call),
      check_scalar(mode_frac_maxdens, "mode_frac_maxdens", "number", call)
    )
  )
}

# The data matrix as a numeric matrix the routines accept. A numeric matrix
# is returned as it is unless `copy` asks for a fresh double matrix; a data
# frame always becomes a fresh double matrix.
as_data_matrix <- function(x, copy, call) {
  must <- "a numeric matrix or data frame"
  if (is.data.frame(x)) {
    numeric_columns <- vapply(x, function(column) is.numeric(column) && !is.object(column), NA)
    if (!all(numeric_columns)) {
      abort_input("x", must, x, call, not = sprintf(
        "a data frame with non-numeric columns (%s)",
        paste(names(x)[!numeric_columns], collapse = ", ")))
    }
    row_names <- if (.row_names_info(x) > 0L) row.names(x) else NULL
    return(fresh_double_matrix(x, nrow(x), length(x), list(row_names, names(x))))
  }
  if (!is.matrix(x) || !is.numeric(x)) abort_input("x", must, x, call)
  if (copy) fresh_double_matrix(x, nrow(x), ncol(x), dimnames(x)) else x
}

# A double matrix in storage that this call allocated, filled from `values`
# (a matrix or the columns of a data frame). Allocating first and assigning
# into it guarantees that no other R object shares the storage, which
# matters because the normalisation routine writes into it.
fresh_double_matrix <- function(values, n_row, n_col, dimnames) {
  copy <- matrix(0, n_row, n_col)
  if (is.data.frame(values)) {
    for (j in seq_len(n_col)) copy[, j] <- values[[j]]
  } else {
    copy[] <- values
  }
  if (!is.null(dimnames)) dimnames(copy) <- dimnames
  copy
}

# Cluster labels as the positive integers the routine takes, together with
# the factor that keeps the user's own labels. Integer labels are kept as
# they are; a factor gives its level codes (level order); a character vector
# gives 1, 2, ... in order of first appearance. NA and non-positive labels,
# and a length that does not match, are left to the library's messages.
as_cluster_labels <- function(clusters, call) {
  if (is.null(clusters)) return(list(labels = NULL, factor = NULL))
  must <- "NULL, or a vector of integer labels, strings or a factor"
  if (is.factor(clusters)) {
    return(list(labels = as.integer(clusters), factor = droplevels(clusters)))
  }
  if (is.character(clusters) && !is.matrix(clusters)) {
    levels <- unique(clusters[!is.na(clusters)])
    return(list(labels = match(clusters, levels), factor = factor(clusters, levels = levels)))
  }
  check_whole_numbers(clusters, "clusters", must, call)
  list(labels = clusters, factor = factor(clusters))
}

# A column selection as the 1-based positions the routine takes: positions
# as they are, names matched against the column names of `x`. Positions out
# of range, duplicates and too short a selection are left to the library.
as_column_positions <- function(cols, x, call) {
  if (is.null(cols)) return(NULL)
  must <- "NULL, or column positions or names"
  if (is.character(cols) && !is.matrix(cols)) {
    positions <- match(cols, colnames(x))
    unknown <- is.na(positions) & !is.na(cols)
    if (any(unknown)) {
      abort_input("cols", must, cols, call, not = sprintf(
        "names that `x` does not have (%s)", paste0("\"", cols[unknown], "\"", collapse = ", ")))
    }
    return(positions)
  }
  check_whole_numbers(cols, "cols", must, call)
}

# A plain numeric vector of whole numbers (or NA) passes unchanged.
check_whole_numbers <- function(value, arg, must, call) {
  if (!is.numeric(value) || is.object(value) || is.matrix(value)) {
    abort_input(arg, must, value, call)
  }
  if (any(value != trunc(value), na.rm = TRUE)) {
    abort_input(arg, must, value, call, not = "numbers with a fractional part")
  }
  value
}
