# The tasks of the `partners` design, handed to run_tasks(): which columns
# each task reads and which groups of them it compares, and the estimator
# every task applies to its groups.

# The estimator of the pairs of `settings`: the measure's pairwise routine
# with its arguments by name. Every group is estimated with the same
# `na_mode`, decided once here from `all_finite` (whether every value of the
# data is finite): a routine given "check" would scan its block again for
# each group.
pair_estimator <- function(settings, all_finite) {
  routine <- routines$pairdiff[[settings$method]]
  arguments <- routine_settings(routine, settings)
  if (arguments$na_mode == "check") arguments$na_mode <- finite_mode(all_finite)
  list(routine = routine, arguments = arguments)
}

# The estimator of the pairs of cluster representatives, whose finiteness is
# `all_finite`. The MAD-trimmed mean compares representatives with a window
# of 1, as the engine does: averages scatter less than single samples.
representative_estimator <- function(estimator, all_finite) {
  if (!is.null(estimator$arguments$threshold_std)) estimator$arguments$threshold_std <- 1
  estimator$arguments$na_mode <- finite_mode(all_finite)
  estimator
}

finite_mode <- function(all_finite) if (all_finite) "unchecked" else "present"

# The estimates of every pair of every group (of column positions of
# `source`), each pair once: `difference` estimates column `from` minus
# column `to`. Tasks are runs of consecutive groups, so a task reads the
# columns of a few groups and never the whole of `source`.
group_pairs <- function(source, groups, estimator, BPPARAM, call = NULL) {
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
  estimates <- run_tasks(source, tasks, estimator, BPPARAM, call)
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
