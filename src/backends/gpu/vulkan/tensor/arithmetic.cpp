#include <iterator>
#include <optional>
#include <vector>

#include "backends/common/extent.h"
#include "backends/gpu/vulkan/shaders/add.h"
#include "backends/gpu/vulkan/shaders/addc.h"
#include "backends/gpu/vulkan/shaders/div.h"
#include "backends/gpu/vulkan/shaders/divc.h"
#include "backends/gpu/vulkan/shaders/exp.h"
#include "backends/gpu/vulkan/shaders/invsqrt.h"
#include "backends/gpu/vulkan/shaders/mul.h"
#include "backends/gpu/vulkan/shaders/mulc.h"
#include "backends/gpu/vulkan/shaders/neg.h"
#include "backends/gpu/vulkan/shaders/pow.h"
#include "backends/gpu/vulkan/shaders/sqrt.h"
#include "backends/gpu/vulkan/shaders/sub.h"
#include "backends/gpu/vulkan/shaders/subc.h"
#include "backends/gpu/vulkan/tensor/host_update.h"
#include "backends/gpu/vulkan/tensor/strided_blocks.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/index_utils.h"
#include "quorl/scalar.h"

namespace quorl::gpu::vulkan {
namespace {

// The broadcast shaders describe at most four dimensions of the updated operand.
constexpr long kBroadcastDims = 4;

struct Kernel {
  const char* name;
  ShaderAccessor spirv;
};

// The same operation of a tensor operand on any device, for a receiver that the CPU updates.
using TensorUpdate = void (DeviceTensor::*)(const DeviceTensor&);

u32 low_bits(long value) { return static_cast<u32>(static_cast<unsigned long>(value)); }

// Runs `body` on the tensor itself when its elements are dense, whatever its offset, else on a dense copy
// that is then written back through the tensor's own layout.
template <class Body>
void on_dense_elements(TensorImpl& self, const Body& body) {
  if (self.properties().contiguous()) {
    body(self);
    return;
  }
  const DeviceTensor::Ptr dense = self.contiguous();
  body(impl_of(*dense));
  self.copy_from(*dense);
}

// One launch over the dense elements of `tensor` from its offset, with the push block {n, args..., offset}.
template <class... Args>
void launch_in_place(const TensorImpl& tensor, Kernel kernel, Args... args) {
  const long device = tensor.device_id();
  const TensorProperties& props = tensor.properties();
  ScalarArithmeticsConsts consts =
      make_scalar_arithmetics_const(device, props.shape(), args..., low_bits(props.offset()));
  const u32 local = consts.spec.get<u32>(0);
  launch(device,
         {kernel.name,
          kernel.spirv,
          props.dtype(),
          std::move(consts.push),
          std::move(consts.spec),
          {local, 1, 1},
          {consts.groups, 1, 1}},
         {shader_readwrite(tensor.storage())});
}

void scalar_arithmetic(TensorImpl& self, Kernel kernel, const Scalar& value) {
  self.check_data_type();
  DTYPE_SWITCH_AS("props_.dtype()", self.properties().dtype(), NumericTypes, [&]<class T>() {
    const T converted = scalar_cast<T>(value);
    on_dense_elements(self, [&](const TensorImpl& dense) { launch_in_place(dense, kernel, converted); });
  });
}

// `Types` are those that the kernel's shader has variants for. Another is refused before anything is copied,
// with the words of the CPU's refusal rather than the shader's.
template <class Types>
void unary(TensorImpl& self, Kernel kernel) {
  self.check_data_type();
  DTYPE_SWITCH_AS("props_.dtype()", self.properties().dtype(), Types, [&]<class>() {
    on_dense_elements(self, [&](const TensorImpl& dense) { launch_in_place(dense, kernel); });
  });
}

// A dense copy; one without dimensions is copied as shape [1].
DeviceTensor::Ptr dense_copy(const TensorImpl& tensor) {
  if (tensor.properties().shape().rang() > 0) return tensor.contiguous();
  const TensorProperties props = tensor.properties().clone().with_shape(Shape{1});
  return std::make_shared<TensorImpl>(props, tensor.storage())->contiguous();
}

// Whether `other` reads, for each element of `a`, exactly that element.
bool same_elements(const TensorImpl& a, const TensorImpl& other) {
  const TensorProperties& mine = a.properties();
  const TensorProperties& theirs = other.properties();
  return a.storage() == other.storage() && mine.shape() == theirs.shape() &&
         mine.strides() == theirs.strides() && mine.offset() == theirs.offset();
}

// a = a OP other in one launch, `a` dense, `other` of one element or broadcastable to a's shape.
void launch_broadcast(const TensorImpl& a, const TensorImpl& other, Kernel kernel) {
  const Shape& frame = a.properties().shape();
  DeviceTensor::Ptr copy;
  const TensorImpl* b = &other;
  // Copy first: elements of other that other invocations overwrite would be read at no defined moment.
  if (b->storage() == a.storage() && !same_elements(a, *b)) {
    copy = dense_copy(*b);
    b = &impl_of(*copy);
  }
  // How other lies along a's rows, so that each element costs as few divisions as possible.
  const auto rows_of = [&](const TensorImpl& operand) {
    Walk<1> rows = walk_of(StridedWalker(frame, operand.properties()));
    // A single element is read once per row.
    if (frame.numel() == 1) rows.dims[0].strides[0] = 0;
    return rows;
  };
  Walk<1> rows = rows_of(*b);
  // The shader steps along a row of other at unit stride, or reads one element per row.
  if (rows.dims[0].strides[0] != 0 && rows.dims[0].strides[0] != 1) {
    copy = dense_copy(*b);
    b = &impl_of(*copy);
    rows = rows_of(*b);
  }

  const long device = a.device_id();
  const long count = frame.numel();
  const long rank = std::ssize(rows.dims);
  const long row = rows.dims[0].size;
  const u32 n = launch_count_of(count);
  VkShaderConstants push(VkShaderConstantsDesc{std::vector<std::uint64_t>(15, 4)});
  push.set(0, n);
  push.set(1, low_bits(row));
  push.set(2, low_bits(count / row));
  push.set(3, static_cast<u32>(rank - 1));
  // Outermost first.
  for (long k = 0; k < rank; ++k) {
    const Walk<1>::Dim& dim = rows.dims[static_cast<std::size_t>(rank - 1 - k)];
    push.set(static_cast<std::size_t>(4 + k), low_bits(dim.size));
    push.set(static_cast<std::size_t>(8 + k), low_bits(dim.strides[0]));
  }
  push.set(12, static_cast<int>(rows.dims[0].strides[0] == 0));
  push.set(13, low_bits(a.properties().offset()));
  push.set(14, low_bits(b->properties().offset()));
  const ElementwiseGrid grid = elementwise_grid(device, n);
  // A buffer bound twice stays read-write, so that later work waits for this launch's writes.
  const bool shared = b->storage() == a.storage();
  launch(
      device, elementwise_launch(kernel.name, kernel.spirv, a.properties().dtype(), std::move(push), grid),
      {shader_readwrite(a.storage()), shared ? shader_readwrite(b->storage()) : shader_read(b->storage())});
}

void broadcast_arithmetic(TensorImpl& self, const DeviceTensor& other_tensor, Kernel kernel,
                          TensorUpdate on_host) {
  self.check_dev_type_compatibility(other_tensor);
  // Named as the CPU names it, before anything is repeated or copied.
  DTYPE_SWITCH_AS("self.props_.dtype()", self.properties().dtype(), NumericTypes, [&]<class>() {});
  const TensorImpl& other = impl_of(other_tensor);
  const Shape& mine = self.properties().shape();
  const Shape& theirs = other.properties().shape();
  QUORL_CHECK(mine.rang() <= kBroadcastDims, "Vulkan broadcasting doesn't support tensor ranges > 4");
  if (theirs.numel() != 1) {
    const std::optional<Shape> shape = make_broadcast_shape(mine, theirs);
    QUORL_CHECK(shape.has_value(), "Tensors shapes are not broadcastable ", mine, " ~ ", theirs);
    if (!(*shape == mine)) {
      // Refuse an element type without a variant before repeating.
      kernel.spirv(self.properties().dtype(), *VkManager::instance().device(self.device_id()));
      // Grow onto new storage: self is repeated to the broadcast shape and replaced by the result, last.
      const long lead = shape->rang() - mine.rang();
      std::vector<long> factors(static_cast<std::size_t>(shape->rang()));
      for (long i = 0; i < shape->rang(); ++i)
        factors[static_cast<std::size_t>(i)] = i < lead ? shape->dim(i) : shape->dim(i) / mine.dim(i - lead);
      const DeviceTensor::Ptr grown = self.repeat(Shape(factors));
      TensorImpl& result = impl_of(*grown);
      broadcast_arithmetic(result, other, kernel, on_host);
      self = std::move(result);
      return;
    }
  }
  // Each stored element is updated once per position of the view on it, in the view's order; the launches
  // would race for it. Rare enough for the CPU's own loop.
  if (repeats_elements(self.properties()) && theirs.numel() != 1) {
    update_on_host(self, {&other}, [on_host](DeviceTensor& mine_on_host, const auto& operands) {
      (mine_on_host.*on_host)(*operands[0]);
    });
    return;
  }
  on_dense_elements(self, [&](const TensorImpl& dense) { launch_broadcast(dense, other, kernel); });
}

}  // namespace

void TensorImpl::add(Locked, const DeviceTensor& other) {
  check_data_type();
  broadcast_arithmetic(*this, other, {"ADD_SPV", ADD_SPV}, &DeviceTensor::add);
}
void TensorImpl::sub(Locked, const DeviceTensor& other) {
  check_data_type();
  broadcast_arithmetic(*this, other, {"SUB_SPV", SUB_SPV}, &DeviceTensor::sub);
}
void TensorImpl::mul(Locked, const DeviceTensor& other) {
  check_data_type();
  broadcast_arithmetic(*this, other, {"MUL_SPV", MUL_SPV}, &DeviceTensor::mul);
}
void TensorImpl::div(Locked, const DeviceTensor& other) {
  check_data_type();
  broadcast_arithmetic(*this, other, {"DIV_SPV", DIV_SPV}, &DeviceTensor::div);
}

void TensorImpl::add(Locked, const Scalar& value) { scalar_arithmetic(*this, {"ADDC_SPV", ADDC_SPV}, value); }
void TensorImpl::sub(Locked, const Scalar& value) { scalar_arithmetic(*this, {"SUBC_SPV", SUBC_SPV}, value); }
void TensorImpl::mul(Locked, const Scalar& value) { scalar_arithmetic(*this, {"MULC_SPV", MULC_SPV}, value); }
void TensorImpl::div(Locked, const Scalar& value) { scalar_arithmetic(*this, {"DIVC_SPV", DIVC_SPV}, value); }

void TensorImpl::neg(Locked) { unary<NumericTypes>(*this, {"NEG_SPV", NEG_SPV}); }
void TensorImpl::exp(Locked) { unary<FloatTypes>(*this, {"EXP_SPV", EXP_SPV}); }
void TensorImpl::sqrt(Locked) { unary<FloatTypes>(*this, {"SQRT_SPV", SQRT_SPV}); }
void TensorImpl::invsqrt(Locked) { unary<FloatTypes>(*this, {"INVSQRT_SPV", INVSQRT_SPV}); }

void TensorImpl::pow(Locked, const Scalar& exponent) {
  check_data_type();
  DTYPE_SWITCH_AS("props_.dtype()", props_.dtype(), FloatTypes, [&]<class T>() {
    const T converted = scalar_cast<T>(exponent);
    on_dense_elements(*this, [&](const TensorImpl& dense) {
      launch_in_place(dense, {"POW_SPV", POW_SPV}, converted);
    });
  });
}

}  // namespace quorl::gpu::vulkan
