#pragma once

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "backends/common/strided_walker.h"
#include "backends/cpu/simd/blocks.h"
#include "backends/cpu/store_choice.h"
#include "parallel.h"
#include "quorl/math_utils.h"

// The walk that hands every elementwise kernel dense runs, whatever the layouts of its operands.
namespace quorl::cpu {

/// Blocks of a transposed walk: rows along the gathered operand's dense direction, a few cache lines of it,
/// and columns along the runs, long enough that a kernel call is worth its cost; small enough that the
/// blocks of all sides stay near the first-level cache.
inline constexpr long kTileRows = 32;
inline constexpr long kTileColumns = 128;

/// What a kernel is handed of an input that repeats along a run.
enum class Repeated {
  Gathered,  ///< a dense block of copies, like any other strided input
  Kept,      ///< the one element, with a step of 0: the kernel applies it as a scalar
};

/// What a kernel does with its output.
enum class Output {
  Updated,  ///< it may read it first, so `out` may be an input of the same layout
  Written,  ///< it writes every element of its run unread, so a large result can be streamed past the caches
};

namespace dense_runs {

// One operand's share of a tile, left uninitialized: it is filled before it is read.
template <class T>
struct Block {
  Block() {}  // NOLINT(modernize-use-equals-default): `= default` would zero it in a tuple.
  alignas(64) T at[kTileRows * kTileColumns];
};

// Moves a rows × columns block between a buffer, element (r, c) at r * outer + c * inner, and a block with
// rows of kTileColumns: into the block or back out of it. A buffer dense along the rows is transposed in
// vectors.
template <bool kIntoBlock, class From, class To>
void move_tile(From* from, To* to, long rows, long columns, long inner, long outer) {
  static_assert(sizeof(From) == sizeof(To));
  if (outer == 1) {
    if constexpr (kIntoBlock) {
      return detail::transpose<sizeof(To)>(from, inner, to, kTileColumns, columns, rows);
    } else {
      return detail::transpose<sizeof(To)>(from, kTileColumns, to, inner, rows, columns);
    }
  }
  for (long r = 0; r < rows; ++r) {
    for (long c = 0; c < columns; ++c) {
      if constexpr (kIntoBlock) {
        to[r * kTileColumns + c] = from[r * outer + c * inner];
      } else {
        to[r * outer + c * inner] = from[r * kTileColumns + c];
      }
    }
  }
}

// Asks for the lines of the next tile of each operand gathered along its dense direction while this tile
// runs, since their stride hides them from the hardware's prefetch.
template <class... T>
void prefetch_tile(const std::tuple<T*...>& base, const auto& gathered, const auto& at, const auto& step,
                   const auto& dense, long rows, long columns) {
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (([&] {
       if (!gathered[K] || dense[K] != 1 || columns <= 0) return;
       const auto* line = reinterpret_cast<const char*>(std::get<K>(base) + at[K]);
       const long bytes = rows * long{sizeof(*std::get<K>(base))};
       const long stride = step[K] * long{sizeof(*std::get<K>(base))};
       for (long c = 0; c < columns; ++c, line += stride) {
         for (long byte = 0; byte < bytes; byte += 64) __builtin_prefetch(line + byte);
       }
     }()),
     ...);
  }
  (std::index_sequence_for<T...>());
}

// The walk of `for_each_dense_run`, which streams a `Written` result larger than the caches where
// `stream` says so.
template <Repeated kRepeated, Output kOutput, class Out, class... In, class Run>
void walk(const StridedWalker<1 + sizeof...(In)>& walker, const Run& run, bool stream, Out* out,
          const In*... in) {
  constexpr std::size_t N = 1 + sizeof...(In);
  using Offsets = typename StridedWalker<N>::Offsets;
  constexpr auto kOperands = std::make_index_sequence<N>();
  const std::tuple<Out*, const In*...> base{out, in...};
  const Offsets& steps = walker.steps();
  std::array<bool, N> gathered{};
  gathered[0] = steps[0] != 1;
  for (std::size_t k = 1; k < N; ++k) {
    gathered[k] = steps[k] != 1 && !(steps[k] == 0 && kRepeated == Repeated::Kept);
  }
  // Threads must not update one element at once.
  const bool serial = walker.repeats(0);
  const bool streamed = stream && kOutput == Output::Written && !gathered[0] && !serial &&
                        static_cast<std::size_t>(walker.numel()) * sizeof(Out) >= detail::stream_threshold();
  using OutWalk = std::conditional_t<kOutput == Output::Updated, Updates<Out>, Writes<Out>>;
  // Runs `pieces(begin, end)` over the elements, spread over the cores unless `serial`.
  const auto spread = [&](long count, long inner, const auto& pieces) {
    if (serial) return pieces(0, count);
    parallel_for_touching<OutWalk, Reads<In>...>(
        0, count, grain_rows<Out, In...>(inner),
        [&](long begin, long end) {
          pieces(begin, end);
          if (streamed) detail::finish_streams();
        },
        Spread::Fixed, walker.elements_reached());
  };
  if (!streamed && std::none_of(gathered.begin(), gathered.end(), [](bool g) { return g; })) {
    const auto dense = [&](const Offsets& at, long count) {
      [&]<std::size_t... K>(std::index_sequence<K...>) { run(count, (std::get<K>(base) + at[K])...); }
      (kOperands);
    };
    return spread(walker.numel(), 1, [&](long begin, long end) { walker.for_each_run(begin, end, dense); });
  }

  // Runs `run` over a rows × columns piece whose first element is at `at`: each row a run along dimension 0,
  // the rows `outer` apart.
  const auto piece = [&](const Offsets& at, const Offsets& outer, long rows, long columns) {
    std::tuple<dense_runs::Block<Out>, dense_runs::Block<In>...> blocks;
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      ((gathered[K] ? dense_runs::move_tile<true>(std::get<K>(base) + at[K], std::get<K>(blocks).at, rows,
                                                  columns, steps[K], outer[K])
                    : void()),
       ...);
      const auto in_block = [&](std::size_t k) { return gathered[k] || (k == 0 && streamed); };
      for (long r = 0; r < rows; ++r) {
        run(columns, (in_block(K) ? std::get<K>(blocks).at + r * kTileColumns
                                  : std::get<K>(base) + at[K] + r * outer[K])...);
      }
    }
    (kOperands);
    if (gathered[0]) {
      dense_runs::move_tile<false>(std::get<0>(blocks).at, out + at[0], rows, columns, steps[0], outer[0]);
    } else if (streamed) {
      detail::stream_copy(out + at[0], outer[0] * long{sizeof(Out)}, std::get<0>(blocks).at,
                          kTileColumns * long{sizeof(Out)}, rows, columns * sizeof(Out));
    }
  };

