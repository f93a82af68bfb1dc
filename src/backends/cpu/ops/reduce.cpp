#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "backends/common/reduce_checks.h"
#include "backends/cpu/access.h"
#include "backends/cpu/simd/element.h"
#include "backends/cpu/simd/level.h"
#include "backends/cpu/simd/reduce.h"
#include "cache_topology.h"
#include "parallel.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/math_utils.h"
#include "quorl/scalar.h"

// Reductions of CPU tensors: of all elements through the vector folds, and along one dimension, where each
// result is its line added up (or searched) in order, many lines side by side.
namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

namespace {

// How the errors of these operations name the element type, as the GPU's do.
constexpr const char* kElementType = kReducedElementType;

// Whether a pointer lies on a vector boundary of the level, asked once per piece of work.
struct VectorBoundary {
  std::uintptr_t mask = vector_bytes() - 1;
  bool holds(const void* p) const { return (reinterpret_cast<std::uintptr_t>(p) & mask) == 0; }
};

// The value stored for the sum of n elements divided by n. Integers divide the 64-bit sum, truncating toward
// zero, and keep the low bits of the quotient. A float sum beyond the float range is divided in double.
template <class T>
T quotient_of(detail::accumulate_t<T> sum, long n) {
  if constexpr (std::is_same_v<T, float>) {
    const float narrowed = convert_number<float>(sum);
    if (std::isinf(narrowed) && std::isfinite(sum))
      return convert_number<float>(sum / static_cast<double>(n));
    return narrowed / static_cast<float>(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sum / static_cast<double>(n);
  } else {
    return static_cast<T>(sum / static_cast<detail::accumulate_t<T>>(n));
  }
}

template <class T>
detail::accumulate_t<T> sum_of(const T* p, long n) {
  using Acc = detail::accumulate_t<T>;
  return parallel_reduce(
      0, n, Acc{0},
      [p](long begin, long end, Acc acc) {
        detail::sum::apply(p + begin, acc, end - begin, vector_aligned(p + begin));
        return acc;
      },
      [](Acc a, Acc b) { return wrapping_add(a, b); });
}

// The sum for a mean. A float run shorter than a vector is added in float, which can overflow where the
// mean would not; such a sum is formed again in double, element by element.
template <class T>
detail::accumulate_t<T> mean_sum_of(const T* p, long n) {
  const detail::accumulate_t<T> sum = sum_of(p, n);
  if constexpr (std::is_same_v<T, float>) {
    if (std::isinf(sum)) {
      return parallel_reduce(
          0, n, 0.0,
          [p](long begin, long end, double acc) {
            for (long i = begin; i < end; ++i) acc += p[i];
            return acc;
          },
          [](double a, double b) { return a + b; });
    }
  }
  return sum;
}

// The start of an extremum: the infinity beyond every number for floating point, which the result keeps only
// when no element is a number, and the far end of the range for integers.
template <bool kMax, class T>
constexpr T extremum_start() {
  if constexpr (std::is_floating_point_v<T>) {
    return kMax ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  } else {
    return kMax ? std::numeric_limits<T>::lowest() : std::numeric_limits<T>::max();
  }
}

// The extremum of n >= 1 elements, always one of them: NaN only when every one is NaN.
template <bool kMax, class T>
T extremum_of(const T* p, long n) {
  using Op = std::conditional_t<kMax, detail::max, detail::min>;
  constexpr T kStart = extremum_start<kMax, T>();
  const T result = parallel_reduce(
      0, n, kStart,
      [p](long begin, long end, T acc) {
        Op::apply(p + begin, acc, end - begin, vector_aligned(p + begin));
        return acc;
      },
      [](T a, T b) { return (kMax ? a < b : b < a) ? b : a; });
  if constexpr (std::is_floating_point_v<T>) {
    if (result == kStart && std::find(p, p + n, kStart) == p + n) return std::numeric_limits<T>::quiet_NaN();
  }
  return result;
}

enum class Whole { Sum, Mean, Max, Min };

Ptr reduce_whole(const TensorImpl& self, Whole kind) {
  const TensorProperties& props = self.properties();
  return DTYPE_SWITCH_AS(kElementType, props.dtype(), NumericTypes, [&]<class T>() -> Ptr {
    const Tensor source = row_major(self);
    const T* p = elements<T>(source);
    const long n = props.shape().numel();
    auto result = detail::make_empty_tensor(props.dense(Shape{1, 1}));
    T& out = *result->mutable_data_ptr<T>();
    switch (kind) {
      case Whole::Sum: out = quotient_of<T>(sum_of(p, n), 1); break;
      case Whole::Mean: out = quotient_of<T>(mean_sum_of(p, n), n); break;
      case Whole::Max: out = extremum_of<true>(p, n); break;
      case Whole::Min: out = extremum_of<false>(p, n); break;
    }
    return result;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Along one dimension. Result (o, k) reduces slice (o, k) of `slices_around`: the line of `size` elements
// at o * size * inner + k, `inner` apart.

// Which of a result's value and position a reduction keeps.
struct Wanted {
  bool values;
  bool positions;
};

// Results [result, result + count), whose lines start `gap` apart at `first` and advance by `step`.
template <class T>
struct Panel {
  const T* first;
  long gap;
  long step;
  long size;
  long count;
  long result;
};

// Neighbouring columns are reduced side by side, a row of them at a time, in running values on the stack:
// at least this many, since each row of a panel may lie on a page of its own.
constexpr long kPanelColumns = 64;
// The narrowest row of a balanced panel: three cache lines, where a 4096² `sum(0)` in panels of 64 columns
// left the threads' last round uneven, and of 32 read too little of each row.
constexpr long kBalancedPanelBytes = 192;
// The most columns of a panel, where wider panels spread a loop more evenly over the threads.
constexpr long kWidestPanel = 256;
// Contiguous lines are reduced a few at a time, so that each addition waits on no other.
constexpr long kPanelRows = 8;

// What a reduction along one dimension reads: every element of `slices` once.
template <class T>
std::size_t bytes_read(const Slices& slices) {
  return static_cast<std::size_t>(slices.outer * slices.size * slices.inner) * sizeof(T);
}

// How the panels of a reduction go to the threads, and their columns.
struct Panels {
  long width;
  Spread spread;
};

// The panels of `slices`, of the width that leaves the busiest thread the fewest columns: 32 panels of 64
// columns on 15 threads keep two threads on a third panel while the others wait, and 22 of 48 columns (1024
// columns) seven threads on a second. Fixed shares take widths of whole half lines, so that 1024 columns
// make 15 panels of 72 rather than 13 of 80: a 1024² amax(0) took 0.90 of its plain loop against 0.98
// (medians of six processes in turn). Balanced pieces take whole cache lines, from narrower panels, since
// the last round of the loop ends sooner. Each column is reduced on its own, so neither the width nor the
// partition changes a result. `bytes` are what the loop over the panels reads and writes.
template <class T>
Panels panels_of(const Slices& slices, std::size_t bytes) {
  if (slices.inner <= kPanelColumns) return {slices.inner, Spread::Fixed};
  const long threads = default_concurrency();
  const long line = std::max(1L, 64 / long{sizeof(T)});
  const auto busiest = [&](long width) {
    return ceil_div(slices.outer * ceil_div(slices.inner, width), threads) * width;
  };
  const auto most_even = [&](long narrowest, long step) {
    long best = narrowest;
    for (long width = narrowest + step; width <= kWidestPanel; width += step) {
      if (busiest(width) < busiest(best)) best = width;
    }
    return best;
  };
  const long fixed = most_even(kPanelColumns, std::max(1L, line / 2));
  // A panel's rows lie a row of the operand apart; where that is a multiple of a page they meet in a few
  // of the sets of a core's own cache, which then keeps little of a thread's share.
  const double reach = page_reach(fixed * sizeof(T), slices.inner * sizeof(T));
  if (takes_fixed_shares(bytes, reach)) return {fixed, Spread::Fixed};
  return {most_even(std::max(line, kBalancedPanelBytes / long{sizeof(T)}), line), Spread::Balanced};
}

// Calls `reduce(panel)` for panels that cover every result once, spread over threads by what they read and
// write: every element of `slices` once, and each result's value and position where `reduce` keeps them.
template <class T, class Reduce>
void walk_lines(const T* in, const Slices& slices, const Reduce& reduce) {
  const long results = slices.outer * slices.inner;
  const Wanted kept = reduce.kept();
  // The last panel may be narrower than the others: the loop reports what it touches, every element once.
  const std::array<long, 3> touched{results * slices.size, kept.values ? results : 0,
                                    kept.positions ? results : 0};
  const auto over_panels = [&](long panels, long grain, const auto& body, Spread spread) {
    parallel_for_touching<Reads<T>, Writes<T>, Writes<int>>(0, panels, grain, body, spread, touched);
  };
  if (slices.inner == 1) {
    const long panels = ceil_div(slices.outer, kPanelRows);
    const auto reduce_lines = [&](long begin, long end) {
      for (long panel = begin; panel < end; ++panel) {
        const long first = panel * kPanelRows;
        reduce(Panel<T>{in + first * slices.size, slices.size, 1, slices.size,
                        std::min(kPanelRows, slices.outer - first), first});
      }
    };
    return over_panels(panels, grain_rows<T>(kPanelRows * slices.size), reduce_lines, Spread::Fixed);
  }
  const Panels panels =
      panels_of<T>(slices, quorl::detail::bytes_of<Reads<T>, Writes<T>, Writes<int>>(touched));
  const long width = panels.width;
  const long per_outer = ceil_div(slices.inner, width);
  const long columns = std::min(slices.inner, width);
  const auto reduce_panels = [&](long begin, long end) {
    long outer = begin / per_outer;
    long column = begin % per_outer * width;
    for (long panel = begin; panel < end; ++panel) {
      reduce(Panel<T>{in + outer * slices.size * slices.inner + column, 1, slices.inner, slices.size,
                      std::min(width, slices.inner - column), outer * slices.inner + column});
      column += width;
      if (column >= slices.inner) {
        column = 0;
        ++outer;
      }
    }
  };
  over_panels(slices.outer * per_outer, grain_rows<T>(columns * slices.size), reduce_panels, panels.spread);
}

// The rows of a panel may lie pages apart, where the processor does not fetch ahead by itself: a panel asks
// for the row that it reaches this many rows later.
constexpr long kRowsAhead = 8;

template <class T>
void fetch_ahead(const T* row, long count) {
  constexpr long kLine = 64 / long{sizeof(T)};
  // In groups of at most kPanelColumns, whose few lines the compiler asks for at once.
  for (long group = 0; group < count; group += kPanelColumns) {
    const long end = std::min(kPanelColumns, count - group);
    for (long k = 0; k < end; k += kLine) __builtin_prefetch(row + group + k);
  }
}

// Calls `work(row, t, rows)` for the rows [from, to) of a panel in order, kBlock at a time and then one at a
// time, with `rows` a constant: row t is `row`. Panels of columns fetch ahead.
template <long kBlock, bool kUnitGap, class T, class Work>
void for_row_blocks(const Panel<T>& panel, long from, long to, const Work& work) {
  long t = from;
  for (; t + kBlock <= to; t += kBlock) {
    const T* row = panel.first + t * panel.step;
    if (kUnitGap && t + kRowsAhead + kBlock <= to) {
      for (long r = 0; r < kBlock; ++r) fetch_ahead(row + (kRowsAhead + r) * panel.step, panel.count);
    }
    work(row, t, std::integral_constant<long, kBlock>{});
  }
  for (; t < to; ++t) work(panel.first + t * panel.step, t, std::integral_constant<long, 1>{});
}

// Each line added up from its first element on, in the accumulator type, and narrowed.
template <class T>
struct SumLines {
  using Acc = detail::accumulate_t<T>;
  // Rows added to a running value at once, in order, so that it is loaded and stored once per block.
  static constexpr long kBlockRows = 4;

  T* values;

  Wanted kept() const { return {true, false}; }

  // In groups of at most kPanelColumns, for which the compiler makes faster loops.
  template <bool kUnitGap, long kRows>
  static void add_rows(Acc* run, const T* row, const Panel<T>& panel) {
    for (long group = 0; group < panel.count; group += kPanelColumns) {
      const long end = std::min(kPanelColumns, panel.count - group);
      Acc* sums = run + group;
      const T* first = row + (kUnitGap ? group : group * panel.gap);
      for (long k = 0; k < end; ++k) {
        Acc sum = sums[k];
        for (long r = 0; r < kRows; ++r) {
          sum = wrapping_add(sum, static_cast<Acc>(first[r * panel.step + (kUnitGap ? k : k * panel.gap)]));
        }
        sums[k] = sum;
      }
    }
  }

  template <bool kUnitGap>
  void add(const Panel<T>& panel) const {
    Acc run[kWidestPanel];
    std::fill_n(run, panel.count, Acc{0});
    for_row_blocks<kBlockRows, kUnitGap>(panel, 0, panel.size, [&](const T* row, long, auto rows) {
      add_rows<kUnitGap, decltype(rows)::value>(run, row, panel);
    });
    for (long k = 0; k < panel.count; ++k) values[panel.result + k] = convert_number<T>(run[k]);
  }

  void operator()(const Panel<T>& panel) const { panel.gap == 1 ? add<true>(panel) : add<false>(panel); }
};

// The first strict extremum of each line: a NaN in front stays, a later one is passed over, and of equal
// values the first wins. Either output may be absent.
template <class T, bool kMax>
struct ExtremumLines {
  using Position = detail::position_t<T>;
  using Columns = std::conditional_t<kMax, detail::column_max, detail::column_min>;
  // Rows searched by one call of the vector kernel, which keeps its running values in registers meanwhile.
  static constexpr long kBlockRows = 8;
  // Positions in lanes as narrow as the elements count from the start of a stretch of rows, and the largest
  // says that a column found nothing better there.
  static constexpr Position kNothing = std::numeric_limits<Position>::max();
  static constexpr long kStretch =
      static_cast<long>(std::min<std::uint64_t>(kNothing, std::numeric_limits<int>::max()));

  T* values;
  int* positions;

  Wanted kept() const { return {values != nullptr, positions != nullptr}; }

  // Neighbouring columns, side by side in vectors, at least one vector wide.
  void search_columns(const Panel<T>& panel, T* best, int* at) const {
    // Every lane that the kernel works holds a value, past `count` too.
    std::fill_n(best + panel.count, kWidestPanel - panel.count, T{});
    if (positions == nullptr) {
      for_row_blocks<kBlockRows, true>(panel, 1, panel.size, [&](const T* row, long, auto rows) {
        Columns::apply(row, panel.step, rows, panel.count, best, nullptr, 0);
      });
      return;
    }
    Position found[kWidestPanel];
    for (long start = 1; start < panel.size; start += kStretch) {
      std::fill_n(found, kWidestPanel, kNothing);
      const long end = std::min(panel.size, start + kStretch);
      for_row_blocks<kBlockRows, true>(panel, start, end, [&](const T* row, long t, auto rows) {
        Columns::apply(row, panel.step, rows, panel.count, best, found, static_cast<Position>(t - start));
      });
      for (long k = 0; k < panel.count; ++k) {
        if (found[k] != kNothing) at[k] = stored_position(start + found[k]);
      }
    }
  }

  // Rows [from, to) of `rows`, `step` apart, `count` columns each, whole: into `best`, and into `found` with
  // positions counted from `from` unless it is null.
  static void search_rows(const T* rows, long step, long from, long to, long count, T* best,
                          Position* found) {
    for (long t = from; t < to; t += kBlockRows) {
      Columns::apply(rows + t * step, step, std::min(kBlockRows, to - t), count, best, found,
                     static_cast<Position>(t - from));
    }
  }

  // Lines that lie one after another, or columns too few to fill a vector, element by element.
  static void search_lines(const Panel<T>& panel, T* best, int* at) {
    for (long t = 1; t < panel.size; ++t) {
      const T* row = panel.first + t * panel.step;
      const int position = stored_position(t);
      for (long k = 0; k < panel.count; ++k) {
        const T v = row[k * panel.gap];
        const bool better = kMax ? v > best[k] : v < best[k];
        best[k] = better ? v : best[k];
        at[k] = better ? position : at[k];
      }
    }
  }

  void operator()(const Panel<T>& panel) const {
    T best[kWidestPanel];
    int at[kWidestPanel];
    for (long k = 0; k < panel.count; ++k) {
      best[k] = panel.first[k * panel.gap];
      at[k] = 0;
    }
    const bool side_by_side =
        panel.gap == 1 && panel.count * long{sizeof(T)} >= static_cast<long>(vector_bytes());
    side_by_side ? search_columns(panel, best, at) : search_lines(panel, best, at);
    if (values != nullptr) std::copy_n(best, panel.count, values + panel.result);
    if (positions != nullptr) std::copy_n(at, panel.count, positions + panel.result);
  }
};

// Rows in a piece of an extremum searched by rows at least, so that keeping the piece's extremum costs
// little beside reading them.
constexpr long kPieceRows = 32;

// Calls `work(o, k0, count)` for the groups [begin, end) of kWidestPanel columns of slices whose rows of
// partial results lie `stride` apart: group g covers the `count` columns from k0 of slice o.
template <class Work>
void for_column_groups(const Slices& slices, long stride, long begin, long end, const Work& work) {
  const long per_slice = stride / kWidestPanel;
  for (long group = begin; group < end; ++group) {
    const long k0 = group % per_slice * kWidestPanel;
    work(group / per_slice, k0, std::min(kWidestPanel, slices.inner - k0));
  }
}

// An extremum is the same however its rows are grouped, so a wide one with its positions is searched as
// plain loops read: each piece of rows whole, as they lie in memory, into a running extremum of each column
// for the thread that runs it, and the threads' are joined after. Panels down every row read each row of a
// panel a page apart. A piece keeps the first strict extremum of each column among its rows, from the far end
// of the range, which no element beats, so that a NaN there never wins; its thread keeps the better of what
// it has and what the piece found, the earlier of two equal values. Row 0 goes first in the join, as a line's
// start.
template <class T, bool kMax>
class ExtremumByRows {
 public:
  using Lines = ExtremumLines<T, kMax>;
  using Position = typename Lines::Position;

  // Whether the slices are wide and few enough to search this way, and long enough to pay for a second loop
  // that joins the threads' extrema: a 4 MiB `amax(0)` (1024²), searched with positions, took 1.14 to 1.16
  // times its plain loop so, and 1.03 to 1.08 in panels.
  static bool suits(const Slices& slices) {
    constexpr std::size_t kLeastBytes = std::size_t{8} << 20;
    const auto bytes = bytes_read<T>(slices);
    return slices.inner > kPanelColumns && slices.size > kPieceRows &&
           slices.outer * 2 <= default_concurrency() && bytes >= kLeastBytes;
  }

  ExtremumByRows(const TensorProperties& like, const T* in, const Slices& slices)
      : in_(in),
        slices_(slices),
        stride_(ceil_div(slices.inner, kWidestPanel) * kWidestPanel),
        threads_(loop_threads()),
        started_(static_cast<std::size_t>(threads_ * slices.outer), 0),
        best_(like, threads_ * slices.outer * stride_),
        at_(like, threads_ * slices.outer * slices.inner) {}

  void run(T* values, int* positions) {
    // Rows 1 to size of each slice, one after another, into each thread's extrema of every slice.
    const long rows = slices_.size - 1;
    const long results = slices_.outer * slices_.inner;
    // Each thread that takes rows keeps an extremum of every slice: about one a piece of kPieceRows rows.
    const long kept = std::min(threads_, ceil_div(slices_.outer * rows, kPieceRows)) * results;
    parallel_for_touching<Reads<T>, Updates<T>, Updates<int>>(
        0, slices_.outer * rows, kPieceRows,
        [&](long begin, long end) {
          while (begin < end) {
            const long o = begin / rows;
            const long last = std::min(end, (o + 1) * rows);
            search(o, 1 + begin % rows, 1 + begin % rows + (last - begin));
            begin = last;
          }
        },
        Spread::Fixed, {rows * results, kept, kept});
    // Row 0 and then the threads' extrema, into the results; a group reads a panel of each thread's.
    const long groups = slices_.outer * (stride_ / kWidestPanel);
    parallel_for_touching<Reads<T>, Reads<int>, Reads<T>, Writes<T>, Writes<int>>(
        0, groups, grain_rows<T, int>(threads_ * kWidestPanel),
        [&](long begin, long end) { join(begin, end, values, positions); }, Spread::Fixed,
        {kept, kept, results, values ? results : 0, positions ? results : 0});
  }

 private:
  // A column where nothing beat the start of the range, later than every row.
  static constexpr int kNoPosition = std::numeric_limits<int>::max();

  // Rows [first, last) of slice o, into the calling thread's extremum of that slice.
  void search(long o, long first, long last) {
    const long inner = slices_.inner;
    const T* slice = in_ + o * slices_.size * inner;
    const auto best = std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(stride_));
    const auto at = std::make_unique_for_overwrite<int[]>(static_cast<std::size_t>(inner));
    const auto found = std::make_unique_for_overwrite<Position[]>(static_cast<std::size_t>(stride_));
    // Every lane that the kernel works holds a value, past the last column too.
    std::fill_n(best.get(), stride_, extremum_start<kMax, T>());
    std::fill_n(at.get(), inner, kNoPosition);
    for (long start = first; start < last; start += Lines::kStretch) {
      std::fill_n(found.get(), stride_, Lines::kNothing);
      const long stop = std::min(last, start + Lines::kStretch);
      Lines::search_rows(slice, inner, start, stop, inner, best.get(), found.get());
      // Positions past the Int32 range are refused before a search that gives them.
      for (long k = 0; k < inner; ++k)
        at[k] = found[k] != Lines::kNothing ? static_cast<int>(start + found[k]) : at[k];
    }
    const long thread = loop_thread_index();
    T* kept = best_.data() + (thread * slices_.outer + o) * stride_;
    int* kept_at = at_.data() + (thread * slices_.outer + o) * inner;
    char& started = started_[static_cast<std::size_t>(thread * slices_.outer + o)];
    if (!started) {
      std::copy_n(best.get(), inner, kept);
      std::copy_n(at.get(), inner, kept_at);
      started = 1;
      return;
    }
    for (long k = 0; k < inner; ++k) {
      const bool better = wins(best[k], at[k], kept[k], kept_at[k]);
      kept[k] = better ? best[k] : kept[k];
      kept_at[k] = better ? at[k] : kept_at[k];
    }
  }

  // Whether value v at position p goes before the extremum so far, value w at q. Neither is a NaN but a
  // line's first element, which no other value beats.
  static bool wins(T v, int p, T w, int q) { return (kMax ? v > w : v < w) || (v == w && p < q); }

  void join(long begin, long end, T* values, int* positions) const {
    const long inner = slices_.inner;
    T value[kWidestPanel];
    int position[kWidestPanel];
    for_column_groups(slices_, stride_, begin, end, [&](long o, long k0, long count) {
      std::copy_n(in_ + o * slices_.size * inner + k0, count, value);
      std::fill_n(position, count, 0);
      for (long thread = 0; thread < threads_; ++thread) {
        if (!started_[static_cast<std::size_t>(thread * slices_.outer + o)]) continue;
        const T* kept = best_.data() + (thread * slices_.outer + o) * stride_ + k0;
        const int* kept_at = at_.data() + (thread * slices_.outer + o) * inner + k0;
        for (long k = 0; k < count; ++k) {
          const bool better = wins(kept[k], kept_at[k], value[k], position[k]);
          value[k] = better ? kept[k] : value[k];
          position[k] = better ? kept_at[k] : position[k];
        }
      }
      const long result = o * inner + k0;
      if (values != nullptr) std::copy_n(value, count, values + result);
      if (positions != nullptr) std::copy_n(position, count, positions + result);
    });
  }

  const T* in_;
  Slices slices_;
  long stride_;
  long threads_;
  // Whether each thread has kept an extremum of each slice; each is written by its own thread only.
  std::vector<char> started_;
  Scratch<T> best_;
  Scratch<int> at_;
};

// Values alone are searched as plain loops read, without positions: each piece of rows whole, as they lie
// in memory, into a running extremum of its own, from the far end of the range, so that a NaN there never
// wins. The pieces are cut alike on every call, and joined in their order after row 0, the line's start,
// each taken only where it is strictly better: of equal values, such as zeros of both signs, the earlier
// stays. Panels instead keep a thread's share in its own cache only where rows lie no page apart.
template <class T, bool kMax>
class ExtremumValuesByRows {
 public:
  using Lines = ExtremumLines<T, kMax>;

  // Whether the slices are few enough and long enough for every thread to take a piece of rows.
  static bool suits(const Slices& slices) {
    return slices.inner > kPanelColumns && slices.size > 2 * kPieceRows &&
           slices.outer * 2 <= default_concurrency() && bytes_read<T>(slices) >= kLeastBytes;
  }

  ExtremumValuesByRows(const TensorProperties& like, const T* in, const Slices& slices)
      : in_(in),
        slices_(slices),
        stride_(ceil_div(slices.inner, kWidestPanel) * kWidestPanel),
        pieces_(std::clamp((slices.size - 1) / kPieceRows, 1L, kPiecesPerThread * loop_threads())),
        found_(like, slices.outer * pieces_ * stride_) {}

  void run(T* values) const {
    const long results = slices_.outer * slices_.inner;
    parallel_for_touching<Reads<T>, Writes<T>>(
        0, slices_.outer * pieces_, 1,
        [&](long begin, long end) {
          for (long piece = begin; piece < end; ++piece) search(piece / pieces_, piece % pieces_);
        },
        Spread::Fixed, {(slices_.size - 1) * results, slices_.outer * pieces_ * stride_});
    // Row 0 and the pieces' extrema after it.
    const long groups = slices_.outer * (stride_ / kWidestPanel);
    const long grain = std::max(1L, kJoinBytes / (pieces_ * kWidestPanel * long{sizeof(T)}));
    parallel_for_touching<Reads<T>, Reads<T>, Writes<T>>(
        0, groups, grain, [&](long begin, long end) { join(begin, end, values); }, Spread::Fixed,
        {results, pieces_ * results, results});
  }

 private:
  // Pieces of a slice for each thread, so that the others take a late thread's rows in small steps.
  static constexpr long kPiecesPerThread = 2;
  // Fewer bytes are searched in panels, to spare the second loop.
  static constexpr std::size_t kLeastBytes = std::size_t{1} << 20;
  // The pieces' extrema that the calling thread joins by itself, as a plain loop does: a second loop over
  // threads costs more than a 1024² amax(0)'s join.
  static constexpr long kJoinBytes = 256 << 10;

  // Piece p of slice o: of its rows 1 to size, the p-th of `pieces_` runs as even as they come.
  void search(long o, long p) const {
    const long inner = slices_.inner;
    const long rows = slices_.size - 1;
    const long first = 1 + p * rows / pieces_;
    const long last = 1 + (p + 1) * rows / pieces_;
    const T* slice = in_ + o * slices_.size * inner;
    // Every lane that the kernel works holds a value, past the last column too.
    T* found = found_.data() + (o * pieces_ + p) * stride_;
    std::fill_n(found, stride_, extremum_start<kMax, T>());
    Lines::search_rows(slice, inner, first, last, inner, found, nullptr);
  }

  void join(long begin, long end, T* values) const {
    const long inner = slices_.inner;
    T best[kWidestPanel];
    for_column_groups(slices_, stride_, begin, end, [&](long o, long k0, long count) {
      std::copy_n(in_ + o * slices_.size * inner + k0, count, best);
      std::fill_n(best + count, kWidestPanel - count, T{});
      const T* found = found_.data() + o * pieces_ * stride_ + k0;
      Lines::search_rows(found, stride_, 0, pieces_, count, best, nullptr);
      std::copy_n(best, count, values + o * inner + k0);
    });
  }

  const T* in_;
  Slices slices_;
  long stride_;
  long pieces_;
  Scratch<T> found_;
};

template <bool kMax>
std::tuple<Ptr, Ptr> extremum_along(const TensorImpl& self, long dim, Wanted wanted) {
  const TensorProperties& props = self.properties();
  const DimReduction reduction =
      wanted.positions ? check_positioned_reduction(props, dim) : check_dim_reduction(props, dim);
  return DTYPE_SWITCH_AS(kElementType, props.dtype(), NumericTypes, [&]<class T>() -> std::tuple<Ptr, Ptr> {
    const Tensor source = row_major(self);
    std::shared_ptr<TensorImpl> values;
    std::shared_ptr<TensorImpl> positions;
    if (wanted.values) values = detail::make_result_tensor(props.dense(reduction.reduced));
    if (wanted.positions)
      positions = detail::make_result_tensor(props.dense(reduction.reduced, dtype_t::Int32));
    T* value = values ? values->mutable_data_ptr<T>() : nullptr;
    int* position = positions ? positions->mutable_data_ptr<int>() : nullptr;
    const T* in = elements<T>(source);
    const Slices slices = slices_around(props.shape(), reduction.dim);
    if (!wanted.positions && ExtremumValuesByRows<T, kMax>::suits(slices)) {
      ExtremumValuesByRows<T, kMax>(props, in, slices).run(value);
    } else if (ExtremumByRows<T, kMax>::suits(slices)) {
      ExtremumByRows<T, kMax>(props, in, slices).run(value, position);
    } else {
      walk_lines(in, slices, ExtremumLines<T, kMax>{value, position});
    }
    return {values, positions};
  });
}

}  // namespace

Ptr TensorImpl::sum() const { return reduce_whole(*this, Whole::Sum); }

Ptr TensorImpl::mean() const { return reduce_whole(*this, Whole::Mean); }

Ptr TensorImpl::max() const { return reduce_whole(*this, Whole::Max); }

Ptr TensorImpl::min() const { return reduce_whole(*this, Whole::Min); }

Ptr TensorImpl::sum(long dim) const {
  const DimReduction reduction = check_dim_reduction(props_, dim);
  // A single result is the sum of all elements, which is spread over threads.
  if (reduction.reduced.numel() == 1) return sum()->reshape(reduction.reduced);
  return DTYPE_SWITCH(props_.dtype(), NumericTypes, [&]<class T>() -> Ptr {
    const Tensor source = row_major(*this);
    auto values = detail::make_empty_tensor(props_.dense(reduction.reduced));
    walk_lines(elements<T>(source), slices_around(props_.shape(), reduction.dim),
               SumLines<T>{values->mutable_data_ptr<T>()});
    return values;
  });
}

Ptr TensorImpl::amax(long dim) const { return std::get<0>(extremum_along<true>(*this, dim, {true, false})); }

Ptr TensorImpl::amin(long dim) const { return std::get<0>(extremum_along<false>(*this, dim, {true, false})); }

Ptr TensorImpl::argmax(long dim) const {
  return std::get<1>(extremum_along<true>(*this, dim, {false, true}));
}

Ptr TensorImpl::argmin(long dim) const {
  return std::get<1>(extremum_along<false>(*this, dim, {false, true}));
}

std::tuple<Ptr, Ptr> TensorImpl::max(long dim) const {
  return extremum_along<true>(*this, dim, {true, true});
}

std::tuple<Ptr, Ptr> TensorImpl::min(long dim) const {
  return extremum_along<false>(*this, dim, {true, true});
}

std::tuple<Ptr, Ptr> TensorImpl::max_last_dim() const {
  check_last_dim_reduction(props_);
  check_positioned_length(props_.shape().dims().back());
  return DTYPE_SWITCH(props_.dtype(), FloatTypes, [&]<class T>() -> std::tuple<Ptr, Ptr> {
    const Tensor source = row_major(*this);
    const T* in = elements<T>(source);
    const long length = props_.shape().dims().back();
    const long rows = props_.shape().numel() / length;
    Shape kept = props_.shape();
    kept.update_dim(kept.rang() - 1, 1);
    auto values = detail::make_empty_tensor(props_.dense(kept));
    auto positions = detail::make_empty_tensor(props_.dense(kept, dtype_t::Int32));
    T* value = values->mutable_data_ptr<T>();
    int* position = positions->mutable_data_ptr<int>();
    const auto search = [&](long begin, long end) {
      const VectorBoundary boundary;
      for (long i = begin; i < end; ++i) {
        const T* row = in + i * length;
        T best = extremum_start<true, T>();
        detail::max::apply(row, best, length, boundary.holds(row));
        const T* at = std::find(row, row + length, best);
        if (at == row + length) {
          // Every element is NaN.
          best = std::numeric_limits<T>::quiet_NaN();
          at = row;
        }
        value[i] = best;
        position[i] = stored_position(at - row);
      }
    };
    parallel_for_touching<Reads<T>, Writes<T>, Writes<int>>(0, rows, grain_rows<T>(length), search,
                                                            Spread::Fixed, {rows * length, rows, rows});
    return {values, positions};
  });
}

}  // namespace quorl::cpu
