/*
 * Moves data between images and column matrices, and swaps the item and channel axes of stacks of
 * planes, each as a single launch. Both unfolding calls share one path and differ only in the
 * shader; folding back uses the same launch code with the image as target, and the plane swaps
 * have a path of their own. Geometry and buffer extents are checked before a launch, and source
 * and target must be different buffers. Push constants are set by position, so their order has to
 * match the shaders.
 */
#include "backends/gpu/vulkan/ops/im2col.h"

#include <climits>
#include <vector>

#include "backends/gpu/vulkan/shaders/col2im.h"
#include "backends/gpu/vulkan/shaders/im2col.h"
#include "backends/gpu/vulkan/shaders/im2col_t.h"
#include "backends/gpu/vulkan/shaders/to_channels.h"
#include "backends/gpu/vulkan/shaders/to_items.h"
#include "backends/gpu/vulkan/shaders/to_items_bias.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

namespace quorl::gpu::vulkan {
namespace {

// Equals the number of values that launch_columns sets, at positions 0 to 15.
constexpr std::size_t kPushMembers = 16;

// The name accompanies the shader to the launch and also opens the error messages.
struct ColumnKernel {
  const char* name;
  ShaderAccessor spirv;
};

constexpr ColumnKernel kIm2col{"IM2COL_SPV", IM2COL_SPV};
constexpr ColumnKernel kIm2colTransposed{"IM2COL_T_SPV", IM2COL_T_SPV};
constexpr ColumnKernel kCol2im{"COL2IM_SPV", COL2IM_SPV};
constexpr ColumnKernel kToItems{"TO_ITEMS_SPV", TO_ITEMS_SPV};
constexpr ColumnKernel kToItemsWithBias{"TO_ITEMS_BIAS_SPV", TO_ITEMS_BIAS_SPV};
constexpr ColumnKernel kToChannels{"TO_CHANNELS_SPV", TO_CHANNELS_SPV};

// The capacity of the whole buffer, whatever the tensor's shape, since extents are given from the
// buffer's start.
long elements_of(const TensorImpl& tensor) {
  return static_cast<long>(tensor.buffer().size() / element_size(tensor.properties().dtype()));
}

// The shaders form every index in 32 bits, signed where a window reaches into the padding.
void check_geometry(const ColumnGeometry& g) {
  // Several items must lie at least one image apart, or they would overlap. With a single item the
  // stride is not compared with the image size.
  QUORL_CHECK(g.channels >= 1 && g.items >= 1 && (g.items == 1 || g.item_stride >= g.image_elements()),
              "column matrix of ", g.items, " items of ", g.channels, " channels, ", g.item_stride, " apart");
  for (std::size_t axis = 0; axis < 2; ++axis) {
    QUORL_CHECK(g.image[axis] >= 1 && g.columns[axis] >= 1 && g.kernel[axis] >= 1 && g.stride[axis] >= 1 &&
                    g.dilation[axis] >= 1,
                "column matrix of image ", g.image[axis], ", ", g.columns[axis], " positions, kernel ",
                g.kernel[axis], ", stride ", g.stride[axis], " and dilation ", g.dilation[axis]);
    // Bounds the size of the coordinates along one axis, so padding counts by its absolute value.
    // For 3 positions, stride 2, kernel 3, dilation 1, padding 1 and image 5 it is 4 + 2 + 1 + 5 =
    // 12. In 128 bits neither the products nor the negation can overflow.
    const __int128 reach =
        __int128{g.columns[axis] - 1} * g.stride[axis] + __int128{g.kernel[axis] - 1} * g.dilation[axis] +
        (g.padding[axis] < 0 ? -__int128{g.padding[axis]} : __int128{g.padding[axis]}) + g.image[axis];
    QUORL_CHECK(reach <= INT_MAX, "Cast failed: out of range!");
  }
}

// Throws unless elements [first, first + count) lie in the buffer and below 2^31.
void check_extent(const char* what, const TensorImpl& tensor, unsigned long first, long count) {
  // Adding in 128 bits keeps an unsigned offset and a signed count from wrapping or converting
  // into each other. The end is exclusive: 6 elements from 10 end at 16, which a buffer of exactly
  // 16 accepts.
  const __int128 end = __int128{first} + count;
  QUORL_CHECK(end <= INT_MAX, "Cast failed: out of range!");
  QUORL_CHECK(end <= elements_of(tensor), what, ": ", count, " elements from ", first, " exceed a buffer of ",
              elements_of(tensor));
}

// From the first item's first element to the last item's last.
long images_extent(const ColumnGeometry& g) { return (g.items - 1) * g.item_stride + g.image_elements(); }

// Each of `work_items` invocations loops `taps` times.
void launch_columns(const ColumnKernel& kernel, long device, const TensorImpl& source, TensorImpl& target,
                    const ColumnGeometry& g, long work_items, long taps, unsigned long im_offset) {
  QUORL_CHECK(source.device_id() == device, kernel.name, ": the operands are on device ", source.device_id(),
              ", not ", device);
  source.check_dev_type_compatibility(target);
  // A buffer bound for reading and writing in one dispatch would get no barrier for its writes.
  QUORL_CHECK(source.storage() != target.storage(), kernel.name, ": the source shares the target's buffer");
  const u32 n = launch_count_of(work_items);
  if (n == 0) return;
  const ElementwiseGrid grid = elementwise_grid(device, n);
  // The number of rounds needed when one dispatch has fewer invocations than elements: 1000
  // elements at 64 per group and 4 groups take ceil(1000 / 256) = 4 passes.
  const long passes = ceil_div(long{n}, long{grid.local} * grid.groups);
  // The added 1 counts the pass itself, so work without taps is limited too. Four passes of 9 taps
  // cost 4 * 10 = 40 steps.
  QUORL_CHECK(passes * (taps + 1) <= kLoopBudget, kernel.name, ": ", n, " elements of ", taps,
              " taps each are too many for one launch");

  VkShaderConstants push = make_uniform_shader_consts<kPushMembers, u32>();
  push.set(0, n);
  push.set(1, safe_downcast<u32>(g.image[0]));
  push.set(2, safe_downcast<u32>(g.image[1]));
  push.set(3, safe_downcast<u32>(g.columns[0]));
  push.set(4, safe_downcast<u32>(g.columns[1]));
  push.set(5, safe_downcast<u32>(g.kernel[0]));
  push.set(6, safe_downcast<u32>(g.kernel[1]));
  // The two paddings are the only signed members, as they may be negative; an int fills the same
  // four bytes as the u32 declared for the slot.
  push.set(7, safe_downcast<int>(g.padding[0]));
  push.set(8, safe_downcast<int>(g.padding[1]));
  push.set(9, safe_downcast<u32>(g.stride[0]));
  push.set(10, safe_downcast<u32>(g.stride[1]));
  push.set(11, safe_downcast<u32>(g.dilation[0]));
  push.set(12, safe_downcast<u32>(g.dilation[1]));
  // Belongs to the image in both directions: the source when unfolding, the target when folding
  // back. The column matrix starts at element 0.
  push.set(13, safe_downcast<u32>(im_offset));
  push.set(14, safe_downcast<u32>(g.items));
  push.set(15, safe_downcast<u32>(g.item_stride));
  launch(device,
         elementwise_launch(kernel.name, kernel.spirv, source.properties().dtype(), std::move(push), grid),
         {shader_read(source.storage()), shader_write(target.storage())});
}

void unfold(const ColumnKernel& kernel, long device, const TensorImpl& im, unsigned long im_offset,
            const ColumnGeometry& g, TensorImpl& col) {
  // Comes first because the extents and the element count below are products of the fields it
  // checks.
  check_geometry(g);
  check_extent("im2col image", im, im_offset, images_extent(g));
  check_extent("im2col columns", col, 0, g.rows() * g.items * g.positions());
  // One work item per element of the column matrix and no inner loop, hence 0 taps.
  launch_columns(kernel, device, im, col, g, g.rows() * g.items * g.positions(), 0, im_offset);
}

// Swaps the leading axes of `items` × `channels` planes of `source` into `target`; the batch side lies at
// `offset` of its buffer, the other at 0.
void swap_planes(const ColumnKernel& kernel, long device, const TensorImpl& source, const TensorImpl* bias,
                 TensorImpl& target, long channels, long items, long plane, unsigned long offset,
                 bool to_items) {
  // Names the two sides by role, so that the extent checks below hold for both directions: only
  // the batch side is shifted by the offset.
  const TensorImpl& batch = to_items ? target : source;
  const TensorImpl& product = to_items ? source : target;
  QUORL_CHECK(channels >= 1 && items >= 1 && plane >= 1, kernel.name, ": ", items, " items of ", channels,
              " planes of ", plane);
  // Both sides hold the same number of elements; 3 channels, 2 items and planes of 4 make 24.
  const long n = channels * items * plane;
  check_extent(kernel.name, batch, offset, n);
  check_extent(kernel.name, product, 0, n);
  QUORL_CHECK(source.device_id() == device, kernel.name, ": the operands are on device ", source.device_id(),
              ", not ", device);
  source.check_dev_type_compatibility(target);
  QUORL_CHECK(source.storage() != target.storage(), kernel.name, ": the source shares the target's buffer");
  // The operands are listed as source, then the bias if there is one, then target, so a bias moves
  // the target from the second place to the third.
  std::vector<VkOperand> operands{shader_read(source.storage())};
  if (bias != nullptr) {
    source.check_dev_type_compatibility(*bias);
    // One bias value per channel, read from the start of its buffer.
    check_extent(kernel.name, *bias, 0, channels);
    operands.push_back(shader_read(bias->storage()));
  }
  operands.push_back(shader_write(target.storage()));

  // At least 1 after the checks above, so unlike launch_columns there is no early return for an
  // empty launch.
  const u32 count = launch_count_of(n);
  VkShaderConstants push = make_uniform_shader_consts<5, u32>();
  push.set(0, count);
  push.set(1, safe_downcast<u32>(channels));
  push.set(2, safe_downcast<u32>(items));
  push.set(3, safe_downcast<u32>(plane));
  push.set(4, safe_downcast<u32>(offset));
  const ElementwiseGrid grid = elementwise_grid(device, count);
  launch(device,
         elementwise_launch(kernel.name, kernel.spirv, source.properties().dtype(), std::move(push), grid),
         operands);
}

}  // namespace

// Only makes the rows x columns matrix, with properties derived from those of the given tensor; an
// unfolding call has to fill it.
Tensor empty_columns(const Tensor& like, long rows, long columns) {
  return Tensor(detail::make_empty_tensor(like.properties().dense(Shape({rows, columns}))));
}

void im2col(long device, const TensorImpl& im, unsigned long im_offset, const ColumnGeometry& geometry,
            TensorImpl& col) {
  unfold(kIm2col, device, im, im_offset, geometry, col);
}

void im2col_transposed(long device, const TensorImpl& im, unsigned long im_offset,
                       const ColumnGeometry& geometry, TensorImpl& col) {
  unfold(kIm2colTransposed, device, im, im_offset, geometry, col);
}

void col2im(long device, const TensorImpl& col, const ColumnGeometry& geometry, TensorImpl& im,
            unsigned long im_offset) {
  check_geometry(geometry);
  check_extent("col2im columns", col, 0, geometry.rows() * geometry.items * geometry.positions());
  check_extent("col2im image", im, im_offset, images_extent(geometry));
  // Work is counted per element of the image, not of the columns. Each image element may collect
  // one value per kernel position, so a 3 x 3 kernel enters the loop budget with 9 taps.
  launch_columns(kCol2im, device, col, im, geometry, geometry.items * geometry.image_elements(),
                 geometry.kernel[0] * geometry.kernel[1], im_offset);
}

void planes_to_items(long device, const TensorImpl& source, const TensorImpl* bias, long channels, long items,
                     long plane, TensorImpl& target, unsigned long offset) {
  // The shader has to follow the same null test by which swap_planes binds the bias: three buffers
  // with it, two without.
  swap_planes(bias != nullptr ? kToItemsWithBias : kToItems, device, source, bias, target, channels, items,
              plane, offset, true);
}

void planes_to_channels(long device, const TensorImpl& source, unsigned long offset, long channels,
                        long items, long plane, TensorImpl& target) {
  // The final false makes the source the batch side, so the offset applies to the buffer being
  // read and the target is written from element 0.
  swap_planes(kToChannels, device, source, nullptr, target, channels, items, plane, offset, false);
}

}  // namespace quorl::gpu::vulkan
