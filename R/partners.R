# The sparse comparison design behind `velmora(partners = k)`: each sample
# is compared with about k others of its cluster instead of all of them, the
# groups of columns are estimated as tasks on a BiocParallel backend, and the
# offsets are fitted on the sparse graph that results.

# The normalisation with `partners`, from the arguments of velmora() as the
# user gave them (apart from `method` and the tuning arguments).
velmora_partners <- function(x, method, clusters, min_value_count, niter_irls, na_mode, trim,
                             threshold_std, n_bin, adjust, kernel_width_in_sd, bandwidth_method,
                             mode_frac_maxdens, in_place, partners, BPPARAM, call) {
  # The design is drawn from a seed of its own, BiocParallel may draw seeds
  # for its workers and the routines save the stream they use: the caller's
  # random state, or its absence, is put back either way.
  restore_random_state <- save_random_state()
  on.exit(restore_random_state())
  method <- check_method(method, call)
  partners <- check_partners(partners, call)
  check_bpparam(BPPARAM, call)
  if (check_flag(in_place, "in_place", call)) {
    abort_input("in_place", "FALSE when `partners` is given", in_place, call)
  }
  x <- as_column_source(x, call)
  tuning <- tuning_arguments(method, trim, threshold_std, n_bin, adjust, kernel_width_in_sd,
                             bandwidth_method, mode_frac_maxdens, call)
  min_value_count <- check_count(min_value_count, "min_value_count", 1, call)
  niter_irls <- check_count(niter_irls, "niter_irls", 0, call)
  na_mode <- check_na_mode(na_mode, call)
  labels <- as_cluster_labels(clusters, x, call)
  if (ncol(x) >= 2L) check_enough_rows(x, min_value_count, call)
  if (is.matrix(x)) warn_if_not_log_scale(x, call)
  settings <- c(list(method = method, min_value_count = min_value_count,
                     niter_irls = niter_irls, na_mode = na_mode),
                stats::setNames(tuning, tuning_names[[method]]),
                list(in_place = FALSE, partners = partners))

  # Every group is estimated with the same `na_mode`, decided once here: a
  # routine given "check" would scan its whole block again for each group.
  if (na_mode == "check") na_mode <- if (all_finite(x)) "unchecked" else "present"
  estimator <- list(routine = routines$pairdiff[[method]],
                    arguments = c(list(min_value_count), tuning, list(na_mode)))
  members <- if (is.null(labels$labels)) {
    list(seq_len(ncol(x)))
  } else {
    unname(split(seq_len(ncol(x)), factor(labels$labels, levels = sort(unique(labels$labels)))))
  }
  designs <- draw_designs(c(lengths(members), if (length(members) > 1L) length(members)),
                          partners)

  groups <- unlist(Map(function(columns, design) lapply(design, function(g) columns[g]),
                       members, designs[seq_along(members)]), recursive = FALSE)
  pairs <- group_pairs(x, groups, estimator, BPPARAM)
  cluster_of <- integer(ncol(x))
  cluster_of[unlist(members)] <- rep(seq_along(members), lengths(members))
  within <- rep(NA_real_, ncol(x))
  position <- integer(ncol(x))
  edges_of <- split(seq_along(pairs$from), factor(cluster_of[pairs$from], seq_along(members)))
  for (k in seq_along(members)) {
    columns <- members[[k]]
    position[columns] <- seq_along(columns)
    edges <- edges_of[[k]]
    within[columns] <- linked_offsets(position[pairs$from[edges]], position[pairs$to[edges]],
                                      pairs$difference[edges], length(columns), niter_irls)
  }
  offsets <- within
  n_between <- 0L
  if (length(members) > 1L) {
    between <- between_clusters(x, members, within, method, estimator, designs[[length(designs)]],
                                niter_irls, BPPARAM)
    offsets <- within + between$offsets[cluster_of]
    n_between <- between$pairs
  }
  names(offsets) <- colnames(x)
  unlinked <- sample_labels(x, which(is.na(offsets)))
  if (length(unlinked) > 0L) {
    warn_unlinked(unlinked, unlinked_reason(min_value_count), call,
                  remedy = "lower `min_value_count` or raise `partners`")
  }
  structure(
    list(normalised = subtract_offsets(x, offsets), offsets = offsets, method = method,
         clusters = labels$factor, unlinked = unlinked, call = call, settings = settings,
         version = utils::packageVersion("velmora"), partners = partners,
         edges = c(within = length(pairs$from), between = n_between)),
    class = "velmora"
  )
}

