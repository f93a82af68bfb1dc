/*
 * Computes the element-wise activations and the arctangent, and their gradients, on the Vulkan
 * device. The exported functions pick a shader, its launch name and the words for errors; forward
 * and backward check the operands and make them contiguous, then run binds the buffers, launches
 * and wraps the output. The checks have to come before run, because it takes the device, element
 * type and shape of the whole launch from its first operand alone. Results go to a new tensor.
 */
#include "backends/gpu/vulkan/ops/activation.h"

#include "backends/common/activation_checks.h"
#include "backends/gpu/vulkan/shaders/atan.h"
#include "backends/gpu/vulkan/shaders/atanbwd.h"
#include "backends/gpu/vulkan/shaders/leakyrelubwd.h"
#include "backends/gpu/vulkan/shaders/leakyrelufwd.h"
#include "backends/gpu/vulkan/shaders/relubwd.h"
#include "backends/gpu/vulkan/shaders/relufwd.h"
#include "backends/gpu/vulkan/shaders/sigmoidbwd.h"
#include "backends/gpu/vulkan/shaders/sigmoidfwd.h"
#include "backends/gpu/vulkan/shaders/silubwd.h"
#include "backends/gpu/vulkan/shaders/silufwd.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/tensor.h"

// Each activation is one launch of its shader over dense operands. The shaders exist for Float32 and
// Float64; integer tensors are refused by the shader's accessor, Bool before anything is made.
namespace quorl::gpu::vulkan {
namespace {

using Accessor = ShaderAccessor;

// How an operation names itself and its first operand in its errors.
struct Operand {
  const char* operation;
  // Opens the message that refuses Bool, so it must name the parameter as the exported function
  // calls it: sigmoid_bwd says result where the others say input.
  const char* dtype_expression;
};

void check_numeric(const Operand& first, const Tensor& tensor) {
  QUORL_CHECK(tensor.dtype() != dtype_t::Bool, first.dtype_expression,
              " is not supported in currect context");
}

// The CPU's words for a gradient of another element type.
void check_same_type(const Tensor& saved, const Tensor& grad) {
  // The launch is given the saved tensor's type only, so a Float64 gradient beside a Float32 input
  // would have its 8-byte values read as 4-byte ones.
  QUORL_CHECK(grad.dtype() == saved.dtype(), "const_data_ptr failed: invalid dtype ", saved.dtype(), " ~ ",
              grad.dtype());
}

// One launch of `spirv` over the dense `inputs`, writing a new tensor shaped like the first.
Tensor run(const char* name, Accessor spirv, std::initializer_list<const Tensor*> inputs, float slope) {
  // The list must not be empty, and its first tensor must already be contiguous, since the output
  // copies its properties.
  const TensorImpl& first = impl_of(**inputs.begin());
  const long device = first.device_id();
  const std::shared_ptr<TensorImpl> output = detail::make_empty_tensor(first.properties());
  ScalarArithmeticsConsts consts = make_scalar_arithmetics_const(device, first.properties().shape(), slope);
  std::vector<VkOperand> operands;
  // Buffers are bound in list order with the output last, so a backward shader sees the saved
  // tensor, the gradient, then the result.
  for (const Tensor* input : inputs) operands.push_back(shader_read(impl_of(*input).storage()));
  operands.push_back(shader_write(output->storage()));
  // Moving push and spec out of consts leaves its groups member intact for the last entry.
  launch(device,
         {name,
          spirv,
          first.properties().dtype(),
          std::move(consts.push),
          std::move(consts.spec),
          {elementwise_grid(device, 1).local, 1, 1},
          {consts.groups, 1, 1}},
         operands);
  return Tensor(output);
}

Tensor forward(const Operand& first, const char* name, Accessor spirv, const Tensor& input, float slope = 0) {
  check_numeric(first, input);
  // The local tensor keeps a contiguous copy alive while run holds a pointer to it.
  const Tensor x = input.is_contiguous() ? input : input.contiguous();
  return run(name, spirv, {&x}, slope);
}

Tensor backward(const Operand& first, const char* name, Accessor spirv, const Tensor& saved,
                const Tensor& grad, float slope = 0) {
  check_numeric(first, saved);
  check_gradient_count(first.operation, saved, grad);
  check_same_type(saved, grad);
  const Tensor x = saved.is_contiguous() ? saved : saved.contiguous();
  const Tensor g = grad.is_contiguous() ? grad : grad.contiguous();
  // The saved tensor goes first, so the result takes its shape and not the gradient's.
  return run(name, spirv, {&x, &g}, slope);
}

}  // namespace

Tensor relu_fwd(const Tensor& input) {
  return forward({"relu_fwd", "input.dtype()"}, "RELUFWD", RELUFWD_SPV, input);
}

Tensor relu_bwd(const Tensor& input, const Tensor& grad) {
  return backward({"relu_bwd", "input.dtype()"}, "RELUBWD", RELUBWD_SPV, input, grad);
}

Tensor leaky_relu_fwd(const Tensor& input, float slope) {
  return forward({"leaky_relu_fwd", "input.dtype()"}, "LEAKYRELUFWD", LEAKYRELUFWD_SPV, input, slope);
}

Tensor leaky_relu_bwd(const Tensor& input, const Tensor& grad, float slope) {
  return backward({"leaky_relu_bwd", "input.dtype()"}, "LEAKYRELUBWD", LEAKYRELUBWD_SPV, input, grad, slope);
}

Tensor sigmoid_fwd(const Tensor& input) {
  return forward({"sigmoid_fwd", "input.dtype()"}, "SIGMOIDFWD", SIGMOIDFWD_SPV, input);
}

Tensor sigmoid_bwd(const Tensor& result, const Tensor& grad) {
  return backward({"sigmoid_bwd", "result.dtype()"}, "SIGMOIDBWD", SIGMOIDBWD_SPV, result, grad);
}

Tensor silu_fwd(const Tensor& input) {
  return forward({"silu_fwd", "input.dtype()"}, "SILUFWD", SILUFWD_SPV, input);
}

// Needs the input itself, since SiLU is not monotonic and two inputs can share one result.
Tensor silu_bwd(const Tensor& input, const Tensor& grad) {
  return backward({"silu_bwd", "input.dtype()"}, "SILUBWD", SILUBWD_SPV, input, grad);
}

// The arctangent leaves every element type to its shader, Bool included.
Tensor atan_fwd(const Tensor& input) {
  // Bypasses forward, whose check_numeric would refuse Bool.
  const Tensor x = input.is_contiguous() ? input : input.contiguous();
  return run("ATAN", ATAN_SPV, {&x}, 0);
}

Tensor atan_bwd(const Tensor& input, const Tensor& grad) {
  check_gradient_count("atan_bwd", input, grad);
  check_same_type(input, grad);
  const Tensor x = input.is_contiguous() ? input : input.contiguous();
  const Tensor g = grad.is_contiguous() ? grad : grad.contiguous();
  return run("ATANBWD", ATANBWD_SPV, {&x, &g}, 0);
}

}  // namespace quorl::gpu::vulkan
