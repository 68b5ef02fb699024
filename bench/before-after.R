# The engines before and after a change, side by side in one process: the
# sources of an earlier revision compiled as a module (its entry functions
# exported under the prefix "before_") next to the installed package. Rounds
# alternate between the two and the best of them counts, so that a change
# in the machine's load strikes both alike. Every case also checks that both
# give the same bits.
#
#   Rscript bench/before-after.R [revision] [part]      from the repository root
#
# The revision defaults to the last commit that main and HEAD share; `part`
# ("engines", "median" or "solve") runs one of the tables, by default all.
# The median table runs on two threads unless VELMORA_NUM_THREADS says
# otherwise, and prints the lower-triangle matrixStats loop beside it. With
# the reference LAPACK one solve at c = 3200 takes seconds, so the solve
# table runs at c = 1600 unless VELMORA_BENCH_SOLVE_SIZES says otherwise
# ("1600,3200").
source(file.path("bench", "common.R"))

revision <- commandArgs(trailingOnly = TRUE)[1]
part <- commandArgs(trailingOnly = TRUE)[2]
if (is.na(part)) part <- "all"
if (is.na(revision)) {
  revision <- system2("git", c("merge-base", "HEAD", "main"), stdout = TRUE)
}
rounds <- sized(5L, 2L)

# The earlier sources, and a module that includes them all and exports
# their entry functions under new names.
before_module <- function(revision) {
  dir <- file.path(tempdir(), "before")
  dir.create(dir, showWarnings = FALSE)
  archive <- file.path(dir, "src.tar")
  system2("git", c("archive", "-o", archive, revision, "src"))
  utils::untar(archive, exdir = dir)
  src <- file.path(dir, "src")
  units <- setdiff(list.files(src, "\\.cpp$"), "RcppExports.cpp")
  entries <- list(
    vector_median = "double before_vector_median(const arma::Col<double>& x, int m, std::string na) { return vector_median(x, m, na); }",
    vector_mode = "double before_vector_mode(const arma::Col<double>& x, int m, int n_bin, double adjust, double width, std::string bw, double frac, std::string na) { return vector_mode(x, m, n_bin, adjust, width, bw, frac, na); }",
    pairdiff_mean = "arma::Mat<double> before_pairdiff_mean(const arma::Mat<double>& x, Rcpp::Nullable<Rcpp::IntegerVector> cols, int m, std::string na) { return pairdiff_mean(x, cols, m, na); }",
    pairdiff_median = "arma::Mat<double> before_pairdiff_median(const arma::Mat<double>& x, Rcpp::Nullable<Rcpp::IntegerVector> cols, int m, std::string na) { return pairdiff_median(x, cols, m, na); }",
    pairdiff_trimmedmean = "arma::Mat<double> before_pairdiff_trimmedmean(const arma::Mat<double>& x, Rcpp::Nullable<Rcpp::IntegerVector> cols, int m, double trim, std::string na) { return pairdiff_trimmedmean(x, cols, m, trim, na); }",
    pairdiff_madmean = "arma::Mat<double> before_pairdiff_madmean(const arma::Mat<double>& x, Rcpp::Nullable<Rcpp::IntegerVector> cols, int m, double t, std::string na) { return pairdiff_madmean(x, cols, m, t, na); }",
    pairdiff_mode = "arma::Mat<double> before_pairdiff_mode(const arma::Mat<double>& x, Rcpp::Nullable<Rcpp::IntegerVector> cols, int m, int n_bin, double adjust, double width, std::string bw, double frac, std::string na) { return pairdiff_mode(x, cols, m, n_bin, adjust, width, bw, frac, na); }",
    velmora_median = "Rcpp::NumericVector before_velmora_median(arma::Mat<double>& x, Rcpp::Nullable<Rcpp::IntegerVector> clusters, int m, int niter, std::string na) { return velmora_median(x, clusters, m, niter, na); }",
    velmora_mode = "Rcpp::NumericVector before_velmora_mode(arma::Mat<double>& x, Rcpp::Nullable<Rcpp::IntegerVector> clusters, int m, int n_bin, double adjust, double width, std::string bw, double frac, int niter, std::string na) { return velmora_mode(x, clusters, m, n_bin, adjust, width, bw, frac, niter, na); }",
    solve_graph_laplacian = "Rcpp::NumericVector before_solve_graph_laplacian(arma::Mat<double> M, int niter) { return solve_graph_laplacian(M, niter); }"
  )
  module <- file.path(dir, "before.cpp")
  writeLines(c("// [[Rcpp::depends(RcppArmadillo)]]", "// [[Rcpp::plugins(openmp)]]",
               sprintf("#include \"%s\"", units),
               unlist(lapply(entries, function(e) c("// [[Rcpp::export]]", e)))), module)
  old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)))
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else Sys.setenv(PKG_CPPFLAGS = old))
  env <- new.env()
  Rcpp::sourceCpp(module, env = env, cacheDir = file.path(dir, "cache"))
  env
}

