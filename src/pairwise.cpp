#include "pairwise.h"

#include "estimators.h"
#include "threads.h"
#include "values.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

int this_thread() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// How a thread sizes its working vectors. A test-only module redefines it to
// make one thread's allocation fail; the package allocates as usual.
#ifndef VELMORA_ALLOCATE_THREAD_VECTOR
#define VELMORA_ALLOCATE_THREAD_VECTOR(vector, n) (vector).set_size(n)
#endif

// Up to this many selected columns (45 pairs), or below this many compared
// values (pairs times rows: about a fifth of a millisecond of the median's
// work), starting threads costs more than it saves. Waking a sleeping
// thread and meeting it again at the region's end takes tens of
// microseconds on an idle machine, and a time slice of the scheduler when
// that thread waits for a core another process holds; the groups of a
// partners design at a few hundred rows, compared by the thousand, would
// pay it at every call. R names the same limits (R/threads.R), for the cost
// model; test-threads.R holds the two together.
const arma::uword serial_column_limit = 10;
const double serial_value_limit = 5e4;

int team_size(arma::uword n_columns, arma::uword n_rows) {
  const double pairs = 0.5 * static_cast<double>(n_columns) * (n_columns - 1.0);
  if (n_columns <= serial_column_limit || pairs * n_rows < serial_value_limit) return 1;
  return velmora_thread_count();
}

// Rows of the triangle whose columns fill about half a megabyte, the
// per-core cache of common processors, stay in it while a tile of them is
// paired with each earlier column; more rows would add little reuse and
// coarsen the sharing of work between threads. A team gets at least four
// tiles per thread, so that a selection of a few tens of columns, which
// fits in cache whole, is still shared evenly: one tile for all would leave
// the other threads idle.
long long rows_per_tile(arma::uword n_rows, long long triangle_rows, int team) {
  const arma::uword cache_bytes = 512 * 1024;
  const arma::uword rows = cache_bytes / (sizeof(double) * std::max<arma::uword>(n_rows, 1));
  const long long cached = std::min<arma::uword>(std::max<arma::uword>(rows, 1), 16);
  const long long shared = std::max(triangle_rows / (4LL * team), 1LL);
  return (team > 1) ? std::min(cached, shared) : cached;
}

// How often the calling thread asks whether the user wants to stop: often
// enough that an interrupt takes effect well within a second, rarely enough
// that asking (which enters R) costs nothing measurable.
const std::chrono::milliseconds poll_interval(100);

