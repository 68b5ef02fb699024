#ifndef VELMORA_ESTIMATORS_H
#define VELMORA_ESTIMATORS_H

#include "arma_setup.h"
#include "density.h"
#include "values.h"

#include <string>

// Central-tendency kernels over one value vector. Each may reorder `values`
// (callers that need their data again pass a copy) and returns NaN when
// fewer than `min_value_count` usable values remain.
double _mean_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite);
double _median_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite);
// The median kernel over a vector that stays as it is (no copy is made
// unless the full selection is needed).
double median_of_values(const arma::Col<double>& x, int min_value_count, bool has_nonfinite);
// The median kernel over the differences minuend[k] - subtrahend[k] of two
// columns as long as `difference`, which serves as working storage;
// `kinds` says what the differences can be.
double median_of_differences(const double* minuend, const double* subtrahend,
                             arma::Col<double>& difference, int min_value_count,
                             bool has_nonfinite, value_kinds kinds);
double _trimmedmean_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite,
                           double trim);
double _madmean_vector(arma::Col<double>& values, arma::Col<double>& scratch, int min_value_count,
                       bool has_nonfinite, double threshold_std);
double _mode_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite,
                    double adjust, double kernel_width_in_sd, int n_bin,
                    std::string bandwidth_method, double mode_frac_maxdens, vector_path path,
                    density_workspace& workspace);
double _mode_vector(arma::Col<double>& values, int min_value_count, bool has_nonfinite,
                    double adjust, double kernel_width_in_sd, int n_bin,
                    std::string bandwidth_method, double mode_frac_maxdens,
                    vector_path path = chosen_vector_path());

bool outlier_scan_progressive(arma::Col<double>& values, int n, double tail_fraction,
                              int& lo_index, int& hi_index);

// Row-wise trimmed means of a matrix, and of a selection of its columns
// less one shift per selected column (read in place, so a cluster's
// representative needs no gathered or normalised copy).
arma::Col<double> _trimmedmean_matrixrows(const arma::Mat<double>& matrix, int min_value_count,
                                          bool has_nonfinite, double trim);
arma::Col<double> trimmedmean_rows_of_shifted_columns(const arma::Mat<double>& x,
                                                      const arma::Col<unsigned int>& columns,
                                                      const arma::Col<double>& shifts,
                                                      int min_value_count, bool has_nonfinite,
                                                      double trim);

#endif
