// The entry functions that R reaches through the registered routines, in
// the order of the registration table. Each checks its parameters in its own
// order (every check precedes every computation, so a call that fails a
// check has changed nothing) and calls one kernel. This unit also supplies
// the kernels' interrupt poll, and turns their `interrupted` back into R's
// interrupt once the work has stopped.
#include "estimators.h"
#include "interrupt.h"
#include "laplacian.h"
#include "normalisation.h"
#include "pairwise.h"
#include "threads.h"
#include "validators.h"
#include "values.h"

namespace {

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R's interrupt check jumps when an interrupt is pending; inside
// R_ToplevelExec that jump ends only the check, so the answer comes back as
// a flag and nothing unwinds through the caller's frames (a parallel region
// among them). The pending interrupt is consumed here and raised again by
// `interruptible`.
bool user_interrupt_pending() { return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE; }

// The environment through which R hands the engine its thread count,
// created when the library loads and bound as `engine_channel` in the
// namespace: R leaves the count it decided there as the integer `threads`
// for the length of each call (R/threads.R).
SEXP engine_channel = nullptr;

// The count R left in the channel; 0 when there is none. Read on the
// calling thread, before a team opens.
int channel_thread_count() {
  SEXP count = Rf_findVarInFrame(engine_channel, Rf_install("threads"));
  if (TYPEOF(count) != INTSXP || XLENGTH(count) != 1) return 0;
  return INTEGER(count)[0];
}

// Runs work that polls for an interrupt; when it stopped for one, R's
// interrupt is raised (Rcpp's exception for it ends the routine as an
// interrupt, not as an error).
template <typename Work>
auto interruptible(Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const interrupted&) {
    throw Rcpp::internal::InterruptedException();
  }
}

// The first check of every single-vector entry: a vector shorter than
// `min_value_count` has no estimate, whatever the other parameters.
bool too_few_values(const arma::Col<double>& x, int min_value_count) {
  return validate_minvaluecount(static_cast<int>(x.n_elem), min_value_count);
}

// The offsets reach R as a plain numeric vector, without the one-column
// `dim` that the conversion of a column vector gives.
Rcpp::NumericVector as_plain_vector(const arma::Col<double>& values) {
  Rcpp::NumericVector out = Rcpp::wrap(values);
  out.attr("dim") = R_NilValue;
  return out;
}

// The last two checks of every pairwise entry: the shape of `x`, then the
// column selection, converted to 0-based indices.
arma::Col<unsigned int> selected_columns(const arma::Mat<double>& x,
                                         Rcpp::Nullable<Rcpp::IntegerVector> cols) {
  validate_matrix_nonempty(x);
  return validate_column_selection(x.n_cols, cols);
}

}  // namespace

// Library initialisation --------------------------------------------------------

// Called when R loads the library, after the package's R code and before
// its .onLoad(): writes into the namespace, not yet sealed, whether this
// build has OpenMP, which only the compiler knows, and the channel through
// which R hands the engine its thread count.
// [[Rcpp::init]]
void record_build(DllInfo* dll) {
  static_cast<void>(dll);
  SEXP name = PROTECT(Rf_mkString("velmora"));
  SEXP namespace_env = PROTECT(R_FindNamespace(name));
  Rf_defineVar(Rf_install("built_with_openmp"), Rf_ScalarLogical(built_with_openmp),
               namespace_env);
  engine_channel = R_NewEnv(R_EmptyEnv, FALSE, 0);
  R_PreserveObject(engine_channel);
  Rf_defineVar(Rf_install("engine_channel"), engine_channel, namespace_env);
  install_handed_over_count(channel_thread_count);
  UNPROTECT(2);
}

// Single-vector estimates ----------------------------------------------------

// [[Rcpp::export]]
double vector_mean(const arma::Col<double>& x, int min_value_count, std::string na_mode) {
  if (too_few_values(x, min_value_count)) return missing_estimate();
  const bool has_nonfinite = validate_namode_vec(x, na_mode);
  arma::Col<double> values(x);
  return _mean_vector(values, min_value_count, has_nonfinite);
}

// [[Rcpp::export]]
double vector_median(const arma::Col<double>& x, int min_value_count, std::string na_mode) {
  if (too_few_values(x, min_value_count)) return missing_estimate();
  const bool has_nonfinite = validate_namode_vec(x, na_mode);
  return median_of_values(x, min_value_count, has_nonfinite);
}

// [[Rcpp::export]]
double vector_trimmedmean(const arma::Col<double>& x, int min_value_count, double trim,
                          std::string na_mode) {
  if (too_few_values(x, min_value_count)) return missing_estimate();
  const bool has_nonfinite = validate_namode_vec(x, na_mode);
  validate_trim(trim);
  arma::Col<double> values(x);
  return _trimmedmean_vector(values, min_value_count, has_nonfinite, trim);
}

