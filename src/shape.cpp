/*
 * Keeps a list of dimension sizes together with its element count, so that the count always equals
 * the product of the sizes. Construction and the edits of a dimension's size or presence send the
 * new list through one overflow-checked product before storing it. Those edits work on a copy, so
 * a list that is refused leaves the shape as it was. Reshaping builds a new shape through the
 * constructor and changes nothing in place.
 */
#include "quorl/shape.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "quorl/exception.h"

namespace quorl {
namespace {

// The product of `dims`, or nothing when it leaves the range of `long`.
std::optional<long> product(const std::vector<long>& dims) {
  // Zeros are looked for first because the running product could overflow before it reached one:
  // {LONG_MAX, 2, 0} counts 0 elements.
  if (std::find(dims.begin(), dims.end(), 0) != dims.end()) return 0;
  // An empty list keeps this 1, so a shape of rank 0 has one element.
  long result = 1;
  for (const long size : dims) {
    if (__builtin_mul_overflow(result, size, &result)) return std::nullopt;
  }
  return result;
}

std::string sizes_text(const std::vector<long>& dims) {
  std::ostringstream text;
  text << '[';
  for (std::size_t i = 0; i < dims.size(); ++i) text << (i == 0 ? "" : ", ") << dims[i];
  text << ']';
  return text.str();
}

long checked_numel(const std::vector<long>& dims) {
  const std::optional<long> count = product(dims);
  QUORL_CHECK(count.has_value(), "Shape element count overflows: ", sizes_text(dims));
  return *count;
}

}  // namespace

// A zero size is refused here, while `add_dim` and `update_dim` accept one and the count becomes
// 0.
Shape::Shape(std::vector<long> dims) {
  QUORL_CHECK(std::find(dims.begin(), dims.end(), 0) == dims.end(), "Shape dim can't be zero");
  numel_ = checked_numel(dims);
  dims_ = std::move(dims);
}

// A negative size is worked out from the others: 12 elements into {3, -1} give known = 3 and the
// result {3, 4}.
Shape Shape::transform(const std::vector<long>& new_dims) const {
  std::vector<long> result;
  result.reserve(new_dims.size());
  std::optional<std::size_t> inferred;
  long known = 1;
  for (const long size : new_dims) {
    if (size < 0) {
      QUORL_CHECK(!inferred, "Shape::transform got several negative indices");
      inferred = result.size();
      // Holds the position until the whole product is known; this 0 stays out of `known`.
      result.push_back(0);
    } else {
      QUORL_CHECK(!__builtin_mul_overflow(known, size, &known),
                  "Shape element count overflows: ", sizes_text(new_dims));
      result.push_back(size);
    }
  }
  if (numel_ > known) {
    QUORL_CHECK(known != 0, "Shape dim can't be zero");
    if (inferred) result[*inferred] = numel_ / known;
  } else if (numel_ == known) {
    // The other sizes already account for every element, as with 12 into {3, 4, -1}.
    if (inferred) result[*inferred] = 1;
  } else {
    QUORL_THROW("Shape::transform got invalid dims, numel ", numel_, " != ", known);
  }
  return Shape(std::move(result));
}

void Shape::add_dim(long dim, long value) {
  QUORL_CHECK(dim >= 0 && dim <= rang(), "Shape::add_dim failed the given dim is not suitable, rang=", rang(),
              ", dim=", dim);
  std::vector<long> dims = dims_;
  // `dim` may equal the rank, which appends.
  dims.insert(dims.begin() + dim, value);
  numel_ = checked_numel(dims);
  dims_ = std::move(dims);
}

void Shape::remove_dim(long dim) {
  QUORL_CHECK(dim >= 0 && dim < rang(),
              "Shape::remove_dim failed the given dim is not suitable, rang=", rang(), ", dim=", dim);
  std::vector<long> dims = dims_;
  // Removing a 0 may leave a product that does not fit.
  dims.erase(dims.begin() + dim);
  numel_ = checked_numel(dims);
  dims_ = std::move(dims);
}

void Shape::update_dim(long dim, long value) {
  QUORL_CHECK(dim >= 0 && dim < rang(),
              "Shape::update_dim failed the given dim is not suitable, rang=", rang(), ", dim=", dim);
  std::vector<long> dims = dims_;
  dims[dim] = value;
  numel_ = checked_numel(dims);
  dims_ = std::move(dims);
}

void Shape::swap_dims(long dim_a, long dim_b) {
  QUORL_CHECK(dim_a >= 0 && dim_a < rang() && dim_b >= 0 && dim_b < rang(),
              "Shape::swap_dims failed with incorrect index, rang=", rang(), ", dim_a=", dim_a,
              ", dim_b=", dim_b);
  // The order of the factors doesn't change their product, so `numel_` stays valid.
  std::swap(dims_[dim_a], dims_[dim_b]);
}

std::ostream& operator<<(std::ostream& stream, const Shape& shape) {
  if (shape.empty()) return stream << "[]";
  stream << '[';
  const std::vector<long>& dims = shape.dims();
  for (std::size_t i = 0; i + 1 < dims.size(); ++i) stream << dims[i] << ", ";
  return stream << dims.back() << ']';
}

}  // namespace quorl
