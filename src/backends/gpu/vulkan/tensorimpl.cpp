/*
 * Implements the Vulkan tensor as properties (shape, strides, offset, type, device) over a shared
 * storage. View methods derive new properties and keep the storage, so they move no data and take
 * no GPU lock, except reshape when it has to copy. Copies choose by layout: a plain buffer copy
 * when both sides are contiguous, a gather or scatter shader when one is strided, and a gather
 * into a temporary followed by a scatter when both are. Host transfers address contiguous tensors
 * directly and pass strided ones through a dense temporary. Bodies that take `Locked` run under
 * the GPU lock, and the helpers they call rely on it.
 */
#include "backends/gpu/vulkan/tensorimpl.h"

#include <algorithm>
#include <numeric>

#include "backends/common/extent.h"
#include "backends/gpu/vulkan/runtime/vkmanager.h"
#include "backends/gpu/vulkan/shaders/repeat.h"
#include "backends/gpu/vulkan/tensor/slice_kernels.h"
#include "backends/gpu/vulkan/tensor/strided_blocks.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"
#include "quorl/tensor.h"

namespace quorl::gpu::vulkan {
namespace {

// The layouts handed to the copy shaders and the repeat push block hold this many dimensions.
// Copies split a higher rank into several blocks, while repeat refuses it.
constexpr std::size_t kShaderDims = 4;

// Keeps the low 32 bits without a range check. A negative value survives as its two's complement:
// -1 becomes 4294967295, and adding that in 32-bit arithmetic still steps back by one.
u32 low_bits(long value) { return static_cast<u32>(static_cast<unsigned long>(value)); }

// The copy shaders' view of a block: its dimensions outermost first.
StridedLayout strided_layout(const Walk<1>& block) {
  // A walk stores its innermost dimension first, so the order is reversed here. Dimensions (size
  // 3, stride 1), (size 2, stride 3) become dims {2, 3} with strides {3, 1}. The rank has to stay
  // within kShaderDims, which for_each_copy_block ensures by capping its blocks.
  StridedLayout layout;
  layout.rank = static_cast<u32>(block.dims.size());
  for (std::size_t i = 0; i < block.dims.size(); ++i) {
    const Walk<1>::Dim& dim = block.dims[block.dims.size() - 1 - i];
    layout.dims[i] = low_bits(dim.size);
    layout.strides[i] = low_bits(dim.strides[0]);
  }
  return layout;
}

// Calls `copy(layout, offset, dense_offset, count)` for each block of at most four merged dimensions of
// `props`: one block when four or fewer remain, else one per index of the outer dimensions.
template <class Copy>
void for_each_copy_block(const TensorProperties& props, Copy&& copy) {
  // `dense` is the position of the block's first element in row-major order, counted from 0. It
  // leaves out any offset of the dense side, so callers whose dense tensor starts elsewhere add
  // that themselves.
  for_each_block(walk_of(StridedWalker(props.shape(), props)), kShaderDims,
                 [&](const Walk<1>& block, long dense) {
                   // The walk has one operand, so index 0 selects its start in the storage.
                   copy(strided_layout(block), block.origin[0], dense, block.numel());
                 });
}

}  // namespace

dtype_t bytes_type(dtype_t dtype) { return dtype == dtype_t::Bool ? dtype_t::UInt8 : dtype; }

const TensorImpl& impl_of(const DeviceTensor& tensor) {
  // The pointer form of the cast gives null for a foreign tensor, so the check below can report
  // both devices instead of letting std::bad_cast escape.
  const auto* impl = dynamic_cast<const TensorImpl*>(&tensor);
  QUORL_CHECK(impl != nullptr, "Vulkan Tensor op failed: incompatible devices ", device_t::GPU,
              " != ", tensor.properties().device());
  return *impl;
}

TensorImpl& impl_of(DeviceTensor& tensor) {
  // Casting const away is sound because the argument arrived as a non-const reference; the detour
  // only reuses the checked overload.
  return const_cast<TensorImpl&>(impl_of(static_cast<const DeviceTensor&>(tensor)));
}

// A const handle still gives a mutable tensor: constness of the handle does not extend to the
// elements behind it.
TensorImpl& impl_of(const Tensor& tensor) { return impl_of(*tensor.impl()); }

u32 element_count(const Shape& shape) { return safe_downcast<u32>(shape.numel()); }

std::shared_ptr<TensorImpl> detail::make_empty_tensor(const TensorProperties& props) {
  return VkManager::instance().make_empty_tensor(props);
}

std::shared_ptr<TensorImpl> detail::make_result_tensor(const TensorProperties& props) {
  if (props.shape().rang() > 0) return make_empty_tensor(props);
  // Storage needs a dimension: one element, viewed without it.
  const std::shared_ptr<TensorImpl> one = make_empty_tensor(props.dense(Shape{1}));
  // Both objects share the storage, so it outlives `one`, which goes away on return.
  return std::make_shared<TensorImpl>(props.dense(), one->storage());
}

TensorImpl::TensorImpl(const TensorProperties& props, std::shared_ptr<Storage> storage)
    : props_(props), storage_(std::move(storage)) {}

TensorImpl& TensorImpl::operator=(TensorImpl&& other) noexcept {
  if (this == &other) return *this;
  props_ = std::move(other.props_);
  storage_ = std::move(other.storage_);
  return *this;
}

TensorImpl::~TensorImpl() = default;

void TensorImpl::check_data_type() const {
  VkManager::instance().device(props_.device_id())->check_type_supported(props_.dtype());
}

void TensorImpl::check_dev_type_compatibility(const DeviceTensor& other) const {
  const TensorProperties& theirs = other.properties();
  QUORL_CHECK(theirs.device() == props_.device(), "Vulkan Tensor op failed: incompatible devices ",
              props_.device(), " != ", theirs.device());
  QUORL_CHECK(theirs.device_id() == props_.device_id(), "Vulkan Tensor op failed: incompatible devices ids ",
              props_.device_id(), " != ", theirs.device_id());
  QUORL_CHECK(theirs.dtype() == props_.dtype(), "Vulkan Tensor op failed:: incompatible data types!");
}

// Asking for a transition already changes the buffer's recorded state, so these two are not plain
// queries: call them in the order in which the uses are recorded, and only for a use that follows.
VkBufferTransition TensorImpl::buffer_for_read() const {
  return make_transition(storage_, kShaderRead, kComputeStage);
}
VkBufferTransition TensorImpl::buffer_for_compute_readwrite() const {
  return make_transition(storage_, kShaderRead | kShaderWrite, kComputeStage);
}

bool TensorImpl::is_same_backend(backend_t backend, long device_id) const {
  return backend == backend_t::Vulkan && device_id == props_.device_id();
}

// Stamps out one throwing override per element type. Values reach the host through copy_to, which
// transfers the whole tensor.
#define QUORL_GPU_NO_ELEMENT_READ(type, name)                       \
  type TensorImpl::name(const std::vector<long>& /*index*/) const { \
    QUORL_THROW("Get value method is unavailable for GPU tensors"); \
  }
QUORL_GPU_NO_ELEMENT_READ(float, get_float32_at)
QUORL_GPU_NO_ELEMENT_READ(double, get_float64_at)
QUORL_GPU_NO_ELEMENT_READ(int, get_int32_at)
QUORL_GPU_NO_ELEMENT_READ(unsigned, get_uint32_at)
QUORL_GPU_NO_ELEMENT_READ(signed char, get_int8_at)
QUORL_GPU_NO_ELEMENT_READ(unsigned char, get_uint8_at)
QUORL_GPU_NO_ELEMENT_READ(bool, get_bool_at)
#undef QUORL_GPU_NO_ELEMENT_READ

void TensorImpl::share_memory() { QUORL_THROW("Vulkan Tensor doesn't support memory sharing"); }
const std::string& TensorImpl::share_filename() const {
  QUORL_THROW("Vulkan Tensor doesn't support memory sharing");
}
void TensorImpl::inc_shared_refcounter() { QUORL_THROW("Vulkan Tensor doesn't support memory sharing"); }
void TensorImpl::dec_shared_refcounter() { QUORL_THROW("Vulkan Tensor doesn't support memory sharing"); }

// Views.

std::shared_ptr<TensorImpl> TensorImpl::view_with(const TensorProperties& props) const {
  // The new tensor refers to the same storage, so a write through either one shows in the other.
  return std::make_shared<TensorImpl>(props, storage_);
}

DeviceTensor::Ptr TensorImpl::reshape(const Shape& shape) const {
  QUORL_CHECK(shape.numel() == props_.shape().numel(),
              "Tensor::reshape failed new shape has different numel, shape=", props_.shape(),
              ", new_shape=", shape);
  // The copy is dense, so the nested call takes the view path below. The result then has storage
  // of its own, and writes to it do not reach this tensor; for a dense tensor they do.
  if (!is_contiguous()) return contiguous()->reshape(shape);
  return view_with(props_.clone().with_shape(shape));
}

// Unlike reshape, this never copies: a tensor that is not contiguous is refused. The new shape may
// also cover fewer elements, so {2, 2} is accepted over a tensor of 6.
DeviceTensor::Ptr TensorImpl::view(const Shape& shape) const {
  QUORL_CHECK(shape.numel() <= props_.shape().numel(),
              "Tensor::view failed new shape has different numel, shape=", props_.shape(),
              ", new_shape=", shape);
  QUORL_CHECK(is_contiguous(), "Tensor::view failed: tensor is not contiguous");
  return view_with(props_.clone().with_shape(shape));
}

DeviceTensor::Ptr TensorImpl::squeeze(long dim) const { return view_with(props_.squeeze(dim)); }
DeviceTensor::Ptr TensorImpl::unsqueeze(long dim) const { return view_with(props_.unsqueeze(dim)); }
DeviceTensor::Ptr TensorImpl::expand(const Shape& shape) const { return view_with(props_.expand(shape)); }
DeviceTensor::Ptr TensorImpl::slice(long dim, std::optional<long> start, std::optional<long> end,
                                    long step) const {
  return view_with(props_.slice(dim, start, end, step));
}
DeviceTensor::Ptr TensorImpl::permute(const std::vector<long>& dims) const {
  return view_with(permute_dims(props_, dims));
}

DeviceTensor::Ptr TensorImpl::transpose2d() const {
  // A vector has no second dimension to swap, and -2 would fail the range check in transpose.
  // Higher ranks swap their last two dimensions and leave the rest alone.
  if (props_.shape().rang() == 1) return view_with(props_);
  return transpose(-2, -1);
}

DeviceTensor::Ptr TensorImpl::transpose(long dim_a, long dim_b) const {
  const long rank = props_.shape().rang();
  // Negative dimensions count from the end: with rank 3, -1 becomes 2. The check comes after this
  // step, so -4 becomes -1 and is refused.
  if (dim_a < 0) dim_a += rank;
  if (dim_b < 0) dim_b += rank;
  QUORL_CHECK(dim_a >= 0 && dim_a < rank && dim_b >= 0 && dim_b < rank,
              "transpose dims out of range, rang=", rank, ", dim_a=", dim_a, ", dim_b=", dim_b);
  if (dim_a == dim_b) return view_with(props_);
  std::vector<long> dims = props_.shape().dims();
  std::vector<long> strides = props_.strides();
  // Swapping a dimension together with its stride transposes without moving elements. Shape {2, 3}
  // with strides {3, 1} becomes {3, 2} with {1, 3}, which visits storage positions 0, 3, 1, 4, 2,
  // 5.
  std::swap(dims[static_cast<std::size_t>(dim_a)], dims[static_cast<std::size_t>(dim_b)]);
  std::swap(strides[static_cast<std::size_t>(dim_a)], strides[static_cast<std::size_t>(dim_b)]);
  return view_with(props_.clone().with_shape(Shape(dims)).with_strides(strides));
}

// Dense copies.

DeviceTensor::Ptr TensorImpl::contiguous(Locked) const {
  std::shared_ptr<TensorImpl> result = detail::make_result_tensor(props_);
  const long device = props_.device_id();
  // Called for its check alone: it throws when the element count does not fit an int, before any
  // shader is recorded.
  launch_count_of(props_.shape().numel());
  for_each_copy_block(props_, [&](const StridedLayout& layout, long offset, long dense, long count) {
    // Reads the block through its strides and writes it in one run starting at `dense`. Elements
    // are only moved, so Bool can go through the byte shader.
    gather_kernel(device, count, bytes_type(props_.dtype()), shader_read(storage_),
                  shader_write(result->storage_), low_bits(offset), low_bits(dense), layout);
  });
  return result;
}

DeviceTensor::Ptr TensorImpl::repeat(Locked, const Shape& repeats) const {
  const std::size_t rank = static_cast<std::size_t>(props_.shape().rang());
  const std::size_t count = static_cast<std::size_t>(repeats.rang());
  const std::size_t out_rank = std::max(rank, count);
  QUORL_CHECK(out_rank <= kShaderDims, "Vulkan repeat doesn't support tensor ranges > 4, got ", out_rank);
  // Shapes of different rank are aligned at their last dimension. Missing leading input dimensions
  // get size 1 and stride 0, and missing leading repeats count as 1. A tensor of shape {3}
  // repeated by {2, 2} gives in_dims {1, 3}, in_strides {0, 1} and out_dims {2, 6}; a {2, 3}
  // tensor repeated by {2} gives {2, 6} as well.
  std::vector<long> in_dims(out_rank, 1);
  std::vector<long> in_strides(out_rank, 0);
  std::vector<long> out_dims(out_rank, 1);
  for (std::size_t i = 0; i < out_rank; ++i) {
    if (i >= out_rank - rank) {
      in_dims[i] = props_.shape().dim(static_cast<long>(i - (out_rank - rank)));
      in_strides[i] = props_.strides()[i - (out_rank - rank)];
    }
    const long times = i >= out_rank - count ? repeats.dim(static_cast<long>(i - (out_rank - count))) : 1;
    QUORL_CHECK(times >= 0, "Vulkan repeat doesn't support negative repeats, got ", repeats);
    out_dims[i] = in_dims[i] * times;
  }
  const TensorProperties props(Shape(out_dims), props_.device(), props_.dtype(), props_.device_id());
  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props);
  const long device = props_.device_id();
  const u32 n = launch_count_of(props.shape().numel());
  // Sixteen words of 4 bytes. Words 0 to 3 are the header, with the output count, input offset and
  // rank at 0, 1 and 3; then come four words each for output sizes, input sizes and input strides.
  // The groups start at fixed positions whatever the rank, so a lower rank leaves their tails
  // unset.
  VkShaderConstants push(VkShaderConstantsDesc{std::vector<std::size_t>(16, 4)});
  push.set(0, n);
  push.set(1, low_bits(props_.offset()));
  push.set(2, u32{0});
  push.set(3, static_cast<u32>(out_rank));
  for (std::size_t i = 0; i < out_rank; ++i) {
    push.set(4 + i, low_bits(out_dims[i]));
    push.set(8 + i, low_bits(in_dims[i]));
    push.set(12 + i, low_bits(in_strides[i]));
  }
  const ElementwiseGrid grid = elementwise_grid(device, n);
  launch(device,
         elementwise_launch("REPEAT_SPV", REPEAT_SPV, bytes_type(props_.dtype()), std::move(push), grid),
         {shader_read(storage_), shader_write(result->storage_)});
  return result;
}