# The offset of each cluster, from its representative: the row-wise trimmed
# mean of its linked members after their offsets within it. The MAD-trimmed
# mean compares representatives with a window of 1, as on the all-pairs path.
between_clusters <- function(x, members, within, method, estimator, design, niter_irls,
                             BPPARAM) {
  representatives <- vapply(members, function(columns) {
    linked <- columns[!is.na(within[columns])]
    representative(x, linked, within[linked])
  }, numeric(nrow(x)))
  if (method == "madmean") estimator$arguments[[2L]] <- 1
  estimator$arguments[[length(estimator$arguments)]] <-
    if (all_finite(representatives)) "unchecked" else "present"
  pairs <- group_pairs(representatives, design, estimator, BPPARAM)
  list(offsets = linked_offsets(pairs$from, pairs$to, pairs$difference, length(members),
                                niter_irls),
       pairs = length(pairs$from))
}

check_partners <- function(partners, call) {
  if (!is.numeric(partners) || length(partners) != 1L || is.matrix(partners) ||
      !is.finite(partners) || partners < 1 || partners != trunc(partners)) {
    abort_input("partners", "NULL or a single whole number >= 1", partners, call)
  }
  partners
}

check_bpparam <- function(BPPARAM, call) {
  if (!is.null(BPPARAM) && !inherits(BPPARAM, "BiocParallelParam")) {
    abort_input("BPPARAM", "NULL or a BiocParallel backend such as `BiocParallel::SerialParam()`",
                BPPARAM, call)
  }
  invisible(BPPARAM)
}

# A numeric matrix as it is, without a copy and whatever its size (each
# task reads only its own columns); a data frame or an all-NA logical
# matrix converted as velmora() converts them; any other two-dimensional
# object whose column blocks can be read (a DelayedArray, an HDF5 matrix)
# as it is, so that only blocks are ever read.
as_column_source <- function(x, call) {
  if (is.matrix(x) && is.numeric(x)) return(x)
  if (is.data.frame(x) || is.matrix(x)) return(as_data_matrix(x, call))
  must <- "a numeric matrix, a data frame or a matrix-like object of numbers"
  if (length(dim(x)) != 2L) abort_input("x", must, x, call)
  corner <- tryCatch(as.matrix(x[seq_len(min(nrow(x), 1L)), seq_len(min(ncol(x), 1L)),
                                 drop = FALSE]),
                     error = function(e) NULL)
  if (!is.numeric(corner) && !is.logical(corner)) abort_input("x", must, x, call)
  x
}

# Whether every value of `x` is finite, without the copy of x that range()
# makes of a matrix.
all_finite <- function(x) !anyNA(x) && is.finite(min(x)) && is.finite(max(x))

# Puts back the caller's random stream, or its absence, when called.
save_random_state <- function() {
  env <- globalenv()
  kinds <- RNGkind()
  seed <- if (exists(".Random.seed", envir = env, inherits = FALSE)) get(".Random.seed", envir = env)
  function() {
    if (is.null(seed)) {
      suppressWarnings(do.call(RNGkind, as.list(kinds)))
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    } else {
      assign(".Random.seed", seed, envir = env)
    }
  }
}

# The designs, one per number of samples in `sizes`, drawn from one fixed
# seed in this order, so that the same data and arguments always give the
# same groups. Call it only with the caller's random state saved.
draw_designs <- function(sizes, partners) {
  suppressWarnings(set.seed(1009L, kind = "Mersenne-Twister", normal.kind = "Inversion",
                            sample.kind = "Rejection"))
  lapply(sizes, design_groups, partners = partners)
}