// The one loop behind every engine. `estimate(column_r, column_s, r, s,
// difference, scratch)` gives the measure's value for the pair of selected
// columns r and s from the two columns' storage, with the thread's
// difference vector (and, when `needs_scratch`, a second vector) as working
// storage.
//
// Workers never throw out of the region and never call R: each records its
// own failure in its own slot, and the calling thread rethrows the first one
// once the region has closed. Only the calling thread (thread 0 of the team)
// polls for an interrupt, between pairs; a flag that every worker reads
// between pairs stops the others, and the interrupt is thrown after the
// region, like a failure. Cells are written as before, so a run that is not
// interrupted gives the same bits.
template <typename Estimate>
arma::Mat<double> pairwise_differences(const arma::Mat<double>& x,
                                       const arma::Col<unsigned int>& col_indices,
                                       int min_value_count, bool needs_scratch,
                                       interrupt_poll poll, Estimate estimate) {
  const arma::uword c = col_indices.n_elem;
  const arma::uword n = x.n_rows;
  if (x.n_cols <= 1 || static_cast<long long>(n) < min_value_count) {
    return arma::Mat<double>(c, c, arma::fill::value(missing_estimate()));
  }

  arma::Mat<double> result(c, c, arma::fill::none);
  result(0, 0) = 0.0;
  double* cells = result.memptr();
  const double* data = x.memptr();
  const unsigned int* selected = col_indices.memptr();
  const long long n_selected = c;
  const int team = team_size(c, n);
  const long long tile = rows_per_tile(n, n_selected - 1, team);
  const long long n_tiles = (n_selected - 1 + tile - 1) / tile;
  std::vector<std::exception_ptr> failures(team);
  std::atomic<bool> stop(false);

#pragma omp parallel num_threads(team)
  {
    const int thread = this_thread();
    // The step may keep working storage of its own across pairs: one copy
    // per thread.
    Estimate thread_estimate(estimate);
    const bool polls = thread == 0;
    std::chrono::steady_clock::time_point next_poll =
        std::chrono::steady_clock::now() + poll_interval;
    arma::Col<double> difference;
    arma::Col<double> scratch;
    bool ready = false;
    try {
      VELMORA_ALLOCATE_THREAD_VECTOR(difference, n);
      if (needs_scratch) VELMORA_ALLOCATE_THREAD_VECTOR(scratch, n);
      ready = true;
    } catch (...) {
      failures[thread] = std::current_exception();
    }

    // Pairs go in tiles of consecutive rows r of the triangle: within a tile
    // each column s is read from memory once for all the tile's rows, which
    // stay in cache with it. Tiles go from the longest rows down, one at a
    // time to whichever thread is free, so the short ones even out the end.
#pragma omp for schedule(dynamic, 1)
    for (long long t = 0; t < n_tiles; ++t) {
      if (!ready || stop.load(std::memory_order_relaxed)) continue;
      const long long last = n_selected - 1 - t * tile;
      const long long first = std::max(last - tile + 1, 1LL);
      try {
        for (long long r = first; r <= last; ++r) cells[r + r * n_selected] = 0.0;
        for (long long s = 0; s < last && !stop.load(std::memory_order_relaxed); ++s) {
          const double* column_s = data + static_cast<std::size_t>(selected[s]) * n;
          for (long long r = std::max(first, s + 1); r <= last; ++r) {
            if (stop.load(std::memory_order_relaxed)) break;
            const double* column_r = data + static_cast<std::size_t>(selected[r]) * n;
            const double v = thread_estimate(column_r, column_s, r, s, difference, scratch);
            cells[r + s * n_selected] = v;
            cells[s + r * n_selected] = -v;
            if (polls && std::chrono::steady_clock::now() >= next_poll) {
              if (poll()) stop.store(true, std::memory_order_relaxed);
              next_poll = std::chrono::steady_clock::now() + poll_interval;
            }
          }
        }
      } catch (...) {
        failures[thread] = std::current_exception();
        ready = false;
      }
    }
  }

  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (stop.load()) throw interrupted();
  return result;
}

// The usual step: the whole difference vector, then the measure's kernel.
template <typename Kernel>
auto on_difference(Kernel kernel) {
  return [kernel](const double* column_r, const double* column_s, long long, long long,
                  arma::Col<double>& difference, arma::Col<double>& scratch) mutable {
    fill_difference(column_r, column_s, difference);
    return kernel(difference, scratch);
  };
}

}  // namespace

arma::Mat<double> _pairwise_distance_mean(const arma::Mat<double>& x,
                                          const arma::Col<unsigned int>& col_indices,
                                          int min_value_count, bool has_nonfinite,
                                          interrupt_poll poll) {
  return pairwise_differences(x, col_indices, min_value_count, false, poll,
                              on_difference([=](arma::Col<double>& d, arma::Col<double>&) {
                                return _mean_vector(d, min_value_count, has_nonfinite);
                              }));
}

arma::Mat<double> _pairwise_distance_median(const arma::Mat<double>& x,
                                            const arma::Col<unsigned int>& col_indices,
                                            int min_value_count, bool has_nonfinite,
                                            interrupt_poll poll) {
  // Only the median's value is needed, so the step forms each difference as
  // it counts it instead of storing all of them first; what each column
  // holds, learnt once, spares the comparisons for values that cannot occur.
  std::vector<value_kinds> kinds(col_indices.n_elem);
  for (arma::uword j = 0; j < col_indices.n_elem; ++j) {
    kinds[j] = kinds_in_differences(x.colptr(col_indices[j]), x.n_rows);
  }
  return pairwise_differences(
      x, col_indices, min_value_count, false, poll,
      [=, &kinds](const double* column_r, const double* column_s, long long r, long long s,
                  arma::Col<double>& d, arma::Col<double>&) {
        return median_of_differences(column_r, column_s, d, min_value_count, has_nonfinite,
                                     wider_kinds(kinds[r], kinds[s]));
      });
}