before <- before_module(revision)
after <- function(name, ...) routine(name, ...)

# Best of `rounds` alternating rounds of each side, in seconds, whether both
# sides gave the same bits (a normalisation compares its offsets and the
# normalised copy), and the last round's values.
alternate <- function(name, args, copy_first = FALSE, rounds = get("rounds", globalenv())) {
  run <- function(f) {
    a <- args
    if (copy_first) a[[1]] <- a[[1]] + 0
    seconds <- system.time(value <- do.call(f, a))[["elapsed"]]
    list(seconds = seconds, value = if (copy_first) list(value, a[[1]]) else value)
  }
  old <- get(paste0("before_", name), before)
  new <- function(...) after(name, ...)
  times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("before", "after")))
  same <- TRUE
  for (round in seq_len(rounds)) {
    b <- run(old)
    a <- run(new)
    times[round, ] <- c(b$seconds, a$seconds)
    same <- same && identical(b$value, a$value)
  }
  list(seconds = apply(times, 2, min), identical = same,
       values = list(before = b$value, after = a$value))
}

side_by_side <- function(name, args, copy_first = FALSE, rounds = get("rounds", globalenv())) {
  measured <- alternate(name, args, copy_first, rounds)
  best <- measured$seconds
  data.frame(case = name, before = format_time(best[["before"]]),
             after = format_time(best[["after"]]),
             ratio = sprintf("%.3f", best[["after"]] / best[["before"]]),
             identical = measured$identical, stringsAsFactors = FALSE)
}

engines_table <- function() {
  set.seed(1)
  n <- sized(20000L, 2000L)
  cols <- sized(40L, 14L)
  x <- data_matrix(n, cols, missing = 0.1) + rep(seq_len(cols) * 0.1, each = n)
  v <- numbers(sized(1e6, 1e4), missing = 0.1)
  clusters <- rep(1:2, length.out = ncol(x))
  p <- "present"
  print_table(list(
    side_by_side("vector_median", list(v, 1L, p)),
    side_by_side("vector_mode", list(v[seq_len(sized(1e5, 1e4))], 1L, 2000L, 1, 6, "nrd", 0.7, p)),
    side_by_side("pairdiff_mean", list(x, NULL, 10L, p)),
    side_by_side("pairdiff_median", list(x, NULL, 10L, p)),
    side_by_side("pairdiff_trimmedmean", list(x, NULL, 10L, 0.2, p)),
    side_by_side("pairdiff_madmean", list(x, NULL, 10L, 3, p)),
    side_by_side("pairdiff_mode", list(x, NULL, 10L, 200L, 1, 3, "nrd", 0.7, p)),
    side_by_side("velmora_median", list(x, clusters, 10L, 10L, p), copy_first = TRUE),
    side_by_side("velmora_mode", list(x, clusters, 10L, 200L, 1, 3, "nrd", 0.7, 10L, p),
                 copy_first = TRUE)
  ))
}