# The groups of samples 1..n whose pairs are compared: all pairs when
# n <= partners + 1; otherwise two random partitions into groups of
# ceiling(partners / 2) + 1 samples (sizes differing by at most one), so that
# every sample meets about `partners` others. Two independent random
# partitions into cliques of three or more form an expander: every set of
# samples has many edges to the rest, so the error of a path between two
# samples does not grow with the cohort. Should the partitions leave the
# graph in pieces (likely only for partners <= 2), pairs joining the pieces
# are added. Each group lists its samples in ascending order, the order in
# which the all-pairs path estimates each pair.
design_groups <- function(n, partners) {
  if (n < 2L) return(list())
  n_groups <- n %/% (ceiling(partners / 2) + 1)
  if (n <= partners + 1 || n_groups < 2L) return(list(seq_len(n)))
  group_of <- floor((seq_len(n) - 1) * n_groups / n) + 1
  groups <- c(split(sample.int(n), group_of), split(sample.int(n), group_of))
  groups <- lapply(unname(groups), sort.int)
  c(groups, joining_pairs(groups, n))
}

joining_pairs <- function(groups, n) {
  firsts <- vapply(groups, `[`, 0L, 1L)
  root <- graph_components(rep(firsts, lengths(groups) - 1L), unlist(lapply(groups, `[`, -1L)), n)
  heads <- match(unique(root), root)
  lapply(seq_len(length(heads) - 1L), function(i) sort.int(heads[c(i, i + 1L)]))
}

# The estimates of every pair of every group (of column positions of
# `source`), each pair once: `difference` estimates column `from` minus
# column `to`. Tasks are runs of consecutive groups, so a task reads the
# columns of a few groups and never the whole of `source`.
group_pairs <- function(source, groups, estimator, BPPARAM) {
  if (length(groups) == 0L) return(list(from = integer(), to = integer(), difference = numeric()))
  sizes <- lengths(groups)
  workers <- if (is.null(BPPARAM)) 1L else BiocParallel::bpnworkers(BPPARAM)
  # Blocks of about 2^22 values (32 MiB) bound each task's memory; at least
  # 50 tasks, and four per worker, keep the progress bar moving, an interrupt
  # prompt (it takes effect between tasks) and the workers busy to the end.
  n_tasks <- min(length(groups),
                 max(50, 4 * workers, ceiling(sum(sizes) * as.double(nrow(source)) / 2^22)))
  tasks <- unname(split(seq_along(groups), ceiling(cumsum(sizes) * n_tasks / sum(sizes))))
  tasks <- lapply(tasks, function(members) {
    task_groups <- groups[members]
    columns <- sort.int(unique(unlist(task_groups)))
    list(columns = columns, groups = lapply(task_groups, match, columns))
  })
  estimates <- run_tasks(source, tasks, estimator, BPPARAM)
  # The cells of the lower triangle in the order d[lower.tri(d)] reads them,
  # once for each group size (the groups come in two or three sizes).
  distinct <- unique(sizes)
  lower <- lapply(distinct, function(s) which(lower.tri(matrix(0, s, s)), arr.ind = TRUE))
  pattern <- lower[match(sizes, distinct)]
  from <- unlist(Map(function(g, cells) g[cells[, 1L]], groups, pattern))
  to <- unlist(Map(function(g, cells) g[cells[, 2L]], groups, pattern))
  once <- !duplicated(from * (ncol(source) + 1) + to)
  list(from = from[once], to = to[once], difference = unlist(estimates)[once])
}

# Offsets of n samples from their pairwise estimates; samples outside the
# largest component of the graph of finite estimates get NA.
linked_offsets <- function(from, to, difference, n, niter_irls) {
  finite <- is.finite(difference)
  from <- from[finite]
  to <- to[finite]
  difference <- difference[finite]
  linked <- largest_component(n, cbind(from, to))
  offsets <- rep(NA_real_, n)
  if (sum(linked) == 1L) {
    offsets[linked] <- 0
    return(offsets)
  }
  index <- cumsum(linked)
  # Both ends of an edge lie in the same component.
  kept <- linked[from]
  offsets[linked] <- sparse_offsets(index[from[kept]], index[to[kept]], difference[kept],
                                    sum(linked), niter_irls)
  offsets
}

