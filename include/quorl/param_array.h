#pragma once

#include <array>
#include <concepts>
#include <cstddef>

namespace quorl {

/// One layer parameter per spatial axis, height first: `{3, 5}`, or `3` for all axes.
template <std::size_t N, class T>
class ParamArray {
 public:
  constexpr ParamArray(T value = T{}) { values_.fill(value); }

  template <std::convertible_to<T>... Values>
  requires(N > 1 && sizeof...(Values) == N) constexpr ParamArray(Values... values)
      : values_{static_cast<T>(values)...} {}

  constexpr T& operator[](std::size_t axis) { return values_[axis]; }
  constexpr const T& operator[](std::size_t axis) const { return values_[axis]; }
  constexpr auto begin() const { return values_.begin(); }
  constexpr auto end() const { return values_.end(); }

  constexpr bool operator==(const ParamArray& other) const = default;

 private:
  std::array<T, N> values_{};
};

/// A kernel size, stride, padding, dilation or output size as (height, width).
using Size2d = ParamArray<2, long>;

}  // namespace quorl
