// Test-only module: the package's own sources compiled together with thin
// exports for the kernels that no registered routine reaches. Built by
// helper-kernels.R with the package's src/ on the include path.
// [[Rcpp::depends(RcppArmadillo)]]
// [[Rcpp::plugins(openmp)]]
#include "values.cpp"
#include "selection.cpp"
#include "estimators.cpp"
#include "density.cpp"
#include "threads.cpp"
#include "pairwise.cpp"
#include "laplacian.cpp"
#include "normalisation.cpp"
#include "validators.cpp"

namespace {
// R's only integer type is signed, so each unsigned index is cast. The numbers keep the base they
// have in C++, with no 1 added for R.
Rcpp::IntegerVector as_r_indices(const arma::Col<unsigned int>& v) {
  Rcpp::IntegerVector out(v.n_elem);
  for (arma::uword i = 0; i < v.n_elem; ++i) out[i] = static_cast<int>(v[i]);
  return out;
}
// Copying the range gives a plain R vector; Rcpp's default wrapping of an Armadillo column would
// attach dimensions n by 1.
Rcpp::NumericVector as_r_vector(const arma::Col<double>& v) {
  return Rcpp::NumericVector(v.begin(), v.end());
}
}  // namespace

// [[Rcpp::export]]
Rcpp::List k_move_nonfinite_to_end(arma::Col<double> values) {
  // The count goes out as a double because a std::size_t can exceed R's integer range. For 1, NA,
  // 3, Inf, 5 the scans swap positions 1 and 4, then meet at position 3: the count is 3 and the
  // values come back as 1, 5, 3, Inf, NA.
  const double count = static_cast<double>(move_nonfinite_to_end(values));
  return Rcpp::List::create(Rcpp::Named("values") = as_r_vector(values),
                            Rcpp::Named("count") = count);
}

// [[Rcpp::export]]
double k_median_in_partialvector(arma::Col<double> values, int n) {
  // Only the first n values take part. n must be at least 1, as v[0] is read even for n = 0, and
  // that prefix must hold no NaN, which would break the ordering std::nth_element needs. With 5,
  // 1, 4, 2 and n = 4, position 2 gets 4, the greatest value before it is 2, and the result is 3.
  return median_in_partialvector(values, n);
}

// [[Rcpp::export]]
Rcpp::NumericVector k_arma_vec_minmax(arma::Col<double> values, int n) {
  double lo = 0.0, hi = 0.0;
  // Both results are overwritten in any case. With n = 0, or with nothing but NaN, they come back
  // as DBL_MAX and -DBL_MAX, the starting values of the scan.
  arma_vec_minmax(values, n, lo, hi);
  return Rcpp::NumericVector::create(lo, hi);
}

// [[Rcpp::export]]
double k_mean_vector(arma::Col<double> values, int min_value_count, bool has_nonfinite) {
  return _mean_vector(values, min_value_count, has_nonfinite);
}

// [[Rcpp::export]]
double k_median_vector(arma::Col<double> values, int min_value_count, bool has_nonfinite) {
  return _median_vector(values, min_value_count, has_nonfinite);
}

// [[Rcpp::export]]
double k_trimmedmean_vector(arma::Col<double> values, int min_value_count, bool has_nonfinite,
                            double trim) {
  return _trimmedmean_vector(values, min_value_count, has_nonfinite, trim);
}

// [[Rcpp::export]]
double k_madmean_vector(arma::Col<double> values, int min_value_count, bool has_nonfinite,
                        double threshold_std) {
  // This kernel takes its working vector from the caller. A new one of the same length for each
  // call keeps one test's contents out of the next.
  arma::Col<double> scratch(values.n_elem);
  return _madmean_vector(values, scratch, min_value_count, has_nonfinite, threshold_std);
}

// [[Rcpp::export]]
double k_mode_vector(arma::Col<double> values, int min_value_count, bool has_nonfinite,
                     double adjust, double kernel_width_in_sd, int n_bin,
                     std::string bandwidth_method, double mode_frac_maxdens) {
  return _mode_vector(values, min_value_count, has_nonfinite, adjust, kernel_width_in_sd, n_bin,
                      bandwidth_method, mode_frac_maxdens);
}

// [[Rcpp::export]]
Rcpp::NumericVector k_trimmedmean_matrixrows(const arma::Mat<double>& m, int min_value_count,
                                             bool has_nonfinite, double trim) {
  return as_r_vector(_trimmedmean_matrixrows(m, min_value_count, has_nonfinite, trim));
}

