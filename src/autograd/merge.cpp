/*
 * Joins Variables along a dimension and cuts them apart, with gradients taking the reverse path.
 * `stack` reduces to `cat`, while `chunk` and the equal-size `split` work out a size list for the
 * `split` that takes one. The backward step of `cat` hands each input its slice of the gradient;
 * each piece of a split adds its gradient to its own range of the input.
 */
#include <string>

#include "quorl/autograd/variable.h"

namespace quorl {
namespace {

// A count up to 2^64 sizes below 2^63 fits; printed exactly when it leaves `long`.
std::string to_text(unsigned __int128 value) {
  std::string digits;
  // The loop body runs at least once, so zero prints as "0". Remainders come lowest digit first,
  // hence the insertion at the front.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// How many pieces of `piece` cover `size`, without forming size + piece - 1.
long pieces_of(long size, long piece) { return size / piece + (size % piece != 0 ? 1 : 0); }

// Every piece is full except perhaps the last: size 10 in pieces of 4 gives a count of 3 and sizes
// 4, 4, 2. Size 0 gives an empty list, where `back()` would be invalid. `piece` must be positive,
// as it is a divisor.
std::vector<long> equal_sizes(long size, long piece) {
  const long count = pieces_of(size, piece);
  std::vector<long> sizes(static_cast<std::size_t>(count), piece);
  if (count > 0) sizes.back() = size - piece * (count - 1);
  return sizes;
}

}  // namespace

Variable cat(const std::vector<Variable>& inputs, long dim) {
  QUORL_CHECK(!inputs.empty(), "cat failed: empty tensor list");
  const long rank = inputs.front().data().shape().rang();
  const long d = dim < 0 ? dim + rank : dim;
  QUORL_CHECK(d >= 0 && d < rank, "cat failed: dim out of range, rang=", rank, ", dim=", d);
  std::vector<Tensor> tensors;
  tensors.reserve(inputs.size());
  for (const Variable& input : inputs) tensors.push_back(input.data());
  const Tensor out = Tensor::cat(tensors, d);
  std::vector<long> sizes;
  sizes.reserve(inputs.size());
  for (const Tensor& tensor : tensors) sizes.push_back(tensor.shape().dims()[static_cast<std::size_t>(d)]);
  return make_result("cat", out, inputs, [inputs, d, sizes](const Tensor& g) {
    long offset = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].requires_grad()) inputs[i].add_grad(detail::slice_of(g, d, offset, sizes[i]));
      // Advances past inputs that need no gradient too, or later ones would get the wrong slice.
      // With sizes 2 and 3, the second input starts at offset 2.
      offset += sizes[i];
    }
  });
}

Variable stack(const std::vector<Variable>& inputs, long dim) {
  QUORL_CHECK(!inputs.empty(), "stack failed: empty tensor list");
  const long rank = inputs.front().data().shape().rang();
  // The result has one more dimension than the inputs, so -1 means a new last one: rank 2 gives d
  // = 2, which the check allows.
  const long d = dim < 0 ? dim + rank + 1 : dim;
  QUORL_CHECK(d >= 0 && d <= rank, "stack failed: dim out of range, rang=", rank, ", dim=", d);
  std::vector<Variable> unsqueezed;
  unsqueezed.reserve(inputs.size());
  for (const Variable& input : inputs) unsqueezed.push_back(input.unsqueeze(d));
  return cat(unsqueezed, d);
}

std::vector<Variable> split(const Variable& x, const std::vector<long>& sizes, long dim) {
  QUORL_CHECK(x.defined(), "split failed: undefined variable");
  const Tensor& data = x.data();
  const long rank = data.shape().rang();
  const long d = dim < 0 ? dim + rank : dim;
  QUORL_CHECK(d >= 0 && d < rank, "split failed: dim out of range, rang=", rank, ", dim=", d);
  // A 64-bit sum could wrap and match by accident: 2^63 - 1 twice plus 2 is 2^64, which would
  // become 0.
  unsigned __int128 total = 0;
  for (const long size : sizes) {
    QUORL_CHECK(size >= 0, "split failed: negative size ", size);
    total += static_cast<unsigned long>(size);
  }
  const long length = data.shape().dims()[static_cast<std::size_t>(d)];
  QUORL_CHECK(total == static_cast<unsigned long>(length), "split failed: sizes sum ", to_text(total),
              " != dim ", d, " size ", length);

  std::vector<Variable> pieces;
  pieces.reserve(sizes.size());
  long start = 0;
  for (const long size : sizes) {
    const Tensor piece = detail::slice_of(data, d, start, size).contiguous();
    // `start` is captured by value, so each piece keeps its own offset when the loop moves on.
    pieces.push_back(make_result("split", piece, {x}, [x, d, start](const Tensor& g) {
      // Only this piece's range of the input's gradient changes.
      if (x.requires_grad()) x.add_grad(g, d, start);
    }));
    start += size;
  }
  return pieces;
}

std::vector<Variable> split(const Variable& x, long split_size, long dim) {
  QUORL_CHECK(x.defined(), "split failed: undefined variable");
  QUORL_CHECK(split_size >= 1, "split failed: split_size must be positive, got ", split_size);
  const long rank = x.data().shape().rang();
  const long d = dim < 0 ? dim + rank : dim;
  QUORL_CHECK(d >= 0 && d < rank, "split failed: dim out of range, rang=", rank, ", dim=", dim);
  return split(x, equal_sizes(x.data().shape().dims()[static_cast<std::size_t>(d)], split_size), d);
}

std::vector<Variable> chunk(const Variable& x, long n, long dim) {
  QUORL_CHECK(x.defined(), "chunk failed: undefined variable");
  QUORL_CHECK(n >= 1, "chunk failed: n must be positive, got ", n);
  const long rank = x.data().shape().rang();
  const long d = dim < 0 ? dim + rank : dim;
  QUORL_CHECK(d >= 0 && d < rank, "chunk failed: dim out of range, rang=", rank, ", dim=", dim);
  const long size = x.data().shape().dims()[static_cast<std::size_t>(d)];
  // Size 0 would make the piece length 0, and `equal_sizes` would then divide by zero.
  QUORL_CHECK(size != 0, "chunk failed: cannot chunk a tensor of size 0");
  // Rounding the piece length up can yield fewer than n chunks: size 5 with n = 4 gives length 2
  // and the sizes 2, 2, 1.
  return split(x, equal_sizes(size, pieces_of(size, n)), d);
}

std::vector<Variable> Variable::chunk(long n, long dim) const { return quorl::chunk(*this, n, dim); }

std::vector<Variable> Variable::split(long split_size, long dim) const {
  return quorl::split(*this, split_size, dim);
}

std::vector<Variable> Variable::split(const std::vector<long>& sizes, long dim) const {
  return quorl::split(*this, sizes, dim);
}

}  // namespace quorl
