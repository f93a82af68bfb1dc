#pragma once

#include <memory>
#include <string>

#include "backends/gpu/vulkan/runtime/vktransition.h"
#include "quorl/backends/device_tensor.h"
#include "quorl/backends/memory.h"

namespace quorl {
class Tensor;
}

namespace quorl::gpu::vulkan {

/// A tensor in Vulkan device memory: properties over a storage whose buffer its views share. Each group of
/// operations is defined in its own file of this folder.
class TensorImpl final : public DeviceTensor {
 public:
  TensorImpl(const TensorProperties& props, std::shared_ptr<Storage> storage);
  TensorImpl(TensorImpl&& other) noexcept = default;
  /// Takes over `other`'s properties and storage; moving onto itself changes nothing.
  TensorImpl& operator=(TensorImpl&& other) noexcept;
  ~TensorImpl() override;

  const std::shared_ptr<Storage>& storage() const { return storage_.get(); }
  VkBufferBase& buffer() const { return gpu_buffer_of(*storage_); }
  long device_id() const { return props_.device_id(); }

  /// Throws unless the tensor's device computes with its element type.
  void check_data_type() const;
  /// Throws unless `other` is a GPU tensor of this device index and element type; shapes are not compared.
  void check_dev_type_compatibility(const DeviceTensor& other) const;

  /// The transition of the buffer to its coming use; it becomes the buffer's recorded state at once.
  VkBufferTransition buffer_for_read() const;
  VkBufferTransition buffer_for_compute_readwrite() const;

  const TensorProperties& properties() const override { return props_; }
  bool is_contiguous() const override { return props_.is_dense(); }
  bool is_shape_aligned() const override { return true; }
  bool is_same_backend(backend_t backend, long device_id) const override;

  float get_float32_at(const std::vector<long>& index) const override;
  double get_float64_at(const std::vector<long>& index) const override;
  int get_int32_at(const std::vector<long>& index) const override;
  unsigned get_uint32_at(const std::vector<long>& index) const override;
  signed char get_int8_at(const std::vector<long>& index) const override;
  unsigned char get_uint8_at(const std::vector<long>& index) const override;
  bool get_bool_at(const std::vector<long>& index) const override;

  void add(const DeviceTensor& other) override;
  void add(const Scalar& value) override;
  void sub(const DeviceTensor& other) override;
  void sub(const Scalar& value) override;
  void mul(const DeviceTensor& other) override;
  void mul(const Scalar& value) override;
  void div(const DeviceTensor& other) override;
  void div(const Scalar& value) override;
  void neg() override;
  void exp() override;
  void pow(const Scalar& exponent) override;
  void sqrt() override;
  void invsqrt() override;

  Ptr max() const override;
  Ptr min() const override;
  Ptr sum() const override;
  Ptr sum(long dim) const override;
  Ptr amax(long dim) const override;
  Ptr amin(long dim) const override;
  Ptr argmax(long dim) const override;
  Ptr argmin(long dim) const override;
  std::tuple<Ptr, Ptr> max(long dim) const override;
  std::tuple<Ptr, Ptr> min(long dim) const override;
  std::tuple<Ptr, Ptr> max_last_dim() const override;
  Ptr mean() const override;

  Ptr transpose2d() const override;
  Ptr transpose(long dim_a, long dim_b) const override;
  Ptr permute(const std::vector<long>& dims) const override;
  Ptr matmul(const DeviceTensor& other) const override;
  Ptr contiguous() const override;

  Ptr eq(const DeviceTensor& other) const override;
  Ptr ne(const DeviceTensor& other) const override;
  Ptr gt(const Scalar& value) const override;
  Ptr ge(const Scalar& value) const override;
  Ptr lt(const Scalar& value) const override;
  Ptr le(const Scalar& value) const override;
  Ptr minimum(const DeviceTensor& other) const override;
  Ptr maximum(const DeviceTensor& other) const override;
  Ptr where(const DeviceTensor& input, const DeviceTensor& other) const override;

  Ptr reshape(const Shape& shape) const override;
  Ptr view(const Shape& shape) const override;
  Ptr squeeze(long dim) const override;
  Ptr unsqueeze(long dim) const override;
  Ptr expand(const Shape& shape) const override;
  Ptr repeat(const Shape& repeats) const override;

  void copy_to(DeviceTensor& destination) const override;
  void copy_to(void* destination) const override;
  void copy_from(const DeviceTensor& source) override;
  void copy_from(const void* source) override;
  /// Writes `source`'s elements, of this shape and element type, into this tensor's own elements, for any
  /// rank and layout; a source that shares this storage is read whole first. `copy_from` without its checks
  /// and rank limit.
  void assign_from(const TensorImpl& source);

  void share_memory() override;
  bool is_shared() const override { return false; }
  bool shares_elements() const override { return storage_->tensor_count() > 1; }
  const std::string& share_filename() const override;
  void inc_shared_refcounter() override;
  void dec_shared_refcounter() override;

  Ptr type_cast(dtype_t new_type) const override;
  Ptr slice(long dim, std::optional<long> start, std::optional<long> end, long step) const override;
  void index_put(const std::vector<long>& dims, const std::vector<std::optional<long>>& starts,
                 const std::vector<std::optional<long>>& stops, const std::vector<long>& steps,
                 const DeviceTensor& values) override;
  void scatter(long dim, const DeviceTensor& index, const DeviceTensor& src) override;
  void scatter_add(long dim, const DeviceTensor& index, const DeviceTensor& src) override;
  std::tuple<Ptr, Ptr> topk(long k, long dim, bool largest) const override;
  std::tuple<Ptr, Ptr, Ptr> unique(bool return_inverse, bool return_counts) const override;
  void masked_fill_(const DeviceTensor& mask, const Scalar& value) override;

 private:
  std::shared_ptr<TensorImpl> view_with(const TensorProperties& props) const;
  /// Writes the elements of `source`, a tensor of this shape that shares no storage with this one.
  void copy_strided_from(const TensorImpl& source);

  TensorProperties props_;
  StorageHandle storage_;
};

/// The GPU tensor behind a handle or an interface; throws for a tensor of another device.
const TensorImpl& impl_of(const DeviceTensor& tensor);
TensorImpl& impl_of(DeviceTensor& tensor);
TensorImpl& impl_of(const Tensor& tensor);

/// The element count of a GPU tensor of `shape`, which the shaders index in 32 bits. Throws "Cast failed: out
/// of range!" past that; every tensor made on a device is checked here before its memory is taken.
u32 element_count(const Shape& shape);

namespace detail {

/// A new uninitialised tensor of `props`' shape, element type and device, row-major with offset 0.
/// Throws for an empty shape, a count past `element_count` and an element type the device does not compute
/// with.
std::shared_ptr<TensorImpl> make_empty_tensor(const TensorProperties& props);
/// As `make_empty_tensor`, and also for a shape without dimensions, which operations may produce but the
/// public factories refuse.
std::shared_ptr<TensorImpl> make_result_tensor(const TensorProperties& props);

}  // namespace detail

/// The element type that the layout-only shaders use for `dtype`: Bool travels as its bytes.
dtype_t bytes_type(dtype_t dtype);

}  // namespace quorl::gpu::vulkan
