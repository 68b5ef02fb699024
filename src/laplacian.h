#ifndef VELMORA_LAPLACIAN_H
#define VELMORA_LAPLACIAN_H

#include "arma_setup.h"

#include <string>

// Zero-mean node potentials of a weighted graph Laplacian system.
arma::Col<double> laplacian_solver(arma::Mat<double> L, arma::Col<double> b);

// One offset per row of a pairwise difference matrix, fitted by iteratively
// reweighted least squares towards the least-absolute-deviation fit.
arma::Col<double> _solve_graph_laplacian(arma::Mat<double> M, int niter_irls);

// Normalises the columns of `x` in place, within clusters and then between
// them, and returns the offset removed from each column.
arma::Col<double> _velmora_normalization(arma::Mat<double>& x,
                                         const arma::Col<unsigned int>& clusters,
                                         std::string centeral_tendency_measure,
                                         int min_value_count, int n_bin, double adjust,
                                         double kernel_width_in_sd, std::string bandwidth_method,
                                         double mode_frac_maxdens, double trim,
                                         double threshold_std, int niter_irls,
                                         bool has_nonfinite);

#endif
