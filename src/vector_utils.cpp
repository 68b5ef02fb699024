#include "vector_utils.h"

#include <algorithm>
#include <utility>

// A two-ended swap partition. Later sums and position scans read the values
// in the order this exact procedure leaves them, so it must not be replaced
// by std::partition or a stable variant.
std::size_t move_nonfinite_to_end(arma::Col<double>& values) {
  double* v = values.memptr();
  std::size_t i = 0;
  std::size_t j = values.n_elem;
  for (;;) {
    while (i < j && is_finite_value(v[i])) ++i;
    if (i == j) return i;
    --j;
    while (j > i && !is_finite_value(v[j])) --j;
    if (j == i) return i;
    std::swap(v[i], v[j]);
    ++i;
  }
}

// Selection instead of sorting: linear expected time, in place. The
// arrangement std::nth_element leaves behind is read by later steps of some
// estimators, so the selection algorithm is part of their results.
double median_in_partialvector(arma::Col<double>& values, int n) {
  double* v = values.memptr();
  const int h = n / 2;
  std::nth_element(v, v + h, v + n);
  if (n % 2 == 1) return v[h];
  double lower_max = v[0];
  for (int i = 1; i < h; ++i) {
    if (v[i] > lower_max) lower_max = v[i];
  }
  return (v[h] + lower_max) * 0.5;
}

void arma_vec_minmax(const arma::Col<double>& values, int n, double& min_value, double& max_value) {
  const double* v = values.memptr();
  min_value = DBL_MAX;
  max_value = -DBL_MAX;
  for (int i = 0; i < n; ++i) {
    if (min_value > v[i]) min_value = v[i];
    if (v[i] > max_value) max_value = v[i];
  }
}
