#pragma once

#include <initializer_list>
#include <ostream>
#include <vector>

namespace quorl {

/// The sizes of a tensor's dimensions, outermost first. A negative size asks `transform` to infer it.
/// Whatever would make the element count overflow throws and changes nothing.
class Shape {
 public:
  /// A shape without dimensions.
  Shape() = default;
  /// Throws for a size of 0.
  Shape(std::vector<long> dims);
  Shape(std::initializer_list<long> dims) : Shape(std::vector<long>(dims)) {}

  /// The rank: the number of dimensions.
  long rang() const { return static_cast<long>(dims_.size()); }
  /// The product of the sizes; 1 without dimensions.
  long numel() const { return numel_; }
  /// Whether there is no dimension or no element.
  bool empty() const { return dims_.empty() || numel_ == 0; }
  const std::vector<long>& dims() const { return dims_; }
  /// The size of dimension `i`, counted from the end when negative. Throws `std::out_of_range`.
  long dim(long i) const { return dims_.at(i < 0 ? i + rang() : i); }

  /// `new_dims` with its one negative size inferred from this shape's element count.
  Shape transform(const std::vector<long>& new_dims) const;

  /// Positions are counted from the front only; one outside the shape throws.
  void add_dim(long dim, long value);
  void remove_dim(long dim);
  void update_dim(long dim, long value);
  void swap_dims(long dim_a, long dim_b);

  bool operator==(const Shape& other) const { return dims_ == other.dims_; }

 private:
  void assign(std::vector<long> dims);

  std::vector<long> dims_;
  long numel_ = 1;
};

/// Writes "[2, 3]", or "[]" for an empty shape.
std::ostream& operator<<(std::ostream& stream, const Shape& shape);

}  // namespace quorl
