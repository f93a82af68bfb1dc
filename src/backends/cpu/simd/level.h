#pragma once

#include <array>
#include <cstddef>

namespace quorl::cpu {

/// The instruction-set levels for which every vector kernel is compiled.
enum class Level { SSSE3, SSE4, AVX2, AVX3 };

/// The best level that Highway allows now. It is asked anew on each call, so tests can lower it.
Level current_level();

/// The width of one vector at the current level.
std::size_t vector_bytes();

}  // namespace quorl::cpu

/// The instance of a per-level kernel for the current level: `QUORL_DISPATCH(relu_fwd<T>)(in, out, n)`.
#define QUORL_DISPATCH(...)                                                     \
  std::array{&N_SSSE3::__VA_ARGS__, &N_SSE4::__VA_ARGS__, &N_AVX2::__VA_ARGS__, \
             &N_AVX3::__VA_ARGS__}[static_cast<std::size_t>(::quorl::cpu::current_level())]
