#ifndef VELMORA_VALUES_H
#define VELMORA_VALUES_H

#include "arma_setup.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>

// One finiteness test for the whole library: a NaN fails it because every
// comparison with NaN is false.
inline bool is_finite_value(double v) { return std::fabs(v) <= DBL_MAX; }

// The "no estimate" result: the plain quiet NaN, never R's NA payload.
inline double missing_estimate() { return std::numeric_limits<double>::quiet_NaN(); }

// The element-wise difference of two columns of equal length, in one pass
// over their contiguous storage.
inline void fill_difference(const double* minuend, const double* subtrahend,
                            arma::Col<double>& difference) {
  double* d = difference.memptr();
  const arma::uword n = difference.n_elem;
  for (arma::uword k = 0; k < n; ++k) d[k] = minuend[k] - subtrahend[k];
}

std::size_t move_nonfinite_to_end(arma::Col<double>& values);
void arma_vec_minmax(const arma::Col<double>& values, int n, double& min_value, double& max_value);

#endif
