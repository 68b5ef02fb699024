#include "values.h"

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

value_kinds kinds_in_differences(const double* column, std::size_t n) {
  std::size_t missing = 0;
  std::size_t large = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double size = std::fabs(column[k]);
    missing += size != size;
    large += size > DBL_MAX / 2;
  }
  if (large > 0) return value_kinds::any;
  return missing > 0 ? value_kinds::finite_or_nan : value_kinds::finite;
}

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
