#include "selection.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// The median once a selection has put the value of rank h at v[h] with no
// greater value before it: that value for an odd count, and for an even one
// the mean of it and the largest value before it (the rank just below),
// which a scan finds without a second selection.
double middle_of_selection(const double* v, std::size_t h, bool even_count) {
  if (!even_count) return v[h];
  double lower_max = v[0];
  for (std::size_t i = 1; i < h; ++i) {
    if (v[i] > lower_max) lower_max = v[i];
  }
  return (v[h] + lower_max) * 0.5;
}

}  // namespace

// Selection instead of sorting: linear expected time, in place. The
// arrangement the selection leaves behind is read by later steps of some
// estimators, so the selection algorithm is part of their results.
double median_in_partialvector(arma::Col<double>& values, int n) {
  double* v = values.memptr();
  const int h = n / 2;
  partial_selection(v, v + h, v + n);
  return middle_of_selection(v, static_cast<std::size_t>(h), n % 2 == 0);
}

#ifdef __GLIBCXX__
namespace {

// Moves the median of *a, *b and *c to *result by one swap, choosing among
// equal values as GNU's introselect does.
void move_median_to_first(double* result, double* a, double* b, double* c) {
  if (*a < *b) {
    if (*b < *c) {
      std::swap(*result, *b);
    } else if (*a < *c) {
      std::swap(*result, *c);
    } else {
      std::swap(*result, *a);
    }
  } else if (*a < *c) {
    std::swap(*result, *a);
  } else if (*b < *c) {
    std::swap(*result, *c);
  } else {
    std::swap(*result, *b);
  }
}

// Hoare's partition of [first, last) around `pivot`, the value just before
// first: a scan from the left stops at each value not below the pivot, one
// from the right at each value not above it, and each such pair is swapped
// until the scans meet; returns where the left scan stopped last. The k-th
// stop from the left meets the k-th stop from the right, so the stops can be
// gathered without a branch (an offset is written for every value, and the
// count moves on only for a stop) and the pairs swapped afterwards: every
// swap is the one the plain partition makes, and the arrangement is the
// same.
constexpr int partition_block = 64;

// The offsets of the values that stop a scan, in scan order, appended to
// `stops` (which has room for count + 3 offsets); returns how many. The
// left scan reads v[0], v[1], ... and stops where !(x < pivot); the right
// scan reads v[-1], v[-2], ... and stops where !(pivot < x); NaN stops
// both. Four values at a time where the processor's baseline has SSE2: their
// comparisons make a 4-bit mask, whose stops a table spells out as four
// offsets written at once, of which the mask's count are kept.
struct stop_patterns {
  std::uint32_t offsets[16];
  unsigned char count[16];
};

constexpr stop_patterns make_stop_patterns() {
  stop_patterns patterns{};
  for (unsigned mask = 0; mask < 16; ++mask) {
    unsigned n = 0;
    for (unsigned bit = 0; bit < 4; ++bit) {
      if (mask & (1u << bit)) patterns.offsets[mask] |= bit << (8 * n++);
    }
    patterns.count[mask] = static_cast<unsigned char>(n);
  }
  return patterns;
}

constexpr stop_patterns scan_stops = make_stop_patterns();

template <bool left>
int gather_stops(const double* v, int count, double pivot, unsigned char* stops) {
  int n = 0;
  int k = 0;
#ifdef __SSE2__
  const __m128d p = _mm_set1_pd(pivot);
  for (; k + 4 <= count; k += 4) {
    unsigned mask = 0;
    if (left) {
      mask = static_cast<unsigned>(_mm_movemask_pd(_mm_cmpnlt_pd(_mm_loadu_pd(v + k), p))) |
             static_cast<unsigned>(_mm_movemask_pd(_mm_cmpnlt_pd(_mm_loadu_pd(v + k + 2), p)))
                 << 2;
    } else {
      // Each pair is loaded in memory order, the reverse of the scan's.
      const unsigned near = _mm_movemask_pd(_mm_cmpnlt_pd(p, _mm_loadu_pd(v - 2 - k)));
      const unsigned far = _mm_movemask_pd(_mm_cmpnlt_pd(p, _mm_loadu_pd(v - 4 - k)));
      mask = (near >> 1) | ((near & 1u) << 1) | ((far >> 1) << 2) | ((far & 1u) << 3);
    }
    const std::uint32_t offsets = scan_stops.offsets[mask] + 0x01010101u * static_cast<unsigned>(k);
    std::memcpy(stops + n, &offsets, sizeof offsets);
    n += scan_stops.count[mask];
  }
#endif
  for (; k < count; ++k) {
    stops[n] = static_cast<unsigned char>(k);
    n += left ? !(v[k] < pivot) : !(pivot < v[-1 - k]);
  }
  return n;
}

// The last stretch, shorter than two blocks: all stops of both scans at once.
// Past the stretch each scan meets a stop it cannot pass: the value at last
// was swapped there by the right scan or is above the pivot, the one before
// first was swapped there by the left scan, or is below the pivot, or is the
// pivot itself; these serve as the k-th stop where a scan has no more.
double* partition_stretch(double* first, double* last, double pivot) {
  unsigned char left_stops[2 * partition_block + 3];
  unsigned char right_stops[2 * partition_block + 3];
  const int m = static_cast<int>(last - first);
  const int n_left = gather_stops<true>(first, m, pivot, left_stops);
  const int n_right = gather_stops<false>(last, m, pivot, right_stops);
  const auto left_stop = [&](int k) { return k < n_left ? int{left_stops[k]} : m; };
  const auto right_stop = [&](int k) { return k < n_right ? m - 1 - right_stops[k] : -1; };
  int i = left_stop(0);
  int j = right_stop(0);
  for (int k = 1; i < j; ++k) {
    std::swap(first[i], first[j]);
    // Each scan now also stops at the value the other one swapped in.
    const int swapped_left = i;
    i = std::min(left_stop(k), j);
    j = std::max(right_stop(k), swapped_left);
  }
  return first + i;
}

// While the scans are at least two blocks apart, the stops of a block from
// each end are gathered and the pairs swapped, as many as both blocks hold;
// the block whose stops run out is refilled from the next values. The scans
// then resume at the first stop not yet swapped, if a block still holds one:
// the values from there to the other scan are all as they were.
double* partition_around(double* first, double* last, double pivot) {
  constexpr int block = partition_block;
  unsigned char left_stops[block + 3];
  unsigned char right_stops[block + 3];
  int n_left = 0, n_right = 0;        // stops gathered and not yet swapped
  int next_left = 0, next_right = 0;  // the first of them
  double* left_block = first;         // the values left_stops count from
  double* right_block = last;         // and right_stops count down from
  for (;;) {
    const long wanted = (n_left == 0 ? block : 0) + (n_right == 0 ? block : 0);
    if (last - first < wanted) break;
    if (n_left == 0) {
      left_block = first;
      next_left = 0;
      n_left = gather_stops<true>(first, block, pivot, left_stops);
      first += block;
    }
    if (n_right == 0) {
      right_block = last;
      next_right = 0;
      n_right = gather_stops<false>(last, block, pivot, right_stops);
      last -= block;
    }
    const int pairs = std::min(n_left, n_right);
    for (int t = 0; t < pairs; ++t) {
      std::swap(left_block[left_stops[next_left + t]],
                right_block[-1 - right_stops[next_right + t]]);
    }
    n_left -= pairs;
    n_right -= pairs;
    next_left += pairs;
    next_right += pairs;
  }
  if (n_left > 0) first = left_block + left_stops[next_left];
  if (n_right > 0) last = right_block - right_stops[next_right];
  return partition_stretch(first, last, pivot);
}

// GNU's heap routines, step for step: which of equal values (+0 and -0
// among them) ends where depends on them.
void push_into_heap(double* first, long hole, long top, double value) {
  long parent = (hole - 1) / 2;
  while (hole > top && first[parent] < value) {
    first[hole] = first[parent];
    hole = parent;
    parent = (hole - 1) / 2;
  }
  first[hole] = value;
}

void adjust_heap(double* first, long hole, long length, double value) {
  const long top = hole;
  long child = hole;
  while (child < (length - 1) / 2) {
    child = 2 * (child + 1);
    if (first[child] < first[child - 1]) --child;
    first[hole] = first[child];
    hole = child;
  }
  if ((length & 1) == 0 && child == (length - 2) / 2) {
    child = 2 * (child + 1);
    first[hole] = first[child - 1];
    hole = child - 1;
  }
  push_into_heap(first, hole, top, value);
}

// Keeps the middle - first least values in a max-heap at the front.
void heap_select(double* first, double* middle, double* last) {
  const long length = middle - first;
  if (length >= 2) {
    for (long parent = (length - 2) / 2;; --parent) {
      adjust_heap(first, parent, length, first[parent]);
      if (parent == 0) break;
    }
  }
  for (double* i = middle; i < last; ++i) {
    if (*i < *first) {
      const double value = *i;
      *i = *first;
      adjust_heap(first, 0, length, value);
    }
  }
}

void insertion_sort(double* first, double* last) {
  if (first == last) return;
  for (double* i = first + 1; i != last; ++i) {
    const double value = *i;
    if (value < *first) {
      std::move_backward(first, i, i + 1);
      *first = value;
    } else {
      double* hole = i;
      for (double* next = i - 1; value < *next; --next) {
        *hole = *next;
        hole = next;
      }
      *hole = value;
    }
  }
}

// Introselect from a depth limit, which partial_selection() sets at twice
// the base-2 logarithm of the count.
void partial_selection_within(double* first, double* nth, double* last, long depth_limit) {
  while (last - first > 3) {
    if (depth_limit == 0) {
      heap_select(first, nth + 1, last);
      std::swap(*first, *nth);
      return;
    }
    --depth_limit;
    move_median_to_first(first, first + 1, first + (last - first) / 2, last - 1);
    double* cut = partition_around(first + 1, last, *first);
    if (cut <= nth) {
      first = cut;
    } else {
      last = cut;
    }
  }
  insertion_sort(first, last);
}

}  // namespace

