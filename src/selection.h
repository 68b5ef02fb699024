#ifndef VELMORA_SELECTION_H
#define VELMORA_SELECTION_H

#include "values.h"

#include <cstddef>
#include <cstdint>

// Exact order statistics without sorting.
//
// Every median here is exact: it is the number a full sort would put at the
// middle, not an approximation. Two routes lead to it. The plain one selects
// the middle rank with std::nth_element over all values. The fast one
// (a sampled bracket) narrows the candidates first: a sample of the values
// brackets the wanted ranks, one pass counts the values below the bracket and
// keeps those inside it, and the selection runs over the few kept values.
// Every order statistic inside the bracket is an order statistic of the kept
// values shifted by the count below, so the result is the number any exact
// selection yields. Where the bracket misses, or the answer could depend on
// which of several equal values a selection lands on (a zero with both signs
// among the candidates), the fast route declines and the caller takes the
// plain one.
//
// A full std::nth_element over n values makes several passes of branches that
// the data decide and mispredicts about half of them, which is why the fast
// route pays off where only the median's value is wanted (and not the
// arrangement a selection leaves, which some estimators read afterwards).

// The median of the first n values (n >= 2), leaving them in the arrangement
// std::nth_element leaves, which later steps of some estimators read.
double median_in_partialvector(arma::Col<double>& values, int n);

// Below this many values the full selection is as fast.
const std::size_t bracket_min_values = 512;
const int bracket_sample_max = 4096;

// A larger sample narrows the bracket, and so the selection over the kept
// values, at the cost of selecting within the sample: about one value in 32.
inline int bracket_sample_size(std::size_t n) {
  const std::size_t m = n / 32;
  if (m < 256) return 256;
  return m > static_cast<std::size_t>(bracket_sample_max) ? bracket_sample_max
                                                          : static_cast<int>(m);
}

// Evenly spaced positions: deterministic, and on sorted or smooth input the
// sample quantiles are as good as random ones. Keeps only finite values.
template <typename Value>
int sample_finite_values(Value value, std::size_t n, int size, double* sample) {
  int count = 0;
  for (int i = 0; i < size; ++i) {
    const double v = value(static_cast<std::size_t>(i) * n / static_cast<std::size_t>(size));
    sample[count] = v;
    count += is_finite_value(v);
  }
  return count;
}

bool median_bracket(double* sample, int size, int count, double& lower, double& upper);

// Two doubles, and the comparison masks of two doubles (all bits set where
// true), as vectors of the compiler's (GCC and Clang): the comparisons of
// the counting pass below run two at a time, whatever the target's vector
// instructions, and the bits are the same as one at a time.
typedef double double_pair __attribute__((vector_size(16)));
typedef std::int64_t mask_pair __attribute__((vector_size(16)));

// One pass: counts the finite values and those below the bracket, and keeps
// the values inside it at the front of `kept` (which has room for n values).
// Four thresholds split the line: -inf | finite below | bracket | finite
// above | +inf, and NaN passes none of them. A block of 64 values is formed
// first, then compared two at a time into counts and one bit per value that
// lies inside; only those values are copied, so a narrow bracket copies few.
// A comparison gives -1 where true, so counts subtract it, and the flag of a
// value inside is (x < lower) - (x <= upper). The first half of the pair
// gathers the flags of the even positions, the second those of the odd
// ones, each at its position's bit less one for the odd ones.
template <typename Value>
std::size_t keep_bracketed(Value value, std::size_t n, double lower, double upper, double* kept,
                           std::size_t& n_finite, std::size_t& n_below) {
  constexpr std::size_t block = 64;
  alignas(16) double v[block];
  const double_pair low = {lower, lower};
  const double_pair high = {upper, upper};
  const double_pair least = {-DBL_MAX, -DBL_MAX};
  const double_pair largest = {DBL_MAX, DBL_MAX};
  mask_pair minus_infinite = {0, 0};
  mask_pair below = {0, 0};
  mask_pair up_to_largest = {0, 0};
  std::size_t n_kept = 0;
  std::size_t k = 0;
  for (; k + block <= n; k += block) {
    for (std::size_t b = 0; b < block; ++b) v[b] = value(k + b);
    mask_pair inside = {0, 0};
    for (std::size_t b = 0; b < block; b += 2) {
      const double_pair x = *reinterpret_cast<const double_pair*>(v + b);
      const mask_pair is_below = x < low;
      below -= is_below;
      inside |= (is_below - (x <= high)) << b;
      minus_infinite -= x < least;
      up_to_largest -= x <= largest;
    }
    std::uint64_t bits = static_cast<std::uint64_t>(inside[0] | (inside[1] << 1));
    for (; bits != 0; bits &= bits - 1) kept[n_kept++] = v[__builtin_ctzll(bits)];
  }
  std::size_t tail_minus_infinite = 0;
  std::size_t tail_below = 0;
  std::size_t tail_up_to_largest = 0;
  for (; k < n; ++k) {
    const double x = value(k);
    kept[n_kept] = x;
    const std::size_t is_below = x < lower;
    n_kept += static_cast<std::size_t>(x <= upper) - is_below;
    tail_below += is_below;
    tail_minus_infinite += x < -DBL_MAX;
    tail_up_to_largest += x <= DBL_MAX;
  }
  const auto total = [](const mask_pair& counts, std::size_t tail) {
    return static_cast<std::size_t>(counts[0] + counts[1]) + tail;
  };
  n_finite = total(up_to_largest, tail_up_to_largest) - total(minus_infinite, tail_minus_infinite);
  n_below = total(below, tail_below) - total(minus_infinite, tail_minus_infinite);
  return n_kept;
}

// Decides the median from the kept values when the bracket holds the wanted
// ranks and the count of finite values meets `least_finite` (and equals n
// when `all_finite` is asked for).
bool median_of_kept(double* kept, std::size_t n_kept, double lower, double upper, std::size_t n,
                    std::size_t n_finite, std::size_t n_below, std::size_t least_finite,
                    bool all_finite, double& median);

// The median of the finite values among value(0) ... value(n - 1), worked
// out in `kept` (room for n values). Returns false, with nothing decided,
// where the caller must select over all values instead.
template <typename Value>
bool bracketed_median(Value value, std::size_t n, double* kept, std::size_t least_finite,
                      bool all_finite, double& median) {
  if (n < bracket_min_values) return false;
  double sample[bracket_sample_max];
  const int size = bracket_sample_size(n);
  double lower = 0.0;
  double upper = 0.0;
  if (!median_bracket(sample, size, sample_finite_values(value, n, size, sample), lower, upper)) {
    return false;
  }
  std::size_t n_finite = 0;
  std::size_t n_below = 0;
  const std::size_t n_kept = keep_bracketed(value, n, lower, upper, kept, n_finite, n_below);
  return median_of_kept(kept, n_kept, lower, upper, n, n_finite, n_below, least_finite, all_finite,
                        median);
}

#endif
