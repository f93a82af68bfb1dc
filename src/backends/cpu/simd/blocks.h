#pragma once

#include <cstddef>

// The moves of a tiled walk: transposing a small block, to gather a view whose dense direction is not the
// result's or to scatter into one, and writing a block past the caches.
namespace quorl::cpu::detail {

/// to[j * to_step + i] = from[i * from_step + j] for i < rows and j < columns, for elements of `Bytes` bytes
/// (1, 4 or 8), moved as they are. The two blocks must not overlap.
template <std::size_t Bytes>
void transpose(const void* from, long from_step, void* to, long to_step, long rows, long columns);

/// Copies `rows` rows of `bytes` bytes, row r from from + r * from_step to to + r * to_step (steps in bytes),
/// with stores that bypass the caches where whole vectors allow. The copy is seen by other threads only
/// after `finish_streams` on the writing thread.
void stream_copy(void* to, long to_step, const void* from, long from_step, long rows, std::size_t bytes);

/// Orders the streamed stores of this thread before its later stores.
void finish_streams();

/// The size from which a result is better streamed: about that of the last-level cache, which it would
/// otherwise fill with lines read only to be overwritten.
std::size_t stream_threshold();

}  // namespace quorl::cpu::detail