void partial_selection(double* first, double* nth, double* last) {
  if (first == last || nth == last) return;
  const long count = last - first;
  const long log2_count = static_cast<long>(sizeof(long) * 8 - 1) - __builtin_clzl(count);
  partial_selection_within(first, nth, last, 2 * log2_count);
}
#else
void partial_selection(double* first, double* nth, double* last) {
  std::nth_element(first, nth, last);
}
#endif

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

// The compare-exchanges of Batcher's odd-even merge network over `width`
// positions (a power of two, at most 32), in an order that sorts.
struct exchange_network {
  unsigned char first[192];
  unsigned char second[192];
  int size;
};

constexpr exchange_network batcher_network(unsigned width) {
  exchange_network net{};
  for (unsigned p = 1; p < width; p <<= 1) {
    for (unsigned k = p; k >= 1; k >>= 1) {
      for (unsigned j = k % p; j + k < width; j += 2 * k) {
        for (unsigned i = 0; i < k && i + j + k < width; ++i) {
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            net.first[net.size] = static_cast<unsigned char>(i + j);
            net.second[net.size] = static_cast<unsigned char>(i + j + k);
            ++net.size;
          }
        }
      }
    }
  }
  return net;
}

constexpr exchange_network network_8 = batcher_network(8);
constexpr exchange_network network_16 = batcher_network(16);
constexpr exchange_network network_32 = batcher_network(32);

