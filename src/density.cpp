#include "density.h"

#include "values.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

void linear_binning(const arma::Col<double>& values, int first, int last, double grid_start,
                    double grid_range, int n_bin, double& grid_step, arma::Col<double>& binned) {
  binned.zeros(n_bin);
  grid_step = grid_range / (n_bin - 1);
  const double r = 1.0 / grid_step;
  if (last < first) return;
  const double last_point = n_bin - 1;
  for (int i = first; i <= last; ++i) {
    const double p = (values[i] - grid_start) * r;
    if (p < 0) {
      binned[0] += 1.0;
    } else if (p >= last_point) {
      binned[n_bin - 1] += 1.0;
    } else if (p == p) {
      // Split the unit weight between the two neighbouring grid points; the
      // position is not negative here, so truncation is its floor.
      const int j = static_cast<int>(p);
      const double f = p - j;
      binned[j] = (1.0 - f) + binned[j];
      binned[j + 1] = binned[j + 1] + f;
    }
    // A position that is not a number (unscreened NaN data, whose estimate
    // is unspecified) has no place on the grid and adds no weight.
  }
}

arma::Col<double> linear_binning(const arma::Col<double>& values, int first, int last,
                                 double grid_start, double grid_range, int n_bin,
                                 double& grid_step) {
  arma::Col<double> binned;
  linear_binning(values, first, last, grid_start, grid_range, n_bin, grid_step, binned);
  return binned;
}

void gauss_kernel(double bandwidth, int n_values, double kernel_width_in_sd, double grid_step,
                  arma::Col<double>& kernel) {
  const double r = 1.0 / bandwidth;
  // The half-width is capped in floating point before it becomes an integer:
  // a huge bandwidth against a fine grid must not overflow the conversion.
  // Without a usable half-width there is no kernel, and so no peak.
  const double reach = std::ceil((bandwidth * kernel_width_in_sd) / grid_step);
  if (!(reach >= 0.0)) {
    kernel.reset();
    return;
  }
  const double cap = n_values - 1;
  const int m = static_cast<int>(reach < cap ? reach : cap);

  // Standard normal density at offsets of i grid steps, in bandwidths, not
  // normalised to sum 1. 2.5066282746310007 is sqrt(2 pi) rounded up by one
  // unit in the last place from the computed root, which the weights are
  // defined with. The offsets on both sides are the same number, so each
  // weight is computed once and stands on both sides.
  kernel.set_size(2 * m + 1);
  kernel[m] = std::exp((0.0 * 0.0) * -0.5) / 2.5066282746310007;
  for (int i = 1; i <= m; ++i) {
    const double u = (i * grid_step) * r;
    const double weight = std::exp((u * u) * -0.5) / 2.5066282746310007;
    kernel[m + i] = weight;
    kernel[m - i] = weight;
  }
}

arma::Col<double> gauss_kernel(double bandwidth, int n_values, double kernel_width_in_sd,
                               double grid_step) {
  arma::Col<double> kernel;
  gauss_kernel(bandwidth, n_values, kernel_width_in_sd, grid_step, kernel);
  return kernel;
}

vector_path chosen_vector_path() {
  const char* forced = std::getenv("VELMORA_VECTOR_PATH");
  if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return vector_path::baseline;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (__builtin_cpu_supports("avx2")) return vector_path::avx2;
#endif
  return vector_path::baseline;
}

