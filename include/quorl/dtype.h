#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <tuple>
#include <type_traits>

#include "quorl/exception.h"

namespace quorl {

/// The element type of a tensor. Checkpoints store these numbers, so they never change.
enum class dtype_t : std::uint32_t {
  Float32 = 0,
  Float64 = 1,
  Int32 = 2,
  UInt32 = 3,
  Int8 = 4,
  UInt8 = 5,
  Bool = 6,
};

/// Writes nothing for a value that is no element type.
std::ostream& operator<<(std::ostream& stream, dtype_t dtype);

/// The C++ type of one value of `dtype`.
template <dtype_t dtype>
using element_t =
    std::tuple_element_t<static_cast<std::size_t>(dtype),
                         std::tuple<float, double, int, unsigned, signed char, unsigned char, bool>>;

/// The C++ type in which elements of `dtype` are stored: Bool is a byte holding 0 or 1.
template <dtype_t dtype>
using stored_t = std::conditional_t<dtype == dtype_t::Bool, unsigned char, element_t<dtype>>;

/// The element types that an operation accepts; see `DTYPE_SWITCH`.
template <dtype_t... dtypes>
struct DtypeSet {
  static constexpr bool contains(dtype_t dtype) { return ((dtype == dtypes) || ...); }
};

using FloatTypes = DtypeSet<dtype_t::Float32, dtype_t::Float64>;
using IntegerTypes = DtypeSet<dtype_t::Int32, dtype_t::UInt32, dtype_t::Int8, dtype_t::UInt8>;
using SignedTypes = DtypeSet<dtype_t::Float32, dtype_t::Float64, dtype_t::Int32, dtype_t::Int8>;
using NumericTypes = DtypeSet<dtype_t::Float32, dtype_t::Float64, dtype_t::Int32, dtype_t::UInt32,
                              dtype_t::Int8, dtype_t::UInt8>;
using AllTypes = DtypeSet<dtype_t::Float32, dtype_t::Float64, dtype_t::Int32, dtype_t::UInt32, dtype_t::Int8,
                          dtype_t::UInt8, dtype_t::Bool>;

namespace detail {

template <class T, dtype_t candidate = dtype_t::Float32>
constexpr dtype_t find_dtype() {
  if constexpr (std::is_same_v<T, element_t<candidate>>) {
    return candidate;
  } else {
    return find_dtype<T, dtype_t{static_cast<std::uint32_t>(candidate) + 1}>();
  }
}

template <class Body, dtype_t... dtypes>
constexpr void visit_element_type(DtypeSet<dtypes...>, dtype_t dtype, const Body& body) {
  ((dtype == dtypes ? void(body.template operator()<element_t<dtypes>>()) : void()), ...);
}

struct SwitchSite {
  const char* expression;
  const char* file;
  int line;
};

template <class Body, dtype_t first, dtype_t... rest>
decltype(auto) switch_dtype(DtypeSet<first, rest...>, dtype_t dtype, const SwitchSite& site, Body&& body) {
  if (dtype == first) return body.template operator()<stored_t<first>>();
  if constexpr (sizeof...(rest) > 0) {
    return switch_dtype(DtypeSet<rest...>{}, dtype, site, body);
  } else {
    throw_exception(site.file, site.line, site.expression, " is not supported in currect context");
  }
}

}  // namespace detail

/// The element type that holds values of the C++ type `T`.
template <class T>
inline constexpr dtype_t dtype_of = detail::find_dtype<std::remove_const_t<T>>();

/// Calls `f.operator()<T>()` with the value type of `dtype` (`bool` for Bool), or nothing for an unknown one.
template <class F>
constexpr void for_dtype(dtype_t dtype, const F& f) {
  detail::visit_element_type(AllTypes{}, dtype, f);
}

/// Bytes per element, or 0 for a value that is no element type.
constexpr std::size_t element_size(dtype_t dtype) {
  std::size_t size = 0;
  for_dtype(dtype, [&]<class T>() { size = sizeof(T); });
  return size;
}

}  // namespace quorl

/// Runs a templated lambda for the stored type of a `dtype_t` and yields its result:
///
///     DTYPE_SWITCH(input.dtype(), FloatTypes, [&]<class T>() { ... });
///
/// A type outside the set throws "<expression> is not supported in currect context".
#define DTYPE_SWITCH(dtype, Set, ...) DTYPE_SWITCH_AS(#dtype, dtype, Set, __VA_ARGS__)

/// `DTYPE_SWITCH` for code shared by operations whose errors name the operand differently.
#define DTYPE_SWITCH_AS(expression, dtype, Set, ...) \
  ::quorl::detail::switch_dtype(Set{}, (dtype), {expression, __FILE__, __LINE__}, __VA_ARGS__)