double as_double(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// An exchange swaps the bits of the two values where the second is less,
// with no branch, so equal values stay where they were and zeros keep their
// signs (std::min and std::max of -0 and +0 can give the same zero twice).
template <std::size_t width>
void sort_by_network(double* v, std::size_t n, const exchange_network& net) {
  std::uint64_t bits[width];
  std::memcpy(bits, v, n * sizeof(double));
  const double infinity = HUGE_VAL;
  std::uint64_t infinity_bits;
  std::memcpy(&infinity_bits, &infinity, sizeof infinity);
  std::fill(bits + n, bits + width, infinity_bits);
#pragma GCC unroll 192
  for (int e = 0; e < net.size; ++e) {
    std::uint64_t& a = bits[net.first[e]];
    std::uint64_t& b = bits[net.second[e]];
    const std::uint64_t less = 0 - static_cast<std::uint64_t>(as_double(b) < as_double(a));
    const std::uint64_t swapped = (a ^ b) & less;
    a ^= swapped;
    b ^= swapped;
  }
  std::memcpy(v, bits, n * sizeof(double));
}

// Sorts up to small_sort_max finite values by a network: the same
// compare-exchanges whatever the data, so no branch mispredicts, where an
// insertion sort or std::nth_element mispredicts at about every other step.
// The values are padded with infinities, which sort after every finite one.
void sort_small(double* v, std::size_t n) {
  if (n <= 8) {
    sort_by_network<8>(v, n, network_8);
  } else if (n <= 16) {
    sort_by_network<16>(v, n, network_16);
  } else {
    sort_by_network<32>(v, n, network_32);
  }
}

// Exact selection over finite values: afterwards v[nth] holds the value of
// rank nth in v[0, n), with no greater value before it and no smaller one
// after it. std::nth_element mispredicts about every other comparison on
// unordered data; this quickselect partitions without branches instead and
// leaves small or stubborn ranges to std::nth_element.
void select_rank(double* v, std::size_t n, std::size_t nth) {
  if (n <= small_sort_max) {
    sort_small(v, n);
    return;
  }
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

bool median_bracket(double* sample, int size, int count, sample_bracket& bracket) {
  // Mostly non-finite values: the sample says too little about the rest.
  if (count < size / 2) return false;
  // The count of sampled values below the median wanders by about
  // sqrt(count) / 2; a margin of two of those misses about 1 pair in 20,
  // and a miss costs one more counting pass (move_bracket()).
  const int centre = count / 2;
  const int margin = static_cast<int>(std::sqrt(static_cast<double>(count))) + 1;
  bracket.sample = sample;
  bracket.count = count;
  bracket.margin = margin;
  bracket.first = std::max(centre - margin, 0);
  bracket.last = std::min(centre + margin, count - 1);
  if (static_cast<std::size_t>(count) <= small_sort_max) {
    sort_small(sample, static_cast<std::size_t>(count));
  } else {
    select_rank(sample, count, bracket.first);
    select_rank(sample + bracket.first + 1, count - bracket.first - 1,
                bracket.last - bracket.first - 1);
  }
  bracket.lower = sample[bracket.first];
  bracket.upper = sample[bracket.last];
  // The counting pass relies on this: a value cannot be both below the
  // bracket and above it.
  return bracket.lower <= bracket.upper;
}

bool move_bracket(sample_bracket& bracket, bool below) {
  double* sample = bracket.sample;
  const int reach = 2 * bracket.margin;
  if (below) {
    if (bracket.first == 0) return false;
    // sample[0, first) holds the values up to the old lower bound.
    const int first = std::max(bracket.first - reach, 0);
    select_rank(sample, bracket.first, first);
    bracket.last = bracket.first;
    bracket.first = first;
  } else {
    if (bracket.last == bracket.count - 1) return false;
    // sample(last, count) holds the values from the old upper bound on.
    const int last = std::min(bracket.last + reach, bracket.count - 1);
    select_rank(sample + bracket.last + 1, bracket.count - bracket.last - 1,
                last - bracket.last - 1);
    bracket.first = bracket.last;
    bracket.last = last;
  }
  bracket.lower = sample[bracket.first];
  bracket.upper = sample[bracket.last];
  return bracket.lower <= bracket.upper;
}

namespace {

// Equal values are the same number except zeros: where the median is zero
// and a zero of either sign could stand at its ranks, which sign a full
// selection returns depends on where it lands, so that is left to it.
bool holds_negative_zero(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] == 0.0 && std::signbit(v[i])) return true;
  }
  return false;
}

