# The tasks of the `partners` design, handed to run_tasks(): which columns
# each task reads and which groups of them it compares, and the estimator
# every task applies to its groups.

# The estimator of the pairs of `settings`: the measure's pairwise routine
# with its arguments by name. Every group is estimated with the same
# `na_mode`, decided once here from `all_finite` (whether every value of the
# data is finite): a routine given "check" would scan its block again for
# each group. `read` is the source as pairwise_source() gives it: its rows
# of padding are missing values whatever `na_mode` the user chose.
pair_estimator <- function(settings, read) {
  routine <- routines$pairdiff[[settings$method]]
  arguments <- routine_settings(routine, settings)
  if (arguments$na_mode == "check" || read$padded) {
    arguments$na_mode <- finite_mode(read$all_finite)
  }
  list(routine = routine, arguments = arguments)
}

finite_mode <- function(all_finite) if (all_finite) "unchecked" else "present"

# The source the pairwise routines read, whether its values are all finite
# and whether it was `padded`: one shorter than the rows the routines ask for gains rows of NA,
# which every pair skips as missing, once for the run rather than in each
# task. Such a source has a single row, read whole whatever holds it.
pairwise_source <- function(source, all_finite) {
  short <- min_pairwise_rows - nrow(source)
  if (short <= 0L) return(list(source = source, all_finite = all_finite, padded = FALSE))
  padding <- matrix(NA_real_, short, ncol(source), dimnames = list(NULL, colnames(source)))
  list(source = rbind(column_block(source, seq_len(ncol(source))), padding), all_finite = FALSE,
       padded = TRUE)
}

# The estimates of every pair of every group (of column positions of
# `source`), each pair once: `difference` estimates column `from` minus
# column `to`. Tasks are runs of consecutive groups, so a task reads the
# columns of a few groups and never the whole of `source`.
group_pairs <- function(source, groups, estimator, BPPARAM, call = NULL) {
  if (length(groups) == 0L) return(list(from = integer(), to = integer(), difference = numeric()))
  workers <- if (is.null(BPPARAM)) 1L else BiocParallel::bpnworkers(BPPARAM)
  tasks <- design_tasks(groups, nrow(source), workers)
  estimates <- run_tasks(source, tasks, estimator, BPPARAM, call)
  pairs <- group_pair_ends(groups)
  once <- !duplicated(pair_keys(pairs, ncol(source)))
  list(from = pairs$from[once], to = pairs$to[once], difference = unlist(estimates)[once])
}

# One number per pair of `pairs` (their `from` and `to` among `n_columns`
# columns), the same for the same pair wherever it is met.
pair_keys <- function(pairs, n_columns) pairs$from * (n_columns + 1) + pairs$to

# The tasks of `groups` (of column positions) for a source of `n_rows` rows
# and `workers` workers: runs of consecutive groups, each with the columns
# it reads and its groups as positions within them.
design_tasks <- function(groups, n_rows, workers) {
  sizes <- lengths(groups)
  # Blocks of velmora_block_size() values bound each task's memory; at least
  # 50 tasks, and four per worker, keep the progress bar moving, an interrupt
  # prompt (it takes effect between tasks) and the workers busy to the end.
  n_tasks <- min(length(groups),
                 max(50, 4 * workers, ceiling(sum(sizes) * as.double(n_rows) / velmora_block_size())))
  runs <- unname(split(seq_along(groups), ceiling(cumsum(sizes) * n_tasks / sum(sizes))))
  # One match() per task: a match() per group would hash the task's columns
  # once per group, which grows with the square of the cohort.
  lapply(runs, function(members) {
    task_groups <- groups[members]
    listed <- unlist(task_groups, use.names = FALSE)
    columns <- sort.int(unique(listed))
    owner <- factor(rep.int(seq_along(task_groups), lengths(task_groups)), seq_along(task_groups))
    list(columns = columns, groups = unname(split(match(listed, columns), owner)))
  })
}

# The two ends of every pair of every group, group after group, each group's
# pairs in the order d[lower.tri(d)] reads its matrix of estimates. The
# groups come in two or three sizes: those of one size are read together as
# the columns of one matrix, with no R call per group.
group_pair_ends <- function(groups) {
  sizes <- lengths(groups)
  n_pairs <- choose(sizes, 2)
  before <- cumsum(c(0, n_pairs))[seq_along(groups)]
  from <- to <- integer(sum(n_pairs))
  for (size in unique(sizes[sizes > 1L])) {
    of_size <- which(sizes == size)
    members <- matrix(unlist(groups[of_size], use.names = FALSE), size)
    cells <- which(lower.tri(diag(size)), arr.ind = TRUE)
    at <- rep(before[of_size], each = nrow(cells)) + seq_len(nrow(cells))
    from[at] <- members[cells[, 1L], , drop = FALSE]
    to[at] <- members[cells[, 2L], , drop = FALSE]
  }
  list(from = from, to = to)
}
