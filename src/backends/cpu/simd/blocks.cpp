#include "backends/cpu/simd/blocks.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "parallel.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/blocks.cpp"
#include <hwy/foreach_target.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

// Transposes the square of one 16-byte vector a side whose first element is from[i * from_step + j]:
// interleaving each vector of the first half with its partner of the second half, as many times as a side
// has halvings, transposes it.
template <class T>
HWY_INLINE void transpose_square(const T* from, long from_step, T* to, long to_step, long i, long j) {
  const hn::Full128<T> d;
  using V = hn::Vec<decltype(d)>;
  constexpr long kSide = 16 / long{sizeof(T)};
  V v[kSide];
  for (long k = 0; k < kSide; ++k) v[k] = hn::LoadU(d, from + (i + k) * from_step + j);
  for (long stage = 1; stage < kSide; stage *= 2) {
    V next[kSide];
    for (long k = 0; k < kSide / 2; ++k) {
      next[2 * k] = hn::InterleaveLower(d, v[k], v[k + kSide / 2]);
      next[2 * k + 1] = hn::InterleaveUpper(d, v[k], v[k + kSide / 2]);
    }
    for (long k = 0; k < kSide; ++k) v[k] = next[k];
  }
  for (long k = 0; k < kSide; ++k) hn::StoreU(v[k], d, to + (j + k) * to_step + i);
}

// In squares of one 16-byte vector a side: wider vectors were measured no faster. The side whose lines lie
// further apart is walked a few lines at a time, since lines a power of two apart compete for a few sets
// of the cache.
template <class T>
void transpose_at(const T* from, long from_step, T* to, long to_step, long rows, long columns) {
  constexpr long kSide = 16 / long{sizeof(T)};
  const long whole_rows = rows / kSide * kSide;
  const long whole_columns = columns / kSide * kSide;
  if (to_step > from_step) {
    for (long j = 0; j < whole_columns; j += kSide) {
      for (long i = 0; i < whole_rows; i += kSide) transpose_square(from, from_step, to, to_step, i, j);
    }
  } else {
    for (long i = 0; i < whole_rows; i += kSide) {
      for (long j = 0; j < whole_columns; j += kSide) transpose_square(from, from_step, to, to_step, i, j);
    }
  }
  // The edges: the rows below the squares, and the columns to their right.
  for (long i = whole_rows; i < rows; ++i) {
    for (long j = 0; j < columns; ++j) to[j * to_step + i] = from[i * from_step + j];
  }
  for (long j = whole_columns; j < columns; ++j) {
    for (long i = 0; i < whole_rows; ++i) to[j * to_step + i] = from[i * from_step + j];
  }
}

void stream_row(unsigned char* to, const unsigned char* from, std::size_t bytes) {
  if (bytes == 0) return;
  const hn::ScalableTag<unsigned char> d;
  const std::size_t lanes = hn::Lanes(d);
  // Bytes up to the first vector boundary of `to`, and those after the last whole vector, are plain copies.
  const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(to) % lanes;
  std::size_t i = std::min(bytes, misaligned == 0 ? 0 : lanes - misaligned);
  std::memcpy(to, from, i);
  for (; i + lanes <= bytes; i += lanes) hn::Stream(hn::LoadU(d, from + i), d, to + i);
  std::memcpy(to + i, from + i, bytes - i);
}

void stream_copy_at(unsigned char* to, long to_step, const unsigned char* from, long from_step, long rows,
                    std::size_t bytes) {
  for (long r = 0; r < rows; ++r) stream_row(to + r * to_step, from + r * from_step, bytes);
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

template <std::size_t Bytes>
void transpose(const void* from, long from_step, void* to, long to_step, long rows, long columns) {
  using T = hwy::UnsignedFromSize<Bytes>;
  QUORL_DISPATCH(transpose_at<T>)
  (static_cast<const T*>(from), from_step, static_cast<T*>(to), to_step, rows, columns);
}

void stream_copy(void* to, long to_step, const void* from, long from_step, long rows, std::size_t bytes) {
  QUORL_DISPATCH(stream_copy_at)
  (static_cast<unsigned char*>(to), to_step, static_cast<const unsigned char*>(from), from_step, rows, bytes);
}

void finish_streams() { _mm_sfence(); }

std::size_t stream_threshold() { return cache_resident_bytes(); }

template void transpose<1>(const void*, long, void*, long, long, long);
template void transpose<4>(const void*, long, void*, long, long, long);
template void transpose<8>(const void*, long, void*, long, long, long);

}  // namespace quorl::cpu::detail
#endif
