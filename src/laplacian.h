#ifndef VELMORA_LAPLACIAN_H
#define VELMORA_LAPLACIAN_H

#include "arma_setup.h"
#include "interrupt.h"

// Zero-mean node potentials of a weighted graph Laplacian system.
arma::Col<double> laplacian_solver(arma::Mat<double> L, arma::Col<double> b);

// One offset per row of a pairwise difference matrix, fitted by iteratively
// reweighted least squares towards the least-absolute-deviation fit. `poll`
// is asked before each reweighting step.
arma::Col<double> _solve_graph_laplacian(arma::Mat<double> M, int niter_irls,
                                         interrupt_poll poll = never_interrupted);

#endif
