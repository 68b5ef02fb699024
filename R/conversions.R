# Conversions of what the user gives into what the engine reads: a numeric
# matrix, storage the routine may write into, cluster labels as the
# integers the routine takes, and a source whose column blocks the sparse
# design reads.

# The data matrix as a numeric matrix the routines accept. A numeric matrix
# is returned as it is; a data frame becomes a fresh double matrix. Columns
# (or matrices) that are logical and wholly NA are what read.csv() makes of
# an empty column: they are taken as numeric NA.
as_data_matrix <- function(x, call) {
  check_data_matrix(x, call)
  if (is.data.frame(x)) {
    row_names <- if (.row_names_info(x) > 0L) row.names(x) else NULL
    return(fresh_double_matrix(x, dimnames = list(row_names, names(x))))
  }
  if (is.logical(x)) fresh_double_matrix(x) else x
}

# That `x` is a numeric matrix or data frame, from its type alone; matrices
# too large for the library's 32-bit counts are refused before anything is
# copied.
check_data_matrix <- function(x, call) {
  must <- "a numeric matrix or data frame"
  if (is.data.frame(x)) {
    numeric_columns <- vapply(x, is_numeric_column, NA)
    if (!all(numeric_columns)) {
      abort_input("x", must, x, call, not = sprintf(
        "a data frame with non-numeric columns (%s)",
        paste(names(x)[!numeric_columns], collapse = ", ")))
    }
  } else if (!is.matrix(x) || !(is.numeric(x) || is_all_na_logical(x))) {
    abort_input("x", must, x, call)
  }
  check_size(nrow(x), NCOL(x), call)
}

is_numeric_column <- function(column) {
  (is.numeric(column) && !is.object(column)) || is_all_na_logical(column)
}

is_all_na_logical <- function(values) {
  is.logical(values) && !is.object(values) && all(is.na(values))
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
# the factor that keeps the user's own labels, from labels checked by
# check_clusters(). Whole numbers are kept as they are; a factor gives its
# level codes (level order); strings give 1, 2, ... in order of first
# appearance.
cluster_labels <- function(clusters) {
  if (is.null(clusters)) return(list(labels = NULL, factor = NULL, strings = FALSE))
  if (is.factor(clusters)) {
    return(list(labels = as.integer(clusters), factor = droplevels(clusters), strings = FALSE))
  }
  if (is.character(clusters)) {
    levels <- unique(clusters)
    return(list(labels = match(clusters, levels), factor = factor(clusters, levels = levels),
                strings = TRUE))
  }
  labels <- as.integer(clusters)
  list(labels = labels, factor = factor(labels), strings = FALSE)
}

# The columns of each cluster, in ascending label order (the order in which
# the engine takes them); one cluster of every column without labels.
cluster_members <- function(labels, n_columns) {
  if (is.null(labels)) return(list(seq_len(n_columns)))
  unname(split(seq_len(n_columns), factor(labels, levels = sort(unique(labels)))))
}

# A numeric matrix as it is, without a copy and whatever its size (each
# task reads only its own columns); a data frame or an all-NA logical
# matrix converted as velmora() converts them; any other two-dimensional
# object whose column blocks can be read (a DelayedArray, an HDF5 matrix)
# as it is, so that only blocks are ever read.
as_column_source <- function(x, call) {
  check_column_source(x, call)
  if (is.data.frame(x) || (is.matrix(x) && !is.numeric(x))) as_data_matrix(x, call) else x
}

# That `x` is a source of numeric column blocks: a DelayedArray tells its
# type without a read; another matrix-like object has its first value read.
check_column_source <- function(x, call) {
  if (is.matrix(x) && is.numeric(x)) return(invisible())
  if (is.data.frame(x) || is.matrix(x)) return(check_data_matrix(x, call))
  must <- "a numeric matrix, a data frame or a matrix-like object of numbers"
  if (length(dim(x)) != 2L) abort_input("x", must, x, call)
  type <- if (methods::is(x, "DelayedArray")) {
    DelayedArray::type(x)
  } else {
    corner <- tryCatch(as.matrix(x[seq_len(min(nrow(x), 1L)), seq_len(min(ncol(x), 1L)),
                                   drop = FALSE]),
                       error = function(e) NULL)
    typeof(corner)
  }
  if (!type %in% c("double", "integer", "logical")) abort_input("x", must, x, call)
}

# What the checks of velmora() read from the values of `x`, a matrix or any
# source of column blocks: `finite`, the smallest and largest finite value
# (NULL when none is); `all_finite`; `minus_inf`, the number of values that
# are -Inf; and `cells`, a sample of values (sample_cells()). min() and
# max() read a matrix without the copy range() makes, and a DelayedArray
# block by block; only when they meet a non-finite value are the values
# read again, in blocks of columns.
value_summary <- function(x) {
  if (length(x) == 0L) {
    return(list(finite = NULL, all_finite = TRUE, minus_inf = 0, cells = numeric()))
  }
  extremes <- suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))
  summary <- if (all(is.finite(extremes))) {
    list(finite = extremes, all_finite = !anyNA(x), minus_inf = 0)
  } else {
    # Sixty-four blocks at least: like the tasks that read it later, this
    # pass never holds the whole source at once, however small, and a
    # block's copy and temporaries (about six blocks) stay within a tenth of
    # it when each block's are collected before the next is read; left to
    # R's own collection they pile up to more than the matrix. So a single
    # -Inf (log2(0)) costs no copy of the whole matrix.
    parts <- map_column_blocks(x, seq_len(ncol(x)), nonfinite_summary,
                               most_columns = ceiling(ncol(x) / 64),
                               collect = length(x) > velmora_block_size())
    extremes <- unlist(lapply(parts, `[[`, "finite"))
    list(finite = if (length(extremes) > 0L) range(extremes), all_finite = FALSE,
         minus_inf = sum(vapply(parts, `[[`, 0, "minus_inf")))
  }
  c(summary, list(cells = sample_cells(x)))
}

# value_summary() of values that are not all finite.
nonfinite_summary <- function(values) {
  finite <- values[is.finite(values)]
  list(finite = if (length(finite) > 0L) c(min(finite), max(finite)), all_finite = FALSE,
       minus_inf = sum(values == -Inf, na.rm = TRUE))
}

# At most `n` values of `x` for a rule of thumb: those of at most 20 evenly
# spaced columns, read one at a time, evenly thinned.
sample_cells <- function(x, n = 1e5) {
  columns <- unique(round(seq(1, ncol(x), length.out = min(ncol(x), 20L))))
  cells <- unlist(lapply(columns, function(j) column_block(x, j)), use.names = FALSE)
  cells[seq(1, length(cells), length.out = min(length(cells), n))]
}

# `f` of successive blocks of `columns` of `source`, each read as an
# ordinary double matrix of velmora_block_size() values and at most
# `most_columns` columns. With `collect`, each block and what `f` made of it
# are collected before the next block is read (a young-generation
# collection, which costs little beside a large block's read).
map_column_blocks <- function(source, columns, f, most_columns = length(columns),
                              collect = FALSE) {
  blocks <- in_blocks(columns, max(1L, min(most_columns, block_width(nrow(source)))))
  results <- vector("list", length(blocks))
  for (i in seq_along(blocks)) {
    results[[i]] <- f(column_block(source, blocks[[i]]))
    if (collect) gc(full = FALSE, verbose = FALSE)
  }
  results
}

# The normalised values with each -Inf (the log of a zero intensity) as NA,
# which is what it means; a DelayedMatrix changes when it is read.
minus_inf_as_na <- function(values) {
  values[values == -Inf] <- NA
  values
}
