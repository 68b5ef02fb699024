# The library counts elements, lengths and dimensions in unsigned 32 bits
# (and a vector's values in signed 32 bits), so larger inputs would be read
# through a wrapped count.
max_matrix_elements <- 2^32
max_vector_length <- 2^31

# The one measure named by `method`. A function's full default vector picks
# its first: the building blocks put the median first.
check_method <- function(method, call) {
  if (is.character(method) && length(method) == length(measures) && setequal(method, measures)) {
    return(method[[1L]])
  }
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

check_size <- function(n_row, n_col, call) {
  if (as.double(n_row) * n_col >= max_matrix_elements) {
    abort_input("x", "a matrix of fewer than 2^32 elements", NULL, call,
                not = sprintf("a %s x %s matrix", format(n_row, scientific = FALSE),
                              format(n_col, scientific = FALSE)))
  }
}

# The pairwise routines refuse a matrix of fewer rows (one row of
# differences has nothing to be robust against), while the normalisation
# routine takes any number; velmora() accepts what the latter accepts, on
# either design.
min_pairwise_rows <- 2L

# Pairs can only be estimated from at least `min_value_count` rows: a matrix
# with fewer would give no estimate at all and leave every sample as it is.
check_enough_rows <- function(x, min_value_count, call) {
  if (nrow(x) < min_value_count) {
    abort_input("x", sprintf("a matrix of at least %d rows, as `min_value_count` asks",
                             min_value_count),
                x, call, not = sprintf("one of %d rows", nrow(x)))
  }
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


# Cluster labels as given, one per column of `x` in the order of its
# columns: positive whole numbers, strings or a factor. Labels named after
# the columns of `x` are put in the order of the columns.
check_clusters <- function(clusters, x, call) {
  if (is.null(clusters)) return(NULL)
  must <- "NULL, or one label per column of `x`: positive whole numbers, strings or a factor"
  kind_ok <- is.factor(clusters) || (is.character(clusters) && !is.object(clusters)) ||
    (is.numeric(clusters) && !is.object(clusters))
  if (!kind_ok || is.matrix(clusters)) abort_input("clusters", must, clusters, call)
  if (length(clusters) != ncol(x)) {
    abort_input("clusters", must, clusters, call,
                not = sprintf("%s for %d columns", describe(clusters), ncol(x)))
  }
  clusters <- match_by_name(clusters, x, call)
  # An empty string is as much a missing label as NA (read.csv() reads an
  # empty cell of a text column as ""), not a cluster of its own.
  missing <- is.na(clusters) | !nzchar(as.character(clusters))
  if (any(missing)) abort_input("clusters", must, clusters, call,
                                not = first_bad(as.character(clusters), missing))
  if (is.numeric(clusters)) {
    bad <- clusters != trunc(clusters) | clusters < 1 | clusters > .Machine$integer.max
    if (any(bad)) abort_input("clusters", must, clusters, call, not = first_bad(clusters, bad))
  }
  clusters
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
  # A repeated column name would take the one label of its name for every
  # column that bears it.
  repeated <- anyDuplicated(colnames(x))
  if (repeated) {
    abort_input("clusters", must, NULL, call, not = sprintf(
      "named while `x` repeats the column name \"%s\"", colnames(x)[[repeated]]))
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

# The fewest partners of the sparse design: with fewer, its groups are pairs
# and the graph a chain, along which the errors of the estimates add up.
min_partners <- 3

check_partners <- function(partners, call) {
  if (is.null(partners)) return(NULL)
  if (!is_single_number(partners) || !is.finite(partners) || partners < min_partners ||
      partners != trunc(partners)) {
    abort_input("partners", sprintf("NULL or a single whole number >= %d", min_partners),
                partners, call)
  }
  partners
}

# The features the estimates read: NULL (all), or their row positions in
# increasing order, from a logical vector of one value per row of `x` or
# from row positions.
check_features <- function(features, x, call) {
  if (is.null(features)) return(NULL)
  must <- sprintf(paste("NULL, a logical vector of one value per row of `x` (%d) or row positions",
                        "of `x`, distinct"), nrow(x))
  if (is.logical(features) && !is.object(features) && !is.matrix(features)) {
    if (length(features) != nrow(x)) {
      abort_input("features", must, features, call,
                  not = sprintf("%s for %d rows", describe(features), nrow(x)))
    }
    if (anyNA(features)) {
      abort_input("features", must, features, call, not = first_bad(features, is.na(features)))
    }
    return(which(features))
  }
  if (!is.numeric(features) || is.object(features) || is.matrix(features)) {
    abort_input("features", must, features, call)
  }
  bad <- is.na(features) | features != trunc(features) | features < 1 | features > nrow(x) |
    duplicated(features)
  if (any(bad)) abort_input("features", must, features, call, not = first_bad(features, bad))
  sort.int(as.integer(features))
}

# Pairs need at least `min_value_count` rows, and with `features` those are
# the features the estimates read.
check_enough_features <- function(features, min_value_count, call) {
  if (length(features) < min_value_count) {
    abort_input("features", sprintf("at least %d features, as `min_value_count` asks",
                                    min_value_count),
                features, call, not = sprintf("%d", length(features)))
  }
}

check_bpparam <- function(BPPARAM, call) {
  if (!is.null(BPPARAM) && !inherits(BPPARAM, "BiocParallelParam")) {
    abort_input("BPPARAM", "NULL or a BiocParallel backend such as `BiocParallel::SerialParam()`",
                BPPARAM, call)
  }
  invisible(BPPARAM)
}

# The largest magnitude of a value. The reweighting gives an edge weight
# 1 / (|residual| + 1e-4): an edge that the fit meets exactly weighs 1e4,
# the others about the inverse of the values' spread, so the weighted
# systems grow worse conditioned as the values grow: up to values of 1e9 the
# offsets of a rescaled matrix stayed within 2e-4 of those of the matrix,
# rescaled, and from 1e10 on they did not (bench/magnitude.R). No log scale
# comes near.
max_magnitude <- 1e9

# Raw intensities make every pairwise difference depend on the abundance
# and the offsets meaningless, so data that cannot be on a log scale get a
# warning. The rule rests on the bulk of the values, all but their top
# `raw_scale_tail` (a handful of cells of log data, 3 to 13 of 1.27 million
# in a real data set with heavy tails, pass 1000): the bulk's top above
# `raw_scale_max` (no log scale of any instrument's intensities gets there:
# log2 of 1e30 is 100) or above `raw_scale_ratio` times a median of at
# least 1 (log2 intensities of 10 to 40 span a ratio of 4, log10 ones
# less; raw intensities span orders of magnitude). Either needs values
# above 100, which no log scale reaches, so negative values do not exempt
# data from it: background-subtracted raw intensities have some.
raw_scale_max <- 1000
raw_scale_ratio <- 100
raw_scale_tail <- 0.001

# Missing values coded as 0 (log2(x + 1) of an intensity never measured)
# pull every pair that shares them towards 0. More than this share of
# cells exactly 0 is said; log data of measured intensities hit 0 exactly
# in a few cells at most.
zero_share_limit <- 0.01

# The values of `x` as value_summary() describes them: a value beyond
# max_magnitude is an error, a scale that cannot be a log scale or zeros
# that look like missing values a warning. The shares come from the
# summary's sample of cells.
check_values <- function(values, call) {
  range <- values$finite
  if (is.null(range)) return(invisible())
  if (max(abs(range)) > max_magnitude) abort_magnitude(max_magnitude, range, call)
  cells <- values$cells
  finite <- cells[is.finite(cells)]
  bulk_top <- stats::quantile(finite, 1 - raw_scale_tail, names = FALSE, type = 1)
  centre <- stats::median(finite)
  raw <- bulk_top > raw_scale_max ||
    (is.finite(centre) && centre >= 1 && bulk_top > raw_scale_ratio * centre)
  if (raw) warn_not_log_scale(range[[2L]], call, lowest = range[[1L]])
  zeros <- sum(cells == 0, na.rm = TRUE) / length(cells)
  if (zeros > zero_share_limit) warn_zeros(zeros, call)
  invisible()
}
