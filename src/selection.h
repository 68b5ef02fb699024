#ifndef VELMORA_SELECTION_H
#define VELMORA_SELECTION_H

#include "values.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Exact order statistics without sorting.
//
// Every median here is exact: it is the number a full sort would put at the
// middle, not an approximation. Three routes lead to it. The plain one
// selects the middle rank with std::nth_element over all values. Up to a
// few dozen values are sorted whole by a sorting network. More take a
// sampled bracket, which narrows the candidates first: a sample of the
// values brackets the wanted ranks, one pass counts the values below the
// bracket and keeps those inside it, and the selection runs over the few
// kept values.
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

// Puts the value of rank nth of [first, last) at nth, with no greater value
// before it and no smaller one after, and leaves the rest exactly as GNU's
// std::nth_element leaves it: later steps of some estimators read that
// arrangement (which values lie where, and in which order), so it is part
// of their results. The same algorithm (introselect: a median-of-three
// pivot, a partition that swaps the same pairs, the same depth limit and
// the same heap and insertion-sort fallbacks), with a partition that
// scans blocks without branches, which is several times faster on
// unordered data. With another standard library it is that library's own
// std::nth_element.
void partial_selection(double* first, double* nth, double* last);


// Below this many values the full selection is as fast as a bracket from
// a sample of bracket_sample_size() values.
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

// Fewer values are counted so quickly that selecting within a sample of
// that size would dominate: there one value in 16 (at least 16, and so few
// that a sorting network takes them whole) brackets the median.
inline int few_values_sample_size(std::size_t n) {
  return n < 256 ? 16 : static_cast<int>(n / 16);
}

// Evenly spaced positions, i * n / size rounded down: deterministic, and on
// sorted or smooth input the sample quantiles are as good as random ones.
// The positions advance by the quotient and carry the remainder, which
// spares a division per value. Keeps only finite values.
template <typename Values>
int sample_finite_values(const Values& value, std::size_t n, int size, double* sample) {
  const std::size_t parts = static_cast<std::size_t>(size);
  const std::size_t step = n / parts;
  const std::size_t remainder = n % parts;
  std::size_t position = 0;
  std::size_t carried = 0;
  int count = 0;
  for (int i = 0; i < size; ++i) {
    const double v = value(position);
    sample[count] = v;
    count += is_finite_value(v);
    position += step;
    carried += remainder;
    if (carried >= parts) {
      carried -= parts;
      ++position;
    }
  }
  return count;
}

// A bracket of the median from a sample: its bounds are the sample's values
// of ranks `first` and `last`, which the selection has put in place (no
// greater value before either, no smaller one after).
struct sample_bracket {
  double* sample;
  int count;
  int margin;
  int first;
  int last;
  double lower;
  double upper;
};

bool median_bracket(double* sample, int size, int count, sample_bracket& bracket);

// Moves a bracket that the median's ranks lie below (or above) to the next
// stretch of the sample on that side, which ends where the bracket began;
// false where the sample has no more values there.
bool move_bracket(sample_bracket& bracket, bool below);

// Which side of the bracket the median's ranks lie on, -1 below and +1
// above, where the bracket misses them and the count of finite values lets
// a bracket decide the median at all; 0 otherwise.
int median_outside_bracket(std::size_t n_kept, std::size_t n, std::size_t n_finite,
                           std::size_t n_below, std::size_t least_finite, bool all_finite);

// Two doubles, and the comparison masks of two doubles (all bits set where
// true), as vectors of the compiler's (GCC and Clang): the comparisons of
// the counting pass below run two at a time, whatever the target's vector
// instructions, and the bits are the same as one at a time.
typedef double double_pair __attribute__((vector_size(16)));
typedef std::int64_t mask_pair __attribute__((vector_size(16)));

inline double_pair load_pair(const double* v) {
  double_pair p;
  std::memcpy(&p, v, sizeof p);
  return p;
}

// The values a bracketed median reads, one at a time or two at a time: the
// stored values themselves, the element-wise differences of two columns, or
// the absolute deviations from a centre.
struct stored_values {
  const double* v;
  double operator()(std::size_t k) const { return v[k]; }
  double_pair pair(std::size_t k) const { return load_pair(v + k); }
};

