#pragma once

#include <initializer_list>
#include <vector>

#include "quorl/shape.h"

namespace quorl {

/// Where the elements of a tensor lie in its buffer. Strides and offset count elements, not bytes.
class TensorLayout {
 public:
  /// The row-major layout of `shape`, from the start of the buffer.
  explicit TensorLayout(Shape shape);
  /// Throws unless there is one stride per dimension.
  TensorLayout(Shape shape, std::vector<long> strides, long offset);

  /// The sizes of the dimensions.
  const Shape& shape() const { return shape_; }
  /// A stride is 0 in an expanded dimension and negative in a reversed one.
  const std::vector<long>& strides() const { return strides_; }
  long offset() const { return offset_; }
  /// Whether the elements follow each other in row-major order, whatever the offset.
  bool contiguous() const { return contiguous_; }

  /// The buffer position of a multi-index. Only the number of entries is checked.
  long idxravel(const std::vector<long>& index) const;
  /// As the vector form.
  long idxravel(std::initializer_list<long> index) const { return idxravel(std::vector<long>(index)); }
  /// The multi-index of a buffer position, outside the shape too; raises nothing.
  std::vector<long> idxunravel(long position) const;

  /// Equal shapes, strides and offsets.
  bool operator==(const TensorLayout& other) const = default;

 private:
  Shape shape_;
  std::vector<long> strides_;
  long offset_ = 0;
  bool contiguous_ = true;
};

}  // namespace quorl
