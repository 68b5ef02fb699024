#ifndef VELMORA_VECTOR_UTILS_H
#define VELMORA_VECTOR_UTILS_H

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

std::size_t move_nonfinite_to_end(arma::Col<double>& values);
double median_in_partialvector(arma::Col<double>& values, int n);
void arma_vec_minmax(const arma::Col<double>& values, int n, double& min_value, double& max_value);

#endif
