/*
 * Turns the scalar bounds of a clamp into elements of the tensor's type, and checks that a
 * gradient has as many elements as the input. Each bound is visited as the type its scalar holds
 * and converted on its own; nothing orders the two, so `lo` may exceed `hi`.
 */
#include "backends/common/clamp_arguments.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace quorl {
namespace {

template <class T>
T bound_as(const Scalar& bound, T open) {
  return std::visit(
      [open](auto value) -> T {
        using From = decltype(value);
        constexpr T lowest = std::numeric_limits<T>::lowest();
        constexpr T highest = std::numeric_limits<T>::max();
        // A bool is 0 or 1 and fits every `T`, so it needs no saturation.
        if constexpr (std::is_floating_point_v<T> || std::is_same_v<From, bool>) {
          return convert_number<T>(value);
        } else if constexpr (std::is_floating_point_v<From>) {
          if (std::isnan(value)) return open;
          // Every integer limit is exact in double, and every value strictly between them truncates to a T.
          const double wide = value;
          // The limits are tested before the cast, which is undefined for values outside `T`. For
          // signed char, 300.7 gives 127 and -3.9 gives -3.
          if (wide <= double{lowest}) return lowest;
          if (wide >= double{highest}) return highest;
          return static_cast<T>(wide);
        } else {
          // Comparing as long long keeps the sign: -5 for an unsigned `T` gives 0 instead of a
          // huge value.
          const long long wide = value;
          if (wide <= static_cast<long long>(lowest)) return lowest;
          if (wide >= static_cast<long long>(highest)) return highest;
          return static_cast<T>(wide);
        }
      },
      bound);
}

}  // namespace

template <class T>
ClampBounds<T> clamp_bounds(const Scalar& min, const Scalar& max) {
  return {bound_as<T>(min, std::numeric_limits<T>::lowest()),
          bound_as<T>(max, std::numeric_limits<T>::max())};
}

// The template's body is visible only in this source, so callers elsewhere can link just these six
// types.
template ClampBounds<float> clamp_bounds(const Scalar&, const Scalar&);
template ClampBounds<double> clamp_bounds(const Scalar&, const Scalar&);
template ClampBounds<int> clamp_bounds(const Scalar&, const Scalar&);
template ClampBounds<unsigned> clamp_bounds(const Scalar&, const Scalar&);
template ClampBounds<signed char> clamp_bounds(const Scalar&, const Scalar&);
template ClampBounds<unsigned char> clamp_bounds(const Scalar&, const Scalar&);

void check_clamp_gradient_count(const Tensor& input, const Tensor& grad) {
  const long expected = input.shape().numel();
  const long actual = grad.shape().numel();
  QUORL_CHECK(actual == expected, "clamp_bwd failed: grad holds ", actual, " elements, expected ", expected);
}

}  // namespace quorl
