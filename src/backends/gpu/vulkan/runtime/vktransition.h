#pragma once

#include <memory>
#include <vector>

#include "backends/gpu/vulkan/runtime/vkbuffer.h"

namespace quorl::gpu::vulkan {

/// One buffer's use in a launch or transfer: the storage that recorded work holds, the buffer's range, and
/// the access and stage it had and now needs.
struct VkBufferTransition {
  std::shared_ptr<Storage> storage;
  const vk::DescriptorBufferInfo* info = nullptr;
  u32 src_access = 0;
  u32 dst_access = 0;
  u32 src_stage = 0;
  u32 dst_stage = 0;
};

/// The GPU buffer of a storage; throws for a storage of another kind.
VkBufferBase& gpu_buffer_of(const Storage& storage);

/// The transition of the storage's buffer from its recorded state to (`access`, `stage`), which becomes its
/// new recorded state. Make it only when it will be recorded.
VkBufferTransition make_transition(const std::shared_ptr<Storage>& storage, u32 access, u32 stage);
/// The same for `buffer`, which `storage` keeps alive until the transition has been recorded.
VkBufferTransition make_transition(std::shared_ptr<Storage> storage, const VkBufferBase& buffer, u32 access,
                                   u32 stage);

}  // namespace quorl::gpu::vulkan
