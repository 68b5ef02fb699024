# The R-level checks of the exported functions' arguments and the
# conversion of matrices, cluster labels and column selections into what
# the registered routines take. Every argument is checked here, before any
# routine runs, so that each refusal is one `velmora_input_error` that names
# the argument, what was given and what is allowed; the library's own checks
# of the same ranges then never fire from the exported functions.

# The five measures, the default first.
measures <- c("median", "mean", "trimmedmean", "madmean", "mode")

# The library counts elements, lengths and dimensions in unsigned 32 bits
# (and a vector's values in signed 32 bits), so larger inputs would be read
# through a wrapped count.
max_matrix_elements <- 2^32
max_vector_length <- 2^31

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
    return(sprintf("a %s x %s %s matrix", format(nrow(value)), format(ncol(value)), kind))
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

# The first element of `values` that `bad` flags, with its position, for
# messages about vectors: "0 at position 3".
first_bad <- function(values, bad) {
  at <- which(bad)[[1L]]
  value <- values[[at]]
  shown <- if (is.character(value) && !is.na(value)) sprintf("\"%s\"", value) else format(value)
  sprintf("%s at position %d", shown, at)
}

# The one measure named by `method`; the full default vector picks the first.
check_method <- function(method, call) {
  if (identical(method, measures)) return(measures[[1L]])
  check_choice(method, "method", measures, call)
}

# One string out of `choices`.
check_choice <- function(value, arg, choices, call) {
  if (!is.character(value) || length(value) != 1L || is.matrix(value) ||
      !(value %in% choices)) {
    abort_input(arg, paste0("one of ", paste0("\"", choices, "\"", collapse = ", ")),
                value, call)
  }
  value
}

check_flag <- function(value, arg, call) {
  if (!is.logical(value) || length(value) != 1L || is.matrix(value) || is.na(value)) {
    abort_input(arg, "TRUE or FALSE", value, call)
  }
  value
}

is_single_number <- function(value) {
  is.numeric(value) && !is.object(value) && length(value) == 1L && !is.matrix(value)
}

# A whole number from `lower` to `upper`, returned as an integer. The upper
# bound defaults to the largest integer R has, so no value the routines take
# as a 32-bit integer is ever wrapped or turned into NA.
check_count <- function(value, arg, lower, call, upper = .Machine$integer.max) {
  if (!is_single_number(value) || is.na(value) || value != trunc(value) ||
      value < lower || value > upper) {
    abort_input(arg, sprintf("a whole number from %s to %s", format(lower), format(upper)),
                value, call)
  }
  as.integer(value)
}

# A number from `lower` to `upper`, or to just below `upper` when
# `below_upper` is TRUE.
check_number <- function(value, arg, lower, upper, call, below_upper = FALSE) {
  if (!is_single_number(value) || is.na(value) || value < lower || value > upper ||
      (below_upper && value == upper)) {
    must <- sprintf(if (below_upper) "a number from %s to below %s" else "a number from %s to %s",
                    format(lower), format(upper))
    abort_input(arg, must, value, call)
  }
  value
}

check_na_mode <- function(na_mode, call) {
  check_choice(na_mode, "na_mode", c("check", "present", "unchecked"), call)
}

# The tuning arguments each measure's routines take, in the order they take
# them (after `min_value_count`), checked against the ranges the library
# accepts.
tuning_arguments <- function(method, trim, threshold_std, n_bin, adjust,
                             kernel_width_in_sd, bandwidth_method,
                             mode_frac_maxdens, call) {
  switch(method,
    mean = ,
    median = list(),
    trimmedmean = list(check_number(trim, "trim", 0, 0.5, call, below_upper = TRUE)),
    madmean = list(check_number(threshold_std, "threshold_std", 0.1, 50, call)),
    mode = list(
      check_count(n_bin, "n_bin", 25, call, upper = 10000),
      check_number(adjust, "adjust", 0.05, 5, call),
      check_number(kernel_width_in_sd, "kernel_width_in_sd", 1, 6, call),
      check_choice(bandwidth_method, "bandwidth_method", c("nrd", "nrd_fast", "nrd_fastest"),
                   call),
      check_number(mode_frac_maxdens, "mode_frac_maxdens", 0.3, 1, call)
    )
  )
}

