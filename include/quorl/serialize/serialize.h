#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <type_traits>

#include "quorl/exception.h"
#include "quorl/scalar.h"
#include "quorl/tensor.h"

namespace quorl {

/// Where `Module::save` and the state dictionaries write named tensors and scalars.
class OutputSerializer {
 public:
  virtual ~OutputSerializer() = default;

  /// Each scalar is stored as a one-element tensor of shape [1] of its own element type; a `long` as Int32,
  /// and one outside the Int32 range throws before anything of its record is written.
  virtual void write(const std::string& name, float value) = 0;
  virtual void write(const std::string& name, double value) = 0;
  virtual void write(const std::string& name, long value) = 0;
  virtual void write(const std::string& name, int value) = 0;
  virtual void write(const std::string& name, unsigned int value) = 0;
  virtual void write(const std::string& name, signed char value) = 0;
  virtual void write(const std::string& name, unsigned char value) = 0;
  virtual void write(const std::string& name, bool value) = 0;
  /// The elements of a defined tensor on any device, in its own row-major order.
  virtual void write(const std::string& name, const Tensor& tensor) = 0;
  /// One record per entry, in key order, named `prefix` followed by the key.
  virtual void write_dict(const std::map<std::string, Tensor>& tensors, const std::string& prefix) = 0;
};

/// Where `Module::load` reads named tensors and scalars from.
class InputSerializer {
 public:
  virtual ~InputSerializer() = default;

  /// The single element of the record, converted by `tensor_scalar`; `value` is unchanged on failure.
  virtual void read(const std::string& name, float& value) = 0;
  virtual void read(const std::string& name, double& value) = 0;
  virtual void read(const std::string& name, long& value) = 0;
  virtual void read(const std::string& name, int& value) = 0;
  virtual void read(const std::string& name, unsigned int& value) = 0;
  virtual void read(const std::string& name, signed char& value) = 0;
  virtual void read(const std::string& name, unsigned char& value) = 0;
  virtual void read(const std::string& name, bool& value) = 0;
  /// Makes an undefined `tensor` a new CPU tensor holding the record, or overwrites a defined CPU tensor of
  /// the same element type and dimensions in place.
  virtual void read(const std::string& name, Tensor& tensor) = 0;
  /// Whether a record of that name exists.
  virtual bool contains(const std::string& name) const = 0;
};

namespace detail {

// Whether the float `value`, truncated toward zero, is a value of the integer type T.
template <class T, class F>
bool truncates_into(F value) {
  // Powers of two, exact in double, as is the truncation of a float or double.
  const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double below = std::is_signed_v<T> ? -above : 0.0;
  const double truncated = std::trunc(static_cast<double>(value));
  // NaN fails both comparisons.
  return truncated < above && truncated >= below;
}

}  // namespace detail

/// The single element of a defined tensor (any shape with one element), converted to `T`: integers wrap to
/// `T`'s width, floating values truncate toward zero, anything but zero is true. A NaN or a floating value
/// outside the range of an integer `T` throws, as does a tensor of another element count.
template <class T>
T tensor_scalar(const Tensor& tensor) {
  const Shape& shape = tensor.shape();
  QUORL_CHECK(shape.numel() == 1, "tensor_scalar requires a single-element tensor, got ", shape);
  T result{};
  for_dtype(tensor.dtype(), [&]<class U>() {
    const U value = tensor.item<U>();
    if constexpr (std::is_floating_point_v<U> && std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      QUORL_CHECK(detail::truncates_into<T>(value), "tensor_scalar can't convert ", value,
                  " to the requested integer type");
    }
    result = convert_number<T>(value);
  });
  return result;
}

}  // namespace quorl
