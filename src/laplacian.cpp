#include "laplacian.h"

#include "values.h"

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

arma::Col<double> _solve_graph_laplacian(arma::Mat<double> M, int niter_irls,
                                         interrupt_poll poll) {
  const arma::uword n = M.n_rows;
  // The edges and their differences, column by column as all three matrices
  // are stored: each cell depends on its own cell of M alone, so the order
  // changes nothing but the memory traffic, which row by row was the larger
  // part of the first step at thousands of columns.
  arma::Mat<double> W(n, n, arma::fill::zeros);
  arma::Mat<double> D(n, n, arma::fill::zeros);
  for (arma::uword j = 0; j < n; ++j) {
    for (arma::uword i = 0; i < n; ++i) {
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
    stop_if_interrupted(poll);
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
