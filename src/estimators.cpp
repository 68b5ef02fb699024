#include "estimators.h"

#include "density.h"
#include "selection.h"
#include "values.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The prologue every kernel shares: set non-finite values aside when asked
// to, and count what remains. Returns -1 when that is too few for an estimate.
int usable_count(arma::Col<double>& values, int min_value_count, bool has_nonfinite) {
  const int n = has_nonfinite ? static_cast<int>(move_nonfinite_to_end(values))
                              : static_cast<int>(values.n_elem);
  return (n < min_value_count || n < 1) ? -1 : n;
}

void check_kernel_trim(double trim) {
  if (!(trim >= 0.0 && trim < 0.5)) {
    throw std::invalid_argument(
        "'trim' must be a value between 0 and 0.5 (i.e. at 0.5 one would trim 50% from both "
        "sides, ergo there are no data to be used)");
  }
}

// Armadillo's mean() of the head view: its summation order and its running
// mean fallback for an overflowing sum (two values of 1e308 average to 1e308).
double mean_of_head(const arma::Col<double>& values, int n) {
  return arma::mean(values.head(n));
}

void select(double* v, int first, int nth, int last) {
  partial_selection(v + first, v + nth, v + last);
}

// The fewest finite values for which a bracketed median stands in for the
// kernel; fewer give the kernel's NaN through the plain path.
std::size_t least_finite(int min_value_count) {
  return static_cast<std::size_t>(std::max(min_value_count, 1));
}

// The median of |values[i] - center| over the first n values (n >= 3), worked
// out in `scratch`. The window walk of the MAD-trimmed mean reads the
// arrangement of `values` that its first selection left, so that vector is
// only read here; of the deviations only their median's value is wanted.
double median_absolute_deviation(const arma::Col<double>& values, int n, double center,
                                 arma::Col<double>& scratch) {
  const absolute_deviations deviation{values.memptr(), center};
  double mad = 0.0;
  if (quick_median(deviation, n, scratch.memptr(), 1, true, mad)) return mad;
  double* dev = scratch.memptr();
  for (int i = 0; i < n; ++i) dev[i] = deviation(i);
  return median_in_partialvector(scratch, n);
}

}  // namespace

double _mean_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite) {
  const int n = usable_count(values, min_value_count, has_nonfinite);
  if (n < 0) return missing_estimate();
  if (n == 1) return values[0];
  return mean_of_head(values, n);
}

double _median_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite) {
  const int n = usable_count(values, min_value_count, has_nonfinite);
  if (n < 0) return missing_estimate();
  if (n == 1) return values[0];
  if (n == 2) return (values[0] + values[1]) * 0.5;
  return median_in_partialvector(values, n);
}

// Only the median's value is read, so a bracketed selection may stand in for
// the kernel; where it declines, the kernel runs as usual.
double median_of_values(const arma::Col<double>& x, int min_value_count, bool has_nonfinite) {
  // Of a long vector only the first few percent of this buffer are ever
  // written, so only those pages are ever backed by memory.
  arma::Col<double> kept(x.n_elem, arma::fill::none);
  double median = 0.0;
  if (quick_median(stored_values{x.memptr()}, x.n_elem, kept.memptr(),
                   least_finite(min_value_count), !has_nonfinite, median)) {
    return median;
  }
  arma::Col<double> values(x);
  return _median_vector(values, min_value_count, has_nonfinite);
}

double median_of_differences(const double* minuend, const double* subtrahend,
                             arma::Col<double>& difference, int min_value_count,
                             bool has_nonfinite, value_kinds kinds) {
  const column_differences values{minuend, subtrahend};
  const std::size_t n = difference.n_elem;
  double* kept = difference.memptr();
  const std::size_t least = least_finite(min_value_count);
  double median = 0.0;
  bool decided = false;
  switch (kinds) {
    case value_kinds::finite:
      decided =
          quick_median<value_kinds::finite>(values, n, kept, least, !has_nonfinite, median);
      break;
    case value_kinds::finite_or_nan:
      decided = quick_median<value_kinds::finite_or_nan>(values, n, kept, least,
                                                         !has_nonfinite, median);
      break;
    case value_kinds::any:
      decided = quick_median(values, n, kept, least, !has_nonfinite, median);
      break;
  }
  if (decided) return median;
  fill_difference(minuend, subtrahend, difference);
  return _median_vector(difference, min_value_count, has_nonfinite);
}

