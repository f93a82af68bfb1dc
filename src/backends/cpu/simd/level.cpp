/*
 * Compiled once per Highway target, so every pass has its own level and vector width; the one
 * HWY_ONCE pass adds the entry points that choose among them at run time.
 */
#include "backends/cpu/simd/level.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/level.cpp"
#include <hwy/foreach_target.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

Level compiled_level() { return kLevel; }

std::size_t bytes_per_vector() { return hn::Lanes(hn::ScalableTag<std::uint8_t>()); }

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu {

HWY_EXPORT(compiled_level);

// Highway's own dispatch is needed here: QUORL_DISPATCH indexes its table by this function and
// would recurse.
Level current_level() { return HWY_DYNAMIC_DISPATCH(compiled_level)(); }

std::size_t vector_bytes() { return QUORL_DISPATCH(bytes_per_vector)(); }

}  // namespace quorl::cpu
#endif
