#pragma once

#include <optional>
#include <ostream>
#include <vector>

#include "quorl/device.h"
#include "quorl/dtype.h"
#include "quorl/tensor_layout.h"

namespace quorl {

/// Everything about a tensor except its elements: layout, device and element type.
class TensorProperties : public TensorLayout {
 public:
  /// Row-major, from the start of the buffer.
  explicit TensorProperties(Shape shape, device_t device = device_t::CPU, dtype_t dtype = dtype_t::Float32,
                            long device_id = 0);
  TensorProperties(Shape shape, std::vector<long> strides, long offset, device_t device, dtype_t dtype,
                   long device_id);

  /// Where the elements are, what they are, and which device of its kind holds them.
  device_t device() const { return device_; }
  dtype_t dtype() const { return dtype_; }
  long device_id() const { return device_id_; }

  /// Whether the elements are row-major and begin at the start of the buffer.
  bool is_dense() const { return contiguous() && offset() == 0; }

  /// A copy of all fields.
  TensorProperties clone() const { return *this; }
  /// The properties of a new tensor on the same device: row-major, with this shape and type unless given.
  TensorProperties dense() const { return dense(shape()); }
  TensorProperties dense(Shape shape) const { return dense(std::move(shape), dtype_); }
  TensorProperties dense(Shape shape, dtype_t dtype) const;

  /// The setters change this object and return it.
  TensorProperties& with_device(device_t device);
  TensorProperties& with_device_id(long device_id);
  TensorProperties& with_dtype(dtype_t dtype);
  TensorProperties& with_strides(std::vector<long> strides);
  TensorProperties& with_offset(long offset);
  /// Makes the strides row-major and keeps the offset. Throws for a size below 1.
  TensorProperties& with_shape(Shape shape);

  /// The geometry of views. A negative `dim` counts from the end, except in `slice`.
  TensorProperties squeeze(long dim) const;
  TensorProperties unsqueeze(long dim) const;
  /// A target size of -1 keeps that dimension; one below -1 throws.
  TensorProperties expand(const Shape& target) const;
  /// Every `step`-th index from `start` toward `end`; `dim` does not count from the end, nor does a
  /// negative `end` with a negative `step`. Throws `std::out_of_range` when that is no index.
  TensorProperties slice(long dim, std::optional<long> start, std::optional<long> end, long step) const;

  bool operator==(const TensorProperties& other) const = default;

 private:
  TensorProperties& with_layout(TensorLayout layout);
  TensorProperties view(std::vector<long> dims, std::vector<long> strides, long offset) const;

  device_t device_;
  dtype_t dtype_;
  long device_id_;
};

/// Throws unless every size is at least 1.
void check_real_shape(const Shape& shape);

/// The view whose dimension `i` is dimension `dims[i]` of `props`.
TensorProperties permute_dims(const TensorProperties& props, std::vector<long> dims);

/// Writes one line, with its line feed.
std::ostream& operator<<(std::ostream& stream, const TensorProperties& props);

}  // namespace quorl
