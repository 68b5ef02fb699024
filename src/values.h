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

// What a set of values can be, as far as is known for certain: finite only;
// finite or NaN; or anything, infinities included. Each kind includes the
// ones before it.
enum class value_kinds { finite, finite_or_nan, any };

inline value_kinds wider_kinds(value_kinds a, value_kinds b) { return a > b ? a : b; }

// What the differences of a column with another can be, as far as this
// column decides: finite where every value is finite and at most half the
// largest double in size (two such differ by a finite amount), finite or
// NaN where some values are NaN besides, anything otherwise. The
// differences of two columns are of the wider kind of the two.
value_kinds kinds_in_differences(const double* column, std::size_t n);

std::size_t move_nonfinite_to_end(arma::Col<double>& values);
void arma_vec_minmax(const arma::Col<double>& values, int n, double& min_value, double& max_value);

#endif
