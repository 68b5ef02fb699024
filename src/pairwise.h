#ifndef VELMORA_PAIRWISE_H
#define VELMORA_PAIRWISE_H

#include "arma_setup.h"

#include <string>

// Pairwise difference matrices over a selection of columns: cell (r, s)
// estimates column r minus column s of the selection, the upper triangle is
// the negated lower one, the diagonal is 0 and NaN marks "no estimate".
arma::Mat<double> _pairwise_distance_mean(const arma::Mat<double>& x,
                                          const arma::Col<unsigned int>& col_indices,
                                          int min_value_count, bool has_nonfinite);
arma::Mat<double> _pairwise_distance_median(const arma::Mat<double>& x,
                                            const arma::Col<unsigned int>& col_indices,
                                            int min_value_count, bool has_nonfinite);
arma::Mat<double> _pairwise_distance_trimmedmean(const arma::Mat<double>& x,
                                                 const arma::Col<unsigned int>& col_indices,
                                                 int min_value_count, double trim,
                                                 bool has_nonfinite);
arma::Mat<double> _pairwise_distance_madmean(const arma::Mat<double>& x,
                                             const arma::Col<unsigned int>& col_indices,
                                             int min_value_count, double threshold_std,
                                             bool has_nonfinite);
arma::Mat<double> _pairwise_distance_mode(const arma::Mat<double>& x,
                                          const arma::Col<unsigned int>& col_indices,
                                          int min_value_count, int n_bin, double adjust,
                                          double kernel_width_in_sd, std::string bandwidth_method,
                                          double mode_frac_maxdens, bool has_nonfinite);

#endif
