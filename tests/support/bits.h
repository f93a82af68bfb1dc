#pragma once

#include <array>
#include <bit>

namespace quorl::test {

/// Whether two values are equal bit for bit: -0 differs from 0, and a NaN matches only the same NaN.
template <class T>
bool same_bits(const T& a, const T& b) {
  using Bytes = std::array<unsigned char, sizeof(T)>;
  return std::bit_cast<Bytes>(a) == std::bit_cast<Bytes>(b);
}

/// Whether the first `n` elements of two arrays are equal bit for bit.
template <class T>
bool same_bits(const T* a, const T* b, long n) {
  for (long i = 0; i < n; ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace quorl::test