// [[Rcpp::export]]
double vector_madmean(const arma::Col<double>& x, int min_value_count, double threshold_std,
                      std::string na_mode) {
  if (too_few_values(x, min_value_count)) return missing_estimate();
  validate_madmeanthreshold(threshold_std);
  const bool has_nonfinite = validate_namode_vec(x, na_mode);
  arma::Col<double> values(x);
  arma::Col<double> scratch(x.n_elem, arma::fill::none);
  return _madmean_vector(values, scratch, min_value_count, has_nonfinite, threshold_std);
}

// [[Rcpp::export]]
double vector_mode(const arma::Col<double>& x, int min_value_count, int n_bin, double adjust,
                   double kernel_width_in_sd, std::string bandwidth_method,
                   double mode_frac_maxdens, std::string na_mode) {
  if (too_few_values(x, min_value_count)) return missing_estimate();
  validate_density_nbin(n_bin);
  validate_density_adjust(adjust);
  validate_density_kernelwidth(kernel_width_in_sd);
  validate_density_fracmaxdens(mode_frac_maxdens);
  validate_mode_bwmethod(bandwidth_method);
  const bool has_nonfinite = validate_namode_vec(x, na_mode);
  arma::Col<double> values(x);
  return _mode_vector(values, min_value_count, has_nonfinite, adjust, kernel_width_in_sd, n_bin,
                      bandwidth_method, mode_frac_maxdens);
}

// Pairwise difference matrices ------------------------------------------------
// The column selection is converted after every check; `x` is only read.

// [[Rcpp::export]]
arma::Mat<double> pairdiff_mean(const arma::Mat<double>& x,
                                Rcpp::Nullable<Rcpp::IntegerVector> cols, int min_value_count,
                                std::string na_mode) {
  require_min_value_count(min_value_count);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  const arma::Col<unsigned int> col_indices = selected_columns(x, cols);
  return interruptible([&] {
    return _pairwise_distance_mean(x, col_indices, min_value_count, has_nonfinite,
                                   user_interrupt_pending);
  });
}

// [[Rcpp::export]]
arma::Mat<double> pairdiff_median(const arma::Mat<double>& x,
                                  Rcpp::Nullable<Rcpp::IntegerVector> cols, int min_value_count,
                                  std::string na_mode) {
  require_min_value_count(min_value_count);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  const arma::Col<unsigned int> col_indices = selected_columns(x, cols);
  return interruptible([&] {
    return _pairwise_distance_median(x, col_indices, min_value_count, has_nonfinite,
                                     user_interrupt_pending);
  });
}

// [[Rcpp::export]]
arma::Mat<double> pairdiff_trimmedmean(const arma::Mat<double>& x,
                                       Rcpp::Nullable<Rcpp::IntegerVector> cols,
                                       int min_value_count, double trim, std::string na_mode) {
  require_min_value_count(min_value_count);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  validate_trim(trim);
  const arma::Col<unsigned int> col_indices = selected_columns(x, cols);
  return interruptible([&] {
    return _pairwise_distance_trimmedmean(x, col_indices, min_value_count, trim, has_nonfinite,
                                          user_interrupt_pending);
  });
}

// [[Rcpp::export]]
arma::Mat<double> pairdiff_madmean(const arma::Mat<double>& x,
                                   Rcpp::Nullable<Rcpp::IntegerVector> cols, int min_value_count,
                                   double threshold_std, std::string na_mode) {
  require_min_value_count(min_value_count);
  validate_madmeanthreshold(threshold_std);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  const arma::Col<unsigned int> col_indices = selected_columns(x, cols);
  return interruptible([&] {
    return _pairwise_distance_madmean(x, col_indices, min_value_count, threshold_std,
                                      has_nonfinite, user_interrupt_pending);
  });
}

// [[Rcpp::export]]
arma::Mat<double> pairdiff_mode(const arma::Mat<double>& x,
                                Rcpp::Nullable<Rcpp::IntegerVector> cols, int min_value_count,
                                int n_bin, double adjust, double kernel_width_in_sd,
                                std::string bandwidth_method, double mode_frac_maxdens,
                                std::string na_mode) {
  require_min_value_count(min_value_count);
  validate_density_nbin(n_bin);
  validate_density_adjust(adjust);
  validate_density_kernelwidth(kernel_width_in_sd);
  validate_density_fracmaxdens(mode_frac_maxdens);
  validate_mode_bwmethod(bandwidth_method);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  const arma::Col<unsigned int> col_indices = selected_columns(x, cols);
  return interruptible([&] {
    return _pairwise_distance_mode(x, col_indices, min_value_count, n_bin, adjust,
                                   kernel_width_in_sd, bandwidth_method, mode_frac_maxdens,
                                   has_nonfinite, user_interrupt_pending);
  });
}