# The data matrix as a numeric matrix the routines accept. A numeric matrix
# is returned as it is; a data frame becomes a fresh double matrix. Columns (or matrices) that are
# logical and wholly NA are what read.csv() makes of an empty column: they
# are taken as numeric NA. Matrices too large for the library's 32-bit
# counts are refused before anything is copied.
as_data_matrix <- function(x, call) {
  must <- "a numeric matrix or data frame"
  if (is.data.frame(x)) {
    numeric_columns <- vapply(x, is_numeric_column, NA)
    if (!all(numeric_columns)) {
      abort_input("x", must, x, call, not = sprintf(
        "a data frame with non-numeric columns (%s)",
        paste(names(x)[!numeric_columns], collapse = ", ")))
    }
    check_size(nrow(x), length(x), call)
    row_names <- if (.row_names_info(x) > 0L) row.names(x) else NULL
    return(fresh_double_matrix(x, dimnames = list(row_names, names(x))))
  }
  if (!is.matrix(x) || !(is.numeric(x) || is_all_na_logical(x))) abort_input("x", must, x, call)
  check_size(nrow(x), ncol(x), call)
  if (is.logical(x)) fresh_double_matrix(x) else x
}

is_numeric_column <- function(column) {
  (is.numeric(column) && !is.object(column)) || is_all_na_logical(column)
}

is_all_na_logical <- function(values) {
  is.logical(values) && !is.object(values) && all(is.na(values))
}

check_size <- function(n_row, n_col, call) {
  if (as.double(n_row) * n_col >= max_matrix_elements) {
    abort_input("x", "a matrix of fewer than 2^32 elements", NULL, call,
                not = sprintf("a %s x %s matrix", format(n_row, scientific = FALSE),
                              format(n_col, scientific = FALSE)))
  }
}

# Pairs can only be estimated from at least `min_value_count` rows: a matrix
# with fewer would give no estimate at all and leave every sample as it is.
check_enough_rows <- function(x, min_value_count, call) {
  if (nrow(x) < min_value_count) {
    abort_input("x", sprintf("a matrix of at least %d rows, as `min_value_count` asks",
                             min_value_count),
                x, call, not = sprintf("one of %d rows", nrow(x)))
  }
}

# A double matrix in storage that this call allocated, filled from the
# given columns of `values` (a matrix or a data frame). Allocating first and
# assigning into it guarantees that no other R object shares the storage,
# which matters because the normalisation routine writes into it; filling it
# column by column keeps no second copy of the data alive.
fresh_double_matrix <- function(values, columns = seq_len(NCOL(values)),
                                dimnames = base::dimnames(values)) {
  copy <- matrix(0, NROW(values), length(columns))
  for (j in seq_along(columns)) {
    copy[, j] <- if (is.data.frame(values)) values[[columns[[j]]]] else values[, columns[[j]]]
  }
  if (!is.null(dimnames)) {
    if (!is.null(dimnames[[2L]])) dimnames[[2L]] <- dimnames[[2L]][columns]
    dimnames(copy) <- dimnames
  }
  copy
}

# Cluster labels as the positive integers the routine takes, together with
# the factor that keeps the user's own labels. Whole numbers are kept as
# they are; a factor gives its level codes (level order); a character
# vector gives 1, 2, ... in order of first appearance. Labels named after
# the columns of `x` are put in the order of the columns.
as_cluster_labels <- function(clusters, x, call) {
  if (is.null(clusters)) return(list(labels = NULL, factor = NULL))
  must <- "NULL, or one label per column of `x`: positive whole numbers, strings or a factor"
  kind_ok <- is.factor(clusters) || (is.character(clusters) && !is.object(clusters)) ||
    (is.numeric(clusters) && !is.object(clusters))
  if (!kind_ok || is.matrix(clusters)) abort_input("clusters", must, clusters, call)
  if (length(clusters) != ncol(x)) {
    abort_input("clusters", must, clusters, call,
                not = sprintf("%s for %d columns", describe(clusters), ncol(x)))
  }
  clusters <- match_by_name(clusters, x, call)
  if (anyNA(clusters)) abort_input("clusters", must, clusters, call,
                                   not = first_bad(as.vector(clusters), is.na(clusters)))
  if (is.factor(clusters)) {
    return(list(labels = as.integer(clusters), factor = droplevels(clusters), strings = FALSE))
  }
  if (is.character(clusters)) {
    levels <- unique(clusters)
    return(list(labels = match(clusters, levels), factor = factor(clusters, levels = levels),
                strings = TRUE))
  }
  bad <- clusters != trunc(clusters) | clusters < 1 | clusters > .Machine$integer.max
  if (any(bad)) abort_input("clusters", must, clusters, call, not = first_bad(clusters, bad))
  labels <- as.integer(clusters)
  list(labels = labels, factor = factor(labels), strings = FALSE)
}

