#include "backends/common/matmul_shape.h"

#include "backends/gpu/vulkan/ops/gemm.h"
#include "backends/gpu/vulkan/tensorimpl.h"

namespace quorl::gpu::vulkan {
namespace {

// Before any copy is made: a dense operand or result that one binding cannot hold.
void check_binding_size(long device, const Shape& shape, dtype_t dtype) {
  const u32 range = VkManager::instance().device(device)->limits().maxStorageBufferRange;
  const auto bytes = static_cast<unsigned long>(shape.numel()) * element_size(dtype);
  QUORL_CHECK(bytes <= range, "matmul: ", shape, " in ", dtype,
              " exceeds the device's storage-buffer range of ", range, " bytes");
}

}  // namespace

// Row-major out = a * b is the column-major product outᵀ = bᵀ * aᵀ, and each transpose is a row-major
// operand read with its row length as leading dimension: no operand is transposed in memory.
DeviceTensor::Ptr TensorImpl::matmul(Locked, const DeviceTensor& other) const {
  check_dev_type_compatibility(other);
  const quorl::detail::MatmulShape shape =
      quorl::detail::matmul_shape(props_.shape(), other.properties().shape());
  const long device = props_.device_id();
  const long m = shape.m;
  const long n = shape.n;
  const long k = shape.k;
  // A stack of matrices times one matrix is one product of all the stack's rows.
  const bool one_product = shape.batch > 1 && shape.b_items == 1;
  const long rows = one_product ? shape.batch * m : m;
  const GemmContext context = prepare_gemm(device, n, rows, k, props_.dtype());
  for (const Shape* dense : {&props_.shape(), &other.properties().shape(), &shape.result}) {
    check_binding_size(device, *dense, props_.dtype());
  }

  // Dense operands from element 0; recorded work keeps the copies' storage until it has run.
  const Ptr a_copy = is_contiguous() ? nullptr : contiguous();
  const Ptr b_copy = other.is_contiguous() ? nullptr : other.contiguous();
  const TensorImpl& a = a_copy ? impl_of(*a_copy) : *this;
  const TensorImpl& b = b_copy ? impl_of(*b_copy) : impl_of(other);
  const std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props_.dense(shape.result));

  VkManager& manager = VkManager::instance();
  manager.start_record(device);
  if (one_product) {
    gemm_async(context, device, n, rows, k, 1.0F, b, 0, n, a, 0, k, 0.0F, *result, 0, n);
  } else {
    for (long item = 0; item < shape.batch; ++item) {
      const auto a_offset = static_cast<unsigned long>(item % shape.a_items * m * k);
      const auto b_offset = static_cast<unsigned long>(item % shape.b_items * k * n);
      const auto c_offset = static_cast<unsigned long>(item * m * n);
      gemm_async(context, device, n, m, k, 1.0F, b, b_offset, n, a, a_offset, k, 0.0F, *result, c_offset, n);
    }
  }
  manager.end_record(device);
  return result;
}

}  // namespace quorl::gpu::vulkan