// Copies between tensors.

void TensorImpl::copy_strided_from(const TensorImpl& source) {
  if (repeats_elements(props_)) {
    // Positions that repeat an element are written in row-major order, so the last of them stays: only the
    // last index of each repeated dimension is copied.
    std::vector<long> dims = props_.shape().dims();
    long from = source.props_.offset();
    for (std::size_t d = 0; d < dims.size(); ++d) {
      if (props_.strides()[d] != 0) continue;
      // Moves the source start to the last index of the dropped dimension. For a destination of
      // shape {4, 3} with strides {0, 1} and a source with strides {3, 1} and offset 0, `from`
      // becomes 3 * 3 = 9 and the shape {1, 3}, so only source elements 9 to 11 are copied.
      from += (dims[d] - 1) * source.props_.strides()[d];
      dims[d] = 1;
    }
    const Shape once(dims);
    const TensorImpl last(TensorProperties(once, source.props_.strides(), from, source.props_.device(),
                                           source.props_.dtype(), source.props_.device_id()),
                          source.storage_);
    // A temporary tensor over the same storage receives the copy. Its repeated dimensions now have
    // size 1, so the nested call goes on to the layout cases below.
    TensorImpl(TensorProperties(once, props_.strides(), props_.offset(), props_.device(), props_.dtype(),
                                props_.device_id()),
               storage_)
        .copy_strided_from(last);
    return;
  }
  const long device = props_.device_id();
  const long n = props_.shape().numel();
  const dtype_t dtype = bytes_type(props_.dtype());
  const std::size_t size = element_size(props_.dtype());
  if (props_.contiguous() && source.props_.contiguous()) {
    // Offsets and sizes are in bytes here, unlike the element offsets the shaders take: 3 elements
    // of 4 bytes at offset 6 give 24 and 12. No shader runs, so the launch count limit below does
    // not apply to this path.
    VkManager::instance().device(device)->copy_buffer(
        source.storage_, static_cast<std::size_t>(source.props_.offset()) * size, storage_,
        static_cast<std::size_t>(props_.offset()) * size, static_cast<std::size_t>(n) * size);
    return;
  }
  launch_count_of(n);
  if (source.props_.contiguous()) {
    // The destination's layout drives the walk. Dense positions count from 0, so the source's own
    // offset is added to find where each block begins in it.
    for_each_copy_block(props_, [&](const StridedLayout& layout, long offset, long dense, long count) {
      scatter_kernel(device, count, dtype, shader_read(source.storage_), shader_write(storage_),
                     low_bits(source.props_.offset() + dense), low_bits(offset), layout);
    });
    return;
  }
  if (props_.contiguous()) {
    // The mirror case: the source's layout drives the walk, and this tensor's offset is added to
    // the dense position.
    for_each_copy_block(source.props_, [&](const StridedLayout& layout, long offset, long dense, long count) {
      gather_kernel(device, count, dtype, shader_read(source.storage_), shader_write(storage_),
                    low_bits(offset), low_bits(props_.offset() + dense), layout);
    });
    return;
  }
  // Both strided: gather into a dense temporary, then scatter it.
  std::shared_ptr<DeviceTensor> dense = source.contiguous();
  // The source is now contiguous and this tensor is not, so the second call ends in the scatter
  // branch.
  copy_strided_from(impl_of(*dense));
}

