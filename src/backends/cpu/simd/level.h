#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorl::cpu {

/// The instruction-set levels for which every vector kernel is compiled.
enum class Level { SSSE3, SSE4, AVX2, AVX3 };

/// The best level that Highway allows now. It is asked anew on each call, so tests can lower it.
Level current_level();

/// The width of one vector at the current level.
std::size_t vector_bytes();

/// An element count as the kernels take it, from the `long` of the tensors, which is never negative.
inline std::size_t kernel_count(long n) { return static_cast<std::size_t>(n); }

/// Whether every pointer lies on a vector boundary of the current level: the `aligned` flag of a kernel call.
template <class... T>
bool vector_aligned(const T*... pointers) {
  const std::size_t bytes = vector_bytes();
  return ((reinterpret_cast<std::uintptr_t>(pointers) % bytes == 0) && ...);
}

}  // namespace quorl::cpu

/// The instance of a per-level kernel for the current level: `QUORL_DISPATCH(relu_fwd<T>)(in, out, n)`.
#define QUORL_DISPATCH(...)                                                                                 \
  ([] {                                                                                                     \
    static constexpr std::array kByLevel{&N_SSSE3::__VA_ARGS__, &N_SSE4::__VA_ARGS__, &N_AVX2::__VA_ARGS__, \
                                         &N_AVX3::__VA_ARGS__};                                             \
    return kByLevel[static_cast<std::size_t>(::quorl::cpu::current_level())];                               \
  }())
