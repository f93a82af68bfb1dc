#include "backends/cpu/optimizer.h"

#include <initializer_list>

#include "backends/cpu/access.h"
#include "backends/cpu/simd/optimizer.h"
#include "parallel.h"
#include "quorl/scalar.h"

// The optimizers' elementwise updates as one parallel loop of vector kernels. Every constant is converted to
// the element type as the scalar tensor operations convert it, and each step of the kernels is one of their
// operations, so no result depends on which form ran.
namespace quorl::cpu {
namespace {

// Whether the fused loop may stand in for the tensor operations on these tensors.
bool fusable(std::initializer_list<const Tensor*> tensors) {
  const Tensor& first = **tensors.begin();
  if (!first.defined() || first.device() != device_t::CPU) return false;
  if (first.dtype() != dtype_t::Float32 && first.dtype() != dtype_t::Float64) return false;
  for (const Tensor* tensor : tensors) {
    if (!tensor->defined() || tensor->device() != device_t::CPU || tensor->dtype() != first.dtype() ||
        tensor->shape() != first.shape() || !tensor->is_contiguous())
      return false;
  }
  // Aliased operands would see each other's writes in another order than the tensor form does.
  for (auto a = tensors.begin(); a != tensors.end(); ++a)
    for (auto b = a + 1; b != tensors.end(); ++b)
      if (same_buffer(impl_of(**a), impl_of(**b))) return false;
  return true;
}

template <class T>
void adam_elements(const Tensor& data, const Tensor& grad, const Tensor& exp_avg, const Tensor& exp_avg_sq,
                   const AdamUpdate& update) {
  const detail::AdamConstants<T> constants{
      convert_number<T>(update.beta1),    convert_number<T>(1.0f - update.beta1),
      convert_number<T>(update.beta2),    convert_number<T>(1.0f - update.beta2),
      convert_number<T>(update.eps),      convert_number<T>(update.bias_correction2_root),
      convert_number<T>(update.step_size)};
  T* d = mutable_elements<T>(data);
  const T* g = elements<T>(grad);
  T* m = mutable_elements<T>(exp_avg);
  T* v = mutable_elements<T>(exp_avg_sq);
  parallel_for<Updates<T>, Reads<T>, Updates<T>, Updates<T>>(
      0, data.shape().numel(), [&](long begin, long end) {
        detail::adam_elements(d + begin, g + begin, m + begin, v + begin, constants, end - begin);
      });
}

template <class T>
void sgd_elements(const Tensor& data, const Tensor& grad, const Tensor& velocity, const SgdUpdate& update) {
  const bool momentum = update.momentum != 0.0f;
  const detail::SgdConstants<T> constants{update.weight_decay != 0.0f, momentum,
                                          convert_number<T>(update.weight_decay),
                                          convert_number<T>(update.momentum), convert_number<T>(update.lr)};
  T* d = mutable_elements<T>(data);
  const T* g = elements<T>(grad);
  T* vel = momentum ? mutable_elements<T>(velocity) : nullptr;
  const auto body = [&](long begin, long end) {
    detail::sgd_elements(d + begin, g + begin, momentum ? vel + begin : nullptr, constants, end - begin);
  };
  // The velocity is walked only with momentum.
  const long n = data.shape().numel();
  parallel_for_touching<Updates<T>, Reads<T>, Updates<T>>(0, n, grain_rows<T>(1), body, Spread::Fixed,
                                                          {n, n, momentum ? n : 0});
}

}  // namespace

bool adam_update(const Tensor& data, const Tensor& grad, const Tensor& exp_avg, const Tensor& exp_avg_sq,
                 const AdamUpdate& update) {
  if (!fusable({&data, &grad, &exp_avg, &exp_avg_sq})) return false;
  if (data.dtype() == dtype_t::Float32)
    adam_elements<float>(data, grad, exp_avg, exp_avg_sq, update);
  else
    adam_elements<double>(data, grad, exp_avg, exp_avg_sq, update);
  return true;
}

bool sgd_update(const Tensor& data, const Tensor& grad, const Tensor& velocity, const SgdUpdate& update) {
  const bool fits = update.momentum != 0.0f ? fusable({&data, &grad, &velocity}) : fusable({&data, &grad});
  if (!fits) return false;
  if (data.dtype() == dtype_t::Float32)
    sgd_elements<float>(data, grad, velocity, update);
  else
    sgd_elements<double>(data, grad, velocity, update);
  return true;
}

}  // namespace quorl::cpu