void TensorImpl::copy_from(Locked, const DeviceTensor& source) {
  check_dev_type_compatibility(source);
  QUORL_CHECK(source.properties().shape() == props_.shape(),
              "TensorImpl::copy_from failed with different shapes");
  const TensorImpl& from = impl_of(source);
  if (props_.contiguous() && from.props_.contiguous()) {
    VkManager::instance().copy(device_id(), from, *this);
    return;
  }
  // The rank limit belongs to this entry's strided path alone. Contiguous pairs of any rank have
  // returned above, and assign_from called directly has no such limit.
  QUORL_CHECK(props_.shape().rang() <= static_cast<long>(kShaderDims) &&
                  from.props_.shape().rang() <= static_cast<long>(kShaderDims),
              "Vulkan copy_from doesn't support tensor ranks > 4");
  assign_from(from);
}

void TensorImpl::assign_from(const TensorImpl& source) {
  // With separate storages no write can disturb an element still to be read, so the temporary is
  // skipped.
  if (source.storage_ != storage_) {
    copy_strided_from(source);
    return;
  }
  // Copy first: the source may be a shifted view of this tensor.
  const std::shared_ptr<DeviceTensor> shaped =
      source.props_.shape().rang() == 0 ? source.view_with(source.props_.clone().with_shape(Shape{1}))
                                        : nullptr;
  // Shader invocations run in no fixed order. Assigning elements 0 to 2 to positions 1 to 3 of the
  // same buffer could overwrite element 1 before it is read, so the whole source is gathered
  // first.
  const std::shared_ptr<DeviceTensor> temporary = shaped ? shaped->contiguous() : source.contiguous();
  if (shaped) {
    // A tensor without dimensions is written as shape {1}, matching the reshaped source, with this
    // tensor's offset set explicitly so that the write lands on its own element.
    view_with(props_.clone().with_shape(Shape{1}).with_offset(props_.offset()))
        ->copy_strided_from(impl_of(*temporary));
  } else {
    copy_strided_from(impl_of(*temporary));
  }
}

