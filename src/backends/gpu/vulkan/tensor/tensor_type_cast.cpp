#include "backends/gpu/vulkan/shaders/copy2bool.h"

#include "backends/gpu/vulkan/shaders/copy2double.h"
#include "backends/gpu/vulkan/shaders/copy2float.h"
#include "backends/gpu/vulkan/shaders/copy2int.h"
#include "backends/gpu/vulkan/shaders/copy2int8.h"
#include "backends/gpu/vulkan/shaders/copy2uint.h"
#include "backends/gpu/vulkan/shaders/copy2uint8.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {
namespace {

struct Conversion {
  const char* name;
  ShaderAccessor spirv;
};

// One shader per target type, indexed by `dtype_t`; the source type picks its variant.
constexpr Conversion kConversions[] = {
    {"COPY2FLOAT_SPV", COPY2FLOAT_SPV}, {"COPY2DOUBLE_SPV", COPY2DOUBLE_SPV},
    {"COPY2INT_SPV", COPY2INT_SPV},     {"COPY2UINT_SPV", COPY2UINT_SPV},
    {"COPY2INT8_SPV", COPY2INT8_SPV},   {"COPY2UINT8_SPV", COPY2UINT8_SPV},
    {"COPY2BOOL_SPV", COPY2BOOL_SPV},
};

// The elements of the dense `source` as `new_type`, by the shader of `conversion`.
DeviceTensor::Ptr convert(const TensorImpl& source, dtype_t new_type, const Conversion& conversion) {
  const TensorProperties& props = source.properties();
  const long device = props.device_id();
  std::shared_ptr<TensorImpl> result = detail::make_result_tensor(props.clone().with_dtype(new_type));
  const u32 n = launch_count_of(props.shape().numel());
  VkShaderConstants push(VkShaderConstantsDesc{{4, 4}});
  push.set(0, n);
  push.set(1, u32{0});
  const ElementwiseGrid grid = elementwise_grid(device, n);
  launch(
      device,
      elementwise_launch(conversion.name, conversion.spirv, bytes_type(props.dtype()), std::move(push), grid),
      {shader_read(source.storage()), shader_write(result->storage())});
  return result;
}

}  // namespace

DeviceTensor::Ptr TensorImpl::type_cast(Locked, dtype_t new_type) const {
  const Conversion conversion = DTYPE_SWITCH(
      new_type, AllTypes, [&]<class T>() { return kConversions[static_cast<std::size_t>(new_type)]; });
  if (!is_contiguous()) return contiguous()->type_cast(new_type);
  // The shaders read a Bool byte as its number; as 0 or 1 first, any byte but 0 converts as true.
  if (props_.dtype() == dtype_t::Bool && new_type != dtype_t::Bool) {
    const DeviceTensor::Ptr flags = type_cast(dtype_t::Bool);
    return convert(static_cast<const TensorImpl&>(*flags), new_type, conversion);
  }
  return convert(*this, new_type, conversion);
}

}  // namespace quorl::gpu::vulkan
