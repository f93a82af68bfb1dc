#pragma once

#include <initializer_list>

#include "backends/common/operation_list.h"
#include "backends/gpu/vulkan/runtime/shader_library.h"
#include "quorl/tensor.h"

// The GPU convolution: with one group as matrix products over column matrices, with more groups by the
// direct shaders of ops/conv_grouped.h. Both take the CPU's argument checks.
#define QUORL_VULKAN_CONV_OPERATIONS(X) \
  X(conv2d_fwd)                         \
  X(conv2d_bwd)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_CONV_OPERATIONS(QUORL_DECLARE_KERNEL)

/// Locates the batch items of a dense [N, C, H, W] tensor by element offset; a tensor of another rank, or an
/// undefined one, is a single item at offset 0.
class BatchOffsetSlicer {
 public:
  explicit BatchOffsetSlicer(const Tensor& tensor) {
    if (tensor.defined() && tensor.shape().rang() == 4)
      item_size_ = tensor.shape().numel() / tensor.shape().dim(0);
  }
  unsigned long offset(long item) const { return static_cast<unsigned long>(item * item_size_); }
  long item_size() const { return item_size_; }

 private:
  long item_size_ = 0;
};

/// A product over a chunk of items keeps each of its operands below this many elements: enough to fill the
/// device when the images are small, and far below what one launch can bind.
inline constexpr long kChunkElements = long{1} << 22;

/// The elements of `like`'s type that one launch on its GPU can bind and index.
long most_bound_elements(const Tensor& like);

/// The items of one chunk, at least 1 and at most `items`, for operands of `per_item` elements per item.
long chunk_items(const Tensor& like, long items, long per_item);

/// Throws unless every defined tensor lies on `input`'s GPU and each count of elements fits one binding of a
/// launch there and the shaders' 32-bit indices; runs before anything is copied or launched.
void check_conv_tensors(const Tensor& input, std::initializer_list<const Tensor*> others,
                        std::initializer_list<long> element_counts);

/// Adds to `bias_grad`, which holds one element per channel, the sums of `grad_output` ([N, C, H, W] or
/// [C, H, W]) over its items and positions. The bias gradient of every convolution backward.
/// Throws, before any launch, what the first kernel of a convolution step without a body for `input`'s
/// element type would: `first` (a column or bias kernel) when given, then the matrix product.
void check_conv_type(const Tensor& input, ShaderAccessor first);

void add_bias_grad(const Tensor& grad_output, Tensor& bias_grad);

}  // namespace quorl::gpu::vulkan
