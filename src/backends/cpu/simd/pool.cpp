/*
 * Max-pools a plane by 2×2 windows, writing each maximum and its position in the plane. Rows of at
 * least four outputs go through a vector step that handles four windows at once; narrower rows
 * take a scalar loop with the same comparison rule and cell order, so both paths agree on ties and
 * NaNs. Callers obtain the kernel as a function pointer chosen for the current level.
 */
#include "backends/cpu/simd/pool.h"

#include <cmath>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/pool.cpp"
#include <hwy/foreach_target.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

// Four outputs at a time: pooled rows are short (a few dozen outputs), and a wider vector would leave
// most of them to the scalar tail.
using Floats = hn::CappedTag<float, 4>;
using Positions = hn::RebindToSigned<Floats>;

struct Best {
  hn::Vec<Floats> value;
  hn::Vec<Positions> at;

  // The comparison is strict, so on a tie the earlier cell keeps its position. Nothing compares
  // greater than a NaN, so a held NaN yields only to a later NaN, whose position is then taken.
  HWY_INLINE void take(hn::Vec<Floats> v, hn::Vec<Positions> position) {
    const auto better = hn::Or(hn::Gt(v, value), hn::IsNaN(v));
    value = hn::IfThenElse(better, v, value);
    at = hn::IfThenElse(hn::RebindMask(Positions(), better), position, at);
  }
};

// Outputs [ow, ow + 4) of the row pair that starts at `top`, `row_start` cells into the plane.
HWY_INLINE void pool_four(const float* top, long width, std::int32_t row_start, long ow, float* out,
                          std::int32_t* positions) {
  const Floats d;
  const Positions di;
  const long lanes = static_cast<long>(hn::Lanes(d));
  const float* bottom = top + width;
  // Two loads span the eight cells above four windows; the even cells are the windows' left
  // columns and the odd ones their right columns.
  const auto top_lo = hn::LoadU(d, top + 2 * ow);
  const auto top_hi = hn::LoadU(d, top + 2 * ow + lanes);
  const auto bottom_lo = hn::LoadU(d, bottom + 2 * ow);
  const auto bottom_hi = hn::LoadU(d, bottom + 2 * ow + lanes);
  // For width 10, row_start 20 and ow 0 the top-left positions are 20, 22, 24, 26; the cells below
  // them are 30, 32, 34, 36.
  const auto first =
      hn::Add(hn::Set(di, row_start + static_cast<std::int32_t>(2 * ow)), hn::ShiftLeft<1>(hn::Iota(di, 0)));
  const auto below = hn::Set(di, static_cast<std::int32_t>(width));
  // The cells are taken in row-major order, which makes the first of equal maxima win.
  Best best{hn::ConcatEven(d, top_hi, top_lo), first};
  best.take(hn::ConcatOdd(d, top_hi, top_lo), hn::Add(first, hn::Set(di, 1)));
  best.take(hn::ConcatEven(d, bottom_hi, bottom_lo), hn::Add(first, below));
  best.take(hn::ConcatOdd(d, bottom_hi, bottom_lo), hn::Add(hn::Add(first, below), hn::Set(di, 1)));
  hn::StoreU(best.value, d, out + ow);
  hn::StoreU(best.at, di, positions + ow);
}

void max_pool_2x2(const float* in, long width, long out_height, long out_width, float* out,
                  std::int32_t* positions) {
  const long lanes = static_cast<long>(hn::Lanes(Floats()));
  for (long oh = 0; oh < out_height; ++oh, out += out_width, positions += out_width) {
    const auto row_start = static_cast<std::int32_t>(2 * oh * width);
    const float* top = in + row_start;
    // Such a row has no full vector to overlap with: out_width - lanes would be negative and the
    // step would start before the row.
    if (out_width < lanes) {
      for (long ow = 0; ow < out_width; ++ow) {
        const float* cell = top + 2 * ow;
        const std::int32_t at = row_start + static_cast<std::int32_t>(2 * ow);
        const std::int32_t candidates[] = {at + 1, at + static_cast<std::int32_t>(width),
                                           at + static_cast<std::int32_t>(width) + 1};
        float value = cell[0];
        std::int32_t chosen = at;
        for (const std::int32_t c : candidates) {
          const float v = in[c];
          if (v > value || std::isnan(v)) {
            value = v;
            chosen = c;
          }
        }
        out[ow] = value;
        positions[ow] = chosen;
      }
      continue;
    }
    // For 10 outputs the vectors start at 0 and 4, and the last at 6, so that it ends exactly at
    // the row's end.
    long ow = 0;
    for (; ow + lanes <= out_width; ow += lanes) pool_four(top, width, row_start, ow, out, positions);
    // The last outputs overlap the previous vector, which writes the same values again.
    if (ow < out_width) pool_four(top, width, row_start, out_width - lanes, out, positions);
  }
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

MaxPool2x2 max_pool_2x2_kernel() { return QUORL_DISPATCH(max_pool_2x2); }

}  // namespace quorl::cpu::detail
#endif