// Normalisation ---------------------------------------------------------------
// `x` is normalised in place: when R passed a double matrix, in R's own
// storage. Parameters a measure does not use get fixed values, which the
// driver hands to no estimator.

// [[Rcpp::export]]
Rcpp::NumericVector velmora_mode(arma::Mat<double>& x, Rcpp::Nullable<Rcpp::IntegerVector> clusters,
                                 int min_value_count, int n_bin, double adjust,
                                 double kernel_width_in_sd, std::string bandwidth_method,
                                 double mode_frac_maxdens, int niter_irls, std::string na_mode) {
  require_min_value_count(min_value_count);
  validate_density_nbin(n_bin);
  validate_density_adjust(adjust);
  validate_density_kernelwidth(kernel_width_in_sd);
  validate_density_fracmaxdens(mode_frac_maxdens);
  validate_mode_bwmethod(bandwidth_method);
  const arma::Col<unsigned int> labels = validate_clusters(x.n_cols, clusters);
  validate_niterirls(niter_irls);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  return interruptible([&] {
    return as_plain_vector(_velmora_normalization(
        x, labels, "mode", min_value_count, n_bin, adjust, kernel_width_in_sd, bandwidth_method,
        mode_frac_maxdens, 0.2, 3.0, niter_irls, has_nonfinite, user_interrupt_pending));
  });
}

// [[Rcpp::export]]
Rcpp::NumericVector velmora_median(arma::Mat<double>& x,
                                   Rcpp::Nullable<Rcpp::IntegerVector> clusters,
                                   int min_value_count, int niter_irls, std::string na_mode) {
  require_min_value_count(min_value_count);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  const arma::Col<unsigned int> labels = validate_clusters(x.n_cols, clusters);
  validate_niterirls(niter_irls);
  return interruptible([&] {
    return as_plain_vector(_velmora_normalization(x, labels, "median", min_value_count, 200,
                                                  1.0, 3.0, "nrd", 1.0, 0.2, 3.0, niter_irls,
                                                  has_nonfinite, user_interrupt_pending));
  });
}

// [[Rcpp::export]]
Rcpp::NumericVector velmora_mean(arma::Mat<double>& x, Rcpp::Nullable<Rcpp::IntegerVector> clusters,
                                 int min_value_count, int niter_irls, std::string na_mode) {
  require_min_value_count(min_value_count);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  const arma::Col<unsigned int> labels = validate_clusters(x.n_cols, clusters);
  validate_niterirls(niter_irls);
  return interruptible([&] {
    return as_plain_vector(_velmora_normalization(x, labels, "mean", min_value_count, 200, 1.0,
                                                  3.0, "nrd", 1.0, 0.2, 3.0, niter_irls,
                                                  has_nonfinite, user_interrupt_pending));
  });
}

// [[Rcpp::export]]
Rcpp::NumericVector velmora_trimmedmean(arma::Mat<double>& x,
                                        Rcpp::Nullable<Rcpp::IntegerVector> clusters,
                                        int min_value_count, double trim, int niter_irls,
                                        std::string na_mode) {
  require_min_value_count(min_value_count);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  validate_trim(trim);
  const arma::Col<unsigned int> labels = validate_clusters(x.n_cols, clusters);
  validate_niterirls(niter_irls);
  return interruptible([&] {
    return as_plain_vector(_velmora_normalization(x, labels, "trimmedmean", min_value_count,
                                                  200, 1.0, 3.0, "nrd", 1.0, trim, 3.0,
                                                  niter_irls, has_nonfinite,
                                                  user_interrupt_pending));
  });
}

// [[Rcpp::export]]
Rcpp::NumericVector velmora_madmean(arma::Mat<double>& x,
                                    Rcpp::Nullable<Rcpp::IntegerVector> clusters,
                                    int min_value_count, double threshold_std, int niter_irls,
                                    std::string na_mode) {
  require_min_value_count(min_value_count);
  validate_madmeanthreshold(threshold_std);
  const bool has_nonfinite = validate_namode_mat(x, na_mode);
  const arma::Col<unsigned int> labels = validate_clusters(x.n_cols, clusters);
  validate_niterirls(niter_irls);
  return interruptible([&] {
    return as_plain_vector(_velmora_normalization(x, labels, "madmean", min_value_count, 200,
                                                  1.0, 3.0, "nrd", 1.0, 0.2, threshold_std,
                                                  niter_irls, has_nonfinite,
                                                  user_interrupt_pending));
  });
}

// Graph solve -------------------------------------------------------------------

// [[Rcpp::export]]
Rcpp::NumericVector solve_graph_laplacian(arma::Mat<double> M, int niter_irls) {
  return interruptible([&] {
    return as_plain_vector(_solve_graph_laplacian(M, niter_irls, user_interrupt_pending));
  });
}