  // The tiles' rows go along a dimension in which a gathered operand is dense: its lines are then read whole.
  const auto dims = walker.dims();
  std::size_t across = 0;
  for (std::size_t d = 1; d < dims.size() && across == 0 && !serial; ++d) {
    for (std::size_t k = 0; k < N; ++k) {
      if (gathered[k] && dims[d].strides[k] == 1) across = d;
    }
  }
  if (across == 0) {
    // Stretches of one run, at most a block each.
    constexpr long kStretch = kTileRows * kTileColumns;
    const Offsets none{};
    const auto stretches = [&](const Offsets& start, long count) {
      for (long done = 0; done < count; done += kStretch) {
        Offsets at = start;
        for (std::size_t k = 0; k < N; ++k) at[k] += done * steps[k];
        piece(at, none, 1, std::min(kStretch, count - done));
      }
    };
    return spread(walker.numel(), 1,
                  [&](long begin, long end) { walker.for_each_run(begin, end, stretches); });
  }

  const auto& inner = dims[0];
  const auto& outer = dims[across];
  // A piece of work is a stretch of a row of tiles, a few tiles wide: enough pieces, where the rows are
  // long, that the threads finish together. A walk inside a piece of another loop keeps its rows whole.
  constexpr long kStretchColumns = 2 * kTileColumns;
  const long stretches = inside_parallel_piece() ? 1 : ceil_div(inner.size, kStretchColumns);
  const long row_tiles = ceil_div(outer.size, kTileRows);
  const long planes = walker.numel() / (inner.size * outer.size);
  const auto stretch_of_tiles = [&](long index) {
    const long item = index / stretches;
    Offsets at = walker.origin();
    long rest = item / row_tiles;
    for (std::size_t d = 1; d < dims.size(); ++d) {
      if (d == across) continue;
      const long position = rest % dims[d].size;
      rest /= dims[d].size;
      for (std::size_t k = 0; k < N; ++k) at[k] += position * dims[d].strides[k];
    }
    const long row_begin = item % row_tiles * kTileRows;
    const long rows = std::min(kTileRows, outer.size - row_begin);
    const long first = index % stretches * kStretchColumns;
    const long last = stretches == 1 ? inner.size : std::min(inner.size, first + kStretchColumns);
    for (long column = first; column < last; column += kTileColumns) {
      Offsets corner = at;
      for (std::size_t k = 0; k < N; ++k)
        corner[k] += row_begin * outer.strides[k] + column * inner.strides[k];
      // The next tile of the row, which the next stretch begins with where this one ends.
      Offsets next = corner;
      for (std::size_t k = 0; k < N; ++k) next[k] += kTileColumns * inner.strides[k];
      dense_runs::prefetch_tile(base, gathered, next, steps, outer.strides, rows,
                                std::min(kTileColumns, inner.size - column - kTileColumns));
      piece(corner, outer.strides, rows, std::min(kTileColumns, last - column));
    }
  };
  spread(planes * row_tiles * stretches, kTileRows * ceil_div(inner.size, stretches),
         [&](long begin, long end) {
           for (long index = begin; index < end; ++index) stretch_of_tiles(index);
         });
}

}  // namespace dense_runs

/// Calls `run(count, out, in...)` for runs that cover every element of `walker`, whose layout 0 addresses
/// `out` and layout k the input k. Each pointer that `run` gets advances by one element along its run, except
/// a repeated input that is `Kept`, which stays. An operand of any other step is gathered into a block on the
/// stack first, and the output is gathered before and scattered back after, so `out` may be an input of the
/// same layout. Where such an operand is dense along the next dimension, as in a transposed view, the walk
/// goes in tiles, so that each cache line is fetched once. An output that repeats an element is written in
/// row-major order by one thread. A `Written` output larger than the caches may go through a block too,
/// which is streamed to memory, where streaming has been the faster for this kernel (`StoreChoice`).
template <Repeated kRepeated = Repeated::Gathered, Output kOutput = Output::Updated, class Out, class... In,
          class Run>
void for_each_dense_run(const StridedWalker<1 + sizeof...(In)>& walker, const Run& run, Out* out,
                        const In*... in) {
  if constexpr (kOutput == Output::Written) {
    if (walker.steps()[0] == 1 && !walker.repeats(0)) {
      // One choice for each kernel: what streaming gains depends on what else the kernel reads and computes.
      static constinit StoreChoice choice;
      const StoreChoice::Call call = choice.begin(static_cast<std::size_t>(walker.numel()) * sizeof(Out));
      dense_runs::walk<kRepeated, kOutput>(walker, run, call.streams, out, in...);
      return choice.end(call);
    }
  }
  dense_runs::walk<kRepeated, kOutput>(walker, run, false, out, in...);
}

}  // namespace quorl::cpu
