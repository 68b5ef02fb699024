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
# ("engines" or "solve") runs one of the two tables, by default both. With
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

# Best of `rounds` alternating rounds of each side, in seconds, and whether
# both sides gave the same bits (a normalisation compares its offsets and
# the normalised copy).
side_by_side <- function(name, args, copy_first = FALSE, rounds = get("rounds", globalenv())) {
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
  best <- apply(times, 2, min)
  data.frame(case = name, before = format_time(best[["before"]]),
             after = format_time(best[["after"]]),
             ratio = sprintf("%.3f", best[["after"]] / best[["before"]]),
             identical = same, stringsAsFactors = FALSE)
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
if (part %in% c("all", "solve")) {
  banner("graph solve: the first step, and the first step with one reweighting step")
  solve_table()
}
