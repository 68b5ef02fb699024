# Calls every routine, every measure and the non-finite paths inside this one
# R process, so that tools/memcheck.sh can watch it under valgrind or with a
# sanitizer build: the bad-input sweep and the reproducibility calls of the
# test suite, then the mode estimator over every bandwidth method and sample
# size. These check no results; they only have to finish. Test files named
# as arguments (such as "pairwise" for test-pairwise.R) run afterwards, in
# this process too; their expectations are reported, not enforced, since
# valgrind computes long double at double precision.
library(velmora)

definitions <- function(file) {
  env <- new.env()
  for (e in parse(file.path("tests", "testthat", file))) {
    if (!identical(e[[1]], as.name("test_that"))) eval(e, env)
  }
  env
}

sweep <- definitions("test-bad-input.R")
outcomes <- eval(sweep$sweep_program, c(sweep$sweep_data, progress = nullfile()))
cat("bad-input sweep:", nrow(outcomes), "calls\n")
print(table(outcomes$outcome))

reproducibility <- definitions("test-reproducibility.R")
runs <- eval(reproducibility$reproducibility_program, reproducibility$reproducibility_data)
cat("reproducibility calls:", length(runs), "routines, twice each\n")

# The mode estimator's small-sample tail scan, its three bandwidth methods
# and its screening of non-finite values.
set.seed(1)
for (n in c(1, 2, 3, 5, 8, 13, 40, 200)) {
  v <- rnorm(n)
  v[seq_len(n) %% 4 == 0] <- c(NaN, Inf, -Inf, NA)[seq_len(n %/% 4) %% 4 + 1]
  x <- matrix(c(v, rev(v), v * 2, v + 1), n)
  for (method in c("nrd", "nrd_fast", "nrd_fastest")) {
    for (na_mode in c("unchecked", "present", "check")) {
      .Call("_velmora_vector_mode", v, 1L, 25L, 0.05, 1, method, 0.3, na_mode)
      .Call("_velmora_vector_mode", v, 2L, 10000L, 5, 6, method, 1, na_mode)
      if (n >= 2) {
        .Call("_velmora_pairdiff_mode", x, NULL, 1L, 60L, 1, 3, method, 0.5, na_mode)
        y <- x + 0
        .Call("_velmora_velmora_mode", y, c(1L, 1L, 2L, 2L), 1L, 60L, 1, 3, method, 0.5, 2L,
              na_mode)
      }
    }
  }
}
cat("mode estimator: done\n")

for (name in commandArgs(trailingOnly = TRUE)) {
  results <- as.data.frame(testthat::test_file(
    file.path("tests", "testthat", paste0("test-", name, ".R")),
    package = "velmora", load_package = "installed", reporter = "silent", stop_on_failure = FALSE
  ))
  cat(sprintf("test-%s.R: %d expectations passed, %d failed\n", name, sum(results$passed),
              sum(results$failed)))
  for (test in results$test[results$failed > 0 | results$error]) cat("  failed:", test, "\n")
}
