#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/memory.h"

namespace quorl::cpu {
namespace {

// A new tensor owns its buffer alone, so whatever layout it was asked for, it gets the dense one that fits
// it.
TensorProperties dense_form(const TensorProperties& props) {
  return props.is_dense() ? props : props.dense();
}

}  // namespace

std::shared_ptr<TensorImpl> detail::make_empty_tensor(const TensorProperties& props) {
  std::shared_ptr<Storage> storage = MemoryManager::instance().empty(props);
  return std::make_shared<TensorImpl>(dense_form(props), std::move(storage));
}

std::shared_ptr<TensorImpl> detail::make_result_tensor(const TensorProperties& props) {
  if (props.shape().rang() > 0) return make_empty_tensor(props);
  // Storage needs a dimension: one element, viewed without it.
  std::shared_ptr<Storage> storage = MemoryManager::instance().empty(props.dense(Shape{1}));
  return std::make_shared<TensorImpl>(props.dense(), std::move(storage));
}

std::shared_ptr<TensorImpl> detail::make_tensor_from_blob(const void* data, const TensorProperties& props) {
  std::shared_ptr<Storage> storage = MemoryManager::instance().from_blob(data, props);
  return std::make_shared<TensorImpl>(dense_form(props), std::move(storage));
}

Tensor make_empty_tensor(const TensorProperties& props) { return Tensor(detail::make_empty_tensor(props)); }

Tensor make_tensor_from_blob(const void* data, const TensorProperties& props) {
  return Tensor(detail::make_tensor_from_blob(data, props));
}

Tensor clone_tensor(const Tensor& tensor) { return Tensor(impl_of(tensor).contiguous()); }

}  // namespace quorl::cpu