namespace {

// Vectors of two and of four doubles, as the compiler (GCC and Clang) has them.
template <int lanes>
struct vector_of;
template <>
struct vector_of<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct vector_of<4> {
  typedef double type __attribute__((vector_size(32)));
};

// The density at grid points block by block, `lanes` points to a vector:
// each point still adds its terms in ascending order, starting from 0, so
// its sum is the same number as one point at a time, but the blocks' sums do
// not wait on each other. `padded` holds the binned weights with h zeros
// before them and enough after them for the last block; a zero weight adds
// exactly nothing to a sum (the sums are never -0), so the terms over
// zeros, which the plain sum leaves out, change no bit. Terms whose weights
// are zero for every point of a block are skipped: before the first
// non-zero weight and after the last one (padded indices first_weight and
// last_weight).
template <int lanes>
inline __attribute__((always_inline)) void convolve_blocks(const double* padded, long n,
                                                           const double* w, long k,
                                                           long first_weight, long last_weight,
                                                           double* density) {
  typedef typename vector_of<lanes>::type lane_vector;
  // Four vectors of sums at a time, each in a register of its own.
  constexpr long width = 4 * lanes;
  lane_vector bins0, bins1, bins2, bins3;
  lane_vector weight = {};
  for (long i = 0; i < n; i += width) {
    lane_vector sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
    const long j_first = std::max(first_weight - i - (width - 1), 0L);
    const long j_last = std::min(last_weight - i, k - 1);
    for (long j = j_first; j <= j_last; ++j) {
      const double* bins = padded + i + j;
      for (int l = 0; l < lanes; ++l) weight[l] = w[j];
      std::memcpy(&bins0, bins, sizeof bins0);
      std::memcpy(&bins1, bins + lanes, sizeof bins1);
      std::memcpy(&bins2, bins + 2 * lanes, sizeof bins2);
      std::memcpy(&bins3, bins + 3 * lanes, sizeof bins3);
      sum0 = sum0 + bins0 * weight;
      sum1 = sum1 + bins1 * weight;
      sum2 = sum2 + bins2 * weight;
      sum3 = sum3 + bins3 * weight;
    }
    std::memcpy(density + i, &sum0, sizeof sum0);
    std::memcpy(density + i + lanes, &sum1, sizeof sum1);
    std::memcpy(density + i + 2 * lanes, &sum2, sizeof sum2);
    std::memcpy(density + i + 3 * lanes, &sum3, sizeof sum3);
  }
}

// Each path is compiled for its own instructions; the processor decides at
// run time which one it can take. On x86 neither contracts a multiply and an
// add into one rounding, as the one-at-a-time sum never did: the baseline
// has no such instruction, and the wider path is not given one (AVX2
// without FMA). Where the baseline has one, the compiler treats each lane's
// sum as it treated the one-at-a-time sum.
constexpr long widest_block = 16;

void convolve_baseline(const double* padded, long n, const double* w, long k, long first_weight,
                       long last_weight, double* density) {
  convolve_blocks<2>(padded, n, w, k, first_weight, last_weight, density);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("avx2"))) void convolve_avx2(const double* padded, long n, const double* w,
                                                   long k, long first_weight, long last_weight,
                                                   double* density) {
  convolve_blocks<4>(padded, n, w, k, first_weight, last_weight, density);
}
#endif

// Direct convolution of the binned weights with the kernel, followed by the
// peak search: only a strictly greater density moves the peak, so the lowest
// of equal maxima wins, and with no positive density the peak stays at 0.
// `smoothing` holds the padded weights, then the density of whole blocks, to
// which `smoothed` points afterwards.
arma::uword convolve_and_find_peak(const arma::Col<double>& binned,
                                   const arma::Col<double>& kernel, vector_path path,
                                   std::vector<double>& smoothing, const double*& smoothed,
                                   double& best) {
  const long n = binned.n_elem;
  const long k = kernel.n_elem;
  const long h = k / 2;
  const long blocks_end = (n + widest_block - 1) / widest_block * widest_block;
  smoothing.assign(static_cast<std::size_t>(blocks_end + 2 * h + blocks_end), 0.0);
  double* padded = smoothing.data();
  double* density = padded + blocks_end + 2 * h;
  const double* b = binned.memptr();
  long first_weight = 0;
  long last_weight = -1;
  for (long t = 0; t < n; ++t) {
    padded[h + t] = b[t];
    if (b[t] != 0.0) {
      if (last_weight < 0) first_weight = h + t;
      last_weight = h + t;
    }
  }
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (path == vector_path::avx2) {
    convolve_avx2(padded, n, kernel.memptr(), k, first_weight, last_weight, density);
  } else {
    convolve_baseline(padded, n, kernel.memptr(), k, first_weight, last_weight, density);
  }
#else
  convolve_baseline(padded, n, kernel.memptr(), k, first_weight, last_weight, density);
#endif
  best = 0.0;
  arma::uword index = 0;
  for (long i = 0; i < n; ++i) {
    if (density[i] > best) {
      index = static_cast<arma::uword>(i);
      best = density[i];
    }
  }
  smoothed = density;
  return index;
}

