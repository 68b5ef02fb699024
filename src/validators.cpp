// Parameter checks of the entry functions and the conversion of R's column
// selections and cluster labels into native index vectors.
#include "validators.h"

#include "values.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// Throws instead of returning, and [[noreturn]] tells the compiler so, which is why
// has_nonfinite_for_mode() can end on a call to it without a return value.
[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

// Finite first, then the lower bound, then the upper bound; a NaN fails the
// finiteness test because every comparison with it is false.
void require_in_range(double value, double lower, double upper, bool upper_inclusive,
                      const char* message) {
  if (!is_finite_value(value) || lower > value) reject(message);
  // The upper limit itself passes only when inclusive: 5.0 is accepted for 'adjust', while 0.5 is
  // rejected for 'trim'.
  if (upper_inclusive ? value > upper : value >= upper) reject(message);
}

// Only "check" reads the values. "unchecked" and "present" are taken at the caller's word, so
// "unchecked" answers false even where a NaN is stored. An empty input under "check" also gives
// false.
bool has_nonfinite_for_mode(const double* values, std::size_t n, const std::string& na_mode) {
  if (na_mode == "unchecked") return false;
  if (na_mode == "present") return true;
  if (na_mode == "check") {
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_finite_value(values[i])) return true;
    }
    return false;
  }
  reject("'na_mode' must be either of; unchecked , present , check");
}

// Rcpp coerces a vector of another numeric type to integer here, so the checks that follow always
// see ints, with NA as the most negative one.
Rcpp::IntegerVector as_integer_vector(SEXP given) { return Rcpp::IntegerVector(given); }

}  // namespace

void require_min_value_count(int min_value_count) {
  if (min_value_count <= 0) reject("'min_value_count' must be a finite integer >= 1");
}

void validate_matrix_nonempty(const arma::Mat<double>& x) {
  if (x.n_rows <= 1 || x.n_cols <= 1) reject("data matrix must have at least 2 columns and rows");
}

bool validate_namode_vec(const arma::Col<double>& x, std::string na_mode) {
  return has_nonfinite_for_mode(x.memptr(), x.n_elem, na_mode);
}

// The matrix is scanned as one flat run of n_elem values, so a single non-finite value in any
// column makes the answer true for the whole matrix.
bool validate_namode_mat(const arma::Mat<double>& x, std::string na_mode) {
  return has_nonfinite_for_mode(x.memptr(), x.n_elem, na_mode);
}

void validate_mode_bwmethod(std::string bandwidth_method) {
  if (bandwidth_method != "nrd" && bandwidth_method != "nrd_fast" &&
      bandwidth_method != "nrd_fastest") {
    reject("'bandwidth_method' must be either of; nrd , nrd_fast , nrd_fastest");
  }
}

void validate_trim(double trim) {
  require_in_range(trim, 0.0, 0.5, false,
                   "'trim' must be a finite number >= 0 and < 0.5. At/near 0.5 you will remove "
                   "all data (~50% from low- and high-end) ! Typical values are 0.1~0.3");
}

// True means too few values, not a valid parameter: 2 values with a minimum of 3 give true, 3
// values give false. A minimum below 1 throws before the comparison.
bool validate_minvaluecount(int n_values, int min_value_count) {
  require_min_value_count(min_value_count);
  return min_value_count > n_values;
}

// Subtracting 25 maps 25 to 0 and 10000 to 9975, which both pass. 24 wraps round to 4294967295 and
// NA becomes 2147483623, so both exceed 9975 and are rejected.
void validate_density_nbin(int n_bin) {
  // One unsigned comparison covers both bounds, and R's integer NA too.
  if (static_cast<unsigned int>(n_bin) - 25u > 9975u) {
    reject("'n_bin' parameter for density computation must be a finite integer >= 25 and "
           "<= 10000");
  }
}

