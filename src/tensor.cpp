/*
 * Carries out tensor operations by passing them to a device implementation held behind a handle,
 * and wraps the pointers that come back in new handles. In-place methods change that
 * implementation and so reach other handles that share it, while the out-of-place operators ask
 * the device for a one-pass result and otherwise run the in-place method on a clone. Reductions
 * along a dimension drop it first and put it back with a reshape when asked. Some operations go to
 * free functions that take the handles themselves.
 */
#include "quorl/tensor.h"

#include <limits>

#include "quorl/math_utils.h"
#include "quorl/operations.h"

namespace quorl {
namespace {

using Ptr = DeviceTensor::Ptr;

Tensor wrap(Ptr impl) { return Tensor(std::move(impl)); }

// Serves the operations with two results, such as max along a dimension and topk. The tuple is
// taken by value, so both pointers can be moved out of it.
std::tuple<Tensor, Tensor> wrap(std::tuple<Ptr, Ptr> impls) {
  return {wrap(std::move(std::get<0>(impls))), wrap(std::move(std::get<1>(impls)))};
}

// The reduced dimension back at its place with size 1. The reshape is a view of the fresh result.
Shape keepdim_shape(const Shape& shape, long dim) {
  Shape kept = shape;
  // A negative dim counts from the end of the unreduced shape: for {2, 3, 4} and dim -1 the kept
  // shape is {2, 3, 1}.
  kept.update_dim(wrap_dim(dim, shape.rang()), 1);
  return kept;
}

// The dimension is resolved against `source`, because `reduced` has one dimension less and -1
// would name a different place in it.
Tensor apply_keepdim(const Tensor& source, const Tensor& reduced, long dim, bool keepdim) {
  return keepdim ? reduced.reshape(keepdim_shape(source.shape(), dim)) : reduced;
}

std::tuple<Tensor, Tensor> apply_keepdim(const Tensor& source, std::tuple<Tensor, Tensor> reduced, long dim,
                                         bool keepdim) {
  if (!keepdim) return reduced;
  const Shape kept = keepdim_shape(source.shape(), dim);
  return {std::get<0>(reduced).reshape(kept), std::get<1>(reduced).reshape(kept)};
}

// Whether a Float32 tensor holds +inf or -inf. A NaN is neither, and the extrema pass it over.
bool holds_infinity(const Tensor& t) {
  // With no elements there is no extremum to read, so the answer is given before max() and min()
  // run.
  if (t.shape().numel() == 0) return false;
  constexpr float kLargest = std::numeric_limits<float>::max();
  // Only an infinity lies beyond the largest finite float. The minimum is computed only if the
  // maximum did not settle the answer, so a tensor without +inf costs two reductions.
  return t.max().to(device_t::CPU).item<float>() > kLargest ||
         t.min().to(device_t::CPU).item<float>() < -kLargest;
}

// The bounds that leave one side of a clamp open.
template <class T>
Scalar highest_of() {
  // Infinity and not the largest finite value: with the latter as upper bound, clamp_min would
  // pull an element of +inf down to a finite number.
  if constexpr (std::is_floating_point_v<T>) return std::numeric_limits<T>::infinity();
  // UInt8 and Bool bounds travel as unsigned int; the clamp converts them to the element type.
  else if constexpr (sizeof(T) == 1 && std::is_unsigned_v<T>)
    return unsigned{std::numeric_limits<T>::max()};
  else
    return std::numeric_limits<T>::max();
}

// Mirrors highest_of for the lower side: -inf for floating types, so that clamp_max leaves -inf
// alone, 0 for unsigned one-byte types, and the most negative value for signed integers, such as
// -2147483648 for a 32-bit one.
template <class T>
Scalar lowest_of() {
  if constexpr (std::is_floating_point_v<T>)
    return -std::numeric_limits<T>::infinity();
  else if constexpr (sizeof(T) == 1 && std::is_unsigned_v<T>)
    return unsigned{0};
  else
    return std::numeric_limits<T>::lowest();
}

// Turns the run-time element type into a template argument: the lambda runs with the C++ type that
// belongs to `dtype` and leaves its answer in `bound`, which it captures by reference. For UInt8
// the upper bound is 255, held as unsigned int.
Scalar open_bound(dtype_t dtype, bool upper) {
  Scalar bound;
  for_dtype(dtype, [&]<class T>() {
    if constexpr (std::is_same_v<T, bool>) {
      bound = upper ? unsigned{1} : unsigned{0};
    } else {
      bound = upper ? highest_of<T>() : lowest_of<T>();
    }
  });
  return bound;
}

}  // namespace

// The shared-memory accessors at the end of the class go through this check, so on a tensor that
// is not shared they fail with a message before the implementation is reached.
DeviceTensor& Tensor::checked_shared() const {
  QUORL_CHECK(is_shared(), "Tensor is not shared!");
  return *impl_;
}

Tensor Tensor::clone() const { return clone_tensor(*this); }

// The result may be this tensor itself, and writing to it in place then changes both. The offset
// has to be tested too: rows 2 and 3 of a 4x3 tensor lie densely, yet start at element 6 of the
// storage.
Tensor Tensor::contiguous() const {
  if (is_contiguous() && storage_offset() == 0) return *this;
  return wrap(impl_->contiguous());
}

// A tensor that already has the type is returned as it is, sharing its implementation. Clone the
// result before changing it in place if this tensor must keep its values.
Tensor Tensor::to(dtype_t dtype) const {
  if (this->dtype() == dtype) return *this;
  return wrap(impl_->type_cast(dtype));
}

// Writes into the existing implementation, so handles that share it see the new elements; atan_
// and clamp_ depend on that. Both tensors must be on the same device with the same id, and
// crossing devices is left to the `to` overload that takes a device.
void Tensor::copy_from(const Tensor& src) {
  const TensorProperties& props = properties();
  const TensorProperties& other = src.as_operand().properties();
  QUORL_CHECK(props.device() == other.device() && props.device_id() == other.device_id(),
              "Tensor::copy_from failed for ", props, " and ", other);
  impl_->copy_from(*src.impl_);
}

// The same device rule in the other direction. `dst` is const only as a handle: the elements
// behind it are overwritten.
void Tensor::copy_to(const Tensor& dst) const {
  const TensorProperties& props = properties();
  const TensorProperties& other = dst.as_operand().properties();
  QUORL_CHECK(props.device() == other.device() && props.device_id() == other.device_id(),
              "Tensor::copy_to failed for ", props, " and ", other);
  impl_->copy_to(*dst.impl_);
}

Tensor Tensor::squeeze(long dim) const { return wrap(checked().squeeze(dim)); }
Tensor Tensor::unsqueeze(long dim) const { return wrap(checked().unsqueeze(dim)); }
Tensor Tensor::expand(const Shape& shape) const { return wrap(checked().expand(shape)); }

Tensor Tensor::expand_as(const Tensor& other) const {
  DeviceTensor& self = checked();
  return wrap(self.expand(other.checked().properties().shape()));
}

Tensor Tensor::transpose2d() const { return wrap(checked().transpose2d()); }
Tensor Tensor::transpose(long dim_a, long dim_b) const { return wrap(checked().transpose(dim_a, dim_b)); }
Tensor Tensor::permute(const std::vector<long>& dims) const { return wrap(checked().permute(dims)); }

Tensor Tensor::repeat(const Shape& sizes) const {
  DeviceTensor& self = checked();
  // Each size is tested before the implementation is asked for anything: {2, 1} passes, while {2,
  // 0} is refused at its second entry.
  for (const long size : sizes.dims())
    QUORL_CHECK(size > 0, "Tensor::repeat failed: repeat sizes must be positive, got ", sizes);
  return wrap(self.repeat(sizes));
}

// In-place arithmetic: the result shares this tensor's implementation.
Tensor Tensor::add_(const Tensor& other) {
  checked().add(other.as_operand());
  return *this;
}
Tensor Tensor::add_(const Scalar& value) {
  checked().add(value);
  return *this;
}
Tensor Tensor::sub_(const Tensor& other) {
  checked().sub(other.as_operand());
  return *this;
}
Tensor Tensor::sub_(const Scalar& value) {
  checked().sub(value);
  return *this;
}
Tensor Tensor::mul_(const Tensor& other) {
  checked().mul(other.as_operand());
  return *this;
}
Tensor Tensor::mul_(const Scalar& value) {
  checked().mul(value);
  return *this;
}
Tensor Tensor::div_(const Tensor& other) {
  checked().div(other.as_operand());
  return *this;
}
Tensor Tensor::div_(const Scalar& value) {
  checked().div(value);
  return *this;
}

// Out of place: one pass where the device has a kernel for it, else a clone changed in place.
Tensor Tensor::operator+(const Tensor& other) const {
  // A null pointer means that the device offers no one-pass result for these operands. The
  // fallback then writes into a clone of the left operand, so neither operand changes. The
  // operators below follow the same two steps.
  if (Ptr result = checked().try_arithmetic(ArithmeticOp::Add, other.as_operand())) return wrap(result);
  return clone().add_(other);
}
Tensor Tensor::operator+(const Scalar& value) const {
  if (Ptr result = checked().try_arithmetic(ArithmeticOp::Add, value)) return wrap(result);
  return clone().add_(value);
}
Tensor Tensor::operator-(const Tensor& other) const {
  if (Ptr result = checked().try_arithmetic(ArithmeticOp::Sub, other.as_operand())) return wrap(result);
  return clone().sub_(other);
}
Tensor Tensor::operator-(const Scalar& value) const {
  if (Ptr result = checked().try_arithmetic(ArithmeticOp::Sub, value)) return wrap(result);
  return clone().sub_(value);
}
Tensor Tensor::operator*(const Tensor& other) const {
  if (Ptr result = checked().try_arithmetic(ArithmeticOp::Mul, other.as_operand())) return wrap(result);
  return clone().mul_(other);
}
Tensor Tensor::operator*(const Scalar& value) const {
  if (Ptr result = checked().try_arithmetic(ArithmeticOp::Mul, value)) return wrap(result);
  return clone().mul_(value);
}
Tensor Tensor::operator/(const Tensor& other) const {
  if (Ptr result = checked().try_arithmetic(ArithmeticOp::Div, other.as_operand())) return wrap(result);
  return clone().div_(other);
}
Tensor Tensor::operator/(const Scalar& value) const {
  if (Ptr result = checked().try_arithmetic(ArithmeticOp::Div, value)) return wrap(result);
  return clone().div_(value);
}

Tensor Tensor::neg_() {
  checked().neg();
  return *this;
}
Tensor Tensor::exp_() {
  checked().exp();
  return *this;
}
Tensor Tensor::pow_(const Scalar& exponent) {
  checked().pow(exponent);
  return *this;
}
Tensor Tensor::sqrt_() {
  checked().sqrt();
  return *this;
}
Tensor Tensor::invsqrt_() {
  checked().invsqrt();
  return *this;
}

Tensor Tensor::operator-() const {
  // The unary forms fall back in the same way as the binary ones when try_unary gives a null
  // pointer.
  if (Ptr result = checked().try_unary(UnaryOp::Neg)) return wrap(result);
  return clone().neg_();
}
Tensor Tensor::exp() const {
  if (Ptr result = checked().try_unary(UnaryOp::Exp)) return wrap(result);
  return clone().exp_();
}
Tensor Tensor::sqrt() const {
  if (Ptr result = checked().try_unary(UnaryOp::Sqrt)) return wrap(result);
  return clone().sqrt_();
}
Tensor Tensor::invsqrt() const {
  if (Ptr result = checked().try_unary(UnaryOp::InvSqrt)) return wrap(result);
  return clone().invsqrt_();
}
// Makes no one-pass attempt: each call clones and raises the clone in place.
Tensor Tensor::pow(const Scalar& exponent) const {
  checked();
  return clone().pow_(exponent);
}

Tensor Tensor::atan() const {
  checked();
  return atan_fwd(*this);
}

// Computes into a separate tensor and copies the elements back. Assigning the result to this
// handle instead would leave other handles to the same implementation with the old values. The
// price is a temporary tensor beside this one while it runs.
Tensor Tensor::atan_() {
  checked();
  copy_from(atan_fwd(*this));
  return *this;
}

Tensor Tensor::clamp(const Scalar& min, const Scalar& max) const {
  checked();
  return clamp_fwd(*this, min, max);
}

// Copies back as atan_ does, but returns a reference to this handle and not another handle on the
// same implementation.
Tensor& Tensor::clamp_(const Scalar& min, const Scalar& max) {
  checked();
  copy_from(clamp_fwd(*this, min, max));
  return *this;
}

// The side without a limit gets the extreme of the element type, so it moves no element: an Int32
// tensor with a minimum of 0 is clamped to the range 0 to 2147483647.
Tensor Tensor::clamp_min(const Scalar& min) const { return clamp(min, open_bound(dtype(), true)); }
Tensor Tensor::clamp_max(const Scalar& max) const { return clamp(open_bound(dtype(), false), max); }

// The trailing underscore does not mean in place for these comparisons: they are const and give
// their result in a separate handle, which mean() uses as the condition of where().
Tensor Tensor::eq_(const Tensor& other) const { return wrap(checked().eq(other.as_operand())); }
Tensor Tensor::ne_(const Tensor& other) const { return wrap(checked().ne(other.as_operand())); }
Tensor Tensor::gt_(const Scalar& value) const { return wrap(checked().gt(value)); }
Tensor Tensor::ge_(const Scalar& value) const { return wrap(checked().ge(value)); }
Tensor Tensor::lt_(const Scalar& value) const { return wrap(checked().lt(value)); }
Tensor Tensor::le_(const Scalar& value) const { return wrap(checked().le(value)); }

Tensor Tensor::minimum(const Tensor& other) const { return wrap(checked().minimum(other.as_operand())); }
Tensor Tensor::maximum(const Tensor& other) const { return wrap(checked().maximum(other.as_operand())); }

Tensor Tensor::where(const Tensor& input, const Tensor& other) const {
  // Separate statements fix the order of the checks: this tensor, then `input`, then `other`. C++
  // leaves the order among the arguments of one call open, so with both checks inside the call
  // either operand could be reported first.
  DeviceTensor& condition = checked();
  DeviceTensor& chosen = input.checked("input Tensor is not defined!");
  return wrap(condition.where(chosen, other.checked("other Tensor is not defined!")));
}

Tensor Tensor::matmul(const Tensor& other) const { return wrap(checked().matmul(other.as_operand())); }

Tensor Tensor::softmax(long dim) const {
  checked();
  return softmax_fwd(*this, dim);
}

Tensor Tensor::softmax_last_dim() const {
  checked();
  // The namespace must be spelled out, since the bare name would find this member function first
  // and hide the free one.
  return quorl::softmax_last_dim(*this);
}

Tensor Tensor::max() const { return wrap(checked().max()); }
Tensor Tensor::min() const { return wrap(checked().min()); }
Tensor Tensor::sum() const { return wrap(checked().sum()); }
Tensor Tensor::mean() const { return wrap(checked().mean()); }

// Pattern of the reductions below: the implementation removes `dim`, and apply_keepdim takes the
// unreduced tensor for its shape. For {2, 3, 4} and dim 1 the sum has shape {2, 4}, or {2, 1, 4}
// with keepdim.
Tensor Tensor::sum(long dim, bool keepdim) const {
  return apply_keepdim(*this, wrap(checked().sum(dim)), dim, keepdim);
}
Tensor Tensor::amax(long dim, bool keepdim) const {
  return apply_keepdim(*this, wrap(checked().amax(dim)), dim, keepdim);
}
Tensor Tensor::amin(long dim, bool keepdim) const {
  return apply_keepdim(*this, wrap(checked().amin(dim)), dim, keepdim);
}
Tensor Tensor::argmax(long dim, bool keepdim) const {
  return apply_keepdim(*this, wrap(checked().argmax(dim)), dim, keepdim);
}
Tensor Tensor::argmin(long dim, bool keepdim) const {
  return apply_keepdim(*this, wrap(checked().argmin(dim)), dim, keepdim);
}
std::tuple<Tensor, Tensor> Tensor::max(long dim, bool keepdim) const {
  return apply_keepdim(*this, wrap(checked().max(dim)), dim, keepdim);
}
std::tuple<Tensor, Tensor> Tensor::min(long dim, bool keepdim) const {
  return apply_keepdim(*this, wrap(checked().min(dim)), dim, keepdim);
}

// Divides the sum along `dim` by the size of `dim`. Both branches leave a quotient without the
// dimension, so that one apply_keepdim at the end serves them. Int32 elements 7 and 8 give 15 / 2
// = 7.5 and then 7; -7 and -8 give -7.
Tensor Tensor::mean(long dim, bool keepdim) const {
  // The size is read first, so a dimension past the rank raises `std::out_of_range` here.
  const long count = shape().dim(wrap_dim(dim, shape().rang()));
  // A double holds every count exactly; a Float32 tensor rounds it to float, as its whole-tensor mean does.
  const double divisor = static_cast<double>(count);
  Tensor quotient;
  if (IntegerTypes::contains(dtype()) || dtype() == dtype_t::Bool) {
    // In the element type the sum would wrap and the count could be 0; doubles hold both, and the cast back
    // truncates toward zero.
    quotient = to(dtype_t::Float64).sum(dim, false).div_(divisor).to(dtype());
  } else {
    quotient = sum(dim, false).div_(divisor);
    // Two elements of 3e38 add up to 6e38, which is infinite as a float, though their mean of 3e38
    // fits. Only such results pay for the second sum in double.
    if (dtype() == dtype_t::Float32 && holds_infinity(quotient)) {
      // As in the whole-tensor mean, a sum beyond the float range is divided in double. The choice is made
      // in the kept shape, since a comparison makes no result without dimensions.
      const Tensor narrow = quotient.reshape(keepdim_shape(shape(), dim));
      const Tensor wide = to(dtype_t::Float64).sum(dim, true).div_(divisor).to(dtype_t::Float32);
      constexpr float kLargest = std::numeric_limits<float>::max();
      // Two passes, one for each sign, replace only the infinite places. A NaN compares false and
      // keeps its value, and a mean that is truly infinite is infinite in `wide` as well.
      const Tensor above = narrow.gt_(kLargest).where(wide, narrow);
      // Starts from `above` and not `narrow`, or the places repaired by the first pass would be
      // lost. The reshape drops the kept dimension again.
      quotient = above.lt_(-kLargest).where(wide, above).reshape(quotient.shape());
    }
  }
  return apply_keepdim(*this, quotient, dim, keepdim);
}

std::tuple<Tensor, Tensor> Tensor::max_last_dim() const { return wrap(checked().max_last_dim()); }

std::tuple<Tensor, Tensor> Tensor::topk(long k, long dim, bool largest) const {
  return wrap(checked().topk(k, dim, largest));
}

// The flags go only to the implementation; three handles are returned whatever they say.
std::tuple<Tensor, Tensor, Tensor> Tensor::unique(bool return_inverse, bool return_counts) const {
  auto [values, inverse, counts] = checked().unique(return_inverse, return_counts);
  return {wrap(std::move(values)), wrap(std::move(inverse)), wrap(std::move(counts))};
}

Tensor Tensor::stack(const std::vector<Tensor>& tensors, long dim) {
  // An empty list has no tensor to take a shape, an element type or a device from.
  QUORL_CHECK(!tensors.empty(), "Can't stack empty container");
  return stack_tensors(tensors, dim);
}

Tensor Tensor::cat(const std::vector<Tensor>& tensors, long dim) {
  QUORL_CHECK(!tensors.empty(), "Can't stack empty container");
  return cat_tensors(tensors, dim);
}

Tensor Tensor::gather(long dim, const Tensor& index) const {
  checked();
  index.checked("index Tensor is not defined!");
  return gather_fwd(*this, dim, index);
}

// Writes into this tensor's implementation. The operands are checked one after the other as in
// where(), so the first undefined one is named, and `dim` is passed on as given.
Tensor& Tensor::scatter_(long dim, const Tensor& index, const Tensor& src) {
  DeviceTensor& self = checked();
  DeviceTensor& positions = index.checked("Index tensor is not defined!");
  self.scatter(dim, positions, src.checked("Source tensor is not defined!"));
  return *this;
}

Tensor& Tensor::scatter_add_(long dim, const Tensor& index, const Tensor& src) {
  DeviceTensor& self = checked();
  DeviceTensor& positions = index.checked("Index tensor is not defined!");
  self.scatter_add(dim, positions, src.checked("Source tensor is not defined!"));
  return *this;
}

Tensor& Tensor::masked_fill_(const Tensor& mask, const Scalar& value) {
  DeviceTensor& self = checked();
  self.masked_fill_(mask.checked("mask Tensor is not defined!"), value);
  return *this;
}

void Tensor::share_memory() {
  QUORL_CHECK(device() == device_t::CPU, "Only CPU tensors can have shared memory!");
  impl_->share_memory();
}

// The reference comes from the implementation, so copy the string if it has to outlive the tensor.
const std::string& Tensor::share_filename() const { return checked_shared().share_filename(); }
void Tensor::inc_shared_refcounter() { checked_shared().inc_shared_refcounter(); }
void Tensor::dec_shared_refcounter() { checked_shared().dec_shared_refcounter(); }

}  // namespace quorl
