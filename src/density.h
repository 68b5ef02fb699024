#ifndef VELMORA_DENSITY_H
#define VELMORA_DENSITY_H

#include "arma_setup.h"

#include <vector>

// Gaussian kernel density of binned values on an equally spaced grid, and
// the location of its peak.
// Each step that makes a vector also comes in a form that fills one the
// caller keeps: an engine's thread reuses them from one estimate to the next.
void linear_binning(const arma::Col<double>& values, int first, int last, double grid_start,
                    double grid_range, int n_bin, double& grid_step, arma::Col<double>& binned);
arma::Col<double> linear_binning(const arma::Col<double>& values, int first, int last,
                                 double grid_start, double grid_range, int n_bin,
                                 double& grid_step);
void gauss_kernel(double bandwidth, int n_values, double kernel_width_in_sd, double grid_step,
                  arma::Col<double>& kernel);
arma::Col<double> gauss_kernel(double bandwidth, int n_values, double kernel_width_in_sd,
                               double grid_step);

// The smoothing runs several grid points at once in vectors: two doubles
// wide on every processor, four where the processor has AVX2. Both give the
// same bits. The widest the processor has is taken unless the environment
// variable VELMORA_VECTOR_PATH is "baseline"; it is read at every call of an
// engine or estimator, so that each path can be checked against the other.
enum class vector_path { baseline, avx2 };
vector_path chosen_vector_path();

double fast_kde_mode(const arma::Col<double>& binned, const arma::Col<double>& kernel,
                     vector_path path = chosen_vector_path());
double fast_kde_modeareamean(const arma::Col<double>& binned, arma::Col<double>& density,
                             const arma::Col<double>& kernel, double mode_frac_maxdens,
                             vector_path path = chosen_vector_path());

// The vectors of the density steps, kept by a thread across estimates.
struct density_workspace {
  arma::Col<double> binned;
  arma::Col<double> kernel;
  std::vector<double> smoothing;
};

double mode_from_binned_data(const arma::Col<double>& binned, double grid_start, double grid_step,
                             int n_values, double scale, double kernel_width_in_sd, double adjust,
                             double mode_frac_maxdens, vector_path path,
                             density_workspace& workspace);
double mode_from_binned_data(const arma::Col<double>& binned, double grid_start, double grid_step,
                             int n_values, double scale, double kernel_width_in_sd, double adjust,
                             double mode_frac_maxdens, vector_path path = chosen_vector_path());

#endif
