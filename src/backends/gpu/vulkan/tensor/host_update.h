#pragma once

#include <functional>
#include <vector>

#include "backends/gpu/vulkan/tensorimpl.h"

namespace quorl::gpu::vulkan {

/// CPU tensors of the layouts, element types and values of a GPU receiver and its operands, in that order.
using HostUpdate = std::function<void(DeviceTensor& self, const std::vector<const DeviceTensor*>& operands)>;

/// Runs `update` on CPU tensors that hold the elements of `self` and `operands` in their own layouts, then
/// writes what self's storage holds back to the device. Views of one storage share one host buffer, so an
/// operand that overlaps self overlaps it there too. For a receiver whose elements repeat: the CPU's kernels
/// update each stored element in the view's row-major order, which a launch over its positions cannot.
void update_on_host(TensorImpl& self, const std::vector<const TensorImpl*>& operands,
                    const HostUpdate& update);

}  // namespace quorl::gpu::vulkan
