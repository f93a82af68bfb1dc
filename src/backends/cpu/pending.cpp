// Weak placeholders that a real definition anywhere else replaces. This file goes once all have one.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"
namespace quorl::cpu {
using Ptr = DeviceTensor::Ptr;
// Gives the CPU backend's free kernels and the TensorImpl members a linkable body. A call that
// ends up here raises an error naming the function, except in the three try_ members near the end,
// which return null. Replacement works symbol by symbol at link time: an ordinary definition wins
// over the weak one, whatever the order of the object files. The bodies share no state and call
// none of one another, so one can be replaced or deleted without touching the rest.
[[gnu::weak]] Tensor make_empty_tensor(const TensorProperties& props) {
  QUORL_THROW("make_empty_tensor is not implemented yet");
}
// The parameter types are part of the linked symbol. A definition written with, say, a non-const
// void* would be a separate overload, and callers compiled against this signature would still
// arrive here. The body raises before it reads `data`, so the buffer stays as it was and in the
// caller's hands.
[[gnu::weak]] Tensor make_tensor_from_blob(const void* data, const TensorProperties& props) {
  QUORL_THROW("make_tensor_from_blob is not implemented yet");
}
// No file is opened or mapped under `name` before the error, so a failed call leaves nothing to
// release.
[[gnu::weak]] Tensor make_tensor_from_shared_mem_file(const std::string& name,
                                                      const TensorProperties& props) {
  QUORL_THROW("make_tensor_from_shared_mem_file is not implemented yet");
}
// The non-void bodies have no return statement and rely on QUORL_THROW leaving the function. A
// macro that merely logged would let control run off the end, which is undefined behaviour.
[[gnu::weak]] Tensor clone_tensor(const Tensor& tensor) {
  QUORL_THROW("clone_tensor is not implemented yet");
}
[[gnu::weak]] Tensor arange_fwd(const Scalar& start, const Scalar& end, const Scalar& step,
                                const TensorProperties& props) {
  QUORL_THROW("arange_fwd is not implemented yet");
}
// The fill functions report through their tensor argument and return nothing, so raising is the
// only sign that no fill took place. The tensor keeps its former contents.
[[gnu::weak]] void fill_zero_tensor(Tensor& tensor) {
  QUORL_THROW("fill_zero_tensor is not implemented yet");
}
[[gnu::weak]] void fill_tensor(Tensor& tensor, const Scalar& value) {
  QUORL_THROW("fill_tensor is not implemented yet");
}
// The two floats come before the tensor here, while `fill_tensor` takes the tensor first. Swapping
// the floats compiles without complaint, here and in `fill_normal_tensor`.
[[gnu::weak]] void fill_uniform_tensor(float low, float high, Tensor& tensor) {
  QUORL_THROW("fill_uniform_tensor is not implemented yet");
}
[[gnu::weak]] void fill_normal_tensor(float mean, float stddev, Tensor& tensor) {
  QUORL_THROW("fill_normal_tensor is not implemented yet");
}
// Has the same parameter types as `cat_tensors`, so calling one in place of the other compiles;
// the name in the error text tells which was reached.
[[gnu::weak]] Tensor stack_tensors(const std::vector<Tensor>& tensors, long dim) {
  QUORL_THROW("stack_tensors is not implemented yet");
}
[[gnu::weak]] Tensor cat_tensors(const std::vector<Tensor>& tensors, long dim) {
  QUORL_THROW("cat_tensors is not implemented yet");
}
[[gnu::weak]] Tensor gather_fwd(const Tensor& input, long dim, const Tensor& index) {
  QUORL_THROW("gather_fwd is not implemented yet");
}
[[gnu::weak]] Tensor masked_select_fwd(const Tensor& input, const Tensor& mask) {
  QUORL_THROW("masked_select_fwd is not implemented yet");
}
// Takes the mask first and the gradient second, both as const Tensor&, so the compiler cannot
// catch a swap. The selection's input is not passed.
[[gnu::weak]] Tensor masked_select_bwd(const Tensor& mask, const Tensor& grad) {
  QUORL_THROW("masked_select_bwd is not implemented yet");
}
[[gnu::weak]] Tensor relu_fwd(const Tensor& input) { QUORL_THROW("relu_fwd is not implemented yet"); }
// Takes the forward input, unlike `sigmoid_bwd`, which takes the forward result. Both are plain
// tensors, so a mix-up shows only in the numbers.
[[gnu::weak]] Tensor relu_bwd(const Tensor& input, const Tensor& grad) {
  QUORL_THROW("relu_bwd is not implemented yet");
}
[[gnu::weak]] Tensor leaky_relu_fwd(const Tensor& input, float slope) {
  QUORL_THROW("leaky_relu_fwd is not implemented yet");
}
[[gnu::weak]] Tensor leaky_relu_bwd(const Tensor& input, const Tensor& grad, float slope) {
  QUORL_THROW("leaky_relu_bwd is not implemented yet");
}
[[gnu::weak]] Tensor sigmoid_fwd(const Tensor& input) { QUORL_THROW("sigmoid_fwd is not implemented yet"); }
// `result` is the forward output, not the input. That is enough for a logistic function, whose
// derivative is s * (1 - s): an output of 0.5 has the slope 0.25 without the input being known.
[[gnu::weak]] Tensor sigmoid_bwd(const Tensor& result, const Tensor& grad) {
  QUORL_THROW("sigmoid_bwd is not implemented yet");
}
[[gnu::weak]] Tensor silu_fwd(const Tensor& input) { QUORL_THROW("silu_fwd is not implemented yet"); }
[[gnu::weak]] Tensor silu_bwd(const Tensor& input, const Tensor& grad) {
  QUORL_THROW("silu_bwd is not implemented yet");
}
[[gnu::weak]] Tensor atan_fwd(const Tensor& input) { QUORL_THROW("atan_fwd is not implemented yet"); }
[[gnu::weak]] Tensor atan_bwd(const Tensor& input, const Tensor& grad) {
  QUORL_THROW("atan_bwd is not implemented yet");
}
[[gnu::weak]] Tensor clamp_fwd(const Tensor& input, const Scalar& min, const Scalar& max) {
  QUORL_THROW("clamp_fwd is not implemented yet");
}
// The bounds follow the gradient here but follow the input directly in `clamp_fwd`. Both are of
// type Scalar, so exchanging `min` and `max` compiles.
[[gnu::weak]] Tensor clamp_bwd(const Tensor& input, const Tensor& grad, const Scalar& min,
                               const Scalar& max) {
  QUORL_THROW("clamp_bwd is not implemented yet");
}
// A symbol of its own beside `softmax_fwd`. Defining one does not replace the other, and neither
// placeholder forwards to the other.
[[gnu::weak]] Tensor softmax_last_dim(const Tensor& input) {
  QUORL_THROW("softmax_last_dim is not implemented yet");
}
[[gnu::weak]] Tensor softmax_fwd(const Tensor& input, long dim) {
  QUORL_THROW("softmax_fwd is not implemented yet");
}
// Works from the forward result, as `sigmoid_bwd` and `log_softmax_last_dim_bwd` do, so callers
// have to keep the output rather than the input for the backward step.
[[gnu::weak]] Tensor softmax_bwd(const Tensor& result, const Tensor& grad, long dim) {
  QUORL_THROW("softmax_bwd is not implemented yet");
}
[[gnu::weak]] Tensor log_softmax_last_dim_fwd(const Tensor& input) {
  QUORL_THROW("log_softmax_last_dim_fwd is not implemented yet");
}
[[gnu::weak]] Tensor log_softmax_last_dim_bwd(const Tensor& result, const Tensor& grad) {
  QUORL_THROW("log_softmax_last_dim_bwd is not implemented yet");
}
[[gnu::weak]] Tensor nll_loss_fwd(const Tensor& log_probs, const Tensor& target) {
  QUORL_THROW("nll_loss_fwd is not implemented yet");
}
// The log probabilities are not among the arguments, so their class count has to come in
// separately as `classes`.
[[gnu::weak]] Tensor nll_loss_bwd(const Tensor& target, const Tensor& out_grad, long classes) {
  QUORL_THROW("nll_loss_bwd is not implemented yet");
}
[[gnu::weak]] Tensor bce_loss_fwd(const Tensor& logits, const Tensor& target) {
  QUORL_THROW("bce_loss_fwd is not implemented yet");
}
[[gnu::weak]] Tensor bce_loss_bwd(const Tensor& logits, const Tensor& target, const Tensor& out_grad) {
  QUORL_THROW("bce_loss_bwd is not implemented yet");
}
// Kernel, stride, padding and dilation share the type Size2d, so their order is checked by nobody
// but the caller. The same holds for the other convolution and pooling signatures.
[[gnu::weak]] Tensor conv2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                const Size2d& dilation, long groups) {
  QUORL_THROW("conv2d_fwd is not implemented yet");
}
// The three gradients are results handed back through non-const references, since the function
// returns void. The placeholder raises before assigning any of them, so the caller's tensors stay
// as they were.
[[gnu::weak]] void conv2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                              Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad,
                              const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                              const Size2d& dilation, long groups) {
  QUORL_THROW("conv2d_bwd is not implemented yet");
}
// `output_padding` sits between padding and dilation, a place that `conv2d_fwd` does not have. It
// settles an ambiguity of strided convolution: with kernel 3, stride 2 and padding 1, inputs of
// length 7 and 8 both shrink to 4, so going back from 4 needs an extra 0 or 1 to name the length.
[[gnu::weak]] Tensor conv_transpose2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                          const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                          const Size2d& output_padding, const Size2d& dilation, long groups) {
  QUORL_THROW("conv_transpose2d_fwd is not implemented yet");
}
[[gnu::weak]] void conv_transpose2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                                        Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad,
                                        const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                        const Size2d& output_padding, const Size2d& dilation, long groups) {
  QUORL_THROW("conv_transpose2d_bwd is not implemented yet");
}
[[gnu::weak]] Tensor avg_pool2d_fwd(const Tensor& input, const Size2d& kernel, const Size2d& stride,
                                    const Size2d& padding) {
  QUORL_THROW("avg_pool2d_fwd is not implemented yet");
}
// The input shape is passed because the gradient's shape does not determine it. With kernel 2,
// stride 2 and no padding, heights 4 and 5 both pool to 2 when sizes are rounded down.
[[gnu::weak]] Tensor avg_pool2d_bwd(const Tensor& grad, const Shape& input_shape, const Size2d& kernel,
                                    const Size2d& stride, const Size2d& padding) {
  QUORL_THROW("avg_pool2d_bwd is not implemented yet");
}
// `indices` is a second result returned by reference, and `max_pool2d_bwd` takes a tensor of that
// name back. The placeholder leaves it unassigned.
[[gnu::weak]] Tensor max_pool2d_fwd(const Tensor& input, Tensor& indices, const Size2d& kernel,
                                    const Size2d& stride, const Size2d& padding, const Size2d& dilation) {
  QUORL_THROW("max_pool2d_fwd is not implemented yet");
}
[[gnu::weak]] Tensor max_pool2d_bwd(const Tensor& out_grad, const Tensor& indices, const Shape& input_shape,
                                    const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                    const Size2d& dilation) {
  QUORL_THROW("max_pool2d_bwd is not implemented yet");
}
// Four adjacent longs, input size before output size and height before width. A swapped pair still
// compiles.
[[gnu::weak]] Tensor upsample_fwd(const Tensor& input, long in_h, long in_w, long out_h, long out_w,
                                  UpsampleMode mode, bool align_corners) {
  QUORL_THROW("upsample_fwd is not implemented yet");
}
[[gnu::weak]] Tensor upsample_bwd(const Tensor& grad, const Shape& input_shape, long out_h, long out_w,
                                  UpsampleMode mode, bool align_corners) {
  QUORL_THROW("upsample_bwd is not implemented yet");
}
// The running mean and variance are non-const references, so a definition can update the caller's
// tensors besides returning its three results. Here they are left untouched, whatever `training`
// says.
[[gnu::weak]] TensorTriple batchnorm2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                           Tensor& running_mean, Tensor& running_var, float momentum,
                                           float eps, bool training) {
  QUORL_THROW("batchnorm2d_fwd is not implemented yet");
}
// The gradients are split over two routes: `in_grad` is a non-const reference in first place, and
// two more tensors come back in the returned pair.
[[gnu::weak]] TensorPair batchnorm2d_bwd(Tensor& in_grad, const Tensor& out_grad, const Tensor& input,
                                         const Tensor& weight, const Tensor& batch_mean,
                                         const Tensor& batch_spread, float eps) {
  QUORL_THROW("batchnorm2d_bwd is not implemented yet");
}
// Has the parameter list of `conv2d_fwd` but does not fall back to it: reaching this body raises
// an error even where `conv2d_fwd` has a real definition.
[[gnu::weak]] Tensor conv2d_fwd_winograd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                         const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                         const Size2d& dilation, long groups) {
  QUORL_THROW("conv2d_fwd_winograd is not implemented yet");
}
// Raises rather than returning false, so a caller cannot take the placeholder's answer for a real
// mismatch of backends. For members the trailing const is part of the symbol too, so a replacement
// must carry it.
[[gnu::weak]] bool TensorImpl::is_same_backend(backend_t backend, long device_id) const {
  QUORL_THROW("TensorImpl::is_same_backend is not implemented yet");
}
// The element getters carry the type in their names because C++ cannot overload on the return type
// alone. Each is a separate symbol and is replaced on its own.
[[gnu::weak]] float TensorImpl::get_float32_at(const std::vector<long>& index) const {
  QUORL_THROW("TensorImpl::get_float32_at is not implemented yet");
}
[[gnu::weak]] double TensorImpl::get_float64_at(const std::vector<long>& index) const {
  QUORL_THROW("TensorImpl::get_float64_at is not implemented yet");
}
[[gnu::weak]] int TensorImpl::get_int32_at(const std::vector<long>& index) const {
  QUORL_THROW("TensorImpl::get_int32_at is not implemented yet");
}
[[gnu::weak]] unsigned TensorImpl::get_uint32_at(const std::vector<long>& index) const {
  QUORL_THROW("TensorImpl::get_uint32_at is not implemented yet");
}
[[gnu::weak]] signed char TensorImpl::get_int8_at(const std::vector<long>& index) const {
  QUORL_THROW("TensorImpl::get_int8_at is not implemented yet");
}
[[gnu::weak]] unsigned char TensorImpl::get_uint8_at(const std::vector<long>& index) const {
  QUORL_THROW("TensorImpl::get_uint8_at is not implemented yet");
}
[[gnu::weak]] bool TensorImpl::get_bool_at(const std::vector<long>& index) const {
  QUORL_THROW("TensorImpl::get_bool_at is not implemented yet");
}
// The arithmetic members from here to `invsqrt` are non-const and return void, so they act on the
// object itself; `minimum` and `maximum` are const and return a new Ptr instead.
[[gnu::weak]] void TensorImpl::add(const DeviceTensor& other) {
  QUORL_THROW("TensorImpl::add is not implemented yet");
}
// The tensor and Scalar overloads are separate symbols with the same error text. After one has
// been defined, the message alone does not tell that the other was called.
[[gnu::weak]] void TensorImpl::add(const Scalar& value) {
  QUORL_THROW("TensorImpl::add is not implemented yet");
}
[[gnu::weak]] void TensorImpl::sub(const DeviceTensor& other) {
  QUORL_THROW("TensorImpl::sub is not implemented yet");
}
[[gnu::weak]] void TensorImpl::sub(const Scalar& value) {
  QUORL_THROW("TensorImpl::sub is not implemented yet");
}
[[gnu::weak]] void TensorImpl::mul(const DeviceTensor& other) {
  QUORL_THROW("TensorImpl::mul is not implemented yet");
}
[[gnu::weak]] void TensorImpl::mul(const Scalar& value) {
  QUORL_THROW("TensorImpl::mul is not implemented yet");
}
[[gnu::weak]] void TensorImpl::div(const DeviceTensor& other) {
  QUORL_THROW("TensorImpl::div is not implemented yet");
}
[[gnu::weak]] void TensorImpl::div(const Scalar& value) {
  QUORL_THROW("TensorImpl::div is not implemented yet");
}
[[gnu::weak]] void TensorImpl::neg() { QUORL_THROW("TensorImpl::neg is not implemented yet"); }
// Inside TensorImpl members, an unqualified exp(x) finds this member before the maths function and
// fails to compile, so definitions need std::exp. The same goes for pow, sqrt, max and min.
[[gnu::weak]] void TensorImpl::exp() { QUORL_THROW("TensorImpl::exp is not implemented yet"); }
[[gnu::weak]] void TensorImpl::pow(const Scalar& exponent) {
  QUORL_THROW("TensorImpl::pow is not implemented yet");
}
[[gnu::weak]] void TensorImpl::sqrt() { QUORL_THROW("TensorImpl::sqrt is not implemented yet"); }
[[gnu::weak]] void TensorImpl::invsqrt() { QUORL_THROW("TensorImpl::invsqrt is not implemented yet"); }
[[gnu::weak]] Ptr TensorImpl::max() const { QUORL_THROW("TensorImpl::max is not implemented yet"); }
[[gnu::weak]] Ptr TensorImpl::min() const { QUORL_THROW("TensorImpl::min is not implemented yet"); }
[[gnu::weak]] Ptr TensorImpl::sum() const { QUORL_THROW("TensorImpl::sum is not implemented yet"); }
[[gnu::weak]] Ptr TensorImpl::mean() const { QUORL_THROW("TensorImpl::mean is not implemented yet"); }
// Shares its name and message with the overload that takes no dimension. An argument of 0 selects
// this one, so `sum(0)` and `sum()` are different calls.
[[gnu::weak]] Ptr TensorImpl::sum(long dim) const { QUORL_THROW("TensorImpl::sum is not implemented yet"); }
[[gnu::weak]] Ptr TensorImpl::amax(long dim) const { QUORL_THROW("TensorImpl::amax is not implemented yet"); }
[[gnu::weak]] Ptr TensorImpl::amin(long dim) const { QUORL_THROW("TensorImpl::amin is not implemented yet"); }
[[gnu::weak]] Ptr TensorImpl::argmax(long dim) const {
  QUORL_THROW("TensorImpl::argmax is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::argmin(long dim) const {
  QUORL_THROW("TensorImpl::argmin is not implemented yet");
}
// Returns two tensors, whereas `amax` along a dimension returns one and `max()` without arguments
// also returns one. Callers have to unpack according to the overload chosen.
[[gnu::weak]] std::tuple<Ptr, Ptr> TensorImpl::max(long dim) const {
  QUORL_THROW("TensorImpl::max is not implemented yet");
}
[[gnu::weak]] std::tuple<Ptr, Ptr> TensorImpl::min(long dim) const {
  QUORL_THROW("TensorImpl::min is not implemented yet");
}
[[gnu::weak]] std::tuple<Ptr, Ptr> TensorImpl::max_last_dim() const {
  QUORL_THROW("TensorImpl::max_last_dim is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::matmul(const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::matmul is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::eq(const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::eq is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::ne(const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::ne is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::gt(const Scalar& value) const {
  QUORL_THROW("TensorImpl::gt is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::ge(const Scalar& value) const {
  QUORL_THROW("TensorImpl::ge is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::lt(const Scalar& value) const {
  QUORL_THROW("TensorImpl::lt is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::le(const Scalar& value) const {
  QUORL_THROW("TensorImpl::le is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::minimum(const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::minimum is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::maximum(const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::maximum is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::where(const DeviceTensor& input, const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::where is not implemented yet");
}
// `k` comes before `dim` and both are long, so reversed arguments compile.
[[gnu::weak]] std::tuple<Ptr, Ptr> TensorImpl::topk(long k, long dim, bool largest) const {
  QUORL_THROW("TensorImpl::topk is not implemented yet");
}
// The return type has three places whatever the two flags say, so a flag can change what a place
// holds but not how many there are.
[[gnu::weak]] std::tuple<Ptr, Ptr, Ptr> TensorImpl::unique(bool return_inverse, bool return_counts) const {
  QUORL_THROW("TensorImpl::unique is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::transpose2d() const {
  QUORL_THROW("TensorImpl::transpose2d is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::transpose(long dim_a, long dim_b) const {
  QUORL_THROW("TensorImpl::transpose is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::permute(const std::vector<long>& dims) const {
  QUORL_THROW("TensorImpl::permute is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::reshape(const Shape& shape) const {
  QUORL_THROW("TensorImpl::reshape is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::view(const Shape& shape) const {
  QUORL_THROW("TensorImpl::view is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::squeeze(long dim) const {
  QUORL_THROW("TensorImpl::squeeze is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::unsqueeze(long dim) const {
  QUORL_THROW("TensorImpl::unsqueeze is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::expand(const Shape& shape) const {
  QUORL_THROW("TensorImpl::expand is not implemented yet");
}
// The bounds are optional, which keeps an absent bound apart from an explicit 0. `index_put` does
// the same per dimension through vectors of optionals.
[[gnu::weak]] Ptr TensorImpl::slice(long dim, std::optional<long> start, std::optional<long> end,
                                    long step) const {
  QUORL_THROW("TensorImpl::slice is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::contiguous() const {
  QUORL_THROW("TensorImpl::contiguous is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::repeat(const Shape& repeats) const {
  QUORL_THROW("TensorImpl::repeat is not implemented yet");
}
[[gnu::weak]] Ptr TensorImpl::type_cast(dtype_t new_type) const {
  QUORL_THROW("TensorImpl::type_cast is not implemented yet");
}
[[gnu::weak]] void TensorImpl::copy_to(DeviceTensor& destination) const {
  QUORL_THROW("TensorImpl::copy_to is not implemented yet");
}
// Any object pointer converts to void*, so `copy_to(&tensor)` picks this raw-memory overload, not
// the one taking a DeviceTensor&. Pass the object itself to reach the other. `copy_from` has the
// same pair.
[[gnu::weak]] void TensorImpl::copy_to(void* destination) const {
  QUORL_THROW("TensorImpl::copy_to is not implemented yet");
}
[[gnu::weak]] void TensorImpl::copy_from(const DeviceTensor& source) {
  QUORL_THROW("TensorImpl::copy_from is not implemented yet");
}
[[gnu::weak]] void TensorImpl::copy_from(const void* source) {
  QUORL_THROW("TensorImpl::copy_from is not implemented yet");
}
// The four vectors are separate arguments, so nothing in the signature ties their lengths
// together.
[[gnu::weak]] void TensorImpl::index_put(const std::vector<long>& dims,
                                         const std::vector<std::optional<long>>& starts,
                                         const std::vector<std::optional<long>>& stops,
                                         const std::vector<long>& steps, const DeviceTensor& values) {
  QUORL_THROW("TensorImpl::index_put is not implemented yet");
}
[[gnu::weak]] void TensorImpl::scatter(long dim, const DeviceTensor& index, const DeviceTensor& src) {
  QUORL_THROW("TensorImpl::scatter is not implemented yet");
}
[[gnu::weak]] void TensorImpl::scatter_add(long dim, const DeviceTensor& index, const DeviceTensor& src) {
  QUORL_THROW("TensorImpl::scatter_add is not implemented yet");
}
[[gnu::weak]] void TensorImpl::masked_fill_(const DeviceTensor& mask, const Scalar& value) {
  QUORL_THROW("TensorImpl::masked_fill_ is not implemented yet");
}
[[gnu::weak]] void TensorImpl::share_memory() {
  QUORL_THROW("TensorImpl::share_memory is not implemented yet");
}
[[gnu::weak]] bool TensorImpl::is_shared() const {
  QUORL_THROW("TensorImpl::is_shared is not implemented yet");
}
// Returns a reference, so a definition needs a string that outlives the call, such as a member; a
// local one would dangle. Raising avoids having to supply one here.
[[gnu::weak]] const std::string& TensorImpl::share_filename() const {
  QUORL_THROW("TensorImpl::share_filename is not implemented yet");
}
[[gnu::weak]] void TensorImpl::inc_shared_refcounter() {
  QUORL_THROW("TensorImpl::inc_shared_refcounter is not implemented yet");
}
// Raises like its counterpart `inc_shared_refcounter`. Destructors are noexcept by default, so an
// exception that escapes from one through this call ends the program.
[[gnu::weak]] void TensorImpl::dec_shared_refcounter() {
  QUORL_THROW("TensorImpl::dec_shared_refcounter is not implemented yet");
}
// The try_ members return null instead of raising, so a caller can go on after getting no result.
// It must test the Ptr before using it. The parameters are unnamed because nothing reads them.
[[gnu::weak]] Ptr TensorImpl::try_arithmetic(ArithmeticOp, const DeviceTensor&) const { return nullptr; }
[[gnu::weak]] Ptr TensorImpl::try_arithmetic(ArithmeticOp, const Scalar&) const { return nullptr; }
// Replaced separately from the two `try_arithmetic` overloads; until then it yields null for any
// UnaryOp.
[[gnu::weak]] Ptr TensorImpl::try_unary(UnaryOp) const { return nullptr; }
// With a void return, an exception is the only way to reject an operand. This body therefore
// rejects any operand, compatible or not, and a replacement has to return normally to accept one.
[[gnu::weak]] void TensorImpl::check_dev_type_compatibility(const DeviceTensor&) const {
  QUORL_THROW("TensorImpl::check_dev_type_compatibility is not implemented yet");
}
}  // namespace quorl::cpu