# The median engine where it is used most: the pairwise matrix of 5000 x 200
# without and with 10 % missing values, and the whole median normalisation
# of 20000 x 400 with 10 % missing. Beside them, what an R user would write
# instead, timed once in the same process: the lower-triangle loop of
# matrixStats::colMedians over the column differences, and a plain
# column-median subtraction (a simpler method, the cost floor of any median
# normalisation). "faster" is before / after; "offsets" the largest
# difference of the normalisations' offsets.
median_table <- function() {
  set.seed(2)
  n_rows <- sized(5000L, 1000L)
  n_cols <- sized(200L, 40L)
  loop <- function(x, na_rm) {
    for (j in 2:ncol(x)) matrixStats::colMedians(x[, seq_len(j - 1), drop = FALSE] - x[, j],
                                                 na.rm = na_rm)
  }
  row <- function(case, measured, alternative, alternative_seconds, offsets = NA_real_) {
    best <- c(before = measured$seconds[["before"]], after = measured$seconds[["after"]])
    data.frame(case = case, before = format_time(best[["before"]]),
               after = format_time(best[["after"]]),
               faster = sprintf("%.2fx", best[["before"]] / best[["after"]]),
               identical = measured$identical,
               offsets = if (is.na(offsets)) "" else format(offsets, digits = 2),
               alternative = alternative, alternative_time = format_time(alternative_seconds),
               `alternative / after` = sprintf("%.1f", alternative_seconds / best[["after"]]),
               check.names = FALSE, stringsAsFactors = FALSE)
  }
  rows <- list()
  for (missing in c(0, 0.1)) {
    x <- data_matrix(n_rows, n_cols, missing)
    na_mode <- if (missing > 0) "present" else "unchecked"
    measured <- alternate("pairdiff_median", list(x, NULL, 1L, na_mode))
    loop_seconds <- system.time(loop(x, missing > 0))[["elapsed"]]
    rows[[length(rows) + 1]] <- row(
      sprintf("pairwise, %d x %d, %s", n_rows, n_cols, if (missing > 0) "10% NA" else "no NA"),
      measured, "colMedians loop", loop_seconds)
  }
  x <- data_matrix(sized(20000L, 5000L), sized(400L, 60L), missing = 0.1, mean = 20)
  measured <- alternate("velmora_median", list(x, NULL, 10L, 10L, "present"), copy_first = TRUE)
  subtract_seconds <- system.time(
    x - rep(matrixStats::colMedians(x, na.rm = TRUE), each = nrow(x)))[["elapsed"]]
  rows[[length(rows) + 1]] <- row(
    sprintf("normalisation, %d x %d, 10%% NA", nrow(x), ncol(x)), measured,
    "column-median subtraction", subtract_seconds,
    offsets = max(abs(measured$values$before[[1]] - measured$values$after[[1]])))
  print_table(rows)
  cat(sprintf("matrixStats %s; load at the end %s\n", packageVersion("matrixStats"),
              load_average()))
}

# The graph solve's first step (building the weight and difference matrices,
# then one dense solve) against the first step and one reweighting step.
solve_table <- function() {
  sizes <- as.integer(strsplit(Sys.getenv("VELMORA_BENCH_SOLVE_SIZES", "1600"), ",")[[1]])
  rows <- list()
  for (c in sized(sizes, 200L)) {
    d <- routine("pairdiff_mean", data_matrix(50L, c), NULL, 1L, "unchecked")
    first <- side_by_side("solve_graph_laplacian", list(d, 0L), rounds = 3L)
    one_step <- side_by_side("solve_graph_laplacian", list(d, 1L), rounds = 3L)
    first$case <- sprintf("first step, c = %d", c)
    one_step$case <- sprintf("first step + 1 reweighting, c = %d", c)
    rows <- c(rows, list(first, one_step))
  }
  print_table(rows)
}

banner(sprintf("engines before (%s) and after (installed velmora %s), best of %d alternating rounds",
               revision, packageVersion("velmora"), rounds))
cat(sprintf("VELMORA_NUM_THREADS=%s; Rcpp %s, RcppArmadillo %s; %s\n",
            Sys.getenv("VELMORA_NUM_THREADS", "unset"), packageVersion("Rcpp"),
            packageVersion("RcppArmadillo"), La_library()))
if (part %in% c("all", "engines")) engines_table()
if (part %in% c("all", "median")) {
  if (Sys.getenv("VELMORA_NUM_THREADS") == "") Sys.setenv(VELMORA_NUM_THREADS = "2")
  banner(sprintf("the median engine before and after, VELMORA_NUM_THREADS=%s, best of %d",
                 Sys.getenv("VELMORA_NUM_THREADS"), rounds))
  median_table()
}
if (part %in% c("all", "solve")) {
  banner("graph solve: the first step, and the first step with one reweighting step")
  solve_table()
}
