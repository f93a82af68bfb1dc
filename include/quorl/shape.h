#pragma once

#include <initializer_list>
#include <ostream>
#include <vector>

namespace quorl {

/// The sizes of a tensor's dimensions, outermost first. A negative size asks `transform` to infer it.
/// The element count is computed whenever the sizes are set, so a shape may be read by many threads at once.
/// Whatever would make the element count leave the range of `long` throws and changes nothing.
class Shape {
 public:
  /// A shape without dimensions.
  Shape() = default;
  /// Throws for a size of 0.
  Shape(std::vector<long> dims);
  /// As the constructor from a vector.
  Shape(std::initializer_list<long> dims) : Shape(std::vector<long>(dims)) {}

  /// The rank: the number of dimensions.
  long rang() const { return static_cast<long>(dims_.size()); }
  /// The product of the sizes; 1 without dimensions.
  long numel() const { return numel_; }
  /// Whether there is no dimension or no element.
  bool empty() const { return dims_.empty() || numel_ == 0; }
  /// The sizes themselves.
  const std::vector<long>& dims() const { return dims_; }
  /// The size of dimension `i`, counted from the end when negative. Throws `std::out_of_range`.
  long dim(long i) const { return dims_.at(static_cast<std::size_t>(i < 0 ? i + rang() : i)); }

  /// `new_dims` with its one negative size inferred from this shape's element count (any remainder is
  /// dropped). Throws for a second negative size, a 0, or more elements than this shape has.
  Shape transform(const std::vector<long>& new_dims) const;

  /// Positions count from the front; a negative one, or one outside the shape, throws and changes nothing.
  /// `add_dim` and `update_dim` accept any size, 0 included.
  void add_dim(long dim, long value);
  void remove_dim(long dim);
  void update_dim(long dim, long value);
  void swap_dims(long dim_a, long dim_b);

  /// Equal sizes in the same order.
  bool operator==(const Shape& other) const { return dims_ == other.dims_; }

 private:
  std::vector<long> dims_;
  long numel_ = 1;
};

/// Writes "[2, 3]", or "[]" for an empty shape.
std::ostream& operator<<(std::ostream& stream, const Shape& shape);

}  // namespace quorl