arma::Mat<double> _pairwise_distance_trimmedmean(const arma::Mat<double>& x,
                                                 const arma::Col<unsigned int>& col_indices,
                                                 int min_value_count, double trim,
                                                 bool has_nonfinite, interrupt_poll poll) {
  return pairwise_differences(x, col_indices, min_value_count, false, poll,
                              on_difference([=](arma::Col<double>& d, arma::Col<double>&) {
                                return _trimmedmean_vector(d, min_value_count, has_nonfinite,
                                                           trim);
                              }));
}

arma::Mat<double> _pairwise_distance_madmean(const arma::Mat<double>& x,
                                             const arma::Col<unsigned int>& col_indices,
                                             int min_value_count, double threshold_std,
                                             bool has_nonfinite, interrupt_poll poll) {
  return pairwise_differences(
      x, col_indices, min_value_count, true, poll,
      on_difference([=](arma::Col<double>& d, arma::Col<double>& scratch) {
        return _madmean_vector(d, scratch, min_value_count, has_nonfinite, threshold_std);
      }));
}

arma::Mat<double> _pairwise_distance_mode(const arma::Mat<double>& x,
                                          const arma::Col<unsigned int>& col_indices,
                                          int min_value_count, int n_bin, double adjust,
                                          double kernel_width_in_sd, std::string bandwidth_method,
                                          double mode_frac_maxdens, bool has_nonfinite,
                                          interrupt_poll poll) {
  // Each thread works on its own copy of the step, and so keeps its own
  // density vectors from one pair to the next.
  const vector_path path = chosen_vector_path();
  return pairwise_differences(
      x, col_indices, min_value_count, false, poll,
      on_difference([&, workspace = density_workspace()](arma::Col<double>& d,
                                                         arma::Col<double>&) mutable {
        return _mode_vector(d, min_value_count, has_nonfinite, adjust, kernel_width_in_sd, n_bin,
                            bandwidth_method, mode_frac_maxdens, path, workspace);
      }));
}

measure measure_named(const std::string& name) {
  if (name == "mean") return measure::mean;
  if (name == "median") return measure::median;
  if (name == "trimmedmean") return measure::trimmedmean;
  if (name == "madmean") return measure::madmean;
  if (name == "mode") return measure::mode;
  throw std::invalid_argument("'centeral_tendency_measure' unknown option/metric is provided");
}

arma::Mat<double> pairwise_of_measure(measure kind, const measure_parameters& p,
                                      const arma::Mat<double>& x,
                                      const arma::Col<unsigned int>& columns,
                                      interrupt_poll poll) {
  switch (kind) {
    case measure::mean:
      return _pairwise_distance_mean(x, columns, p.min_value_count, p.has_nonfinite, poll);
    case measure::median:
      return _pairwise_distance_median(x, columns, p.min_value_count, p.has_nonfinite, poll);
    case measure::trimmedmean:
      return _pairwise_distance_trimmedmean(x, columns, p.min_value_count, p.trim,
                                            p.has_nonfinite, poll);
    case measure::madmean:
      return _pairwise_distance_madmean(x, columns, p.min_value_count, p.threshold_std,
                                        p.has_nonfinite, poll);
    case measure::mode:
      break;
  }
  return _pairwise_distance_mode(x, columns, p.min_value_count, p.n_bin, p.adjust,
                                 p.kernel_width_in_sd, p.bandwidth_method, p.mode_frac_maxdens,
                                 p.has_nonfinite, poll);
}
