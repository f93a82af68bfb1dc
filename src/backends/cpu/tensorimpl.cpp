/*
 * Implements the CPU tensor's construction, move assignment, compatibility checks and
 * single-element reads. Whether the shape suits whole vectors is worked out once at construction
 * and then travels with the tensor. The typed getters all go through `element_at`, which checks
 * type and index before it reads the storage.
 */
#include "quorl/backends/cpu/tensorimpl.h"

#include "backends/cpu/access.h"
#include "backends/cpu/simd/level.h"

namespace quorl::cpu {

// `is_shape_aligned_impl` reads `props_` and `storage_`, so the class must declare both before
// `shape_aligned_`. `storage` must not be null, as its buffer is asked at once.
TensorImpl::TensorImpl(TensorProperties props, std::shared_ptr<Storage> storage)
    : props_(std::move(props)), storage_(std::move(storage)), shape_aligned_(is_shape_aligned_impl()) {}

// The flag is copied, not recomputed, because it describes the properties and storage that move
// with it.
TensorImpl& TensorImpl::operator=(TensorImpl&& other) noexcept {
  if (this != &other) {
    props_ = std::move(other.props_);
    storage_ = std::move(other.storage_);
    shape_aligned_ = other.shape_aligned_;
  }
  return *this;
}

TensorImpl::~TensorImpl() = default;

// No buffer that the library makes for tensors is aligned, so the vector width is rarely asked.
bool TensorImpl::is_shape_aligned_impl() const {
  if (!storage_->buffer()->is_aligned()) return false;
  const std::size_t width = vector_bytes();
  for (const long size : props_.shape().dims()) {
    // Sizes count elements but `width` counts bytes, which is stricter than whole vectors need for
    // wide elements: at 32 bytes a size of 64 passes and 40 fails, though 40 floats fill five
    // vectors. A size of 0 passes.
    if (static_cast<std::size_t>(size) % width != 0) return false;
  }
  return true;
}

bool TensorImpl::is_same_backend(backend_t backend, long /*device_id*/) const {
  return backend == backend_t::SIMD;
}

// Devices are compared first, so a tensor that differs in both is reported for its device.
void TensorImpl::check_dev_type_compatibility(const DeviceTensor& other) const {
  check_on_cpu(*this, other);
  QUORL_CHECK(props_.dtype() == other.properties().dtype(),
              "SIMD Tensor op failed: incompatible data types!");
}

void check_on_cpu(const TensorImpl& self, const DeviceTensor& other) {
  const device_t mine = self.properties().device();
  const device_t theirs = other.properties().device();
  QUORL_CHECK(mine == theirs, "SIMD Tensor op failed: incompatible devices ", mine, " != ", theirs);
}

// T must match the stored type exactly; nothing is converted. The range check covers an index with
// one entry per dimension and does not wrap negatives: size 3 accepts 0 to 2.
template <class T>
T TensorImpl::element_at(const std::vector<long>& index) const {
  QUORL_CHECK(holds<T>(), "Tensor::at() failed: incompatible data type requested ", props_.dtype(),
              " != ", dtype_of<T>);
  const Shape& shape = props_.shape();
  if (std::ssize(index) == shape.rang()) {
    for (long d = 0; d < shape.rang(); ++d) {
      QUORL_CHECK(index[d] >= 0 && index[d] < shape.dim(d), "Tensor::at() failed: index ", index[d],
                  " is out of range for dimension ", d, " of size ", shape.dim(d));
    }
  }
  const long position = props_.idxravel(index);
  if constexpr (std::is_same_v<T, bool>) {
    // Read as a byte, any nonzero value counts as true; a `bool` read is defined only for 0 and 1.
    return const_data_ptr<unsigned char>()[position] != 0;
  } else {
    return const_data_ptr<T>()[position];
  }
}

float TensorImpl::get_float32_at(const std::vector<long>& index) const { return element_at<float>(index); }
double TensorImpl::get_float64_at(const std::vector<long>& index) const { return element_at<double>(index); }
int TensorImpl::get_int32_at(const std::vector<long>& index) const { return element_at<int>(index); }
unsigned TensorImpl::get_uint32_at(const std::vector<long>& index) const {
  return element_at<unsigned>(index);
}
signed char TensorImpl::get_int8_at(const std::vector<long>& index) const {
  return element_at<signed char>(index);
}
unsigned char TensorImpl::get_uint8_at(const std::vector<long>& index) const {
  return element_at<unsigned char>(index);
}
bool TensorImpl::get_bool_at(const std::vector<long>& index) const { return element_at<bool>(index); }

}  // namespace quorl::cpu
