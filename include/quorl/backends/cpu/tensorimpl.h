/*
 * Implements the DeviceTensor interface for host memory by pairing a tensor's properties with a
 * counted handle on its storage. Operations either change the elements in place, return a view
 * with its own properties over the same storage, or return a tensor with new storage. Typed access
 * first checks the element type and then casts the start of the buffer, so callers apply offset
 * and strides themselves. Since views share a storage, a write through one tensor shows in the
 * others until one of them moves to a new storage.
 */
#pragma once

#include <memory>
#include <type_traits>

#include "quorl/backends/device_tensor.h"
#include "quorl/backends/memory.h"

namespace quorl::cpu {

/// A tensor in host memory: properties over a storage that its views share.
/// Each group of operations is defined in its own file of src/backends/cpu/ops.
class TensorImpl final : public DeviceTensor {
 public:
  /// The storage must hold every element that `props` addresses.
  TensorImpl(TensorProperties props, std::shared_ptr<Storage> storage);
  // Hands over the storage handle without changing `tensor_count`. `other` is left with an empty
  // handle, so `data()` on it would dereference null; assign to it or destroy it.
  TensorImpl(TensorImpl&& other) noexcept = default;
  /// Takes over `other`'s properties and storage; moving onto itself changes nothing.
  TensorImpl& operator=(TensorImpl&& other) noexcept;
  ~TensorImpl() override;

  // A copy of this pointer keeps the memory alive but does not raise `tensor_count`, which counts
  // handles only.
  const std::shared_ptr<Storage>& storage() const { return storage_.get(); }

  /// The start of the buffer: the offset of the properties is not applied.
  const void* data() const { return storage_->buffer()->ptr(); }
  void* mutable_data() { return storage_->buffer()->ptr(); }

  /// The start of the buffer as elements. Throws unless the tensor holds `T`; Bool also reads as bytes.
  template <class T>
  const T* const_data_ptr() const {
    // The cast from `void*` cannot notice a wrong type: without this check, a Float64 tensor read
    // as `float` would yield halves of its elements.
    check_holds<T>();
    return static_cast<const T*>(data());
  }
  template <class T>
  T* mutable_data_ptr() {
    check_holds<T>();
    return static_cast<T*>(mutable_data());
  }

  /// Throws unless `other` is a CPU tensor of the same element type.
  void check_dev_type_compatibility(const DeviceTensor& other) const;

  const TensorProperties& properties() const override { return props_; }
  // Answered from the properties alone, so a contiguous tensor may still share its storage with
  // others.
  bool is_contiguous() const override { return props_.is_dense(); }
  bool is_shape_aligned() const override { return shape_aligned_; }
  bool is_same_backend(backend_t backend, long device_id) const override;

  // `DeviceTensor::get_at` picks one of these seven from a table indexed by the value of
  // `dtype_of<T>`, so that table must keep the order of `dtype_t`.
  float get_float32_at(const std::vector<long>& index) const override;
  double get_float64_at(const std::vector<long>& index) const override;
  int get_int32_at(const std::vector<long>& index) const override;
  unsigned get_uint32_at(const std::vector<long>& index) const override;
  signed char get_int8_at(const std::vector<long>& index) const override;
  unsigned char get_uint8_at(const std::vector<long>& index) const override;
  bool get_bool_at(const std::vector<long>& index) const override;

  // When broadcasting grows this tensor, say from [1, 3] to [2, 3], it moves to a new storage:
  // pointers taken earlier no longer point at its elements, and existing views stay on the old
  // ones.
  void add(const DeviceTensor& other) override;
  void add(const Scalar& value) override;
  void sub(const DeviceTensor& other) override;
  void sub(const Scalar& value) override;
  void mul(const DeviceTensor& other) override;
  void mul(const Scalar& value) override;
  void div(const DeviceTensor& other) override;
  void div(const Scalar& value) override;
  Ptr try_arithmetic(ArithmeticOp op, const DeviceTensor& other) const override;
  Ptr try_arithmetic(ArithmeticOp op, const Scalar& value) const override;

  void neg() override;
  void exp() override;
  void pow(const Scalar& exponent) override;
  void sqrt() override;
  void invsqrt() override;
  // `pow` has no `UnaryOp` value, so it cannot take this shortcut.
  Ptr try_unary(UnaryOp op) const override;

  Ptr max() const override;
  Ptr min() const override;
  Ptr sum() const override;
  Ptr mean() const override;

