#include "normalisation.h"

#include "estimators.h"
#include "laplacian.h"
#include "pairwise.h"

#include <algorithm>

arma::Col<double> _velmora_normalization(arma::Mat<double>& x,
                                         const arma::Col<unsigned int>& clusters,
                                         std::string centeral_tendency_measure,
                                         int min_value_count, int n_bin, double adjust,
                                         double kernel_width_in_sd, std::string bandwidth_method,
                                         double mode_frac_maxdens, double trim,
                                         double threshold_std, int niter_irls,
                                         bool has_nonfinite, interrupt_poll poll) {
  const measure_parameters within_clusters{min_value_count, n_bin, adjust,
                                           kernel_width_in_sd, bandwidth_method,
                                           mode_frac_maxdens, trim, threshold_std,
                                           has_nonfinite};
  // Between clusters the MAD-trimmed mean uses a fixed window of one
  // standard deviation instead of the caller's.
  measure_parameters between_clusters = within_clusters;
  between_clusters.threshold_std = 1.0;

  const arma::Col<unsigned int> labels = arma::unique(clusters);
  const arma::uword n_clusters = labels.n_elem;
  arma::Col<double> offsets(x.n_cols, arma::fill::zeros);
  if (n_clusters == 0) return offsets;

  // The measure's name is looked up when the first pairwise matrix is
  // wanted, so that a call which needs none (one column) never refuses it.
  bool measure_known = false;
  measure kind = measure::mean;
  auto pairwise = [&](const measure_parameters& parameters, const arma::Mat<double>& data,
                      const arma::Col<unsigned int>& columns) {
    if (!measure_known) {
      kind = measure_named(centeral_tendency_measure);
      measure_known = true;
    }
    return pairwise_of_measure(kind, parameters, data, columns, poll);
  };

  arma::Mat<double> representatives;
  if (n_clusters >= 2) representatives.set_size(x.n_rows, n_clusters);

  // `x` is written only after the last point where an interrupt can stop
  // the run, so that an interrupted call leaves it as it was (it may be the
  // caller's own matrix). Clusters share no column, so each cluster's
  // estimates read its columns as given either way, and each column gets
  // the same two subtractions, in the same order, as if written at once.
  arma::Col<double> within_offsets(x.n_cols, arma::fill::zeros);
  for (arma::uword k = 0; k < n_clusters; ++k) {
    stop_if_interrupted(poll);
    const arma::Col<unsigned int> members = arma::find(clusters == labels[k]);
    const arma::uword q = members.n_elem;
    if (q == 1) {
      if (n_clusters == 1) return offsets;
      representatives.col(k) = x.col(members[0]);
      continue;
    }
    const arma::Col<double> within =
        _solve_graph_laplacian(pairwise(within_clusters, x, members), niter_irls, poll);
    for (arma::uword j = 0; j < q; ++j) within_offsets[members[j]] = within[j];
    if (n_clusters == 1) break;
    // A cluster is represented by the row-wise 20% trimmed mean of its
    // normalised members, asking for more values as the cluster grows.
    const int representative_min_count = std::min(static_cast<int>(q / 2), 3);
    representatives.col(k) = trimmedmean_rows_of_shifted_columns(
        x, members, within, representative_min_count, has_nonfinite, 0.2);
  }

  arma::Col<double> between(n_clusters, arma::fill::zeros);
  if (n_clusters >= 2) {
    stop_if_interrupted(poll);
    const arma::Col<unsigned int> all_clusters =
        arma::regspace<arma::Col<unsigned int>>(0, n_clusters - 1);
    between = _solve_graph_laplacian(pairwise(between_clusters, representatives, all_clusters),
                                     niter_irls, poll);
  }
  for (arma::uword k = 0; k < n_clusters; ++k) {
    const arma::Col<unsigned int> members = arma::find(clusters == labels[k]);
    for (arma::uword j = 0; j < members.n_elem; ++j) {
      const arma::uword column = members[j];
      x.col(column) -= within_offsets[column];
      offsets[column] = within_offsets[column];
      if (n_clusters >= 2) {
        x.col(column) -= between[k];
        offsets[column] += between[k];
      }
    }
  }
  return offsets;
}