# Labels named by sample are matched to the columns by name: analysts keep
# sample annotations in tables whose order need not be the matrix's.
match_by_name <- function(clusters, x, call) {
  label_names <- names(clusters)
  if (is.null(label_names)) return(clusters)
  must <- "unnamed, or named by the column names of `x`"
  if (is.null(colnames(x))) {
    abort_input("clusters", must, NULL, call, not = "named while `x` has no column names")
  }
  order <- match(colnames(x), label_names)
  if (anyNA(order) || anyDuplicated(label_names)) {
    unknown <- setdiff(label_names, colnames(x))
    shown <- if (length(unknown)) unknown else label_names[duplicated(label_names)]
    abort_input("clusters", must, NULL, call, not = sprintf(
      "named %s", paste0("\"", utils::head(shown, 3L), "\"", collapse = ", ")))
  }
  clusters <- clusters[order]
  names(clusters) <- NULL
  clusters
}

# A column selection as the 1-based positions the routine takes: positions
# as they are, names matched against the column names of `x`.
as_column_positions <- function(cols, x, call) {
  if (is.null(cols)) return(NULL)
  must <- "NULL, or at least two distinct column positions or names of `x`"
  if (is.character(cols) && !is.matrix(cols) && !is.object(cols)) {
    if (anyNA(cols)) abort_input("cols", must, cols, call, not = first_bad(cols, is.na(cols)))
    positions <- match(cols, colnames(x))
    unknown <- is.na(positions)
    if (any(unknown)) {
      abort_input("cols", must, cols, call, not = sprintf(
        "names that `x` does not have (%s)", paste0("\"", cols[unknown], "\"", collapse = ", ")))
    }
  } else {
    if (!is.numeric(cols) || is.object(cols) || is.matrix(cols)) {
      abort_input("cols", must, cols, call)
    }
    bad <- is.na(cols) | cols != trunc(cols) | cols < 1 | cols > ncol(x)
    if (any(bad)) {
      abort_input("cols", must, cols, call, not = sprintf(
        "%s for %d columns", first_bad(cols, bad), ncol(x)))
    }
    positions <- as.integer(cols)
  }
  if (length(positions) < 2L) abort_input("cols", must, cols, call)
  if (anyDuplicated(positions)) {
    abort_input("cols", must, cols, call,
                not = sprintf("a selection that repeats %s", first_bad(cols, duplicated(positions))))
  }
  positions
}

# Raw intensities make every pairwise difference depend on the abundance
# and the offsets meaningless, so data that cannot be on a log scale get a
# warning. The rule: no finite value below 0, and either a largest value
# above `raw_scale_max` (no log scale of any instrument's intensities gets
# there: log2 of 1e30 is 100) or one more than `raw_scale_ratio` times the
# median of values of at least 1 (log2 intensities of 10 to 40 span a
# ratio of 4, log10 ones less; raw intensities span orders of magnitude).
raw_scale_max <- 1000
raw_scale_ratio <- 100

warn_if_not_log_scale <- function(x, call) {
  if (length(x) == 0L) return(invisible())
  lowest <- suppressWarnings(min(x, na.rm = TRUE))
  if (!(lowest >= 0)) return(invisible())
  highest <- suppressWarnings(max(x, na.rm = TRUE))
  # An infinite value is only missing here: look again without it.
  if (highest == Inf) highest <- max(x[is.finite(x)])
  if (!is.finite(highest)) return(invisible())
  raw <- highest > raw_scale_max || {
    # The median of an evenly spaced sample of at most 1e5 cells: a rule of
    # thumb does not need the median of every value.
    cells <- x[seq(1, length(x), length.out = min(length(x), 1e5))]
    centre <- stats::median(cells[is.finite(cells)])
    is.finite(centre) && centre >= 1 && highest > raw_scale_ratio * centre
  }
  if (raw) {
    warning(warningCondition(
      sprintf(paste("`x` looks like raw intensities, not values on a log scale: all are",
                    "non-negative and they reach %s. velmora() aligns samples by differences",
                    "of logarithms; transform first, e.g. with log2(x)."),
              format(highest, digits = 3)),
      class = "velmora_scale_warning", call = call))
  }
  invisible()
}