  // For a [2, 3] tensor, `sum(1)` has shape [2], while `sum()` has shape [1, 1].
  Ptr sum(long dim) const override;
  Ptr amax(long dim) const override;
  Ptr amin(long dim) const override;
  Ptr argmax(long dim) const override;
  Ptr argmin(long dim) const override;
  std::tuple<Ptr, Ptr> max(long dim) const override;
  std::tuple<Ptr, Ptr> min(long dim) const override;
  std::tuple<Ptr, Ptr> max_last_dim() const override;

  Ptr matmul(const DeviceTensor& other) const override;

  Ptr eq(const DeviceTensor& other) const override;
  Ptr ne(const DeviceTensor& other) const override;
  Ptr gt(const Scalar& value) const override;
  Ptr ge(const Scalar& value) const override;
  Ptr lt(const Scalar& value) const override;
  Ptr le(const Scalar& value) const override;

  Ptr minimum(const DeviceTensor& other) const override;
  Ptr maximum(const DeviceTensor& other) const override;
  Ptr where(const DeviceTensor& input, const DeviceTensor& other) const override;
  std::tuple<Ptr, Ptr> topk(long k, long dim, bool largest) const override;
  std::tuple<Ptr, Ptr, Ptr> unique(bool return_inverse, bool return_counts) const override;

  Ptr transpose2d() const override;
  Ptr transpose(long dim_a, long dim_b) const override;
  Ptr permute(const std::vector<long>& dims) const override;
  // Writes to the result reach this tensor only if it was contiguous; otherwise the result is a
  // copy. `view` never copies.
  Ptr reshape(const Shape& shape) const override;
  Ptr view(const Shape& shape) const override;
  Ptr squeeze(long dim) const override;
  Ptr unsqueeze(long dim) const override;
  Ptr expand(const Shape& shape) const override;
  Ptr slice(long dim, std::optional<long> start, std::optional<long> end, long step) const override;

  // Copies even when the tensor is already contiguous, so test `is_contiguous` first where a copy
  // is not needed.
  Ptr contiguous() const override;
  Ptr repeat(const Shape& repeats) const override;
  Ptr type_cast(dtype_t new_type) const override;

  void copy_to(DeviceTensor& destination) const override;
  // No size is passed, so the destination must have room for every element: 24 bytes for a [2, 3]
  // Float32 tensor.
  void copy_to(void* destination) const override;
  void copy_from(const DeviceTensor& source) override;
  void copy_from(const void* source) override;

  void index_put(const std::vector<long>& dims, const std::vector<std::optional<long>>& starts,
                 const std::vector<std::optional<long>>& stops, const std::vector<long>& steps,
                 const DeviceTensor& values) override;
  void scatter(long dim, const DeviceTensor& index, const DeviceTensor& src) override;
  void scatter_add(long dim, const DeviceTensor& index, const DeviceTensor& src) override;
  void masked_fill_(const DeviceTensor& mask, const Scalar& value) override;

  void share_memory() override;
  bool is_shared() const override;
  bool shares_elements() const override;
  const std::string& share_filename() const override;
  // An increment without its matching decrement keeps the segment's count above zero, so the last
  // release would not remove the name.
  void inc_shared_refcounter() override;
  void dec_shared_refcounter() override;

 private:
  template <class T>
  bool holds() const {
    // The exception goes one way: bytes may view a Bool tensor, but `bool` may not view a Uint8
    // one, whose values can be other than 0 and 1.
    return props_.dtype() == dtype_of<T> ||
           (std::is_same_v<T, unsigned char> && props_.dtype() == dtype_t::Bool);
  }
  template <class T>
  void check_holds() const {
    QUORL_CHECK(holds<T>(), "const_data_ptr failed: invalid dtype ", dtype_of<T>, " ~ ", props_.dtype());
  }
  template <class T>
  T element_at(const std::vector<long>& index) const;

  bool is_shape_aligned_impl() const;
  void scatter_impl(long dim, const DeviceTensor& index, const DeviceTensor& src, bool add);

  TensorProperties props_;
  // A handle rather than a plain `shared_ptr`, so that the storage can tell tensors from other
  // holders, such as queued work.
  StorageHandle storage_;
  // Kept as a stored answer, so it must be renewed whenever the properties change. Declared after
  // `props_`, which is therefore already initialised when a constructor sets this.
  bool shape_aligned_;
};

}  // namespace quorl::cpu