struct column_differences {
  const double* minuend;
  const double* subtrahend;
  double operator()(std::size_t k) const { return minuend[k] - subtrahend[k]; }
  double_pair pair(std::size_t k) const {
    return load_pair(minuend + k) - load_pair(subtrahend + k);
  }
};

struct absolute_deviations {
  const double* v;
  double center;
  double operator()(std::size_t k) const { return std::fabs(v[k] - center); }
  double_pair pair(std::size_t k) const {
    const double_pair centre = {center, center};
    const mask_pair magnitude = {INT64_MAX, INT64_MAX};
    return (double_pair)((mask_pair)(load_pair(v + k) - centre) & magnitude);
  }
};

// The values of a block of 64 to keep have their marks (1 where kept)
// gathered two at a time, in position order, each pair entering at the
// bottom bit after the earlier ones move up: the first half then holds the
// mark of position 2j at bit 31 - j, the second that of position 2j + 1.
// Appends those values of `block` to out[n_out, ...) and returns the new
// count. (Reading in position order keeps the processor's prefetching of
// the columns on track.)
constexpr std::size_t marked_block = 64;

inline std::size_t append_marked(const mask_pair& marks, const double* block, double* out,
                                 std::size_t n_out) {
  // Bit t of the word is position 2(31 - t) + 1 for t < 32, and position
  // 2(63 - t) above.
  std::uint64_t bits = static_cast<std::uint64_t>((marks[0] << 32) | marks[1]);
  for (; bits != 0; bits &= bits - 1) {
    const unsigned t = static_cast<unsigned>(__builtin_ctzll(bits));
    out[n_out++] = block[63 - 2 * (t & 31) - (t >> 5)];
  }
  return n_out;
}

