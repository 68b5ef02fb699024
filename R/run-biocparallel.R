# The tasks through bplapply(), in rounds: a round is where the progress bar
# moves and where the run stops after a failure. Each round costs a
# message to and from every worker, which on a busy machine takes tenths of
# a second (bpiterate(), one message per task, took half a second per task
# on a busy MulticoreParam), so there are at most four rounds; blocks
# of values come at most four per worker per round, which bounds the
# session's memory. A backend not yet started is started for the run, so
# that its workers serve every round.
run_on_biocparallel <- function(tasks, make_task, transport, estimator, BPPARAM, backend, call) {
  n_tasks <- length(tasks)
  if (!BiocParallel::bpisup(BPPARAM)) {
    BiocParallel::bpstart(BPPARAM)
    on.exit(BiocParallel::bpstop(BPPARAM), add = TRUE)
  }
  bar <- start_progress(n_tasks)
  on.exit(end_progress(bar), add = TRUE)
  round_size <- 4L * BiocParallel::bpnworkers(BPPARAM)
  if (transport$how != "block") round_size <- max(round_size, ceiling(n_tasks / 4))
  rounds <- split(seq_len(n_tasks), ceiling(seq_len(n_tasks) / round_size))
  results <- vector("list", n_tasks)
  for (round in rounds) {
    returned <- tryCatch(
      BiocParallel::bplapply(lapply(round, make_task), worker$run_task, estimator = estimator,
                             BPPARAM = BPPARAM),
      error = function(e) e
    )
    if (inherits(returned, "error")) {
      abort_backend(backend, c(x = paste("The backend failed:", conditionMessage(returned))),
                    unavailable = loading_failed(conditionMessage(returned)), call = call)
    }
    results[round] <- returned
    update_progress(bar, inc = length(round))
    if (any(!is.na(result_problems(results, tasks)[round]))) break
  }
  if (any(!is.na(result_problems(results, tasks)))) {
    abort_failed_tasks(results, tasks, backend, call)
  }
  results
}
