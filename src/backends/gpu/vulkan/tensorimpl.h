#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backends/gpu/vulkan/runtime/vklock.h"
#include "backends/gpu/vulkan/runtime/vktransition.h"
#include "quorl/backends/device_tensor.h"
#include "quorl/backends/memory.h"

namespace quorl {
class Tensor;
}

namespace quorl::gpu::vulkan {

// The methods of a GPU tensor that reach the device, as (result, name, parameters and qualifier, arguments).
// Each is an override that holds the GPU lock for the whole of its body, as the dispatcher's wrapper does for
// an operation, and its body is the member of the same name whose first parameter is `Locked`, defined in the
// file of its group. A method that records, transfers or allocates belongs here.
#define QUORL_GPU_TENSOR_ENTRIES(X)                                                                       \
  X(void, add, (const DeviceTensor& other), (other))                                                      \
  X(void, add, (const Scalar& value), (value))                                                            \
  X(void, sub, (const DeviceTensor& other), (other))                                                      \
  X(void, sub, (const Scalar& value), (value))                                                            \
  X(void, mul, (const DeviceTensor& other), (other))                                                      \
  X(void, mul, (const Scalar& value), (value))                                                            \
  X(void, div, (const DeviceTensor& other), (other))                                                      \
  X(void, div, (const Scalar& value), (value))                                                            \
  X(void, neg, (), ())                                                                                    \
  X(void, exp, (), ())                                                                                    \
  X(void, pow, (const Scalar& exponent), (exponent))                                                      \
  X(void, sqrt, (), ())                                                                                   \
  X(void, invsqrt, (), ())                                                                                \
  X(Ptr, max, () const, ())                                                                               \
  X(Ptr, min, () const, ())                                                                               \
  X(Ptr, sum, () const, ())                                                                               \
  X(Ptr, sum, (long dim) const, (dim))                                                                    \
  X(Ptr, amax, (long dim) const, (dim))                                                                   \
  X(Ptr, amin, (long dim) const, (dim))                                                                   \
  X(Ptr, argmax, (long dim) const, (dim))                                                                 \
  X(Ptr, argmin, (long dim) const, (dim))                                                                 \
  X(PtrPair, max, (long dim) const, (dim))                                                                \
  X(PtrPair, min, (long dim) const, (dim))                                                                \
  X(PtrPair, max_last_dim, () const, ())                                                                  \
  X(Ptr, mean, () const, ())                                                                              \
  X(Ptr, matmul, (const DeviceTensor& other) const, (other))                                              \
  X(Ptr, contiguous, () const, ())                                                                        \
  X(Ptr, repeat, (const Shape& repeats) const, (repeats))                                                 \
  X(Ptr, eq, (const DeviceTensor& other) const, (other))                                                  \
  X(Ptr, ne, (const DeviceTensor& other) const, (other))                                                  \
  X(Ptr, gt, (const Scalar& value) const, (value))                                                        \
  X(Ptr, ge, (const Scalar& value) const, (value))                                                        \
  X(Ptr, lt, (const Scalar& value) const, (value))                                                        \
  X(Ptr, le, (const Scalar& value) const, (value))                                                        \
  X(Ptr, minimum, (const DeviceTensor& other) const, (other))                                             \
  X(Ptr, maximum, (const DeviceTensor& other) const, (other))                                             \
  X(Ptr, where, (const DeviceTensor& input, const DeviceTensor& other) const, (input, other))             \
  X(void, copy_to, (DeviceTensor & destination) const, (destination))                                     \
  X(void, copy_to, (void* destination) const, (destination))                                              \
  X(void, copy_from, (const DeviceTensor& source), (source))                                              \
  X(void, copy_from, (const void* source), (source))                                                      \
  X(Ptr, type_cast, (dtype_t new_type) const, (new_type))                                                 \
  X(void, index_put,                                                                                      \
    (const std::vector<long>& dims, const std::vector<std::optional<long>>& starts,                       \
     const std::vector<std::optional<long>>& stops, const std::vector<long>& steps,                       \
     const DeviceTensor& values),                                                                         \
    (dims, starts, stops, steps, values))                                                                 \
  X(void, scatter, (long dim, const DeviceTensor& index, const DeviceTensor& src), (dim, index, src))     \
  X(void, scatter_add, (long dim, const DeviceTensor& index, const DeviceTensor& src), (dim, index, src)) \
  X(PtrPair, topk, (long k, long dim, bool largest) const, (k, dim, largest))                             \
  X(PtrTriple, unique, (bool return_inverse, bool return_counts) const, (return_inverse, return_counts))  \
  X(void, masked_fill_, (const DeviceTensor& mask, const Scalar& value), (mask, value))

// An entry's parameters and arguments with its lock first.
#define QUORL_GPU_LOCKED_PARAMETERS(...) (Locked __VA_OPT__(, ) __VA_ARGS__)
#define QUORL_GPU_LOCKED_ARGUMENTS(...) (Locked {} __VA_OPT__(, ) __VA_ARGS__)
#define QUORL_GPU_DEFINE_ENTRY(result, name, parameters, arguments) \
  result name parameters override { return name QUORL_GPU_LOCKED_ARGUMENTS arguments; }
#define QUORL_GPU_DECLARE_BODY(result, name, parameters, arguments) \
  result name QUORL_GPU_LOCKED_PARAMETERS parameters;

/// A tensor in Vulkan device memory: properties over a storage whose buffer its views share. Each group of
/// operations is defined in its own file of this folder. Its methods that reach the device take the GPU lock
/// (`QUORL_GPU_TENSOR_ENTRIES`); the others make views or answer from the properties. The remaining public
/// members serve the back end's operations, which hold the lock already.
class TensorImpl final : public DeviceTensor {
 public:
  using PtrPair = std::tuple<Ptr, Ptr>;
  using PtrTriple = std::tuple<Ptr, Ptr, Ptr>;

  TensorImpl(const TensorProperties& props, std::shared_ptr<Storage> storage);
  TensorImpl(TensorImpl&& other) noexcept = default;
  /// Takes over `other`'s properties and storage; moving onto itself changes nothing.
  TensorImpl& operator=(TensorImpl&& other) noexcept;
  ~TensorImpl() override;

  QUORL_GPU_TENSOR_ENTRIES(QUORL_GPU_DEFINE_ENTRY)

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

  /// Writes `source`'s elements, of this shape and element type, into this tensor's own elements, for any
  /// rank and layout; a source that shares this storage is read whole first. `copy_from` without its checks
  /// and rank limit.
  void assign_from(const TensorImpl& source);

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

  Ptr transpose2d() const override;
  Ptr transpose(long dim_a, long dim_b) const override;
  Ptr permute(const std::vector<long>& dims) const override;
  Ptr reshape(const Shape& shape) const override;
  Ptr view(const Shape& shape) const override;
  Ptr squeeze(long dim) const override;
  Ptr unsqueeze(long dim) const override;
  Ptr expand(const Shape& shape) const override;
  Ptr slice(long dim, std::optional<long> start, std::optional<long> end, long step) const override;

  void share_memory() override;
  bool is_shared() const override { return false; }
  bool shares_elements() const override { return storage_->tensor_count() > 1; }
  const std::string& share_filename() const override;
  void inc_shared_refcounter() override;
  void dec_shared_refcounter() override;

 private:
  // The GPU lock for one entry's call: the first parameter of each body, so that none runs without it.
  struct Locked {
    VkLock lock;
  };

  QUORL_GPU_TENSOR_ENTRIES(QUORL_GPU_DECLARE_BODY)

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
