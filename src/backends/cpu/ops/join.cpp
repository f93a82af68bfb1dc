#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "backends/cpu/strided_copy.h"
#include "backends/join_checks.h"
#include "parallel.h"

namespace quorl::cpu {

Tensor cat_tensors(const std::vector<Tensor>& tensors, long dim) {
  if (tensors.empty()) return Tensor();
  const CatPlan plan = check_cat(tensors, dim);
  const std::shared_ptr<TensorImpl> out = detail::make_empty_tensor(plan.result);
  const std::vector<long>& strides = plan.result.strides();
  const std::size_t width = element_size(plan.result.dtype());

  // Where each entry starts along `dim`.
  std::vector<long> starts(tensors.size(), 0);
  for (std::size_t i = 1; i < tensors.size(); ++i) {
    starts[i] = starts[i - 1] + (tensors[i - 1].defined() ? tensors[i - 1].shape().dim(plan.dim) : 0);
  }
  // Each entry lands in the result's own strides, shifted along `dim`: a block per outer index, which the
  // copy moves whole wherever the entry's layout allows.
  parallel_for(0, std::ssize(tensors), [&](long begin, long end) {
    for (long i = begin; i < end; ++i) {
      if (!tensors[i].defined()) continue;
      const TensorImpl& entry = impl_of(tensors[i]);
      const Shape& shape = entry.properties().shape();
      copy_elements(width, shape, out->mutable_data(),
                    TensorLayout(shape, strides, starts[i] * strides[plan.dim]), entry.data(),
                    entry.properties());
    }
  });
  return Tensor(out);
}

Tensor stack_tensors(const std::vector<Tensor>& tensors, long dim) {
  if (tensors.empty()) return Tensor();
  dim = check_stack(tensors, dim);
  std::vector<Tensor> widened;
  widened.reserve(tensors.size());
  for (const Tensor& tensor : tensors) widened.push_back(tensor.unsqueeze(dim));
  return cat_tensors(widened, dim);
}

}  // namespace quorl::cpu