double _trimmedmean_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite,
                           double trim) {
  check_kernel_trim(trim);
  const int n = usable_count(values, min_value_count, has_nonfinite);
  if (n < 0) return missing_estimate();
  if (n == 1) return values[0];
  if (n == 2) return (values[0] + values[1]) * 0.5;
  const int k = static_cast<int>(std::floor(static_cast<double>(n) * trim));
  if (k == 0) return mean_of_head(values, n);
  if (2 * k >= n) return missing_estimate();
  // Two selections put the k smallest values in front and the k largest at
  // the back; the mean then reads the middle in the order they leave.
  double* v = values.memptr();
  select(v, 0, k, n);
  select(v, k + 1, n - k, n);
  return arma::mean(values.subvec(k, n - k - 1));
}

double _madmean_vector(arma::Col<double>& values, arma::Col<double>& scratch, int min_value_count,
                       bool has_nonfinite, double threshold_std) {
  const int n = usable_count(values, min_value_count, has_nonfinite);
  if (n < 0) return missing_estimate();
  if (n == 1) return values[0];
  if (n == 2) return (values[0] + values[1]) * 0.5;
  const double med = median_in_partialvector(values, n);
  if (n == 3) return med;
  const double mad = median_absolute_deviation(values, n, med, scratch);
  const double* v = values.memptr();
  // 1.4826 turns the MAD into a standard deviation for normal data.
  const double s = (mad * 1.4826) * threshold_std;
  const double lower = med - s;
  const double upper = s + med;
  // A window this narrow holds (near) copies of the median only.
  if (upper - lower < 1e-05) return med;
  // The window mean is accumulated in extended precision and rounded once.
  long double sum = 0.0L;
  long double count = 0.0L;
  for (int i = 0; i < n; ++i) {
    if (lower <= v[i] && v[i] <= upper) {
      sum += v[i];
      count += 1.0L;
    }
  }
  return static_cast<double>(sum / count);
}

bool outlier_scan_progressive(arma::Col<double>& values, int n, double tail_fraction,
                              int& lo_index, int& hi_index) {
  lo_index = 0;
  hi_index = 0;
  const int hi = static_cast<int>(std::floor((1.0 - tail_fraction) * n));
  if (hi == 0) return false;
  const int lo = static_cast<int>(std::floor(n * tail_fraction));
  double* v = values.memptr();
  select(v, 0, lo, n);
  select(v, lo + 1, hi, n);
  lo_index = lo;
  hi_index = hi;
  const double spread = v[hi] - v[lo];
  if (spread < 1e-05) return false;
  // Extend each quantile outward over the neighbours (in the arrangement the
  // selections left) that lie within half the spread of it.
  const double reach = spread * 0.5;
  for (int j = lo - 1; j >= 0; --j) {
    if (v[lo] - v[j] > reach) break;
    lo_index = j;
  }
  for (int i = hi + 1; i < n; ++i) {
    if (v[i] - v[hi] > reach) break;
    hi_index = i;
  }
  return true;
}

namespace {

// Tail fractions for samples of 50 or more: the larger the sample, the
// further out the retained range reaches.
void quantile_fractions(int n, double& pl, double& pu) {
  if (n < 500) { pl = 0.05;  pu = 0.95;  return; }
  if (n < 600) { pl = 0.045; pu = 0.955; return; }
  if (n < 700) { pl = 0.04;  pu = 0.96;  return; }
  if (n < 800) { pl = 0.035; pu = 0.965; return; }
  if (n < 900) { pl = 0.03;  pu = 0.97;  return; }
  pl = 0.025;
  pu = 0.975;
}

// Small samples get a grid reaching beyond their retained range. Bounds are
// widened by magnitude: multiplying a negative lower bound by 0.7 (or a
// negative upper bound by 1.4) would move it inward, narrowing or inverting
// the grid of what is usually a sample of column differences. For bounds
// >= 0 this is exactly lower * 0.7 and upper * 1.4.
void widen_small_sample_grid(double& lower, double& upper) {
  lower = (lower >= 0.0) ? lower * 0.7 : lower * 1.3;
  upper = (upper >= 0.0) ? upper * 1.4 : upper * 0.6;
}

}  // namespace

