#ifndef VELMORA_NORMALISATION_H
#define VELMORA_NORMALISATION_H

#include "arma_setup.h"
#include "interrupt.h"

#include <string>

// Normalises the columns of `x` in place, within clusters and then between
// them, and returns the offset removed from each column. `poll` is asked
// between clusters, before each reweighting step and during each pairwise
// stage; once it answers true the call throws `interrupted`.
arma::Col<double> _velmora_normalization(arma::Mat<double>& x,
                                         const arma::Col<unsigned int>& clusters,
                                         std::string centeral_tendency_measure,
                                         int min_value_count, int n_bin, double adjust,
                                         double kernel_width_in_sd, std::string bandwidth_method,
                                         double mode_frac_maxdens, double trim,
                                         double threshold_std, int niter_irls,
                                         bool has_nonfinite,
                                         interrupt_poll poll = never_interrupted);

#endif
