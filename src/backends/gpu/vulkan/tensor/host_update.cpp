/*
 * Carries out an update on the CPU by a round trip through host memory. Tensors are first grouped
 * by storage, then each group's range of elements is downloaded once, the callback runs on CPU
 * views into those buffers, and the receiver's range is uploaded. The receiver is entry 0
 * throughout, and only its group is written back, so a change to an operand in another storage
 * stays on the host.
 */
#include "backends/gpu/vulkan/tensor/host_update.h"

#include <algorithm>
#include <memory>

#include "backends/common/extent.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/exception.h"
#include "quorl/tensor.h"

namespace quorl::gpu::vulkan {
namespace {

// The elements [lowest, highest] of one GPU storage that the tensors on it address, and their host copy.
struct HostCopy {
  std::shared_ptr<Storage> storage;
  dtype_t dtype;
  Extent extent;
  // Null until every extent has been merged, because the buffer's length depends on the final
  // range.
  std::shared_ptr<cpu::TensorImpl> host;
};

// The dense GPU view of a copy's elements.
TensorImpl span_of(const HostCopy& copy, long device) {
  // Both ends belong to the range: lowest 4 and highest 9 make 6 elements.
  const long count = copy.extent.highest - copy.extent.lowest + 1;
  return TensorImpl(
      TensorProperties(Shape{count}, {1}, copy.extent.lowest, device_t::GPU, copy.dtype, device),
      copy.storage);
}

}  // namespace

void update_on_host(TensorImpl& self, const std::vector<const TensorImpl*>& operands,
                    const HostUpdate& update) {
  std::vector<const TensorImpl*> all{&self};
  all.insert(all.end(), operands.begin(), operands.end());
  std::vector<HostCopy> copies;
  std::vector<std::size_t> copy_of;
  for (const TensorImpl* tensor : all) {
    const Extent extent = extent_of(tensor->properties());
    const auto same = std::find_if(copies.begin(), copies.end(),
                                   [&](const HostCopy& copy) { return copy.storage == tensor->storage(); });
    // For a storage not met before, this is the index that the push_back below fills. It has to be
    // taken first, as push_back can invalidate `same`.
    copy_of.push_back(static_cast<std::size_t>(same - copies.begin()));
    if (same == copies.end()) {
      copies.push_back({tensor->storage(), tensor->properties().dtype(), extent, nullptr});
      continue;
    }
    QUORL_CHECK(same->dtype == tensor->properties().dtype(), "Views of one storage with element types ",
                same->dtype, " and ", tensor->properties().dtype());
    // The union also covers gaps: [0, 3] and [8, 11] become [0, 11], and elements 4 to 7 travel
    // along.
    same->extent = {std::min(same->extent.lowest, extent.lowest),
                    std::max(same->extent.highest, extent.highest)};
  }

  const long device = self.device_id();
  for (HostCopy& copy : copies) {
    const long count = copy.extent.highest - copy.extent.lowest + 1;
    const Tensor host = Tensor::empty(TensorProperties(Shape{count}, device_t::CPU, copy.dtype));
    copy.host = std::static_pointer_cast<cpu::TensorImpl>(host.impl());
    span_of(copy, device).copy_to(copy.host->mutable_data());
  }
  std::vector<std::shared_ptr<cpu::TensorImpl>> views;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const HostCopy& copy = copies[copy_of[i]];
    const TensorProperties& props = all[i]->properties();
    // Strides stay as they are and the offset is rebased to the buffer: offset 7 with lowest 4
    // becomes 3.
    views.push_back(std::make_shared<cpu::TensorImpl>(
        TensorProperties(props.shape(), props.strides(), props.offset() - copy.extent.lowest, device_t::CPU,
                         props.dtype(), 0),
        copy.host->storage()));
  }
  std::vector<const DeviceTensor*> host_operands;
  for (std::size_t i = 1; i < views.size(); ++i) host_operands.push_back(views[i].get());
  update(*views[0], host_operands);

  const HostCopy& written = copies[copy_of[0]];
  span_of(written, device).copy_from(static_cast<const void*>(written.host->data()));
}

}  // namespace quorl::gpu::vulkan
