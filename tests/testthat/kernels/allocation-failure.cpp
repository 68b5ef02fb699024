// Test-only module: the pairwise engine compiled with a per-thread
// allocation that fails on demand, so that a failure inside the parallel
// region can be provoked. Built by helper-allocation-failure.R with the
// package's src/ on the include path.
// [[Rcpp::depends(RcppArmadillo)]]
// [[Rcpp::plugins(openmp)]]
#include "arma_setup.h"

#include <new>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// The thread of the team whose allocation of the named vector fails.
int failing_thread = -1;
std::string failing_vector;

void allocate_or_fail(arma::Col<double>& vector, arma::uword n, const char* name) {
#ifdef _OPENMP
  const int thread = omp_get_thread_num();
#else
  const int thread = 0;
#endif
  if (thread == failing_thread && failing_vector == name) throw std::bad_alloc();
  vector.set_size(n);
}

}  // namespace

#define VELMORA_ALLOCATE_THREAD_VECTOR(vector, n) allocate_or_fail(vector, n, #vector)

#include "values.cpp"
#include "selection.cpp"
#include "estimators.cpp"
#include "density.cpp"
#include "threads.cpp"
#include "pairwise.cpp"

// The pairwise matrix over all columns of `x` with the MAD-trimmed mean,
// whose threads allocate both a "difference" and a "scratch" vector.
// [[Rcpp::export]]
arma::Mat<double> k_pairwise_failing_allocation(const arma::Mat<double>& x, int thread,
                                                std::string vector) {
  failing_thread = thread;
  failing_vector = vector;
  const arma::Col<unsigned int> all =
      arma::regspace<arma::Col<unsigned int>>(0, x.n_cols - 1);
  return _pairwise_distance_madmean(x, all, 1, 3.0, false);
}