void validate_density_adjust(double adjust) {
  require_in_range(adjust, 0.05, 5.0, true,
                   "'adjust' parameter for density computation must be a finite number >= 0.05 "
                   "and <= 5");
}

void validate_density_kernelwidth(double kernel_width_in_sd) {
  require_in_range(kernel_width_in_sd, 1.0, 6.0, true,
                   "'kernel_width_in_sd' parameter for density computation must be a finite "
                   "number >= 1 and <= 6");
}

void validate_density_fracmaxdens(double mode_frac_maxdens) {
  require_in_range(mode_frac_maxdens, 0.3, 1.0, true,
                   "'mode_frac_maxdens' parameter for density computation must be a finite "
                   "number >= 0.3 and <= 1");
}

void validate_madmeanthreshold(double threshold_std) {
  require_in_range(threshold_std, 0.1, 50.0, true,
                   "'threshold_std' parameter for MAD-trimmed mean must be a finite number >= "
                   "0.1 and <= 50");
}

// With an infinite upper limit the second range test cannot fail for a finite value, so finiteness
// and the lower bound decide.
void validate_niterirls(double niter_irls) {
  require_in_range(niter_irls, 0.0, std::numeric_limits<double>::infinity(), true,
                   "'niter_irls' parameter must be an integer >= 0");
}

arma::Col<unsigned int> validate_column_selection(int ncol,
                                                  Rcpp::Nullable<Rcpp::IntegerVector> cols) {
  // NULL selects every column and returns before the minimum of two selected columns is tested.
  if (cols.isNull()) {
    arma::Col<unsigned int> all(ncol);
    for (int j = 0; j < ncol; ++j) all[j] = j;
    return all;
  }
  const Rcpp::IntegerVector given = as_integer_vector(cols.get());
  // Sorting a copy puts duplicates side by side and the extremes at the ends, while `given` keeps
  // the caller's order for the result.
  std::vector<int> sorted(given.begin(), given.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    reject("'cols' may not contain duplicates");
  }
  // R's integer NA is the most negative int, so it fails the lower bound.
  if (!sorted.empty() && (sorted.front() < 1 || sorted.back() > ncol)) {
    reject("'cols' must contain integer values, NA/NaN/Infinite values not allowed. R-style "
           "indexes (1-based) are expected, so the smallest accepted value is 1 and the largest "
           "is ncol(x)");
  }
  // An empty selection passes the duplicate and range checks and is rejected here.
  if (given.size() < 2) reject("'cols' must contain at least 2 values");
  arma::Col<unsigned int> indices(given.size());
  // The caller's order is kept: columns 3, 1 become 2, 0. The range check above ensures that the
  // subtraction never goes below 0.
  for (R_xlen_t k = 0; k < given.size(); ++k) indices[k] = given[k] - 1;
  return indices;
}

arma::Col<unsigned int> validate_clusters(int ncol, Rcpp::Nullable<Rcpp::IntegerVector> clusters) {
  // Without clusters every column gets label 1, so all of them form one group.
  if (clusters.isNull()) return arma::Col<unsigned int>(ncol, arma::fill::ones);
  const Rcpp::IntegerVector given = as_integer_vector(clusters.get());
  if (static_cast<int>(given.size()) != ncol) {
    reject("'clusters' must be NULL, indicating there are no clusters / sample groups, or a "
           "vector with positive integers of same length as the number of columns in x");
  }
  arma::Col<unsigned int> labels(ncol);
  for (int j = 0; j < ncol; ++j) labels[j] = static_cast<unsigned int>(given[j]);
  for (int j = 0; j < ncol; ++j) {
    // The labels are already unsigned, so a stored -1 reads as 4294967295. Casting back to int
    // makes negatives and NA fail the test along with zero. Gaps between labels are accepted: 5,
    // 9, 5 is returned unchanged.
    if (static_cast<int>(labels[j]) < 1) {
      reject("'clusters' must contain only positive integer values (not NA, not negative, not "
             "zero)");
    }
  }
  return labels;
}
