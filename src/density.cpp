#include "density.h"

#include "values.h"

#include <cmath>

arma::Col<double> linear_binning(const arma::Col<double>& values, int first, int last,
                                 double grid_start, double grid_range, int n_bin,
                                 double& grid_step) {
  arma::Col<double> binned(n_bin, arma::fill::zeros);
  grid_step = grid_range / (n_bin - 1);
  const double r = 1.0 / grid_step;
  if (last < first) return binned;
  const double last_point = n_bin - 1;
  for (int i = first; i <= last; ++i) {
    const double p = (values[i] - grid_start) * r;
    if (p < 0) {
      binned[0] += 1.0;
    } else if (p >= last_point) {
      binned[n_bin - 1] += 1.0;
    } else if (p == p) {
      // Split the unit weight between the two neighbouring grid points.
      const int j = static_cast<int>(std::floor(p));
      const double f = p - j;
      binned[j] = (1.0 - f) + binned[j];
      binned[j + 1] = binned[j + 1] + f;
    }
    // A position that is not a number (unscreened NaN data, whose estimate
    // is unspecified) has no place on the grid and adds no weight.
  }
  return binned;
}

arma::Col<double> gauss_kernel(double bandwidth, int n_values, double kernel_width_in_sd,
                               double grid_step) {
  const double r = 1.0 / bandwidth;
  // The half-width is capped in floating point before it becomes an integer:
  // a huge bandwidth against a fine grid must not overflow the conversion.
  // Without a usable half-width there is no kernel, and so no peak.
  const double reach = std::ceil((bandwidth * kernel_width_in_sd) / grid_step);
  if (!(reach >= 0.0)) return arma::Col<double>();
  const double cap = n_values - 1;
  const int m = static_cast<int>(reach < cap ? reach : cap);

  arma::Col<double> offsets(2 * m + 1);
  offsets[m] = 0.0;
  for (int i = 1; i <= m; ++i) {
    const double u = (i * grid_step) * r;
    offsets[m + i] = u;
    offsets[m - i] = u;
  }
  // Standard normal density at the offsets, not normalised to sum 1.
  // 2.5066282746310007 is sqrt(2 pi) rounded up by one unit in the last place
  // from the computed root, which the weights are defined with.
  return arma::exp((offsets % offsets) * -0.5) / 2.5066282746310007;
}

namespace {

// Direct convolution of the binned weights with the kernel, followed by the
// peak search: only a strictly greater density moves the peak, so the lowest
// of equal maxima wins, and with no positive density the peak stays at 0.
// When `density` is given it receives the density at every grid point.
arma::uword convolve_and_find_peak(const arma::Col<double>& binned,
                                   const arma::Col<double>& kernel, double* density,
                                   double& best) {
  const long long n = binned.n_elem;
  const long long k = kernel.n_elem;
  const long long h = k / 2;
  const double* b = binned.memptr();
  const double* w = kernel.memptr();
  best = 0.0;
  arma::uword index = 0;
  for (long long i = 0; i < n; ++i) {
    const long long j_first = (h - i > 0) ? h - i : 0;
    const long long j_end = (n - i + h < k) ? n - i + h : k;
    double sum = 0.0;
    for (long long j = j_first; j < j_end; ++j) sum += b[i - h + j] * w[j];
    if (density != nullptr) density[i] = sum;
    if (sum > best) {
      index = static_cast<arma::uword>(i);
      best = sum;
    }
  }
  return index;
}

}  // namespace

double fast_kde_mode(const arma::Col<double>& binned, const arma::Col<double>& kernel) {
  if (binned.n_elem == 0 || kernel.n_elem == 0) return missing_estimate();
  double best = 0.0;
  return static_cast<double>(convolve_and_find_peak(binned, kernel, nullptr, best));
}

double fast_kde_modeareamean(const arma::Col<double>& binned, arma::Col<double>& density,
                             const arma::Col<double>& kernel, double mode_frac_maxdens) {
  if (binned.n_elem == 0 || kernel.n_elem == 0) return missing_estimate();
  double best = 0.0;
  const arma::uword index = convolve_and_find_peak(binned, kernel, density.memptr(), best);
  if (!(mode_frac_maxdens < 1.0)) return static_cast<double>(index);

  // Centre of mass of the connected region around the peak that stays above
  // the threshold; each walk ends at the first grid point not above it.
  const double threshold = mode_frac_maxdens * best;
  const long long n = binned.n_elem;
  double weighted = index * best;
  double total = best;
  for (long long i = static_cast<long long>(index) + 1; i < n && density[i] > threshold; ++i) {
    total = total + density[i];
    weighted = weighted + density[i] * i;
  }
  for (long long i = static_cast<long long>(index) - 1; i >= 0 && density[i] > threshold; --i) {
    total = total + density[i];
    weighted = weighted + density[i] * i;
  }
  return weighted / total;
}

double mode_from_binned_data(const arma::Col<double>& binned, double grid_start, double grid_step,
                             int n_values, double scale, double kernel_width_in_sd, double adjust,
                             double mode_frac_maxdens) {
  // Normal-reference bandwidth 1.06 s n^(-1/5), scaled by `adjust`.
  const double bandwidth = (std::pow(n_values, -0.2) * (1.06 * scale)) * adjust;
  const arma::Col<double> kernel = gauss_kernel(bandwidth, n_values, kernel_width_in_sd, grid_step);
  double peak = 0.0;
  if (mode_frac_maxdens >= 1.0) {
    peak = fast_kde_mode(binned, kernel);
  } else {
    arma::Col<double> density(binned.n_elem);
    peak = fast_kde_modeareamean(binned, density, kernel, mode_frac_maxdens);
  }
  // Grid index p stands for grid_start + p * grid_step; the reported
  // location lies half a step above it.
  return ((peak * grid_step) + grid_start) + grid_step * 0.5;
}