double _mode_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite,
                    double adjust, double kernel_width_in_sd, int n_bin,
                    std::string bandwidth_method, double mode_frac_maxdens, vector_path path,
                    density_workspace& workspace) {
  const int n = usable_count(values, min_value_count, has_nonfinite);
  if (n < 0) return missing_estimate();
  if (n == 1) return values[0];
  if (n == 2) return (values[0] + values[1]) * 0.5;
  if (n <= 5) return median_in_partialvector(values, n);

  double* v = values.memptr();
  int lo = 0;
  int hi = n - 1;
  double lower = 0.0;
  double upper = 0.0;
  if (bandwidth_method == "nrd_fastest") {
    arma_vec_minmax(values, n, lower, upper);
  } else if (n <= 49) {
    if (!outlier_scan_progressive(values, n, 0.2, lo, hi)) return (v[hi] + v[lo]) * 0.5;
    lower = v[lo];
    upper = v[hi];
  } else {
    double pl = 0.0, pu = 0.0;
    quantile_fractions(n, pl, pu);
    lo = static_cast<int>(std::floor(pl * n));
    hi = static_cast<int>(std::floor(n * pu));
    select(v, 0, lo, n);
    select(v, lo + 1, hi, n);
    lower = v[lo];
    upper = v[hi];
  }

  double range = upper - lower;
  if (range < 1e-05) return (upper + lower) * 0.5;
  if (n <= 49) {
    widen_small_sample_grid(lower, upper);
    range = upper - lower;
  }
  // Only a positive, finite range defines a grid (an overflowing spread or
  // unscreened NaN can break that); there is no density mode without one.
  if (!(range > 0.0) || !is_finite_value(range)) return missing_estimate();

  double scale = arma::stddev(values.subvec(lo, hi));
  if (bandwidth_method == "nrd") {
    // The interquartile scale guards the bandwidth against heavy tails.
    const int q1 = static_cast<int>(std::floor(0.25 * n));
    const int q3 = static_cast<int>(std::floor(0.75 * n));
    if (q1 > lo) select(v, lo + 1, q1, n);
    select(v, q1 + 1, q3, n);
    const double s_iqr = (v[q3] - v[q1]) / 1.34;
    if (s_iqr < scale) scale = s_iqr;
  }

  double grid_step = 0.0;
  linear_binning(values, lo, hi, lower, range, n_bin, grid_step, workspace.binned);
  return mode_from_binned_data(workspace.binned, lower, grid_step, hi - lo + 1, scale,
                               kernel_width_in_sd, adjust, mode_frac_maxdens, path, workspace);
}

double _mode_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite,
                    double adjust, double kernel_width_in_sd, int n_bin,
                    std::string bandwidth_method, double mode_frac_maxdens, vector_path path) {
  density_workspace workspace;
  return _mode_vector(values, min_value_count, has_nonfinite, adjust, kernel_width_in_sd, n_bin,
                      bandwidth_method, mode_frac_maxdens, path, workspace);
}

arma::Col<double> trimmedmean_rows_of_shifted_columns(const arma::Mat<double>& x,
                                                      const arma::Col<unsigned int>& columns,
                                                      const arma::Col<double>& shifts,
                                                      int min_value_count, bool has_nonfinite,
                                                      double trim) {
  check_kernel_trim(trim);
  const arma::uword n_rows = x.n_rows;
  const arma::uword n_cols = columns.n_elem;
  arma::Col<double> result(n_rows);
  arma::Col<double> row(n_cols);
  // Decided once for the matrix, whatever the number of finite values per row.
  const bool trimmed = static_cast<double>(n_cols) * trim >= 1.0;
  for (arma::uword i = 0; i < n_rows; ++i) {
    // x - shift rounds as the column's own subtraction would, so the
    // representative is the one of the normalised columns to the bit.
    for (arma::uword j = 0; j < n_cols; ++j) row[j] = x(i, columns[j]) - shifts[j];
    result[i] = trimmed ? _trimmedmean_vector(row, min_value_count, has_nonfinite, trim)
                        : _mean_vector(row, min_value_count, has_nonfinite);
  }
  return result;
}

arma::Col<double> _trimmedmean_matrixrows(const arma::Mat<double>& matrix, int min_value_count,
                                          bool has_nonfinite, double trim) {
  arma::Col<unsigned int> all_columns(matrix.n_cols);
  for (arma::uword j = 0; j < matrix.n_cols; ++j) all_columns[j] = j;
  // Subtracting zero leaves every double as it is, -0 and NaN included.
  const arma::Col<double> no_shifts(matrix.n_cols, arma::fill::zeros);
  return trimmedmean_rows_of_shifted_columns(matrix, all_columns, no_shifts, min_value_count,
                                             has_nonfinite, trim);
}
