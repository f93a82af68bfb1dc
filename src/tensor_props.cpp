/*
 * Describes a tensor without its elements: the inherited layout plus device, dtype and device id.
 * The `with_` setters change the object in place, and those that touch the layout build a complete
 * new one, so its checks and the contiguous flag are redone. The shape operations return new
 * properties computed from sizes, strides and offset alone, through `view`, which carries device,
 * dtype and id over.
 */
#include "quorl/tensor_props.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "quorl/exception.h"
#include "quorl/index_utils.h"

namespace quorl {

TensorProperties::TensorProperties(Shape shape, device_t device, dtype_t dtype, long device_id)
    : TensorLayout(std::move(shape)), device_(device), dtype_(dtype), device_id_(device_id) {}

TensorProperties::TensorProperties(Shape shape, std::vector<long> strides, long offset, device_t device,
                                   dtype_t dtype, long device_id)
    : TensorLayout(std::move(shape), std::move(strides), offset),
      device_(device),
      dtype_(dtype),
      device_id_(device_id) {}

// The result starts at offset 0 with continuous strides, whatever the layout of this object;
// device and device id carry over.
TensorProperties TensorProperties::dense(Shape shape, dtype_t dtype) const {
  return TensorProperties(std::move(shape), device_, dtype, device_id_);
}

TensorProperties& TensorProperties::with_device(device_t device) {
  device_ = device;
  return *this;
}

TensorProperties& TensorProperties::with_device_id(long device_id) {
  device_id_ = device_id;
  return *this;
}

TensorProperties& TensorProperties::with_dtype(dtype_t dtype) {
  dtype_ = dtype;
  return *this;
}

TensorProperties& TensorProperties::with_strides(std::vector<long> strides) {
  return with_layout(TensorLayout(shape(), std::move(strides), offset()));
}

TensorProperties& TensorProperties::with_offset(long offset) {
  return with_layout(TensorLayout(shape(), strides(), offset));
}

TensorProperties& TensorProperties::with_shape(Shape shape) {
  check_real_shape(shape);
  // The strides must be computed before `shape` is moved from on the next line. The old strides
  // are dropped, the offset is kept.
  std::vector<long> strides = make_continuous_strides(shape);
  return with_layout(TensorLayout(std::move(shape), std::move(strides), offset()));
}

TensorProperties& TensorProperties::with_layout(TensorLayout layout) {
  // Assigns the base part alone, so device, dtype and device id keep their values.
  static_cast<TensorLayout&>(*this) = std::move(layout);
  return *this;
}

TensorProperties TensorProperties::view(std::vector<long> dims, std::vector<long> strides,
                                        long offset) const {
  return TensorProperties(Shape(std::move(dims)), std::move(strides), offset, device_, dtype_, device_id_);
}

// The valid index in a dimension of size 1 is 0, so dropping it and its stride moves no element
// and the offset stays.
TensorProperties TensorProperties::squeeze(long dim) const {
  const long rank = shape().rang();
  QUORL_CHECK(dim >= -rank && dim < rank, "squeeze dim out of range");
  if (dim < 0) dim += rank;
  QUORL_CHECK(shape().dims()[dim] == 1,
              "TensorProperties::squeeze failed the given dim is not 1, shape=", shape(), ", dim=", dim);
  std::vector<long> dims = shape().dims();
  std::vector<long> new_strides = strides();
  dims.erase(dims.begin() + dim);
  new_strides.erase(new_strides.begin() + dim);
  return view(std::move(dims), std::move(new_strides), offset());
}

TensorProperties TensorProperties::unsqueeze(long dim) const {
  const long rank = shape().rang();
  QUORL_CHECK(dim >= -(rank + 1) && dim <= rank, "unsqueeze dim out of range");
  // One more position is valid than there are dimensions: for rank 2, dim -1 becomes 2 and appends
  // after the last.
  const long position = dim >= 0 ? dim : dim + rank + 1;
  // Any stride serves a dimension of size 1; this one is what a dense parent would have.
  long new_stride = 1;
  for (long i = 0; i < rank; ++i) {
    if (shape().dims()[i] > 1) {
      // Shape [2, 3] with strides 3 and 1 gives 2 * 3 = 6. The overflow result can be ignored: the
      // builtin stores the wrapped product, and index 0 multiplies it away.
      __builtin_mul_overflow(strides()[i], shape().dims()[i], &new_stride);
      break;
    }
  }
  std::vector<long> dims = shape().dims();
  std::vector<long> new_strides = strides();
  dims.insert(dims.begin() + position, 1);
  new_strides.insert(new_strides.begin() + position, new_stride);
  return view(std::move(dims), std::move(new_strides), offset());
}

// Aligns the two shapes at their last dimension. From [2, 1] to [4, 2, 3], `lead` is 1: the new 4
// gets stride 0, the 2 keeps its stride, and the 1 grows to 3 with stride 0, so its one element is
// seen three times.
TensorProperties TensorProperties::expand(const Shape& target) const {
  const long target_rank = target.rang();
  const long rank = shape().rang();
  QUORL_CHECK(target_rank >= rank, "TensorProperties::expand failed: target rank (", target_rank,
              ") must be >= tensor rank (", rank, ")");
  const long lead = target_rank - rank;
  std::vector<long> dims(target_rank);
  std::vector<long> new_strides(target_rank, 0);
  for (long i = 0; i < target_rank; ++i) {
    const long wanted = target.dims()[i];
    QUORL_CHECK(wanted >= -1, "TensorProperties can't be constructed with unreal shape ", target);
    if (i < lead) {
      QUORL_CHECK(wanted != -1,
                  "TensorProperties::expand failed: -1 is not allowed for the new leading dimension ", i);
      dims[i] = wanted;
      continue;
    }
    const long size = shape().dims()[i - lead];
    QUORL_CHECK(wanted == -1 || size == 1 || wanted == size, "TensorProperties::expand failed: dim ", i,
                " has size ", size, " which cannot be expanded to ", wanted);
    dims[i] = wanted == -1 ? size : wanted;
    // A size-1 dimension that stays 1 keeps its stride; 0 is for one that really repeats its
    // element.
    new_strides[i] = size != 1 || dims[i] == 1 ? strides()[i - lead] : 0;
  }
  return view(std::move(dims), std::move(new_strides), offset());
}

// Unlike `squeeze`, this takes no negative `dim`. An empty selection throws instead of giving a
// dimension of size 0.
TensorProperties TensorProperties::slice(long dim, std::optional<long> start, std::optional<long> end,
                                         long step) const {
  const long rank = shape().rang();
  QUORL_CHECK(dim >= 0 && dim < rank, "Slice dim must be between 0 and ", rank);
  QUORL_CHECK(step != 0, "Slice step cannot be zero");
  const long size = shape().dims()[dim];
  const long stride = strides()[dim];
  if (size <= 0) throw std::out_of_range("Slice index is out of range");
  long first = 0;
  long count = 0;
  // The counts divide first and add one after, so that a huge step cannot overflow.
  if (step > 0) {
    first = start.value_or(0);
    if (first < 0) first += size;
    first = std::clamp(first, 0L, size);
    long last = end.value_or(std::numeric_limits<long>::max());
    // An end still negative after adding the size lies before the first element and leaves a count
    // of 0.
    if (end && last < 0) last += size;
    last = std::min(last, size);
    // Start 1, end 8, step 3 gives (8 - 1 - 1) / 3 + 1 = 3 elements: 1, 4 and 7.
    count = first < last ? (last - first - 1) / step + 1 : 0;
  } else {
    // Negated as unsigned, because the lowest `long` has no positive counterpart.
    const unsigned long magnitude = 0UL - static_cast<unsigned long>(step);
    first = start.value_or(size - 1);
    if (first < 0) first += size;
    // The start is the first element read, so it stops at size - 1. Size 5 with step -2 and no
    // bounds runs from 4 to before -1: (5 - 1) / 2 + 1 = 3 elements, 4, 2 and 0.
    first = std::clamp(first, 0L, size - 1);
    // A negative end is not counted from the end: the slice then runs down to index 0.
    const long last = std::clamp(end.value_or(-1), -1L, size - 1);
    count =
        last < first ? static_cast<long>((static_cast<unsigned long>(first - last) - 1) / magnitude) + 1 : 0;
  }
  if (count == 0) throw std::out_of_range("Slice index is out of range");

  long new_stride = 0;
  if (__builtin_mul_overflow(stride, step, &new_stride)) {
    // A single element never moves along its stride.
    QUORL_CHECK(count == 1, "Slice failed: stride ", stride, " times step ", step, " overflows");
    new_stride = stride;
  }
  std::vector<long> dims = shape().dims();
  std::vector<long> new_strides = strides();
  dims[dim] = count;
  new_strides[dim] = new_stride;
  // The offset moves by the old stride to the first selected element; the new stride, negated for
  // a negative step, walks on from there.
  return view(std::move(dims), std::move(new_strides), offset() + first * stride);
}

// Refuses sizes of 0 as well as negative ones. A rank-0 shape passes, since no size fails the
// test.
void check_real_shape(const Shape& shape) {
  const std::vector<long>& dims = shape.dims();
  QUORL_CHECK(std::all_of(dims.begin(), dims.end(), [](long size) { return size > 0; }),
              "TensorProperties can't be constructed with unreal shape ", shape);
}

TensorProperties permute_dims(const TensorProperties& props, std::vector<long> dims) {
  const long rank = props.shape().rang();
  QUORL_CHECK(static_cast<long>(dims.size()) == rank, "permute failed: number of dims (", dims.size(),
              ") must match tensor rank (", rank, ")");
  // Negative dims are resolved before the duplicate check, so that for rank 2 the dims 1 and -1
  // count as the same one.
  for (long& dim : dims) {
    if (dim < 0) dim += rank;
  }
  std::vector<bool> seen(rank, false);
  std::vector<long> sizes(rank);
  std::vector<long> strides(rank);
  for (long i = 0; i < rank; ++i) {
    const long dim = dims[i];
    QUORL_CHECK(dim >= 0 && dim < rank, "permute failed: dim out of range, rang=", rank, ", dim=", dim);
    // As many dims as the rank, each in range and none repeated, make a full permutation.
    QUORL_CHECK(!seen[dim], "permute failed: dim ", dim, " appears more than once");
    seen[dim] = true;
    // Result dimension i is source dimension `dims[i]`: [2, 3, 4] with dims {2, 0, 1} becomes [4,
    // 2, 3]. Sizes and strides must be taken together.
    sizes[i] = props.shape().dims()[dim];
    strides[i] = props.strides()[dim];
  }
  Shape shape(std::move(sizes));
  check_real_shape(shape);
  return TensorProperties(std::move(shape), std::move(strides), props.offset(), props.device(), props.dtype(),
                          props.device_id());
}

std::ostream& operator<<(std::ostream& stream, const TensorProperties& props) {
  return stream << "shape:" << props.shape() << ", dtype:" << props.dtype() << ", device:" << props.device()
                << ", device_id:" << props.device_id() << '\n';
}

}  // namespace quorl