// Where the ranks the median reads (h, and h - 1 when the count is even)
// lie against the bracket: -1 below it, +1 above it, 0 inside.
int side_of_median_ranks(std::size_t n_kept, std::size_t n_finite, std::size_t n_below) {
  const std::size_t h = n_finite / 2;
  const std::size_t first_rank = (n_finite % 2 == 1) ? h : h - 1;
  if (n_below > first_rank) return -1;
  if (n_below + n_kept <= h) return 1;
  return 0;
}

bool count_applies(std::size_t n, std::size_t n_finite, std::size_t least_finite,
                   bool all_finite) {
  // One or two values are the kernels' own shortcuts, not a selection.
  return n_finite >= 3 && n_finite >= least_finite && (!all_finite || n_finite == n);
}

}  // namespace

namespace {

// Moves to the front of kept[0, n_kept) the values that the wanted ranks
// (first_rank, and first_rank + 1 when `pair`) can be, and returns their
// count; `first_rank` becomes the rank of the first among them. All kept
// values lie in [lower, upper]. A histogram over equal parts of that range
// finds the part that holds the ranks: a value's place on the histogram's
// scale, (x - lower) * scale, lies in [0, parts + 1) and never decreases as
// x grows (each step rounds monotonically), so every value of an earlier
// part is less than every value of a later one, and a rank among the kept
// values is a rank within its part shifted by the counts of the parts
// before it. Two passes over the kept values, two at a time and without a
// branch per value, stand in for the several passes of a quickselect.
std::size_t narrow_to_ranks(double* kept, std::size_t n_kept, double lower, double upper,
                            std::size_t& first_rank, bool pair) {
  constexpr std::size_t parts_max = 1024;
  std::size_t parts = 16;
  while (parts < parts_max && parts * 4 < n_kept) parts *= 2;
  const double scale = static_cast<double>(parts) / (upper - lower);
  // A range of one value, or so narrow or wide that the scale is not a
  // finite positive number, leaves the quickselect to do all of it.
  if (!(scale > 0.0 && scale <= DBL_MAX) || n_kept < 4 * 16) return n_kept;
  const double_pair low = {lower, lower};
  const double_pair factor = {scale, scale};
  const auto place = [low, factor](double_pair x) { return (x - low) * factor; };

  std::uint32_t counts[parts_max + 1];
  std::fill(counts, counts + parts + 1, 0);
  const std::size_t n_pairs = n_kept - n_kept % 2;
  for (std::size_t i = 0; i < n_pairs; i += 2) {
    const double_pair t = place(load_pair(kept + i));
    ++counts[static_cast<std::int32_t>(t[0])];
    ++counts[static_cast<std::int32_t>(t[1])];
  }
  if (n_pairs < n_kept) ++counts[static_cast<std::int32_t>((kept[n_pairs] - lower) * scale)];

  // The part of the first rank; with a pair, the one of the second rank
  // is that part or the next that holds a value.
  std::size_t first_part = 0;
  std::size_t before = 0;
  while (before + counts[first_part] <= first_rank) before += counts[first_part++];
  std::size_t last_part = first_part;
  if (pair && before + counts[first_part] == first_rank + 1) {
    do ++last_part; while (counts[last_part] == 0);
  }
  first_rank -= before;

  // A place t is in the parts first_part ... last_part exactly when
  // first_part <= t < last_part + 1. Each block of kept values is copied
  // aside as it is read, since the held ones move down in place over it.
  const double_pair from = {static_cast<double>(first_part), static_cast<double>(first_part)};
  const double_pair to = {static_cast<double>(last_part + 1), static_cast<double>(last_part + 1)};
  alignas(16) double v[marked_block];
  std::size_t n_held = 0;
  std::size_t k = 0;
  for (; k + marked_block <= n_kept; k += marked_block) {
    mask_pair held = {0, 0};
    for (std::size_t b = 0; b < marked_block; b += 2) {
      const double_pair x = load_pair(kept + k + b);
      *reinterpret_cast<double_pair*>(v + b) = x;
      const double_pair t = place(x);
      held = (held << 1) + ((t < from) - (t < to));
    }
    n_held = append_marked(held, v, kept, n_held);
  }
  for (; k < n_kept; ++k) {
    const double x = kept[k];
    const double t = (x - lower) * scale;
    kept[n_held] = x;
    n_held += (t >= from[0]) & (t < to[0]);
  }
  return n_held;
}

}  // namespace

