#pragma once

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include "backends/strided_walker.h"
#include "parallel.h"
#include "quorl/math_utils.h"

// The walk that hands every elementwise kernel dense runs, whatever the layouts of its operands.
namespace quorl::cpu {

/// Square blocks of a transposed walk, small enough that the lines of all sides stay in the first-level
/// cache.
inline constexpr long kTile = 32;

/// What a kernel is handed of an input that repeats along a run.
enum class Repeated {
  Gathered,  ///< a dense block of copies, like any other strided input
  Kept,      ///< the one element, with a step of 0: the kernel applies it as a scalar
};

namespace dense_runs {

// One operand's share of a tile, left uninitialized: it is filled before it is read.
template <class T>
struct Block {
  Block() {}  // NOLINT(modernize-use-equals-default): `= default` would zero it in a tuple.
  alignas(64) T at[kTile * kTile];
};

// Moves a rows × columns block between a buffer, element (r, c) at r * outer + c * inner, and a block with
// rows of kTile: into the block or back out of it. The buffer is walked along whichever direction is dense.
template <bool kIntoBlock, class From, class To>
void move_tile(From* from, To* to, long rows, long columns, long inner, long outer) {
  const auto move = [&](long r, long c, long row_step) {
    if constexpr (kIntoBlock) {
      to[r * kTile + c] = from[r * row_step + c * inner];
    } else {
      to[r * row_step + c * inner] = from[r * kTile + c];
    }
  };
  // Constant steps and counts let the compiler move whole lines along the dense direction at once.
  if (outer == 1 && rows == kTile) {
    for (long c = 0; c < columns; ++c)
      for (long r = 0; r < kTile; ++r) move(r, c, 1);
  } else if (outer == 1) {
    for (long c = 0; c < columns; ++c)
      for (long r = 0; r < rows; ++r) move(r, c, 1);
  } else {
    for (long r = 0; r < rows; ++r)
      for (long c = 0; c < columns; ++c) move(r, c, outer);
  }
}

}  // namespace dense_runs

/// Calls `run(count, out, in...)` for runs that cover every element of `walker`, whose layout 0 addresses
/// `out` and layout k the input k. Each pointer that `run` gets advances by one element along its run, except
/// a repeated input that is `Kept`, which stays. An operand of any other step is gathered into a block on the
/// stack first, and the output is gathered before and scattered back after, so `out` may be an input of the
/// same layout. Where such an operand is dense along the next dimension, as in a transposed view, the walk
/// goes in square tiles, so that each cache line is fetched once. An output that repeats an element is
/// written in row-major order by one thread.
template <Repeated kRepeated = Repeated::Gathered, class Out, class... In, class Run>
void for_each_dense_run(const StridedWalker<1 + sizeof...(In)>& walker, const Run& run, Out* out,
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
  if (std::none_of(gathered.begin(), gathered.end(), [](bool g) { return g; })) {
    const auto dense = [&](const Offsets& at, long count) {
      [&]<std::size_t... K>(std::index_sequence<K...>) { run(count, (std::get<K>(base) + at[K])...); }
      (kOperands);
    };
    if (serial) return walker.for_each_run(dense);
    return walker.template parallel_for_each_run<Out>(dense);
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
      for (long r = 0; r < rows; ++r) {
        run(columns,
            (gathered[K] ? std::get<K>(blocks).at + r * kTile : std::get<K>(base) + at[K] + r * outer[K])...);
      }
    }
    (kOperands);
    if (gathered[0])
      dense_runs::move_tile<false>(std::get<0>(blocks).at, out + at[0], rows, columns, steps[0], outer[0]);
  };

  // The tiles' rows go along a dimension in which a gathered operand is dense: its lines are then read whole.
  const auto dims = walker.dims();
  std::size_t across = 0;
  for (std::size_t d = 1; d < dims.size() && across == 0 && !serial; ++d) {
    for (std::size_t k = 0; k < N; ++k) {
      if (gathered[k] && dims[d].strides[k] == 1) across = d;
    }
  }
  const bool tiled = across != 0;
  if (!tiled) {
    // Stretches of one run, at most a tile each.
    constexpr long kStretch = kTile * kTile;
    const Offsets none{};
    const auto stretches = [&](const Offsets& start, long count) {
      for (long done = 0; done < count; done += kStretch) {
        Offsets at = start;
        for (std::size_t k = 0; k < N; ++k) at[k] += done * steps[k];
        const long columns = std::min(kStretch, count - done);
        piece(at, none, 1, columns);
      }
    };
    if (serial) return walker.for_each_run(stretches);
    return walker.template parallel_for_each_run<Out>(stretches);
  }

  const auto& inner = dims[0];
  const auto& outer = dims[across];
  // A piece of work is a stretch of a row of tiles, a few tiles wide: enough pieces, where the rows are
  // long, that the threads finish together. A walk inside a piece of another loop keeps its rows whole.
  constexpr long kStretchColumns = 8 * kTile;
  const long stretches = inside_parallel_piece() ? 1 : ceil_div(inner.size, kStretchColumns);
  const long row_tiles = ceil_div(outer.size, kTile);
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
    const long row_begin = item % row_tiles * kTile;
    const long rows = std::min(kTile, outer.size - row_begin);
    const long first = index % stretches * kStretchColumns;
    const long last = stretches == 1 ? inner.size : std::min(inner.size, first + kStretchColumns);
    for (long column = first; column < last; column += kTile) {
      Offsets corner = at;
      for (std::size_t k = 0; k < N; ++k)
        corner[k] += row_begin * outer.strides[k] + column * inner.strides[k];
      piece(corner, outer.strides, rows, std::min(kTile, last - column));
    }
  };
  parallel_for<Out>(0, planes * row_tiles * stretches, kTile * ceil_div(inner.size, stretches),
                    [&](long begin, long end) {
                      for (long index = begin; index < end; ++index) stretch_of_tiles(index);
                    });
}

}  // namespace quorl::cpu
