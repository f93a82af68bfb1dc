#include <algorithm>
#include <array>

#include "backends/common/extent.h"
#include "backends/gpu/vulkan/shaders/scatter_idx.h"
#include "backends/gpu/vulkan/tensor/host_update.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

namespace quorl::gpu::vulkan {
namespace {

constexpr long kShaderDims = 4;

u32 low_bits(long value) { return static_cast<u32>(static_cast<unsigned long>(value)); }

// Where an operand's elements lie, as the shader's 32-bit arithmetic takes them: a negative stride enters by
// its bit pattern and still lands on the right element.
struct Placement {
  u32 offset;
  std::array<u32, kShaderDims> strides{};
};

Placement placement_of(const TensorProperties& props) {
  Placement placement{low_bits(props.offset())};
  for (std::size_t d = 0; d < props.strides().size(); ++d)
    placement.strides[d] = low_bits(props.strides()[d]);
  return placement;
}

// An operand read while `target` is written: itself, or a dense copy when the two share a storage, since a
// row may then read what another has already written.
std::shared_ptr<const TensorImpl> readable(const TensorImpl& target, const DeviceTensor& operand) {
  const TensorImpl& impl = impl_of(operand);
  if (impl.storage() != target.storage())
    return std::make_shared<TensorImpl>(impl.properties(), impl.storage());
  return std::static_pointer_cast<const TensorImpl>(impl.contiguous());
}

long checked_scatter_dim(const TensorImpl& self, long dim, const DeviceTensor& index,
                         const DeviceTensor& src) {
  self.check_dev_type_compatibility(src);
  const TensorProperties& mine = self.properties();
  const TensorProperties& positions = index.properties();
  QUORL_CHECK(positions.device() == device_t::GPU && positions.device_id() == mine.device_id(),
              "scatter_ failed: index must be on GPU device ", mine.device_id(), ", got ", positions.device(),
              " device ", positions.device_id());
  const Shape& shape = mine.shape();
  const long rank = shape.rang();
  dim = wrap_dim(dim, rank);
  QUORL_CHECK(dim >= 0 && dim < rank, "scatter_ failed: dim out of range, got dim=", dim, ", ndims=", rank);
  QUORL_CHECK(rank <= kShaderDims, "Vulkan scatter_ doesn't support tensor ranks > 4");
  const Shape& index_shape = positions.shape();
  QUORL_CHECK(index_shape.rang() == rank, "scatter_ failed: index rank ", index_shape.rang(),
              " doesn't match self rank ", rank);
  QUORL_CHECK(src.properties().shape().rang() == rank, "scatter_ failed: src rank ",
              src.properties().shape().rang(), " doesn't match self rank ", rank);
  QUORL_CHECK(positions.dtype() == dtype_t::Int32, "scatter_ failed: index must be Int32, got ",
              positions.dtype());
  QUORL_CHECK(src.properties().shape() == index_shape, "scatter_ failed: src shape ",
              src.properties().shape(), " doesn't match index shape ", index_shape);
  for (long d = 0; d < rank; ++d) {
    QUORL_CHECK(d == dim || index_shape.dim(d) <= shape.dim(d), "scatter_ failed: index shape ", index_shape,
                " is larger than self shape ", shape, " in dim ", d);
  }
  // Bool has no variant: refuse it before any copy is recorded, named as the CPU names it.
  DTYPE_SWITCH_AS("props_.dtype()", mine.dtype(), NumericTypes, [&]<class>() {});
  return dim;
}

// Index values outside the dimension are skipped: checking them would make the host wait for the device.
void scatter_rows(TensorImpl& self, long dim, const DeviceTensor& index, const DeviceTensor& src,
                  bool accumulate) {
  dim = checked_scatter_dim(self, dim, index, src);
  if (repeats_elements(self.properties())) {
    // Rows that share elements of self would race for them; the CPU writes them in row order.
    update_on_host(self, {&impl_of(index), &impl_of(src)}, [&](DeviceTensor& mine, const auto& operands) {
      if (accumulate) {
        mine.scatter_add(dim, *operands[0], *operands[1]);
      } else {
        mine.scatter(dim, *operands[0], *operands[1]);
      }
    });
    return;
  }
  const std::shared_ptr<const TensorImpl> positions = readable(self, index);
  const std::shared_ptr<const TensorImpl> values = readable(self, src);

  // Self is written through its own layout: a view's rows are as disjoint as a dense tensor's.
  const TensorProperties& props = self.properties();
  const Shape& index_shape = positions->properties().shape();
  const long row_size = index_shape.dim(dim);
  const long num_rows = launch_count_of(index_shape.numel()) / row_size;
  const long device = props.device_id();
  const Placement at_self = placement_of(props);
  const Placement at_index = placement_of(positions->properties());
  const Placement at_src = placement_of(values->properties());

  VkShaderConstants push(VkShaderConstantsDesc{std::vector<std::size_t>(27, 4)});
  push.set(0, static_cast<u32>(num_rows));
  push.set(1, static_cast<u32>(row_size));
  push.set(2, static_cast<u32>(dim));
  push.set(3, static_cast<u32>(index_shape.rang()));
  for (std::size_t d = 0; d < kShaderDims; ++d) {
    const bool used = static_cast<long>(d) < index_shape.rang();
    push.set(4 + d, used ? low_bits(index_shape.dim(static_cast<long>(d))) : u32{0});
    push.set(8 + d, at_self.strides[d]);
    push.set(12 + d, at_index.strides[d]);
    push.set(16 + d, at_src.strides[d]);
  }
  push.set(20, at_self.offset);
  push.set(21, at_index.offset);
  push.set(22, at_src.offset);
  push.set(23, low_bits(props.shape().dim(dim)));
  push.set(24, u32{accumulate});

  // Each invocation walks rows_each rows, and of each row one stretch per dispatch.
  const ElementwiseGrid grid = elementwise_grid(device, static_cast<std::size_t>(num_rows));
  const long rows_each = ceil_div(num_rows, long{grid.local} * grid.groups);
  const long stretch = std::max(1L, kLoopBudget / rows_each - 1);
  for (long first = 0; first < row_size; first += stretch) {
    push.set(25, static_cast<u32>(first));
    push.set(26, static_cast<u32>(std::min(first + stretch, row_size)));
    launch(device, elementwise_launch("SCATTER_IDX_SPV", SCATTER_IDX_SPV, props.dtype(), push, grid),
           {shader_readwrite(self.storage()), shader_read(positions->storage()),
            shader_read(values->storage())});
  }
}

}  // namespace

void TensorImpl::scatter(Locked, long dim, const DeviceTensor& index, const DeviceTensor& src) {
  scatter_rows(*this, dim, index, src, false);
}

void TensorImpl::scatter_add(Locked, long dim, const DeviceTensor& index, const DeviceTensor& src) {
  scatter_rows(*this, dim, index, src, true);
}

void TensorImpl::index_put(Locked, const std::vector<long>& dims,
                           const std::vector<std::optional<long>>& starts,
                           const std::vector<std::optional<long>>& stops, const std::vector<long>& steps,
                           const DeviceTensor& values) {
  QUORL_CHECK(values.properties().device() == device_t::GPU, "index_put on GPU tensor requires GPU values");
  QUORL_CHECK(starts.size() == dims.size() && stops.size() == dims.size() && steps.size() == dims.size(),
              "index_put failed: ", dims.size(), " dims with ", starts.size(), " starts, ", stops.size(),
              " stops and ", steps.size(), " steps");
  const TensorImpl& given = impl_of(values);
  TensorProperties source_props = given.properties();
  // Bool values go into a UInt8 tensor as their bytes, as on the CPU.
  if (source_props.dtype() == dtype_t::Bool && props_.dtype() == dtype_t::UInt8) {
    source_props.with_dtype(dtype_t::UInt8);
  }
  // A value without dimensions is one element at its offset.
  if (source_props.shape().rang() == 0) source_props.with_shape(Shape{1});
  std::shared_ptr<const TensorImpl> source = std::make_shared<TensorImpl>(source_props, given.storage());
  check_dev_type_compatibility(*source);

  TensorProperties selection = props_;
  for (std::size_t i = 0; i < dims.size(); ++i)
    selection = selection.slice(dims[i], starts[i], stops[i], steps[i]);
  const Shape& region = selection.shape();
  QUORL_CHECK(source_props.shape().numel() == region.numel(), "index_put: value tensor numel ",
              source_props.shape().numel(), " doesn't match sliced tensor numel ", region.numel());
  QUORL_CHECK(region.rang() <= kShaderDims, "Vulkan index_put doesn't support tensor ranks > 4");

  // The values in row-major order, laid over the region; the copy reads them first if they overlap it.
  if (!source_props.contiguous()) source = std::static_pointer_cast<const TensorImpl>(source->contiguous());
  const TensorImpl laid(source->properties().clone().with_shape(region), source->storage());
  TensorImpl(selection, storage_).copy_from(laid);
}

}  // namespace quorl::gpu::vulkan