# A cluster's representative: the row-wise 20 % trimmed mean of its
# normalised columns, as the all-pairs path forms it, with at least
# min(floor(q / 2), 3) finite values per row. Read in blocks of rows, since
# a large cluster's columns need not fit in memory at once.
representative <- function(x, columns, offsets) {
  q <- length(columns)
  if (q == 1L) return(column_block(x, columns)[, 1L])
  least <- min(q %/% 2L, 3L)
  trim <- if (q * 0.2 >= 1) 0.2 else 0
  rows_per_block <- max(1L, 2^22 %/% q)
  starts <- seq(1L, nrow(x), by = rows_per_block)
  unlist(lapply(starts, function(start) {
    rows <- start:min(nrow(x), start + rows_per_block - 1L)
    block <- as.matrix(x[rows, columns, drop = FALSE]) - rep(offsets, each = length(rows))
    apply(block, 1L, function(values) {
      values <- values[is.finite(values)]
      if (length(values) < least) NaN else mean(values, trim = trim)
    })
  }), use.names = FALSE)
}

# x minus each column's offset. A plain matrix is copied once and changed
# column by column, which is as fast as one subtraction of a recycled
# vector without its two temporaries of the size of x; other objects get a
# delayed subtraction when they support one (a DelayedArray does).
subtract_offsets <- function(x, offsets) {
  if (!is.matrix(x)) return(t(t(x) - unname(offsets)))
  for (j in seq_len(ncol(x))) x[, j] <- x[, j] - offsets[[j]]
  x
}

