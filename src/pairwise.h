#ifndef VELMORA_PAIRWISE_H
#define VELMORA_PAIRWISE_H

#include "arma_setup.h"
#include "interrupt.h"

#include <string>

// Pairwise difference matrices over a selection of columns: cell (r, s)
// estimates column r minus column s of the selection, the upper triangle is
// the negated lower one, the diagonal is 0 and NaN marks "no estimate".
// `poll` is asked on the calling thread while the workers run; once it
// answers true the workers stop between pairs and the engine throws
// `interrupted` after its region has closed.
arma::Mat<double> _pairwise_distance_mean(const arma::Mat<double>& x,
                                          const arma::Col<unsigned int>& col_indices,
                                          int min_value_count, bool has_nonfinite,
                                          interrupt_poll poll = never_interrupted);
arma::Mat<double> _pairwise_distance_median(const arma::Mat<double>& x,
                                            const arma::Col<unsigned int>& col_indices,
                                            int min_value_count, bool has_nonfinite,
                                            interrupt_poll poll = never_interrupted);
arma::Mat<double> _pairwise_distance_trimmedmean(const arma::Mat<double>& x,
                                                 const arma::Col<unsigned int>& col_indices,
                                                 int min_value_count, double trim,
                                                 bool has_nonfinite,
                                                 interrupt_poll poll = never_interrupted);
arma::Mat<double> _pairwise_distance_madmean(const arma::Mat<double>& x,
                                             const arma::Col<unsigned int>& col_indices,
                                             int min_value_count, double threshold_std,
                                             bool has_nonfinite,
                                             interrupt_poll poll = never_interrupted);
arma::Mat<double> _pairwise_distance_mode(const arma::Mat<double>& x,
                                          const arma::Col<unsigned int>& col_indices,
                                          int min_value_count, int n_bin, double adjust,
                                          double kernel_width_in_sd, std::string bandwidth_method,
                                          double mode_frac_maxdens, bool has_nonfinite,
                                          interrupt_poll poll = never_interrupted);

// The five measures, and the parameters their estimators read; each
// estimator reads only its own.
enum class measure { mean, median, trimmedmean, madmean, mode };

struct measure_parameters {
  int min_value_count;
  int n_bin;
  double adjust;
  double kernel_width_in_sd;
  std::string bandwidth_method;
  double mode_frac_maxdens;
  double trim;
  double threshold_std;
  bool has_nonfinite;
};

// The measure a name stands for; an unknown name is an invalid argument.
measure measure_named(const std::string& name);

// The pairwise engine of a measure.
arma::Mat<double> pairwise_of_measure(measure kind, const measure_parameters& parameters,
                                      const arma::Mat<double>& x,
                                      const arma::Col<unsigned int>& columns,
                                      interrupt_poll poll);

#endif