// [[Rcpp::export]]
Rcpp::List k_outlier_scan_progressive(arma::Col<double> values, int n, double tail_fraction) {
  // -1 is no valid position, so limits the scan leaves unwritten can be told from real ones in R.
  int lo = -1, hi = -1;
  // The scan needs a statement of its own: C++ does not fix the order in which function arguments
  // are evaluated, so a call inside List::create could run after lo, hi and values had been read.
  const bool found = outlier_scan_progressive(values, n, tail_fraction, lo, hi);
  return Rcpp::List::create(Rcpp::Named("found") = found, Rcpp::Named("lo") = lo,
                            Rcpp::Named("hi") = hi, Rcpp::Named("values") = as_r_vector(values));
}

// [[Rcpp::export]]
Rcpp::List k_linear_binning(const arma::Col<double>& values, int first, int last,
                            double grid_start, double grid_range, int n_bin) {
  double grid_step = 0.0;
  // grid_step is filled in by this call, so the list that reports it is built afterwards.
  const arma::Col<double> binned =
      linear_binning(values, first, last, grid_start, grid_range, n_bin, grid_step);
  return Rcpp::List::create(Rcpp::Named("binned") = as_r_vector(binned),
                            Rcpp::Named("grid_step") = grid_step);
}

// [[Rcpp::export]]
Rcpp::NumericVector k_gauss_kernel(double bandwidth, int n_values, double kernel_width_in_sd,
                                   double grid_step) {
  return as_r_vector(gauss_kernel(bandwidth, n_values, kernel_width_in_sd, grid_step));
}

// [[Rcpp::export]]
double k_fast_kde_mode(const arma::Col<double>& binned, const arma::Col<double>& kernel) {
  return fast_kde_mode(binned, kernel);
}

// [[Rcpp::export]]
Rcpp::List k_fast_kde_modeareamean(const arma::Col<double>& binned,
                                   const arma::Col<double>& kernel, double mode_frac_maxdens) {
  // One density entry per bin, zeroed first so that any entry the kernel does not write reads as 0
  // in R.
  arma::Col<double> density(binned.n_elem, arma::fill::zeros);
  const double index = fast_kde_modeareamean(binned, density, kernel, mode_frac_maxdens);
  return Rcpp::List::create(Rcpp::Named("index") = index,
                            Rcpp::Named("density") = as_r_vector(density));
}

// [[Rcpp::export]]
double k_mode_from_binned_data(const arma::Col<double>& binned, double grid_start,
                               double grid_step, int n_values, double scale,
                               double kernel_width_in_sd, double adjust,
                               double mode_frac_maxdens) {
  return mode_from_binned_data(binned, grid_start, grid_step, n_values, scale, kernel_width_in_sd,
                               adjust, mode_frac_maxdens);
}

// [[Rcpp::export]]
Rcpp::IntegerVector k_column_indices(int ncol, Rcpp::Nullable<Rcpp::IntegerVector> cols) {
  return as_r_indices(validate_column_selection(ncol, cols));
}

// [[Rcpp::export]]
Rcpp::IntegerVector k_clusters(int ncol, Rcpp::Nullable<Rcpp::IntegerVector> clusters) {
  return as_r_indices(validate_clusters(ncol, clusters));
}

// [[Rcpp::export]]
bool k_validate_minvaluecount(int n_values, int min_value_count) {
  return validate_minvaluecount(n_values, min_value_count);
}

// [[Rcpp::export]]
bool k_validate_namode_mat(const arma::Mat<double>& x, std::string na_mode) {
  return validate_namode_mat(x, na_mode);
}

// [[Rcpp::export]]
void k_validate_niterirls(double niter_irls) { validate_niterirls(niter_irls); }

// [[Rcpp::export]]
Rcpp::NumericVector k_laplacian_solver(arma::Mat<double> L, arma::Col<double> b) {
  return as_r_vector(laplacian_solver(L, b));
}

// [[Rcpp::export]]
Rcpp::NumericVector k_normalization(arma::Mat<double> x, Rcpp::IntegerVector clusters,
                                    std::string measure, int min_value_count,
                                    double threshold_std, int niter_irls, bool has_nonfinite) {
  arma::Col<unsigned int> labels(clusters.size());
  // The labels skip validate_clusters() here, so the caller must pass non-negative ones: the
  // conversion to unsigned wraps, and an NA would arrive as 2147483648.
  for (R_xlen_t j = 0; j < clusters.size(); ++j) labels[j] = clusters[j];
  // The constants between min_value_count and threshold_std are fixed for this export, so tests
  // can vary only what its signature lists.
  return as_r_vector(_velmora_normalization(x, labels, measure, min_value_count, 200, 1.0, 3.0,
                                            "nrd", 1.0, 0.2, threshold_std, niter_irls,
                                            has_nonfinite));
}

