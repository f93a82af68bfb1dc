#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

/// The member sizes of a constant block (push constants or specialization constants). Each member sits at the
/// next multiple of its own size, and the block ends at a multiple of the largest size.
struct VkShaderConstantsDesc {
  std::vector<std::uint64_t> sizes;

  /// The byte offset of member `i`; throws "Invalid argument index" past the last member.
  std::size_t offset_to(std::size_t i) const {
    QUORL_CHECK(i < sizes.size(), "Invalid argument index");
    std::size_t end = 0;
    for (std::size_t k = 0;; ++k) {
      const std::size_t start = (end + sizes[k] - 1) / sizes[k] * sizes[k];
      if (k == i) return start;
      end = start + sizes[k];
    }
  }

  /// The bytes of the whole block, padding included; 0 without members.
  std::size_t block_size() const {
    if (sizes.empty()) return 0;
    std::uint64_t largest = 0;
    for (std::uint64_t size : sizes) largest = size > largest ? size : largest;
    const std::size_t end = offset_to(sizes.size() - 1) + sizes.back();
    return (end + largest - 1) / largest * largest;
  }

  bool operator==(const VkShaderConstantsDesc&) const = default;
};

/// A constant block: its layout and its bytes, zero where nothing was written.
class VkShaderConstants {
 public:
  explicit VkShaderConstants(VkShaderConstantsDesc desc)
      : desc_(std::move(desc)), data_(desc_.block_size()) {}
  /// A block of 32-bit unsigned members, in argument order.
  explicit VkShaderConstants(std::uint32_t a) : VkShaderConstants(VkShaderConstantsDesc{{4}}) { set(0, a); }
  VkShaderConstants(std::uint32_t a, std::uint32_t b) : VkShaderConstants(VkShaderConstantsDesc{{4, 4}}) {
    set(0, a);
    set(1, b);
  }
  VkShaderConstants(std::uint32_t a, std::uint32_t b, std::uint32_t c)
      : VkShaderConstants(VkShaderConstantsDesc{{4, 4, 4}}) {
    set(0, a);
    set(1, b);
    set(2, c);
  }

  /// Writes member `i`; throws when the value's width is not the member's size.
  template <class T>
  requires std::is_trivially_copyable_v<T>
  void set(std::size_t i, const T& value) {
    const std::size_t offset = desc_.offset_to(i);
    QUORL_CHECK(desc_.sizes[i] == sizeof(T), "Constant member ", i, " holds ", desc_.sizes[i], " bytes, not ",
                sizeof(T));
    std::memcpy(data_.data() + offset, &value, sizeof(T));
  }

  /// Reads member `i` back.
  template <class T>
  requires std::is_trivially_copyable_v<T> T get(std::size_t i)
  const {
    const std::size_t offset = desc_.offset_to(i);
    QUORL_CHECK(desc_.sizes[i] == sizeof(T), "Constant member ", i, " holds ", desc_.sizes[i], " bytes, not ",
                sizeof(T));
    T value;
    std::memcpy(&value, data_.data() + offset, sizeof(T));
    return value;
  }

  const VkShaderConstantsDesc& desc() const { return desc_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  VkShaderConstantsDesc desc_;
  std::vector<std::uint8_t> data_;
};

/// A zero block of `N` members of the size of `T`, which the caller fills with `set`.
template <std::size_t N, class T>
VkShaderConstants make_uniform_shader_consts() {
  return VkShaderConstants(VkShaderConstantsDesc{std::vector<std::uint64_t>(N, sizeof(T))});
}

}  // namespace quorl::gpu::vulkan