// One pass: counts the finite values and those below the bracket, and keeps
// the values inside it at the front of `kept` (which has room for n values).
// Four thresholds split the line: -inf | finite below | bracket | finite
// above | +inf, and NaN passes none of them; the infinities, and NaN, need
// comparisons of their own only where they can occur. The values come two
// at a time, a block of 64 into counts and one bit per value that lies
// inside; only those values are copied, so a narrow bracket copies few.
// A comparison gives -1 where true, so counts subtract it, and the mark of a
// value inside is (x < lower) - (x <= upper).
template <value_kinds kinds, typename Values>
std::size_t keep_bracketed(const Values& values, std::size_t n, double lower, double upper,
                           double* kept, std::size_t& n_finite, std::size_t& n_below) {
  constexpr std::size_t block = marked_block;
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
  // The comparisons of the pair at v[b], v[b + 1], each -1 where true, and
  // its marks.
  struct looked {
    mask_pair below, minus_infinite, up_to_largest, mark;
  };
  const auto look = [&](std::size_t b) {
    const double_pair x = values.pair(k + b);
    *reinterpret_cast<double_pair*>(v + b) = x;
    looked l = {x < low, mask_pair{0, 0}, mask_pair{0, 0}, mask_pair{0, 0}};
    l.mark = l.below - (x <= high);
    if (kinds == value_kinds::any) {
      l.minus_infinite = x < least;
      l.up_to_largest = x <= largest;
    } else if (kinds == value_kinds::finite_or_nan) {
      l.up_to_largest = x == x;
    }
    return l;
  };
  for (; k + block <= n; k += block) {
    mask_pair inside = {0, 0};
    // Four pairs at a time, combined among themselves before they meet the
    // running totals, which then wait on one step per four pairs.
    for (std::size_t b = 0; b < block; b += 8) {
      const looked l0 = look(b);
      const looked l1 = look(b + 2);
      const looked l2 = look(b + 4);
      const looked l3 = look(b + 6);
      below -= (l0.below + l1.below) + (l2.below + l3.below);
      minus_infinite -= (l0.minus_infinite + l1.minus_infinite) +
                        (l2.minus_infinite + l3.minus_infinite);
      up_to_largest -= (l0.up_to_largest + l1.up_to_largest) +
                       (l2.up_to_largest + l3.up_to_largest);
      inside = (inside << 4) +
               ((((l0.mark << 1) + l1.mark) << 2) + ((l2.mark << 1) + l3.mark));
    }
    n_kept = append_marked(inside, v, kept, n_kept);
  }
  std::size_t tail_minus_infinite = 0;
  std::size_t tail_below = 0;
  std::size_t tail_up_to_largest = 0;
  for (; k < n; ++k) {
    const double x = values(k);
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
  // Where the blocks hold no infinity, their count up to the largest is
  // their finite count; where they hold finite values only, it is their size.
  const std::size_t finite_in_blocks =
      kinds == value_kinds::finite ? n - n % block : total(up_to_largest, 0);
  n_finite = finite_in_blocks + tail_up_to_largest - total(minus_infinite, tail_minus_infinite);
  n_below = total(below, tail_below) - total(minus_infinite, tail_minus_infinite);
  return n_kept;
}

// Decides the median from the kept values when the bracket holds the wanted
// ranks and the count of finite values meets `least_finite` (and equals n
// when `all_finite` is asked for).
bool median_of_kept(double* kept, std::size_t n_kept, double lower, double upper, std::size_t n,
                    std::size_t n_finite, std::size_t n_below, std::size_t least_finite,
                    bool all_finite, double& median);

// Ranges this short are sorted whole rather than selected in; below
// small_sort_min values the plain selection is as fast.
constexpr std::size_t small_sort_max = 32;
constexpr std::size_t small_sort_min = 8;

// Decides the median from the n_finite finite values at the front of
// `kept`, sorting them (n_finite <= small_sort_max), on the same terms as
// median_of_kept().
bool median_of_sorted(double* kept, std::size_t n, std::size_t n_finite,
                      std::size_t least_finite, bool all_finite, double& median);

// The median of the finite values among values(0) ... values(n - 1) from a
// bracket that a sample of `size` values sets, worked out in `kept` (room
// for n values). Returns false, with nothing decided, where the caller must
// select over all values instead.
template <value_kinds kinds, typename Values>
bool median_in_sampled_bracket(const Values& values, std::size_t n, int size, double* kept,
                               std::size_t least_finite, bool all_finite, double& median) {
  double sample[bracket_sample_max];
  sample_bracket bracket;
  if (!median_bracket(sample, size, sample_finite_values(values, n, size, sample), bracket)) {
    return false;
  }
  std::size_t n_finite = 0;
  std::size_t n_below = 0;
  std::size_t n_kept =
      keep_bracketed<kinds>(values, n, bracket.lower, bracket.upper, kept, n_finite, n_below);
  // The bracket is narrow, so it misses now and then: a second count with
  // the bracket moved to the median's side costs less than a selection over
  // all values.
  const int outside =
      median_outside_bracket(n_kept, n, n_finite, n_below, least_finite, all_finite);
  if (outside != 0) {
    if (!move_bracket(bracket, outside < 0)) return false;
    n_kept = keep_bracketed<kinds>(values, n, bracket.lower, bracket.upper, kept, n_finite,
                                   n_below);
  }
  return median_of_kept(kept, n_kept, bracket.lower, bracket.upper, n, n_finite, n_below,
                        least_finite, all_finite, median);
}

// The bracketed median of many values (at least bracket_min_values).
template <value_kinds kinds = value_kinds::any, typename Values>
bool bracketed_median(const Values& values, std::size_t n, double* kept,
                      std::size_t least_finite, bool all_finite, double& median) {
  if (n < bracket_min_values) return false;
  return median_in_sampled_bracket<kinds>(values, n, bracket_sample_size(n), kept, least_finite,
                                          all_finite, median);
}

// The median by the quickest exact route for the count: a handful of values
// are left to the plain selection, so few that a sorting network takes them
// all are sorted whole, a few hundred are bracketed by a small sample, more
// by bracketed_median(). Returns false where the caller must select over
// all values instead.
template <value_kinds kinds = value_kinds::any, typename Values>
bool quick_median(const Values& values, std::size_t n, double* kept, std::size_t least_finite,
                  bool all_finite, double& median) {
  if (n < small_sort_min) return false;
  if (n <= small_sort_max) {
    std::size_t n_finite = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double x = values(k);
      kept[n_finite] = x;
      n_finite += is_finite_value(x);
    }
    return median_of_sorted(kept, n, n_finite, least_finite, all_finite, median);
  }
  if (n < bracket_min_values) {
    return median_in_sampled_bracket<kinds>(values, n, few_values_sample_size(n), kept,
                                            least_finite, all_finite, median);
  }
  return bracketed_median<kinds>(values, n, kept, least_finite, all_finite, median);
}

#endif
