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
# matrices at the two row counts of the population cohorts, and one case
# without missing values.
cases <- rbind(
  data.frame(rows = c(50, 100, 249, 500, 1000, 2923, 5000), cols = 11, missing = 0.1),
  data.frame(rows = c(249, 2923), cols = 200, missing = 0.1),
  data.frame(rows = 249, cols = 11, missing = 0))
if (quick) cases <- cases[cases$cols == 11 & cases$rows <= 1000, ]
case_data <- function(i) {
  set.seed(i)
  data_matrix(cases$rows[i], cases$cols[i], missing = cases$missing[i])
}
pair_rows <- function(i) cases$cols[i] * (cases$cols[i] - 1) / 2 * cases$rows[i]
# Enough calls per timing that each covers about 2e7 pair-rows.
calls_per_timing <- function(i) max(1, ceiling(sized(2e7, 2e6) / pair_rows(i)))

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
    calls <- calls_per_timing(i)
    values[[i]] <- routine("pairdiff_median", x, NULL, 1L, na_mode)
    seconds[i] <- min(replicate(3, cpu_seconds(
      for (k in seq_len(calls)) routine("pairdiff_median", x, NULL, 1L, na_mode)))) / calls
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

Rcpp::cppFunction('
  double one_pass(const Rcpp::NumericMatrix& x, int calls) {
    const int n = x.nrow(), c = x.ncol();
    double total = 0.0;
    for (int call = 0; call < calls; ++call) {
      for (int r = 1; r < c; ++r) {
        for (int s = 0; s < r; ++s) {
          const double* a = &x(0, r);
          const double* b = &x(0, s);
          double sum = 0.0;
          for (int k = 0; k < n; ++k) sum += a[k] - b[k];
          total += sum;
        }
      }
    }
    return total;
  }')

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
    calls <- calls_per_timing(i)
    best$pass[i] <- min(best$pass[i], cpu_seconds(one_pass(x, calls)) / calls)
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
