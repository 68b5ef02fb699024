#ifndef VELMORA_VALIDATORS_H
#define VELMORA_VALIDATORS_H

#include "arma_setup.h"

#include <string>

// Parameter checks shared by the entry functions. Each returns normally or
// throws std::invalid_argument with a message naming the parameter as the R
// user knows it.
void require_min_value_count(int min_value_count);
void validate_matrix_nonempty(const arma::Mat<double>& x);
bool validate_namode_vec(const arma::Col<double>& x, std::string na_mode);
bool validate_namode_mat(const arma::Mat<double>& x, std::string na_mode);
void validate_mode_bwmethod(std::string bandwidth_method);
void validate_trim(double trim);
bool validate_minvaluecount(int n_values, int min_value_count);
void validate_density_nbin(int n_bin);
void validate_density_adjust(double adjust);
void validate_density_kernelwidth(double kernel_width_in_sd);
void validate_density_fracmaxdens(double mode_frac_maxdens);
void validate_madmeanthreshold(double threshold_std);
void validate_niterirls(double niter_irls);

// R-side column selections and cluster labels, checked, as native index
// vectors: the selected columns (all of `ncol` for NULL) 0-based.
arma::Col<unsigned int> validate_column_selection(int ncol,
                                                  Rcpp::Nullable<Rcpp::IntegerVector> cols);
arma::Col<unsigned int> validate_clusters(int ncol, Rcpp::Nullable<Rcpp::IntegerVector> clusters);

#endif