namespace {
// Whether a route decided the median of `values`, and the median it gave.
template <typename Route>
Rcpp::List median_by_route(const arma::Col<double>& values, Route route) {
  // Room for every value, in case a route keeps them all.
  arma::Col<double> kept(values.n_elem);
  // This 0 is only a placeholder: the median means something only where "decided" is true.
  double median = 0.0;
  const bool decided = route(stored_values{values.memptr()}, values.n_elem, kept.memptr(), median);
  return Rcpp::List::create(Rcpp::Named("decided") = decided, Rcpp::Named("median") = median);
}
}  // namespace

// [[Rcpp::export]]
Rcpp::List k_bracketed_median(const arma::Col<double>& values, int least_finite,
                              bool all_finite) {
  // The lambda binds the two conditions by copy, which gives this route the four-argument form
  // median_by_route() calls.
  return median_by_route(values, [=](const stored_values& v, std::size_t n, double* kept,
                                     double& median) {
    return bracketed_median(v, n, kept, least_finite, all_finite, median);
  });
}

// [[Rcpp::export]]
Rcpp::List k_quick_median(const arma::Col<double>& values, int least_finite, bool all_finite) {
  return median_by_route(values, [=](const stored_values& v, std::size_t n, double* kept,
                                     double& median) {
    return quick_median(v, n, kept, least_finite, all_finite, median);
  });
}

// [[Rcpp::export]]
double k_median_absolute_deviation(const arma::Col<double>& values, double center) {
  // The input is const, so the deviations need storage of their own, one per value.
  arma::Col<double> scratch(values.n_elem);
  return median_absolute_deviation(values, static_cast<int>(values.n_elem), center, scratch);
}

// [[Rcpp::export]]
Rcpp::List k_serial_limits() {
  return Rcpp::List::create(Rcpp::Named("columns") = static_cast<int>(serial_column_limit),
                            Rcpp::Named("values") = serial_value_limit);
}

// The arrangement partial_selection() leaves, and std::nth_element's;
// positions are 0-based.
// [[Rcpp::export]]
Rcpp::List k_partial_selection(arma::Col<double> values, int first, int nth) {
  // The copy must be taken before partial_selection() rearranges the values in place; both
  // algorithms have to start from the same order for their results to be comparable.
  arma::Col<double> standard(values);
  const int n = static_cast<int>(values.n_elem);
  // Both first and nth count from the start of the vector, with first <= nth. For first = 2 and
  // nth = 5, positions 0 and 1 stay out of the selection and position 5 receives the fourth
  // smallest of the rest.
  partial_selection(values.memptr() + first, values.memptr() + nth, values.memptr() + n);
  std::nth_element(standard.memptr() + first, standard.memptr() + nth, standard.memptr() + n);
  return Rcpp::List::create(Rcpp::Named("ours") = as_r_vector(values),
                            Rcpp::Named("standard") = as_r_vector(standard));
}

// Values that drive std::nth_element's pivots to the worst choices, so that
// its depth limit runs out and its heap fallback runs: McIlroy's adversary
// decides each comparison as it comes, keeping values undecided ("gas") as
// long as it can and fixing the pivot candidate low.
// [[Rcpp::export]]
Rcpp::NumericVector k_adversarial_values(int n, int nth) {
  // At most n values are ever fixed, as 0 ... n - 1, so n itself compares greater than each of
  // them.
  const int gas = n;
  std::vector<int> value(n, gas);
  int solid = 0;
  int candidate = 0;
  // The selection permutes indices, not values, so the comparison knows which element it is asked
  // about and a value stays tied to its original position.
  std::vector<int> items(n);
  for (int i = 0; i < n; ++i) items[i] = i;
  std::nth_element(items.begin(), items.begin() + nth, items.end(), [&](int x, int y) {
    // Two undecided values cannot be ordered, so one is fixed at the next number, the candidate if
    // it is involved. With n = 4 and candidate 0, comparing 1 with 2 sets value[2] to 0 and leaves
    // 1 undecided.
    if (value[x] == gas && value[y] == gas) value[x == candidate ? x : y] = solid++;
    // An undecided element that meets a fixed one is probably the pivot, as a pivot is compared
    // again and again. It is remembered so that the next undecided element it meets fixes it low.
    if (value[x] == gas) {
      candidate = x;
    } else if (value[y] == gas) {
      candidate = y;
    }
    // Answers stay true later on: a fixed value never changes, and one fixed afterwards gets a
    // larger number, just as it compared greater while undecided.
    return value[x] < value[y];
  });
  Rcpp::NumericVector out(n);
  // Elements still undecided take the remaining numbers, so the result is a permutation of 0 ... n
  // - 1. No two of them were ever compared, so their order contradicts no answer, and selecting
  // the same nth from these values repeats the same comparisons.
  for (int i = 0; i < n; ++i) out[i] = value[i] == gas ? solid++ : value[i];
  return out;
}
