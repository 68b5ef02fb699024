#include "vector_utils.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

// Up to 64 flags in one word: bit b tells whether v[start + b] passes `test`.
// A full word of values that all fail is found by a count first, which the
// compiler turns into a few wide comparisons.
template <typename Test>
std::uint64_t flag_word(const double* v, std::size_t start, std::size_t count, Test test) {
  if (count == 64) {
    int passing = 0;
    for (int b = 0; b < 64; ++b) passing += test(v[start + b]);
    if (passing == 0) return 0;
  }
  std::uint64_t flags = 0;
  for (std::size_t b = 0; b < count; ++b) {
    flags |= static_cast<std::uint64_t>(test(v[start + b])) << b;
  }
  return flags;
}

}  // namespace

// A two-ended swap partition: a front scan stops at each non-finite value, a
// back scan at each finite one, and the two values swap. Later sums and
// position scans read the values in the order this exact procedure leaves
// them, so it must not be replaced by std::partition or a stable variant.
// Both scans read 64 positions at a time into a word of flags and jump from
// flag to flag: on data with scattered missing values a test per value would
// mispredict a branch at every one of them. Only positions between the two
// scans are ever read from a word, and no swap touches those.
std::size_t move_nonfinite_to_end(arma::Col<double>& values) {
  double* v = values.memptr();
  const std::size_t n = values.n_elem;
  const auto nonfinite = [](double x) { return !is_finite_value(x); };
  const auto finite = [](double x) { return is_finite_value(x); };
  std::size_t i = 0;
  std::size_t j = n;
  // Non-finite flags of positions front ... front + 63.
  std::size_t front = 0;
  std::uint64_t ahead = flag_word(v, 0, std::min<std::size_t>(64, n), nonfinite);
  // Finite flags of positions back ... back + 63 (none yet).
  std::size_t back = n;
  std::uint64_t behind = 0;
  for (;;) {
    // The first non-finite value from i on, before j.
    for (;;) {
      if (i >= j) return j;
      if (i >= front + 64) {
        front = i;
        ahead = flag_word(v, front, std::min<std::size_t>(64, n - front), nonfinite);
      }
      const std::uint64_t rest = ahead >> (i - front);
      if (rest != 0) {
        i += static_cast<std::size_t>(__builtin_ctzll(rest));
        break;
      }
      i = front + 64;
    }
    if (i >= j) return j;
    // The last finite value before j, after i.
    for (;;) {
      if (j <= i + 1) return i;
      if (j - 1 < back) {
        back = (j >= 64) ? j - 64 : 0;
        behind = flag_word(v, back, j - back, finite);
      }
      const std::size_t width = j - back;
      const std::uint64_t before_j =
          (width >= 64) ? behind : behind & ((std::uint64_t{1} << width) - 1);
      if (before_j != 0) {
        j = back + 63 - static_cast<std::size_t>(__builtin_clzll(before_j));
        if (j <= i) return i;
        break;
      }
      j = back;
    }
    std::swap(v[i], v[j]);
    ++i;
  }
}

// Selection instead of sorting: linear expected time, in place. The
// arrangement std::nth_element leaves behind is read by later steps of some
// estimators, so the selection algorithm is part of their results.
double median_in_partialvector(arma::Col<double>& values, int n) {
  double* v = values.memptr();
  const int h = n / 2;
  std::nth_element(v, v + h, v + n);
  if (n % 2 == 1) return v[h];
  double lower_max = v[0];
  for (int i = 1; i < h; ++i) {
    if (v[i] > lower_max) lower_max = v[i];
  }
  return (v[h] + lower_max) * 0.5;
}

// Four running minima and maxima instead of one: a single pair would wait on
// its own previous comparison at every value. A value replaces a running
// extreme only when strictly beyond it, so NaN never does and, of equal
// extremes, the first one met stays. Equal values are the same number except
// zeros, so where an extreme is zero it is the first zero in position order,
// as in one scan.
void arma_vec_minmax(const arma::Col<double>& values, int n, double& min_value, double& max_value) {
  const double* v = values.memptr();
  double lo0 = DBL_MAX, lo1 = DBL_MAX, lo2 = DBL_MAX, lo3 = DBL_MAX;
  double hi0 = -DBL_MAX, hi1 = -DBL_MAX, hi2 = -DBL_MAX, hi3 = -DBL_MAX;
  const auto lower = [](double& lo, double x) { if (lo > x) lo = x; };
  const auto raise = [](double& hi, double x) { if (x > hi) hi = x; };
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    lower(lo0, v[i]);
    lower(lo1, v[i + 1]);
    lower(lo2, v[i + 2]);
    lower(lo3, v[i + 3]);
    raise(hi0, v[i]);
    raise(hi1, v[i + 1]);
    raise(hi2, v[i + 2]);
    raise(hi3, v[i + 3]);
  }
  for (; i < n; ++i) {
    lower(lo0, v[i]);
    raise(hi0, v[i]);
  }
  lower(lo0, lo1);
  lower(lo0, lo2);
  lower(lo0, lo3);
  raise(hi0, hi1);
  raise(hi0, hi2);
  raise(hi0, hi3);
  min_value = lo0;
  max_value = hi0;
  if (min_value == 0.0 || max_value == 0.0) {
    int first_zero = 0;
    while (v[first_zero] != 0.0) ++first_zero;
    if (min_value == 0.0) min_value = v[first_zero];
    if (max_value == 0.0) max_value = v[first_zero];
  }
}

