#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "quorl/tensor.h"

// A double holds every value of every element type exactly, so tests make and read tensors through doubles
// and need no template over the element type.
namespace quorl::test {

using Values = std::vector<double>;

inline constexpr dtype_t kFloatTypes[] = {dtype_t::Float32, dtype_t::Float64};
inline constexpr dtype_t kIntegerTypes[] = {dtype_t::Int32, dtype_t::UInt32, dtype_t::Int8, dtype_t::UInt8};
inline constexpr dtype_t kNumericTypes[] = {dtype_t::Float32, dtype_t::Float64, dtype_t::Int32,
                                            dtype_t::UInt32,  dtype_t::Int8,    dtype_t::UInt8};
inline constexpr dtype_t kAllTypes[] = {dtype_t::Float32, dtype_t::Float64, dtype_t::Int32, dtype_t::UInt32,
                                        dtype_t::Int8,    dtype_t::UInt8,   dtype_t::Bool};

/// A dense tensor that holds `values` in row-major order, converted by `convert_number`.
Tensor make_tensor(const Shape& shape, const Values& values, dtype_t dtype = dtype_t::Float32,
                   device_t device = device_t::CPU);

/// The elements of any view on any device, in row-major order.
Values values_of(const Tensor& tensor);

/// What an element of `dtype` holds after `value` is stored in it.
double stored_as(double value, dtype_t dtype);

/// first, first + 1, ...
Values iota(long count, double first = 0);

/// Uniform in [low, high). The sequence starts anew in each test.
Values random_values(long count, double low = -1, double high = 1);

/// Row-major position in `from` of the element that broadcasting places at row-major `position` of `to`.
long broadcast_source(const Shape& to, const Shape& from, long position);

/// Where each element of a view lies in its buffer, in row-major order, by the plain definition.
std::vector<long> positions_of(const TensorLayout& layout);

/// Ways in which a view can lie in its storage.
enum class Layout { Dense, Transposed, Offset, Stepped, Reversed, Expanded };
inline constexpr Layout kWritableLayouts[] = {Layout::Dense, Layout::Transposed, Layout::Offset,
                                              Layout::Stepped, Layout::Reversed};
inline constexpr Layout kAllLayouts[] = {Layout::Dense,   Layout::Transposed, Layout::Offset,
                                         Layout::Stepped, Layout::Reversed,   Layout::Expanded};
std::ostream& operator<<(std::ostream& stream, Layout layout);

/// A view with the shape, type, device and elements of `tensor`, over a new storage.
/// An `Expanded` one cannot hold them all: it repeats the first slice along dimension 0.
Tensor with_layout(const Tensor& tensor, Layout layout);

/// Whether each element is within tolerance * max(1, |expected|). NaN matches NaN, an infinity itself.
testing::AssertionResult has_values(const Tensor& actual, const Values& expected, double tolerance = 0);
/// Compares the shape too.
testing::AssertionResult has_values(const Tensor& actual, const Shape& shape, const Values& expected,
                                    double tolerance = 0);
/// Compares shape, element type and values; the devices may differ.
testing::AssertionResult matches(const Tensor& actual, const Tensor& expected, double tolerance = 0);

}  // namespace quorl::test
