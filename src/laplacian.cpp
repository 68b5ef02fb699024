#include "laplacian.h"

#include "estimators.h"
#include "pairwise.h"
#include "vector_utils.h"

#include <algorithm>
#include <stdexcept>

arma::Col<double> laplacian_solver(arma::Mat<double> L, arma::Col<double> b) {
  const arma::uword n = L.n_rows;
  // The rows of a Laplacian sum to zero, so its potentials are fixed only up
  // to a constant: pin the last node by dropping its row and column...
  const arma::Mat<double> A = L.submat(0, 0, n - 2, n - 2);
  const arma::Col<double> r = b.subvec(0, n - 2);
  // Default options: Armadillo picks the factorisation, estimates rcond and,
  // for a (nearly) singular system, warns on R's console and falls back to
  // the minimum-norm least-squares solution.
  const arma::Col<double> y = arma::solve(A, r);
  arma::Col<double> result(n, arma::fill::zeros);
  result.head(n - 1) = y;
  // ...then centre all potentials, the pinned one included.
  const double m = arma::mean(result);
  result -= m;
  return result;
}

arma::Col<double> _solve_graph_laplacian(arma::Mat<double> M, int niter_irls) {
  const arma::uword n = M.n_rows;
  arma::Mat<double> W(n, n, arma::fill::zeros);
  arma::Mat<double> D(n, n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword j = 0; j < n; ++j) {
      if (i == j) continue;
      const double v = M(i, j);
      if (is_finite_value(v)) {
        W(i, j) = 1.0;
        D(i, j) = v;
      }
    }
  }

  arma::Mat<double> L = arma::diagmat(arma::sum(W, 1)) - W;
  arma::Col<double> offsets = laplacian_solver(L, arma::sum(D, 1));

  // Each step reweights every edge by 1 / (|residual| + 0.0001): edges that
  // disagree with the current fit lose influence, pulling the fit towards
  // the least-absolute-deviation solution. A fixed number of steps, no
  // convergence test, so the work is known in advance.
  arma::Mat<double> omega(n, n);
  for (int step = 0; step < niter_irls; ++step) {
    Rcpp::checkUserInterrupt();
    for (arma::uword j = 0; j < n; ++j) {
      for (arma::uword i = 0; i < n; ++i) {
        const double residual = std::fabs(D(i, j) - (offsets[i] - offsets[j]));
        omega(i, j) = (1.0 / (residual + 0.0001)) * W(i, j);
      }
    }
    L = arma::diagmat(arma::sum(omega, 1)) - omega;
    offsets = laplacian_solver(L, arma::sum(omega % D, 1));
  }
  return offsets;
}

namespace {

// The measure's pairwise engine. Between clusters the MAD-trimmed mean uses
// a fixed window of one standard deviation instead of the caller's.
arma::Mat<double> pairwise_by_measure(const std::string& measure, const arma::Mat<double>& x,
                                      const arma::Col<unsigned int>& columns, bool between,
                                      int min_value_count, int n_bin, double adjust,
                                      double kernel_width_in_sd,
                                      const std::string& bandwidth_method,
                                      double mode_frac_maxdens, double trim,
                                      double threshold_std, bool has_nonfinite) {
  if (measure == "mean") {
    return _pairwise_distance_mean(x, columns, min_value_count, has_nonfinite);
  }
  if (measure == "median") {
    return _pairwise_distance_median(x, columns, min_value_count, has_nonfinite);
  }
  if (measure == "trimmedmean") {
    return _pairwise_distance_trimmedmean(x, columns, min_value_count, trim, has_nonfinite);
  }
  if (measure == "madmean") {
    return _pairwise_distance_madmean(x, columns, min_value_count,
                                      between ? 1.0 : threshold_std, has_nonfinite);
  }
  if (measure == "mode") {
    return _pairwise_distance_mode(x, columns, min_value_count, n_bin, adjust,
                                   kernel_width_in_sd, bandwidth_method, mode_frac_maxdens,
                                   has_nonfinite);
  }
  throw std::invalid_argument("'centeral_tendency_measure' unknown option/metric is provided");
}

}  // namespace

arma::Col<double> _velmora_normalization(arma::Mat<double>& x,
                                         const arma::Col<unsigned int>& clusters,
                                         std::string centeral_tendency_measure,
                                         int min_value_count, int n_bin, double adjust,
                                         double kernel_width_in_sd, std::string bandwidth_method,
                                         double mode_frac_maxdens, double trim,
                                         double threshold_std, int niter_irls,
                                         bool has_nonfinite) {
  const arma::Col<unsigned int> labels = arma::unique(clusters);
  const arma::uword n_clusters = labels.n_elem;
  arma::Col<double> offsets(x.n_cols, arma::fill::zeros);
  if (n_clusters == 0) return offsets;

  auto pairwise = [&](const arma::Mat<double>& data, const arma::Col<unsigned int>& columns,
                      bool between) {
    return pairwise_by_measure(centeral_tendency_measure, data, columns, between,
                               min_value_count, n_bin, adjust, kernel_width_in_sd,
                               bandwidth_method, mode_frac_maxdens, trim, threshold_std,
                               has_nonfinite);
  };

  arma::Mat<double> representatives;
  if (n_clusters >= 2) representatives.set_size(x.n_rows, n_clusters);

  for (arma::uword k = 0; k < n_clusters; ++k) {
    Rcpp::checkUserInterrupt();
    const arma::Col<unsigned int> members = arma::find(clusters == labels[k]);
    const arma::uword q = members.n_elem;
    if (q == 1) {
      if (n_clusters == 1) return offsets;
      representatives.col(k) = x.col(members[0]);
      continue;
    }
    const arma::Col<double> within =
        _solve_graph_laplacian(pairwise(x, members, false), niter_irls);
    for (arma::uword j = 0; j < q; ++j) {
      offsets[members[j]] = within[j];
      x.col(members[j]) -= within[j];
    }
    if (n_clusters == 1) return offsets;
    // A cluster is represented by the row-wise 20% trimmed mean of its
    // normalised members, asking for more values as the cluster grows.
    const int representative_min_count = std::min(static_cast<int>(q / 2), 3);
    representatives.col(k) =
        trimmedmean_rows_of_columns(x, members, representative_min_count, has_nonfinite, 0.2);
  }

  Rcpp::checkUserInterrupt();
  const arma::Col<unsigned int> all_clusters =
      arma::regspace<arma::Col<unsigned int>>(0, n_clusters - 1);
  const arma::Col<double> between =
      _solve_graph_laplacian(pairwise(representatives, all_clusters, true), niter_irls);
  for (arma::uword k = 0; k < n_clusters; ++k) {
    const arma::Col<unsigned int> members = arma::find(clusters == labels[k]);
    for (arma::uword j = 0; j < members.n_elem; ++j) {
      x.col(members[j]) -= between[k];
      offsets[members[j]] += between[k];
    }
  }
  return offsets;
}
