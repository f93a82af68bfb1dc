#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorl/scalar.h"
#include "quorl/tensor_props.h"

namespace quorl {

enum class ArithmeticOp { Add, Sub, Mul, Div };
enum class UnaryOp { Neg, Exp, Sqrt, InvSqrt };

/// What a device implements to hold tensors. Programs use it through the `Tensor` handle.
class DeviceTensor {
 public:
  using Ptr = std::shared_ptr<DeviceTensor>;

  virtual ~DeviceTensor() = default;

  virtual const TensorProperties& properties() const = 0;
  /// Whether the elements are row-major and begin at the start of the buffer.
  virtual bool is_contiguous() const = 0;
  virtual bool is_shape_aligned() const = 0;

  /// One element, which must be of the named type.
  virtual float get_float32_at(const std::vector<long>& index) const = 0;
  virtual double get_float64_at(const std::vector<long>& index) const = 0;
  virtual int get_int32_at(const std::vector<long>& index) const = 0;
  virtual unsigned get_uint32_at(const std::vector<long>& index) const = 0;
  virtual signed char get_int8_at(const std::vector<long>& index) const = 0;
  virtual unsigned char get_uint8_at(const std::vector<long>& index) const = 0;
  virtual bool get_bool_at(const std::vector<long>& index) const = 0;

  /// The one of those that reads a `T`.
  template <class T>
  T get_at(const std::vector<long>& index) const {
    constexpr std::tuple getters{&DeviceTensor::get_float32_at, &DeviceTensor::get_float64_at,
                                 &DeviceTensor::get_int32_at,   &DeviceTensor::get_uint32_at,
                                 &DeviceTensor::get_int8_at,    &DeviceTensor::get_uint8_at,
                                 &DeviceTensor::get_bool_at};
    return (this->*std::get<static_cast<std::size_t>(dtype_of<T>)>(getters))(index);
  }

  /// Arithmetic in place. A tensor operand broadcasts, which may grow this tensor onto a new storage.
  virtual void add(const DeviceTensor& other) = 0;
  virtual void add(const Scalar& value) = 0;
  virtual void sub(const DeviceTensor& other) = 0;
  virtual void sub(const Scalar& value) = 0;
  virtual void mul(const DeviceTensor& other) = 0;
  virtual void mul(const Scalar& value) = 0;
  virtual void div(const DeviceTensor& other) = 0;
  virtual void div(const Scalar& value) = 0;

  /// Unary math in place.
  virtual void neg() = 0;
  virtual void exp() = 0;
  virtual void pow(const Scalar& exponent) = 0;
  virtual void sqrt() = 0;
  virtual void invsqrt() = 0;

  /// Reductions of all elements, to shape [1, 1], and along one dimension, which the result loses.
  /// A pair is the values and their Int32 positions.
  virtual Ptr max() const = 0;
  virtual Ptr min() const = 0;
  virtual Ptr sum() const = 0;
  virtual Ptr sum(long dim) const = 0;
  virtual Ptr amax(long dim) const = 0;
  virtual Ptr amin(long dim) const = 0;
  virtual Ptr argmax(long dim) const = 0;
  virtual Ptr argmin(long dim) const = 0;
  virtual std::tuple<Ptr, Ptr> max(long dim) const = 0;
  virtual std::tuple<Ptr, Ptr> min(long dim) const = 0;
  virtual std::tuple<Ptr, Ptr> max_last_dim() const = 0;
  virtual Ptr mean() const = 0;

  /// Views of the same storage.
  virtual Ptr transpose2d() const = 0;
  virtual Ptr transpose(long dim_a, long dim_b) const = 0;
  virtual Ptr permute(const std::vector<long>& dims) const = 0;

  virtual Ptr matmul(const DeviceTensor& other) const = 0;

  /// A new row-major copy with offset 0.
  virtual Ptr contiguous() const = 0;

  /// Comparisons, to a new Bool tensor.
  virtual Ptr eq(const DeviceTensor& other) const = 0;
  virtual Ptr ne(const DeviceTensor& other) const = 0;
  virtual Ptr gt(const Scalar& value) const = 0;
  virtual Ptr ge(const Scalar& value) const = 0;
  virtual Ptr lt(const Scalar& value) const = 0;
  virtual Ptr le(const Scalar& value) const = 0;

  /// Selection. In `where` this tensor is the condition.
  virtual Ptr minimum(const DeviceTensor& other) const = 0;
  virtual Ptr maximum(const DeviceTensor& other) const = 0;
  virtual Ptr where(const DeviceTensor& input, const DeviceTensor& other) const = 0;

  /// Views of the same storage. Only `reshape` copies, when this tensor is not contiguous.
  virtual Ptr reshape(const Shape& shape) const = 0;
  virtual Ptr view(const Shape& shape) const = 0;
  virtual Ptr squeeze(long dim) const = 0;
  virtual Ptr unsqueeze(long dim) const = 0;
  virtual Ptr expand(const Shape& shape) const = 0;

  /// A new row-major tensor that tiles this one.
  virtual Ptr repeat(const Shape& repeats) const = 0;

  /// Copies between tensors of one device, or to and from packed row-major host memory.
  virtual void copy_to(DeviceTensor& destination) const = 0;
  virtual void copy_to(void* destination) const = 0;
  virtual void copy_from(const DeviceTensor& source) = 0;
  virtual void copy_from(const void* source) = 0;

  /// Named shared memory, for tensors that other processes open.
  virtual void share_memory() = 0;
  virtual bool is_shared() const = 0;
  virtual const std::string& share_filename() const = 0;
  virtual void inc_shared_refcounter() = 0;
  virtual void dec_shared_refcounter() = 0;

  virtual bool is_same_backend(backend_t backend, long device_id) const = 0;
  virtual Ptr type_cast(dtype_t new_type) const = 0;
  /// A view of every `step`-th index of `dim`.
  virtual Ptr slice(long dim, std::optional<long> start, std::optional<long> end, long step) const = 0;

  /// Writes into a part of this tensor. `index_put` selects it by one slice per entry of its four lists.
  virtual void index_put(const std::vector<long>& dims, const std::vector<std::optional<long>>& starts,
                         const std::vector<std::optional<long>>& stops, const std::vector<long>& steps,
                         const DeviceTensor& values) = 0;
  virtual void scatter(long dim, const DeviceTensor& index, const DeviceTensor& src) = 0;
  virtual void scatter_add(long dim, const DeviceTensor& index, const DeviceTensor& src) = 0;

  virtual std::tuple<Ptr, Ptr> topk(long k, long dim, bool largest) const = 0;
  /// The distinct values, the inverse positions and the counts; a part not asked for is null.
  virtual std::tuple<Ptr, Ptr, Ptr> unique(bool return_inverse, bool return_counts) const = 0;

  virtual void masked_fill_(const DeviceTensor& mask, const Scalar& value) = 0;

  /// Whether another tensor, such as a view or the tensor this one views, or another process reaches these
  /// elements. A device that cannot tell says yes.
  virtual bool shares_elements() const { return true; }

  /// Optional shortcuts: what a clone changed in place would hold, computed in one pass.
  /// Null leaves the work, and any error, to those two steps.
  virtual Ptr try_arithmetic(ArithmeticOp /*op*/, const DeviceTensor& /*other*/) const { return nullptr; }
  virtual Ptr try_arithmetic(ArithmeticOp /*op*/, const Scalar& /*value*/) const { return nullptr; }
  virtual Ptr try_unary(UnaryOp /*op*/) const { return nullptr; }
};

}  // namespace quorl
