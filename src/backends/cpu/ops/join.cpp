#include <algorithm>
#include <cstddef>

#include "backends/common/join_checks.h"
#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "backends/cpu/strided_copy.h"
#include "parallel.h"

namespace quorl::cpu {
namespace {

// Copies each defined entry to its place along the plan's dimension, reading its elements in the layout
// `read_as(i)`. Each entry lands in the result's own strides, shifted along that dimension: a block per
// outer index, which the copy moves whole wherever the entry's layout allows.
template <class ReadAs>
Tensor join(const std::vector<Tensor>& tensors, const CatPlan& plan, const ReadAs& read_as) {
  const std::shared_ptr<TensorImpl> out = detail::make_empty_tensor(plan.result);
  const std::vector<long>& strides = plan.result.strides();
  const std::size_t width = element_size(plan.result.dtype());

  // Where each entry starts along `dim`.
  std::vector<long> starts(tensors.size(), 0);
  for (std::size_t i = 1; i < tensors.size(); ++i) {
    starts[i] = starts[i - 1] + (tensors[i - 1].defined() ? read_as(i - 1).shape().dim(plan.dim) : 0);
  }
  // The entries are split over threads by their mean bytes. Their sizes may differ widely, so the pieces are
  // balanced rather than fixed.
  const long entry_bytes =
      std::max(1L, plan.result.shape().numel() * static_cast<long>(width) / std::ssize(tensors));
  parallel_for<Writes<std::byte>, Reads<std::byte>>(
      0, std::ssize(tensors), entry_bytes,
      [&](long begin, long end) {
        for (long i = begin; i < end; ++i) {
          if (!tensors[i].defined()) continue;
          const TensorProperties& entry = read_as(i);
          copy_elements(width, entry.shape(), out->mutable_data(),
                        TensorLayout(entry.shape(), strides, starts[i] * strides[plan.dim]),
                        impl_of(tensors[i]).data(), entry);
        }
      },
      Spread::Balanced);
  return Tensor(out);
}

void check_kernel_type(long, const Tensor& reference) {
  DTYPE_SWITCH_AS("result_props.dtype()", reference.dtype(), NumericTypes, []<class T>() {});
}

}  // namespace

Tensor cat_tensors(const std::vector<Tensor>& tensors, long dim) {
  if (tensors.empty()) return Tensor();
  return join(tensors, check_cat(check_kernel_type, tensors, dim),
              [&](long i) -> const TensorProperties& { return tensors[i].properties(); });
}

Tensor stack_tensors(const std::vector<Tensor>& tensors, long dim) {
  if (tensors.empty()) return Tensor();
  dim = check_stack(tensors, dim);
  // Every entry has the first one's layout, so the first, widened, stands for all: in cat's checks, and as
  // the layout in which each is read, without a view made per entry.
  const Tensor widened = tensors.front().unsqueeze(dim);
  CatPlan plan = check_cat(check_kernel_type, {widened}, dim);
  Shape joined = plan.result.shape();
  joined.update_dim(plan.dim, std::ssize(tensors));
  plan.result = plan.result.dense(std::move(joined));
  return join(tensors, plan, [&](long) -> const TensorProperties& { return widened.properties(); });
}

}  // namespace quorl::cpu