namespace {

// Moves the values of v[0, n) that pass `goes_first` to the front and
// returns their count. Every step swaps, whatever the value, so the data
// decide no branch.
template <typename Test>
std::size_t partition_without_branches(double* v, std::size_t n, Test goes_first) {
  std::size_t front = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = v[k];
    v[k] = v[front];
    v[front] = x;
    front += goes_first(x);
  }
  return front;
}

double median_of_three(double a, double b, double c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Exact selection over finite values: afterwards v[nth] holds the value of
// rank nth in v[0, n), with no greater value before it and no smaller one
// after it. std::nth_element mispredicts about every other comparison on
// unordered data; this quickselect partitions without branches instead and
// leaves small or stubborn ranges to std::nth_element.
void select_rank(double* v, std::size_t n, std::size_t nth) {
  std::size_t first = 0;
  std::size_t last = n;
  for (int level = 0; level < 48 && last - first > 16; ++level) {
    double* w = v + first;
    const std::size_t m = last - first;
    const double pivot = median_of_three(w[0], w[m / 2], w[m - 1]);
    const std::size_t below =
        partition_without_branches(w, m, [pivot](double x) { return x < pivot; });
    if (nth < first + below) {
      last = first + below;
    } else if (below > 0) {
      first += below;
    } else {
      // The pivot is the least value here: split off all its copies.
      const std::size_t copies =
          partition_without_branches(w, m, [pivot](double x) { return x <= pivot; });
      if (nth < first + copies) return;
      first += copies;
    }
  }
  std::nth_element(v + first, v + nth, v + last);
}

}  // namespace

bool median_bracket(double* sample, int size, int count, double& lower, double& upper) {
  // Mostly non-finite values: the sample says too little about the rest.
  if (count < size / 2) return false;
  // The count of sampled values below the median wanders by about
  // sqrt(count) / 2; a margin of three of those misses about 1 pair in 400.
  const int centre = count / 2;
  const int margin = static_cast<int>(1.5 * std::sqrt(static_cast<double>(count))) + 1;
  const int first = std::max(centre - margin, 0);
  const int last = std::min(centre + margin, count - 1);
  select_rank(sample, count, first);
  select_rank(sample + first + 1, count - first - 1, last - first - 1);
  lower = sample[first];
  upper = sample[last];
  // The counting pass relies on this: a value cannot be both below the
  // bracket and above it.
  return lower <= upper;
}

namespace {

bool is_negative_zero(double v) { return v == 0.0 && std::signbit(v); }

// Whether the bracket holds every rank the median reads: h, and h - 1 when
// the count is even.
bool bracket_holds_median(std::size_t n_kept, std::size_t n_finite, std::size_t n_below) {
  const std::size_t h = n_finite / 2;
  const std::size_t first_rank = (n_finite % 2 == 1) ? h : h - 1;
  return n_below <= first_rank && n_below + n_kept > h;
}

bool count_applies(std::size_t n, std::size_t n_finite, std::size_t least_finite,
                   bool all_finite) {
  // One or two values are the kernels' own shortcuts, not a selection.
  return n_finite >= 3 && n_finite >= least_finite && (!all_finite || n_finite == n);
}

}  // namespace

bool median_of_kept(double* kept, std::size_t n_kept, std::size_t n, std::size_t n_finite,
                    std::size_t n_below, std::size_t least_finite, bool all_finite,
                    double& median) {
  if (!count_applies(n, n_finite, least_finite, all_finite)) return false;
  if (!bracket_holds_median(n_kept, n_finite, n_below)) return false;
  const std::size_t h = n_finite / 2 - n_below;
  select_rank(kept, n_kept, h);
  double m = kept[h];
  if (n_finite % 2 == 0) {
    double lower_max = kept[0];
    for (std::size_t i = 1; i < h; ++i) {
      if (kept[i] > lower_max) lower_max = kept[i];
    }
    m = (m + lower_max) * 0.5;
  }
  // Equal values are the same number except zeros: which sign a full
  // selection returns depends on where it lands, so leave that to it.
  if (m == 0.0) {
    for (std::size_t i = 0; i < n_kept; ++i) {
      if (is_negative_zero(kept[i])) return false;
    }
  }
  median = m;
  return true;
}