bool median_of_sorted(double* kept, std::size_t n, std::size_t n_finite,
                      std::size_t least_finite, bool all_finite, double& median) {
  if (!count_applies(n, n_finite, least_finite, all_finite)) return false;
  sort_small(kept, n_finite);
  const std::size_t h = n_finite / 2;
  const double m = middle_of_selection(kept, h, n_finite % 2 == 0);
  if (m == 0.0 && holds_negative_zero(kept, n_finite)) return false;
  median = m;
  return true;
}

int median_outside_bracket(std::size_t n_kept, std::size_t n, std::size_t n_finite,
                           std::size_t n_below, std::size_t least_finite, bool all_finite) {
  if (!count_applies(n, n_finite, least_finite, all_finite)) return 0;
  return side_of_median_ranks(n_kept, n_finite, n_below);
}

bool median_of_kept(double* kept, std::size_t n_kept, double lower, double upper, std::size_t n,
                    std::size_t n_finite, std::size_t n_below, std::size_t least_finite,
                    bool all_finite, double& median) {
  if (!count_applies(n, n_finite, least_finite, all_finite)) return false;
  if (side_of_median_ranks(n_kept, n_finite, n_below) != 0) return false;
  const bool even_count = n_finite % 2 == 0;
  // The ranks of the kept values that the median reads: h, and h - 1 before
  // it when the count is even.
  std::size_t first_rank = n_finite / 2 - n_below - (even_count ? 1 : 0);
  const std::size_t n_held = narrow_to_ranks(kept, n_kept, lower, upper, first_rank, even_count);
  const std::size_t h = first_rank + (even_count ? 1 : 0);
  select_rank(kept, n_held, h);
  const double m = middle_of_selection(kept, h, even_count);
  // Every zero among the kept values is among those held, since equal
  // values share a part.
  if (m == 0.0 && holds_negative_zero(kept, n_held)) return false;
  median = m;
  return true;
}
