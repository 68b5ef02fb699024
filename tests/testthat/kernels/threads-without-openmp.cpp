// Test-only module: the library's thread rule compiled without OpenMP, as
// on toolchains that lack it. Built by test-threads.R with the package's
// src/ on the include path.
#include <Rcpp.h>

#include "threads.cpp"

// [[Rcpp::export]]
Rcpp::List k_threads_without_openmp() {
  return Rcpp::List::create(Rcpp::Named("built_with_openmp") = built_with_openmp,
                            Rcpp::Named("count") = velmora_thread_count());
}