#' @name velmora
#' @rdname velmora
#' @param partners `NULL` (the default) to compare every pair of samples of a
#'   cluster, exactly as always; or a whole number k to compare each sample
#'   with about k others of its cluster, for cohorts of thousands of samples
#'   (see "Large cohorts"). 20 is the recommended value.
#' @param BPPARAM Used with `partners` only: `NULL` (the default) runs in
#'   this R session; a BiocParallel backend (`SerialParam()`,
#'   `MulticoreParam()`, `SnowParam()`, `BatchtoolsParam()`, ...) runs the
#'   pairwise estimates on its workers. Every backend and number of workers
#'   gives the same result.
#'
#' @section Large cohorts: comparing each sample with a few others:
#' All pairs cost c(c - 1)/2 comparisons and dense solves that grow as c^3
#' with several c x c matrices in memory, which runs out near 17 000 samples
#' in one cluster. `partners = k` compares each sample with about k others of
#' its cluster instead, so the work grows as c k n and the memory as c. Use
#' it when a cluster holds more than a few thousand samples, or when `x` does
#' not fit in memory; below that, all pairs are exact and fast enough.
#'
#' *The design.* The samples of each cluster are split twice, independently
#' and at random, into groups of `ceiling(k / 2) + 1` samples, and every
#' pair within a group is estimated: each sample meets about k others and
#' lies in two groups. Two random partitions into groups of three or more
#' form an expander graph, in which any two samples are joined by many short
#' paths, so errors do not pile up along long chains; should the partitions
#' leave the graph in pieces (possible for k <= 2), pairs joining the pieces
#' are added. Each pair is estimated by the same routine as on the all-pairs
#' path, with the columns in ascending order, so its estimate is exactly the
#' all-pairs one; only fewer pairs enter the (sparse) reweighted fit. A
#' cluster of at most k + 1 samples uses all its pairs. With more than k + 1
#' clusters the cluster representatives are aligned by the same design. The
#' groups are drawn from a fixed seed: the same data and arguments give the
#' same result on every backend, and the session's random numbers are left
#' as they were.
#'
#' *What it changes.* On simulated data with known shifts (20 000 features x
#' 400 samples, 10 % of the values missing, mostly at low intensity, 20 % of
#' the features changed between two groups; `bench/partners-accuracy.R`),
#' the offsets with k = 20 lay within 0.0008 (median) and 0.0020 (mode)
#' RMSE of the all-pairs offsets, while the error of either against the true
#' shifts was 0.058 (median) and 0.017 (mode); k = 10 gave 0.0012 and 0.0030,
#' k = 80 0.0004 and 0.0009. A sample is unlinked when no chain of finite
#' estimates joins it to the largest linked part of its cluster: it gets
#' offset `NA`, an `NA` column, and one warning of class
#' `velmora_unlinked_warning` names it (no replacement partners are drawn,
#' so that the design never depends on the data). With few partners a sample
#' with many missing values is unlinked sooner than with all pairs: raise
#' `partners` or lower `min_value_count`.
#'
#' *What it costs.* Time and memory grow linearly with the samples.
#' Measured with the median, k = 20, 10 % missing values and no backend
#' (`bench/partners-scale.R`) on a two-core machine at rest: 20 000 samples
#' of 2000 features took 13 s and 100 000 samples of 1000 features 48 s,
#' adding to the input at their peak 848 MiB and 1979 MiB, most of it the
#' normalised copy of `x`. Under a load of 8 to 12 on the same machine, 1000,
#' 5000, 20 000 and 50 000 samples of 2000 features took 4.4, 9.6, 36 and
#' 83 s of CPU time, about 3 s of which is loading the sparse matrix code,
#' and 5000 samples with the mode 17 s; all pairs took 15 s of CPU time at
#' 1000 samples and did not finish within 10 minutes at 2000, and all pairs
#' of 400 samples of 20 000 features took 315 s with the mode against 20 s
#' with k = 20.
#'
#' *Data larger than memory.* With `partners`, `x` may also be any
#' matrix-like object whose column blocks `x[, cols, drop = FALSE]` can be
#' read, such as a DelayedArray or an HDF5-backed matrix (HDF5Array), of
#' 2^32 elements or more: each task reads only its own columns, and
#' `$normalised` is then the delayed `t(t(x) - offsets)`. `in_place = TRUE`
#' is refused.
#'
#' *Backends.* The groups are estimated in tasks of a few groups each, and a
#' task carries only its groups' columns to its worker, so separate-process
#' workers never receive all of `x`. Each task runs the engine on one thread
#' (`VELMORA_NUM_THREADS=1` while it runs), so a backend of w workers keeps w
#' cores busy without oversubscribing them; without a backend the run uses
#' one core, since a group of about k/2 + 1 samples is too small to share
#' among threads. On one two-core machine a backend was slower than none
#' (`MulticoreParam(2)`: 19 s against 13 s for the median at 20 000 x 2000,
#' 16 s against 12 s for the mode at 5000 x 2000); backends are meant for
#' many workers or other machines, which were not measured. A progress bar appears after two seconds, and an
#' interrupt ends the run at the end of the current task. On a Slurm cluster
#' (through BiocParallel's `BatchtoolsParam()` and the batchtools package)
#' each task becomes a job; batchtools' own `slurm-simple.tmpl` template
#' serves as a start, and the resources fill its placeholders:
#' \preformatted{
#' library(BiocParallel)
#' param <- BatchtoolsParam(
#'   workers = 50, cluster = "slurm",
#'   template = system.file("templates", "slurm-simple.tmpl",
#'                          package = "batchtools"),
#'   resources = list(walltime = 3600, ncpus = 1, memory = 4000))
#' fit <- velmora(x, partners = 20, BPPARAM = param)
#' }
#'
#' @examples
#' # Each of 60 samples compared with about 10 others instead of all 59
#' set.seed(2)
#' big <- matrix(rnorm(300 * 60, mean = 20), 300, 60) +
#'   rep(rnorm(60), each = 300)
#' sparse <- velmora(big, partners = 10)
#' sparse$edges
#' max(abs(sparse$offsets - velmora(big)$offsets))
#' if (requireNamespace("BiocParallel", quietly = TRUE)) {
#'   same <- velmora(big, partners = 10, BPPARAM = BiocParallel::SerialParam())
#'   identical(same$offsets, sparse$offsets)
#' }
NULL