// Centre of mass of the connected region around the peak that stays above
// mode_frac_maxdens times its density; each walk ends at the first grid
// point not above it.
double peak_region_centre(const double* density, long long n, arma::uword index, double best,
                          double mode_frac_maxdens) {
  const double threshold = mode_frac_maxdens * best;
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

}  // namespace

double fast_kde_mode(const arma::Col<double>& binned, const arma::Col<double>& kernel,
                     vector_path path) {
  if (binned.n_elem == 0 || kernel.n_elem == 0) return missing_estimate();
  std::vector<double> smoothing;
  const double* smoothed = nullptr;
  double best = 0.0;
  return static_cast<double>(
      convolve_and_find_peak(binned, kernel, path, smoothing, smoothed, best));
}

double fast_kde_modeareamean(const arma::Col<double>& binned, arma::Col<double>& density,
                             const arma::Col<double>& kernel, double mode_frac_maxdens,
                             vector_path path) {
  if (binned.n_elem == 0 || kernel.n_elem == 0) return missing_estimate();
  std::vector<double> smoothing;
  const double* smoothed = nullptr;
  double best = 0.0;
  const arma::uword index = convolve_and_find_peak(binned, kernel, path, smoothing, smoothed, best);
  std::copy(smoothed, smoothed + binned.n_elem, density.memptr());
  if (!(mode_frac_maxdens < 1.0)) return static_cast<double>(index);
  return peak_region_centre(smoothed, binned.n_elem, index, best, mode_frac_maxdens);
}

double mode_from_binned_data(const arma::Col<double>& binned, double grid_start, double grid_step,
                             int n_values, double scale, double kernel_width_in_sd, double adjust,
                             double mode_frac_maxdens, vector_path path,
                             density_workspace& workspace) {
  // Normal-reference bandwidth 1.06 s n^(-1/5), scaled by `adjust`.
  const double bandwidth = (std::pow(n_values, -0.2) * (1.06 * scale)) * adjust;
  arma::Col<double>& kernel = workspace.kernel;
  gauss_kernel(bandwidth, n_values, kernel_width_in_sd, grid_step, kernel);
  // The highest grid point itself, or the centre of the region around it;
  // without weights or a kernel there is no peak.
  double peak = missing_estimate();
  if (binned.n_elem != 0 && kernel.n_elem != 0) {
    const double* smoothed = nullptr;
    double best = 0.0;
    const arma::uword index =
        convolve_and_find_peak(binned, kernel, path, workspace.smoothing, smoothed, best);
    peak = (mode_frac_maxdens < 1.0)
               ? peak_region_centre(smoothed, binned.n_elem, index, best, mode_frac_maxdens)
               : static_cast<double>(index);
  }
  // Grid index p stands for grid_start + p * grid_step; the reported
  // location lies half a step above it.
  return ((peak * grid_step) + grid_start) + grid_step * 0.5;
}

double mode_from_binned_data(const arma::Col<double>& binned, double grid_start, double grid_step,
                             int n_values, double scale, double kernel_width_in_sd, double adjust,
                             double mode_frac_maxdens, vector_path path) {
  density_workspace workspace;
  return mode_from_binned_data(binned, grid_start, grid_step, n_values, scale,
                               kernel_width_in_sd, adjust, mode_frac_maxdens, path, workspace);
}
