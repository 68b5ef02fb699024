# Cost per pair and row of the pairwise median on one thread, from few rows
# to many, before and after a change: each side runs in fresh processes of
# its own, alternating round by round, and beside them the cost of one pass
# over the same values (forming every pair's differences and summing them),
# the limit any median engine is measured against.
#
#   Rscript bench/median-rows.R BEFORE_LIBRARY      from the repository root
#
# BEFORE_LIBRARY is a library holding the build to compare with, for
# instance a worktree of the earlier commit installed on its own:
#   git worktree add --detach /tmp/velmora-before 080f71c
#   R CMD INSTALL --library=/tmp/lib-before /tmp/velmora-before
# The build after is the velmora that R finds first. Times are CPU seconds
# of the one-threaded process, which the machine's other load disturbs less
# than the elapsed time; the best of the rounds counts. Every case also
# checks that both sides give the same bits.
source(file.path("bench", "common.R"))
Sys.setenv(VELMORA_NUM_THREADS = 1)

# 11 columns (a partners group at partners = 20) at every row count, wider
# groups at the two row counts of the population cohorts, and one case
# without missing values. Each timing runs the engine on one group of
# columns after another, every group new data, as a cohort's partner groups
# are: the same pairs over and over would let the processor's branch
# predictors learn them, which flatters a selection.
cases <- rbind(
  data.frame(rows = c(50, 100, 249, 500, 1000, 2923, 5000), cols = 11, missing = 0.1),
  data.frame(rows = c(249, 2923), cols = 200, missing = 0.1),
  data.frame(rows = 249, cols = 11, missing = 0))
if (quick) cases <- cases[cases$cols == 11 & cases$rows <= 1000, ]
pair_rows <- function(i) cases$cols[i] * (cases$cols[i] - 1) / 2 * cases$rows[i]
# Enough groups that each timing covers about 2e7 pair-rows.
groups <- function(i) max(1, ceiling(sized(2e7, 2e6) / pair_rows(i)))
case_data <- function(i) {
  set.seed(i)
  data_matrix(cases$rows[i], cases$cols[i] * groups(i), missing = cases$missing[i])
}
group_columns <- function(i, g) (g - 1L) * cases$cols[i] + seq_len(cases$cols[i])

cpu_seconds <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}

if (is_worker()) {
  seconds <- numeric(nrow(cases))
  values <- vector("list", nrow(cases))
  for (i in seq_len(nrow(cases))) {
    x <- case_data(i)
    na_mode <- if (cases$missing[i] > 0) "present" else "unchecked"
    each_group <- function() {
      lapply(seq_len(groups(i)), function(g) {
        routine("pairdiff_median", x, group_columns(i, g), 1L, na_mode)
      })
    }
    values[[i]] <- each_group()
    seconds[i] <- min(replicate(3, cpu_seconds(each_group()))) / groups(i)
  }
  save_result(list(seconds = seconds, values = values,
                   version = as.character(packageVersion("velmora")),
                   path = find.package("velmora")))
  quit(save = "no")
}

before_library <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(before_library) || !dir.exists(file.path(before_library, "velmora"))) {
  stop("give a library that holds the build to compare with (see the top of this script)")
}
after_library <- dirname(find.package("velmora"))
one_pass(matrix(0, 2, 2))  # compiled before anything is timed

rounds <- sized(3L, 1L)
side <- function(library) {
  run_worker("median-rows.R", c(R_LIBS = library, VELMORA_NUM_THREADS = "1"))
}
best <- list(before = rep(Inf, nrow(cases)), after = rep(Inf, nrow(cases)),
             pass = rep(Inf, nrow(cases)))
same <- rep(TRUE, nrow(cases))
for (round in seq_len(rounds)) {
  b <- side(before_library)
  a <- side(after_library)
  best$before <- pmin(best$before, b$seconds)
  best$after <- pmin(best$after, a$seconds)
  same <- same & mapply(identical, b$values, a$values)
  for (i in seq_len(nrow(cases))) {
    x <- case_data(i)
    best$pass[i] <- min(best$pass[i], cpu_seconds(one_pass(x, cases$cols[i])) / groups(i))
  }
}

banner(sprintf("pairwise median on one thread, ns per pair and row, best of %d alternating rounds",
               rounds))
cat(sprintf("before: velmora %s in %s\nafter:  velmora %s in %s\n", b$version, b$path,
            a$version, a$path))
ns <- function(seconds, i) seconds / pair_rows(i) * 1e9
i <- seq_len(nrow(cases))
print(data.frame(rows = cases$rows, cols = cases$cols,
                 missing = sprintf("%g%%", 100 * cases$missing),
                 `one pass` = sprintf("%.2f", ns(best$pass, i)),
                 before = sprintf("%.2f", ns(best$before, i)),
                 after = sprintf("%.2f", ns(best$after, i)),
                 faster = sprintf("%.2fx", best$before / best$after),
                 `after / pass` = sprintf("%.1f", best$after / best$pass),
                 identical = same, check.names = FALSE),
      row.names = FALSE, right = FALSE)
cat(sprintf("R %s, Rcpp %s, RcppArmadillo %s; load at the end %s\n",
            getRversion(), packageVersion("Rcpp"), packageVersion("RcppArmadillo"),
            load_average()))