void TensorImpl::copy_to(Locked, DeviceTensor& destination) const {
  QUORL_CHECK(destination.properties().shape() == props_.shape(),
              "TensorImpl::copy_to failed with different shapes");
  check_dev_type_compatibility(destination);
  VkManager::instance().copy(device_id(), *this, impl_of(destination));
}

// Host transfers.

void TensorImpl::copy_from(Locked, const void* source) {
  const std::size_t size = element_size(props_.dtype());
  const std::size_t bytes = static_cast<std::size_t>(props_.shape().numel()) * size;
  if (props_.contiguous()) {
    // The load starts at the view's byte offset and covers its elements only, leaving the rest of
    // a shared buffer alone.
    buffer().load(storage_, static_cast<std::size_t>(props_.offset()) * size, bytes, source);
    return;
  }
  // A null source leaves a strided tensor unchanged. In the contiguous case above, the null is
  // passed on to load.
  if (source == nullptr) return;
  // The temporary is row-major with offset 0, hence the load at byte 0. Its storage is new and
  // cannot overlap this tensor's, so copy_strided_from may be called without the check in
  // assign_from.
  std::shared_ptr<TensorImpl> dense = detail::make_empty_tensor(props_);
  dense->buffer().load(dense->storage_, 0, bytes, source);
  copy_strided_from(*dense);
}

void TensorImpl::copy_to(Locked, void* destination) const {
  const std::size_t size = element_size(props_.dtype());
  const std::size_t bytes = static_cast<std::size_t>(props_.shape().numel()) * size;
  if (props_.contiguous()) {
    buffer().store(storage_, static_cast<std::size_t>(props_.offset()) * size, bytes, destination);
    return;
  }
  // This entry holds the GPU lock already and contiguous() takes it again, so VkLock has to allow
  // nesting within a thread. `dense` owns the temporary and must live until the store below
  // returns.
  const std::shared_ptr<DeviceTensor> dense = contiguous();
  const TensorImpl& impl = impl_of(*dense);
  impl.buffer().store(impl.storage_, 0, bytes, destination);
}

}  // namespace quorl::gpu::vulkan
