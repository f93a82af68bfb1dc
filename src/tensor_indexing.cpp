/*
 * Selects and rearranges parts of a tensor: lists of index items become slice, squeeze and
 * unsqueeze calls on the device implementation, and index tensors and masks become gather and
 * masked-select calls. Reading and writing by items share the step that replaces an Ellipsis, and
 * writing also runs the read to check the items and learn the region's shape. The chunk and split
 * methods boil down to a list of sizes that one loop cuts off in order.
 */
#include <limits>
#include <stdexcept>

#include "quorl/math_utils.h"
#include "quorl/operations.h"
#include "quorl/tensor.h"

namespace quorl {
namespace {

using indexing::Ellipsis;
using indexing::Index;
using indexing::Item;
using indexing::Slice;

// Decides which items use up a dimension of the source. An Ellipsis stands for the remainder, and
// the other kind of item inserts a dimension of its own.
bool consumes_dimension(const Item& item) {
  return std::holds_alternative<Index>(item) || std::holds_alternative<Slice>(item);
}

// The list with its Ellipsis replaced by as many whole slices as the other items leave over.
std::vector<Item> expand_ellipsis(const std::vector<Item>& items, long ndim) {
  long consumed = 0;
  bool has_ellipsis = false;
  for (const Item& item : items) {
    if (std::holds_alternative<Ellipsis>(item)) {
      // With two of them, the leftover dimensions could be shared out in more than one way.
      QUORL_CHECK(!has_ellipsis, "Only one Ellipsis allowed in index");
      has_ellipsis = true;
    }
    consumed += consumes_dimension(item);
  }
  // Has to come before the subtractions below, where a negative difference would become a huge
  // count. A list may also be too short without an Ellipsis: the dimensions it does not reach stay
  // whole.
  QUORL_CHECK(consumed <= ndim, "Too many indices for tensor of dimension ", ndim, ", got ", consumed);

  std::vector<Item> expanded;
  expanded.reserve(items.size() + ndim - consumed);
  for (const Item& item : items) {
    if (std::holds_alternative<Ellipsis>(item)) {
      // For 4 dimensions and the items Index, Ellipsis, Slice, 2 are consumed and the Ellipsis
      // becomes 2 whole slices. If nothing is left over it vanishes.
      expanded.insert(expanded.end(), ndim - consumed, Slice{});
    } else {
      expanded.push_back(item);
    }
  }
  return expanded;
}

// A position counted from the end when negative, which must then lie in the dimension.
long checked_position(long position, long size) {
  // For size 5, -1 becomes 4 and -5 becomes 0, while -6 and 5 both throw.
  if (position < 0) position += size;
  if (position < 0 || position >= size) throw std::out_of_range("Slice index is out of range");
  return position;
}

// Cuts consecutive pieces: sizes {2, 3} give the ranges 0 to 2 and 2 to 5, stops excluded. The
// sizes are not compared with the dimension here; the callers make them add up to it.
std::vector<Tensor> slice_along(const Tensor& tensor, long dim, const std::vector<long>& sizes) {
  const long rank = tensor.shape().rang();
  dim = wrap_dim(dim, rank);
  QUORL_CHECK(dim >= 0 && dim < rank, "split/chunk failed: dim out of range, rang=", rank, ", dim=", dim);
  std::vector<Tensor> pieces;
  pieces.reserve(sizes.size());
  long start = 0;
  for (const long size : sizes) {
    pieces.emplace_back(tensor.impl()->slice(dim, start, start + size, 1));
    start += size;
  }
  return pieces;
}

// `count` pieces: all of `piece` elements but the last, which takes what is left.
std::vector<long> piece_sizes(long size, long piece) {
  // Size 10 in pieces of 4 gives a count of 3 and the sizes 4, 4 and 2.
  const long count = ceil_div(size, piece);
  std::vector<long> sizes(count, piece);
  sizes.back() = size - piece * (count - 1);
  return sizes;
}

}  // namespace

// `dim` is the place in the current result, not in the source. A slice and an inserted dimension
// move it on, while an Index removes its dimension, so the next one slides into the same place.
// Shape {4, 5, 6} with an Index, an inserted dimension and a slice 0 to 2 goes through {5, 6} and
// {1, 5, 6} to {1, 2, 6}.
Tensor Tensor::index(const std::vector<indexing::Item>& items) const {
  const std::vector<Item> expanded = expand_ellipsis(items, checked().properties().shape().rang());
  DeviceTensor::Ptr current = impl_;
  long dim = 0;
  for (const Item& item : expanded) {
    if (const auto* slice = std::get_if<Slice>(&item)) {
      current = current->slice(dim++, slice->start, slice->stop, slice->step);
    } else if (const auto* index = std::get_if<Index>(&item)) {
      const long position = checked_position(index->position, current->properties().shape().dim(dim));
      // The position must already be counted from the start: for -1 the stop would come out as 0.
      // The slice leaves size 1, which squeeze can then drop.
      current = current->slice(dim, position, position + 1, 1)->squeeze(dim);
    } else {
      current = current->unsqueeze(dim++);
    }
  }
  return Tensor(std::move(current));
}

Tensor Tensor::index(std::initializer_list<indexing::Item> items) const {
  // Naming the vector type selects the other overload; passing `items` on as it is would call this
  // one again without end.
  return index(std::vector<Item>(items));
}

// Translates the items into one range for each source dimension. Unlike in index(), an Index moves
// `dim` on, because the ranges refer to the full shape, and inserted dimensions are skipped,
// because they select nothing. For shape {4, 5}, Index -1 and a slice 1 to 3 give starts {3, 1}
// and stops {4, 3}.
Tensor& Tensor::index_put_(const std::vector<indexing::Item>& items, const Tensor& value) {
  DeviceTensor& self = checked();
  const DeviceTensor& source = value.checked("Value tensor is not defined!");
  const Shape& shape = self.properties().shape();

  std::vector<long> dims;
  std::vector<std::optional<long>> starts;
  std::vector<std::optional<long>> stops;
  std::vector<long> steps;
  long dim = 0;
  for (const Item& item : expand_ellipsis(items, shape.rang())) {
    if (const auto* slice = std::get_if<Slice>(&item)) {
      dims.push_back(dim++);
      starts.push_back(slice->start);
      stops.push_back(slice->stop);
      steps.push_back(slice->step);
    } else if (const auto* index = std::get_if<Index>(&item)) {
      const long position = checked_position(index->position, shape.dim(dim));
      dims.push_back(dim++);
      starts.push_back(position);
      stops.push_back(position + 1);
      steps.push_back(1);
    }
  }

  // The view checks every item as a read does, and has the shape of the region.
  const Shape region = index(items).shape();
  // Only the number of elements has to agree: a {2, 3} value fits a {3, 2} region, but a single
  // element is not spread over a larger one. The check precedes the write, so a refused value
  // changes nothing.
  QUORL_CHECK(source.properties().shape().numel() == region.numel(), "index_put_: value shape ",
              source.properties().shape(), " doesn't match indexed shape ", region);
  self.index_put(dims, starts, stops, steps, source);
  return *this;
}

Tensor& Tensor::index_put_(std::initializer_list<indexing::Item> items, const Tensor& value) {
  return index_put_(std::vector<Item>(items), value);
}

std::vector<Tensor> Tensor::chunk(long n, long dim) const {
  const long rank = shape().rang();
  dim = wrap_dim(dim, rank);
  QUORL_CHECK(dim >= 0 && dim < rank, "chunk failed: dim out of range, rang=", rank, ", dim=", dim);
  QUORL_CHECK(n >= 1, "chunk failed: n must be positive, got ", n);
  const long size = shape().dim(dim);
  // A size of 0 would also make the piece length 0, by which piece_sizes divides.
  QUORL_CHECK(size > 0, "chunk failed: cannot chunk a tensor of size 0");
  // May return fewer than `n` pieces: size 5 in 4 chunks gives a piece length of 2 and the sizes
  // 2, 2 and 1.
  return slice_along(*this, dim, piece_sizes(size, ceil_div(size, n)));
}

std::vector<Tensor> Tensor::split(long split_size, long dim) const {
  const long rank = shape().rang();
  dim = wrap_dim(dim, rank);
  QUORL_CHECK(dim >= 0 && dim < rank, "split failed: dim out of range, rang=", rank, ", dim=", dim);
  QUORL_CHECK(split_size >= 1, "split failed: split_size must be positive, got ", split_size);
  // A split_size above the dimension's size gives one piece that holds all of it.
  return slice_along(*this, dim, piece_sizes(shape().dim(dim), split_size));
}

std::vector<Tensor> Tensor::split(const std::vector<long>& sizes, long dim) const {
  const long rank = shape().rang();
  dim = wrap_dim(dim, rank);
  QUORL_CHECK(dim >= 0 && dim < rank, "split failed: dim out of range, rang=", rank, ", dim=", dim);
  const long size = shape().dim(dim);
  long sum = 0;
  for (const long piece : sizes) {
    // Negative sizes are refused one by one, since a larger size elsewhere could balance them in
    // the sum.
    QUORL_CHECK(piece >= 0, "split failed: negative size ", piece);
    QUORL_CHECK(!__builtin_add_overflow(sum, piece, &sum), "split failed: sizes sum overflows, dim ", dim,
                " size ", size);
  }
  // An exact match makes the pieces cover the dimension without a gap or a remainder.
  QUORL_CHECK(sum == size, "split failed: sizes sum ", sum, " != dim ", dim, " size ", size);
  return slice_along(*this, dim, sizes);
}

Tensor Tensor::view(Shape shape) const {
  const Shape& own = this->shape();
  for (const long size : shape.dims()) {
    if (size <= 0) {
      shape = own.transform(shape.dims());
      // The loop runs over the sizes of the shape that was just replaced, so it must end here.
      break;
    }
  }
  return Tensor(impl_->view(shape));
}

// Treats sizes of 0 or below as view() does, before the implementation sees the shape.
Tensor Tensor::reshape(Shape shape) const {
  const Shape& own = this->shape();
  for (const long size : shape.dims()) {
    if (size <= 0) {
      shape = own.transform(shape.dims());
      break;
    }
  }
  return Tensor(impl_->reshape(shape));
}

Tensor Tensor::flatten(long start_dim, long end_dim) const {
  const Shape& own = shape();
  const long rank = own.rang();
  start_dim = wrap_dim(start_dim, rank);
  end_dim = wrap_dim(end_dim, rank);
  QUORL_CHECK(start_dim >= 0 && start_dim < rank, "Tensor::flatten failed: start_dim must be in range [0, ",
              rank, "), but got start_dim=", start_dim);
  QUORL_CHECK(end_dim >= 0 && end_dim < rank, "Tensor::flatten failed: end_dim must be in range [0, ", rank,
              "), but got end_dim=", end_dim);
  QUORL_CHECK(start_dim <= end_dim, "Tensor::flatten failed: start_dim cannot come after end_dim");
  if (start_dim == end_dim) return *this;

  // Keeps the sizes before and after the range and multiplies those inside: {2, 3, 4, 5} from 1 to
  // 2 becomes {2, 12, 5}.
  std::vector<long> dims(own.dims().begin(), own.dims().begin() + start_dim);
  long merged = 1;
  for (long dim = start_dim; dim <= end_dim; ++dim) merged *= own.dim(dim);
  dims.push_back(merged);
  dims.insert(dims.end(), own.dims().begin() + end_dim + 1, own.dims().end());
  return Tensor(impl_->reshape(Shape(std::move(dims))));
}

Tensor Tensor::index_select(long dim, const Tensor& index) const {
  checked();
  const TensorProperties& positions = index.checked("index Tensor is not defined!").properties();
  QUORL_CHECK(positions.shape().rang() == 1, "index_select failed: index must be 1-D, got rank ",
              positions.shape().rang());
  // Tested before the conversion to Int32 below, which would hide that the index held fractions.
  QUORL_CHECK(IntegerTypes::contains(positions.dtype()),
              "index_select failed: index must have integer dtype, got ", positions.dtype());
  const long rank = shape().rang();
  dim = wrap_dim(dim, rank);
  QUORL_CHECK(dim >= 0 && dim < rank, "index_select failed: dim out of range, got dim=", dim,
              ", ndims=", rank);

  const long count = positions.shape().dim(0);
  Shape output = shape();
  output.update_dim(dim, count);
  // For shape {2, 3, 4}, dim 1 and 5 positions, the index is viewed as {1, 5, 1} and expanded to
  // the output shape {2, 5, 4}.
  std::vector<long> along(rank, 1);
  along[dim] = count;
  // Every position off `dim` reads the same index values, at stride 0; nothing is copied here.
  const Tensor spread = index.to(dtype_t::Int32).reshape(Shape(std::move(along))).expand(output);
  return gather_fwd(*this, dim, spread);
}

// Accepts an index with several dimensions, whose shape takes the place of the first dimension.
// For shape {10, 4} and a {2, 3} index, 6 rows are selected as {6, 4} and reshaped to {2, 3, 4}.
Tensor Tensor::index_select_leading(const Tensor& index) const {
  const Tensor positions = index.to(dtype_t::Int32).contiguous();
  const long count = positions.shape().numel();
  const Tensor rows = index_select(0, positions.reshape(Shape{count}));
  std::vector<long> dims = positions.shape().dims();
  dims.insert(dims.end(), shape().dims().begin() + 1, shape().dims().end());
  return rows.reshape(Shape(std::move(dims)));
}

Tensor Tensor::mask_select_leading(const Tensor& mask) const {
  QUORL_CHECK(mask.dtype() == dtype_t::Bool, "masked indexing failed: mask must have Bool dtype, got ",
              mask.dtype());
  const Shape& own = shape();
  const Shape& leading = mask.shape();
  const long rank = own.rang();
  const long mask_rank = leading.rang();
  QUORL_CHECK(mask_rank <= rank, "masked indexing failed: mask rank ", mask_rank, " exceeds input rank ",
              rank);
  for (long dim = 0; dim < mask_rank; ++dim) {
    // Sizes must be equal; a mask dimension of size 1 is not stretched.
    QUORL_CHECK(leading.dim(dim) == own.dim(dim), "masked indexing failed: mask dim ", dim, " size ",
                leading.dim(dim), " != input dim size ", own.dim(dim));
  }

  // The output shape depends on how many mask elements are true, so the count is brought to the
  // host. As Int32 each true element adds 1.
  const long count = mask.to(dtype_t::Int32).sum().cpu().item<int>();
  std::vector<long> dims{count};
  dims.insert(dims.end(), own.dims().begin() + mask_rank, own.dims().end());
  // A count of 0 fails here: no tensor has a dimension of size 0.
  const Shape output(std::move(dims));

  // Trailing dimensions of size 1 let the mask expand over the rest of the shape. For {2, 3, 4}
  // and a {2, 3} mask with 5 true elements, each one selects 4 values, and the 20 selected fill
  // the output shape {5, 4}.
  Tensor widened = mask;
  for (long dim = mask_rank; dim < rank; ++dim) widened = widened.unsqueeze(-1);
  return masked_select_fwd(*this, widened.expand(own)).reshape(output);
}

}  // namespace quorl
