// Programs of view, index and copy operations on CPU tensors, decoded from the input and run beside a model
// that knows nothing of strides: for every element of a tensor, in row-major order, it keeps the position
// in its storage that the element shows, and for every storage its values. Each operation either throws
// `Exception` or gives what the model gives; a write that throws writes nothing.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "input_bytes.h"
#include "memory_file.h"
#include "quorl/quorl.h"

namespace {

using quorl::Shape;
using quorl::Tensor;
using quorl::fuzz::fail;
namespace ix = quorl::indexing;

// Larger results still have their shape and storage checked, but their positions are not compared
// and they are not kept as views, because the model holds one entry for each element and check_all
// reads every kept view after each operation.
constexpr long kMaxKeptElements = 4096;
// Four live views are enough for operations to meet views of the same storage, while old ones are
// still replaced quickly.
constexpr std::size_t kSlots = 4;
// Bounds the work for one input, since the full check after each operation costs far more than
// decoding the operation.
constexpr int kMaxOps = 48;
// Every element type that copies take; the model's values stay small enough for all of them.
constexpr std::array<quorl::dtype_t, 6> kTypes = {quorl::dtype_t::Float32, quorl::dtype_t::Float64,
                                                  quorl::dtype_t::Int32,   quorl::dtype_t::UInt32,
                                                  quorl::dtype_t::Int8,    quorl::dtype_t::UInt8};
// Initial, filled and scatter_ values are taken modulo this, so they run from 0 to 119 and stay
// under 127, the largest Int8. They are whole numbers, so a float holds them exactly and
// comparisons can use equality.
constexpr long kValueRange = 120;

class Program : public quorl::fuzz::InputBytes {
 public:
  using InputBytes::InputBytes;
  // Mostly a small size, sometimes one of the values that break careless arithmetic.
  long size() {
    // The shifts need a 64-bit long: 1L << 40 does not exist in a 32-bit one.
    static constexpr std::array<long, 8> kOdd = {0, -1, -2, LONG_MAX, LONG_MIN, 1L << 31, 1L << 40, 1L << 16};
    const std::uint8_t b = byte();
    // Bytes 0 to 239 give sizes 1 to 6. The 16 bytes from 240 up go through the table twice: 240
    // gives 0, 241 gives -1, 247 gives 65536, and 248 gives 0 again.
    return b < 240 ? 1 + b % 6 : kOdd[b % kOdd.size()];
  }
  // A dimension or position, mostly near the valid range.
  long position() {
    const std::uint8_t b = byte();
    // Only four bytes reach the extremes: 253 and 255 give LONG_MAX, 252 and 254 give LONG_MIN.
    // All others give -8 to 8, which lies in or just outside the dimensions and sizes used here.
    if (b >= 252) return b & 1 ? LONG_MAX : LONG_MIN;
    return static_cast<long>(b % 17) - 8;
  }
};

// The number of elements, or -1 if a size is below 1 or the product overflows. No dimensions give
// 1, the count of a scalar. Callers use the -1 both as "impossible shape" and, in for_each_index,
// as a loop that does not run.
long numel_of(const std::vector<long>& dims) {
  long n = 1;
  for (const long d : dims)
    if (d < 1 || __builtin_mul_overflow(n, d, &n)) return -1;
  return n;
}

// Every multi-index of `dims` in row-major order.
template <class F>
void for_each_index(const std::vector<long>& dims, F&& f) {
  // Empty `dims` still give one call, with an empty index, which is right for a scalar.
  std::vector<long> index(dims.size(), 0);
  const long count = numel_of(dims);
  for (long n = 0; n < count; ++n) {
    f(index);
    // Counts like an odometer: the last dimension steps first, and one that reaches its size
    // returns to 0 and carries to the left. For sizes [2, 3] the order is (0,0), (0,1), (0,2),
    // (1,0) and so on.
    for (long d = static_cast<long>(dims.size()) - 1; d >= 0 && ++index[d] == dims[d]; --d) index[d] = 0;
  }
}

// The row-major number of a multi-index, which is also its turn in for_each_index. For sizes [2,
// 3] and index (1, 2): 0 * 2 + 1 = 1, then 1 * 3 + 2 = 5. The index must lie inside `dims`;
// nothing checks it here.
long ravel(const std::vector<long>& dims, const std::vector<long>& index) {
  long flat = 0;
  for (std::size_t d = 0; d < dims.size(); ++d) flat = flat * dims[d] + index[d];
  return flat;
}

// Counts negative dimensions from the end: with rank 3, -1 becomes 2 and -4 or 3 gives nothing.
// The range test comes before the addition, so LONG_MIN and LONG_MAX are refused without any
// arithmetic on them.
std::optional<long> normal_dim(long dim, long rank) {
  if (dim < -rank || dim >= rank) return std::nullopt;
  return dim < 0 ? dim + rank : dim;
}

// Bad arguments throw `Exception`; a position or dimension outside a shape may also throw
// `std::out_of_range`, which the indexing calls document. Anything else is a fault.
void refusal(const std::exception& e) {
  if (dynamic_cast<const quorl::Exception*>(&e) == nullptr &&
      dynamic_cast<const std::out_of_range*>(&e) == nullptr)
    fail(std::string("a refusal that is neither Exception nor std::out_of_range: ") + e.what());
}

std::string text(const std::vector<long>& dims) {
  std::string out = "[";
  for (const long d : dims) out += (out.size() > 1 ? ", " : "") + std::to_string(d);
  return out + "]";
}

// A buffer and what the model says it holds. Every operation that writes through a view must also
// update `values`, or the next check_all reports a difference.
struct Storage {
  Tensor base;  // dense, from the start of the buffer
  std::vector<float> values;
};

struct View {
  Tensor tensor;
  // An index into the machine's storages, not a pointer, because that vector grows and may move
  // its elements.
  std::size_t storage;
  std::vector<long> dims;
  // Entry i belongs to the i-th element in row-major order and indexes the `values` of the
  // storage, so its length is the product of `dims`.
  std::vector<long> positions;
  bool repeats = false;  // some element shows the same position as another (after expand)
};

// What an operation should give, from the model alone.
struct Expected {
  std::vector<long> dims;
  std::vector<long> positions;  // into the source's storage
  bool repeats = false;
};

// Builds the expected result of an operation that only rearranges elements. `source` turns a
// multi-index of the result into one of `v`, and the position shown there is taken over. One entry
// is made for each element of `dims`, so callers must bound the count first.
Expected remap(const View& v, std::vector<long> dims, const auto& source) {
  Expected e{std::move(dims), {}, v.repeats};
  for_each_index(e.dims, [&](const std::vector<long>& out) {
    e.positions.push_back(v.positions[static_cast<std::size_t>(ravel(v.dims, source(out)))]);
  });
  return e;
}

// The start of the buffer, not the tensor's first element; readers add the offset themselves. Two
// tensors are taken to share storage when these pointers are equal. The cast is valid only for CPU
// tensors.
const void* storage_start(const Tensor& t) {
  return static_cast<const quorl::cpu::TensorImpl&>(*t.impl()).data();
}

// Runs the decoded program on real tensors and on the model together. Each operation works out its
// expected result from the model, compares it, and then hands the result to keep, so that later
// operations build on earlier ones.
class Machine {
 public:
  explicit Machine(Program& program) : p_(program) {}

  void run() {
    // Must come first: pick takes a byte modulo the number of views, which would be a division by
    // zero with none.
    start();
    for (int op = 0; op < kMaxOps && !p_.done(); ++op) {
      step();
      // Checking after every operation ties a difference to the operation that caused it, even if
      // it damaged a storage other than its own.
      check_all();
    }
  }

 private:
  void start() {
    std::vector<long> dims(static_cast<std::size_t>(p_.in(1, 4)));
    for (long& d : dims) d = p_.in(1, 5);
    const long n = numel_of(dims);
    const quorl::dtype_t dtype = kTypes[p_.byte() % kTypes.size()];
    Storage s;
    // Each element starts with its own position as its value, up to 119; position 120 starts again
    // at 0. Distinct values make a misplaced element visible.
    for (long i = 0; i < n; ++i) s.values.push_back(static_cast<float>(i % kValueRange));
    quorl::for_dtype(dtype, [&]<class T>() {
      // Bool is not among the types above; a vector of it has no data().
      using Element = std::conditional_t<std::is_same_v<T, bool>, unsigned char, T>;
      const std::vector<Element> elements(s.values.begin(), s.values.end());
      s.base =
          Tensor::from_blob(elements.data(), quorl::TensorProperties(Shape{n}, quorl::device_t::CPU, dtype));
    });
    storages_.push_back(s);
    std::vector<long> positions(static_cast<std::size_t>(n));
    std::iota(positions.begin(), positions.end(), 0L);
    views_.push_back(View{s.base.view(Shape(dims)), 0, dims, positions});
  }

  // The reference points into the vector of views, so it is good only until the next keep, which
  // may replace the slot or move the whole vector.
  View& pick() { return views_[p_.byte() % views_.size()]; }

  // The elements as the model has them, in row-major order, without touching the tensor.
  std::vector<float> values_of(const View& v) const {
    std::vector<float> out;
    out.reserve(v.positions.size());
    for (const long pos : v.positions)
      out.push_back(storages_[v.storage].values[static_cast<std::size_t>(pos)]);
    return out;
  }

  // The tensor's elements in row-major order, read through its own strides.
  static std::vector<float> read(const Tensor& t) {
    std::vector<float> out;
    const auto& props = t.properties();
    quorl::for_dtype(t.dtype(), [&]<class T>() {
      const T* data = static_cast<const T*>(storage_start(t));
      for_each_index(props.shape().dims(), [&](const std::vector<long>& index) {
        // An element lies at the offset plus the sum of index times stride. With offset 0 and
        // strides [3, 1], index (1, 2) is at 1 * 3 + 2 * 1 = 5. The result is in elements, not
        // bytes, as `data` has the element type.
        long pos = props.offset();
        for (std::size_t d = 0; d < index.size(); ++d) pos += index[d] * props.strides()[d];
        out.push_back(static_cast<float>(data[pos]));
      });
    });
    return out;
  }

  // The same walk as read but without loading data, so a wrong layout is found even where the
  // values happen to be equal.
  static std::vector<long> positions_of(const Tensor& t) {
    std::vector<long> out;
    const auto& props = t.properties();
    for_each_index(props.shape().dims(), [&](const std::vector<long>& index) {
      long pos = props.offset();
      for (std::size_t d = 0; d < index.size(); ++d) pos += index[d] * props.strides()[d];
      out.push_back(pos);
    });
    return out;
  }

  void check_all() const {
    // Storages are not removed when their last view is replaced, so those that no view refers to
    // are skipped rather than read again each time.
    std::vector<bool> referenced(storages_.size());
    for (const View& v : views_) referenced[v.storage] = true;
    for (std::size_t i = 0; i < storages_.size(); ++i)
      if (referenced[i] && read(storages_[i].base) != storages_[i].values)
        fail("a storage differs from the model");
    for (const View& v : views_) {
      if (v.tensor.shape().dims() != v.dims) fail("a view's shape differs from the model");
      if (v.tensor.contiguous().shape().dims() != v.dims) fail("contiguous() changed the shape");
      if (read(v.tensor.contiguous()) != values_of(v)) fail("contiguous() differs from the model");
    }
  }

  void keep(View v) {
    // Views without dimensions are checked by the accept functions but not kept. A storage already
    // added for one stays in the list, unreferenced.
    if (v.dims.empty() || static_cast<long>(v.positions.size()) > kMaxKeptElements) return;
    if (views_.size() < kSlots)
      views_.push_back(std::move(v));
    else
      views_[p_.byte() % kSlots] = std::move(v);
  }

  // A view must show exactly the positions of the model in the source's storage.
  void accept_view(const View& source, const Tensor& result, Expected e, const char* what) {
    if (result.shape().dims() != e.dims) fail(std::string(what) + ": shape differs from the model");
    if (storage_start(result) != storage_start(source.tensor)) fail(std::string(what) + ": not a view");
    // Must stay ahead of the comparison below, since positions_of makes an entry for each element
    // of the result.
    if (numel_of(e.dims) > kMaxKeptElements) return;
    if (positions_of(result) != e.positions) fail(std::string(what) + ": positions differ from the model");
    keep(View{result, source.storage, std::move(e.dims), std::move(e.positions), e.repeats});
  }

  // A view or a new tensor, with the model's values either way.
  void accept_any(const View& source, const Tensor& result, Expected e, const char* what) {
    // If the operation chose to return a view, the stricter check of positions applies; equal
    // values alone would not show that it looks at the right places.
    if (storage_start(result) == storage_start(source.tensor)) return accept_view(source, result, e, what);
    if (result.shape().dims() != e.dims) fail(std::string(what) + ": shape differs from the model");
    std::vector<float> expected;
    for (const long pos : e.positions)
      expected.push_back(storages_[source.storage].values[static_cast<std::size_t>(pos)]);
    if (read(result) != expected) fail(std::string(what) + ": values differ from the model");
    // Storage::base must be dense from the start of its buffer, as its values are compared in
    // buffer order. A result laid out otherwise has been checked and is dropped.
    if (!result.properties().is_dense()) return;
    const long n = numel_of(e.dims);
    if (n > kMaxKeptElements) return;
    storages_.push_back(Storage{result, expected});
    // The new buffer holds the elements in row-major order, so element i shows position i.
    // `repeats` stays false even if the source repeated, because each element now has its own
    // place.
    std::vector<long> positions(static_cast<std::size_t>(n));
    std::iota(positions.begin(), positions.end(), 0L);
    keep(View{result, storages_.size() - 1, std::move(e.dims), std::move(positions)});
  }

  std::vector<long> decode_dims(long max_rank) {
    std::vector<long> dims(static_cast<std::size_t>(p_.in(0, max_rank)));
    for (long& d : dims) d = p_.size();
    return dims;
  }

  // The dimensions a view or reshape should give, with one negative size inferred; nothing for anything else.
  static std::optional<std::vector<long>> shape_for(std::vector<long> dims, long numel) {
    long known = 1;
    long inferred = -1;
    for (std::size_t d = 0; d < dims.size(); ++d) {
      if (dims[d] < 0 && inferred < 0) {
        inferred = static_cast<long>(d);
      } else if (dims[d] < 1 || __builtin_mul_overflow(known, dims[d], &known)) {
        return std::nullopt;
      }
    }
    if (inferred >= 0) {
      if (numel % known != 0) return std::nullopt;
      dims[static_cast<std::size_t>(inferred)] = numel / known;
    }
    // Catches shapes without an inferred size whose product is wrong, such as [4] for 6 elements.
    // No dimensions count as 1, so they fit only a tensor with one element.
    if (numel_of(dims) != numel) return std::nullopt;
    return dims;
  }

  void step() {
    // A copy and not a reference, because the accept functions below end in keep, which may
    // overwrite or move the slot that was picked.
    View v = pick();
    const long rank = static_cast<long>(v.dims.size());
    switch (p_.byte() % 15) {
      case 0:
      case 1: {
        const bool reshape = p_.byte() & 1;
        const std::vector<long> dims = decode_dims(5);
        const auto expected = shape_for(dims, numel_of(v.dims));
        Tensor result;
        try {
          result = reshape ? v.tensor.reshape(Shape(dims)) : v.tensor.view(Shape(dims));
        } catch (const std::exception& e) {
          refusal(e);
          // Other negative sizes than -1 may overflow the count of the shape that holds them.
          const bool plain = std::all_of(dims.begin(), dims.end(), [](long d) { return d >= 1 || d == -1; });
          // Only reshape is required to succeed on a fitting shape. A view may be refused because
          // the strides do not allow it, so its refusal is checked only for the type of the
          // exception.
          if (reshape && expected && plain && !dims.empty())
            fail("reshape of " + text(v.dims) + " to " + text(dims) + " threw: " + e.what());
          return;
        }
        if (!expected)
          fail("view or reshape of " + text(v.dims) + " to " + text(dims) + " succeeded as " +
               text(result.shape().dims()));
        Expected e{*expected, v.positions, v.repeats};
        if (reshape)
          accept_any(v, result, e, "reshape");
        else
          accept_view(v, result, e, "view");
        return;
      }
      case 2: {
        // Separate declarators are evaluated from left to right, so the first byte goes to `a`
        // with every compiler. Two reads as arguments of one call would have no such order.
        const long a = p_.position(), b = p_.position();
        Tensor result;
        try {
          result = v.tensor.transpose(a, b);
        } catch (const std::exception& e) {
          refusal(e);
          if (normal_dim(a, rank) && normal_dim(b, rank)) fail("transpose of valid dimensions threw");
          return;
        }
        const auto na = normal_dim(a, rank), nb = normal_dim(b, rank);
        if (!na || !nb) fail("transpose of a dimension outside the rank succeeded");
        std::vector<long> order(static_cast<std::size_t>(rank));
        std::iota(order.begin(), order.end(), 0L);
        std::swap(order[*na], order[*nb]);
        accept_view(v, result, permuted(v, order), "transpose");
        return;
      }
      case 3: {
        std::vector<long> order(static_cast<std::size_t>(rank));
        if (p_.byte() & 1) {
          for (long& d : order) d = p_.position();
        } else {
          std::iota(order.begin(), order.end(), 0L);
          // A shuffle driven by the input gives a true permutation each time. Independent
          // positions, as in the other branch, would seldom form one and would mostly test
          // refusals.
          for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[p_.byte() % i]);
        }
        // One value in eight adds a dimension too many, to test a list of the wrong length.
        if (p_.byte() % 8 == 0) order.push_back(p_.position());
        Tensor result;
        std::vector<long> normal;
        std::set<long> seen;
        for (const long d : order) {
          const auto n = normal_dim(d, rank);
          // Keeps only dimensions that are in range and not seen before. With rank 3, [-1, 0, 1]
          // becomes [2, 0, 1], but [2, -1, 0] becomes [2, 0] and is too short to be valid. The
          // length of `order` is tested as well, because [0, 1, 2, 2] would also leave three.
          if (n && seen.insert(*n).second) normal.push_back(*n);
        }
        const bool valid =
            static_cast<long>(normal.size()) == rank && static_cast<long>(order.size()) == rank;
        try {
          result = v.tensor.permute(order);
        } catch (const std::exception& e) {
          refusal(e);
          if (valid) fail("permute by a permutation threw");
          return;
        }
        if (!valid) fail("permute by something other than a permutation succeeded");
        accept_view(v, result, permuted(v, normal), "permute");
        return;
      }
      case 4: {
        std::vector<long> target = v.dims;
        for (long& d : target)
          if (p_.byte() % 3 == 0) d = p_.byte() & 1 ? p_.size() : -1;
        // Of the values 0, 1 and 2, only 2 adds a new leading size.
        for (long lead = p_.in(0, 2) - 1; lead > 0; --lead) target.insert(target.begin(), p_.size());
        Tensor result;
        try {
          result = v.tensor.expand(Shape(target));
        } catch (const std::exception& e) {
          refusal(e);
          return;
        }
        // The rule: leading sizes are new, -1 keeps a size, a size of 1 may grow, others must match.
        const std::size_t lead = target.size() - v.dims.size();
        std::vector<long> dims = target;
        bool valid = target.size() >= v.dims.size();
        for (std::size_t d = 0; valid && d < target.size(); ++d) {
          if (d < lead) {
            valid = target[d] >= 1;
          } else if (target[d] == -1) {
            dims[d] = v.dims[d - lead];
          } else {
            // From [3, 1] to [2, -1, 4], `lead` is 1: the 2 is new, -1 keeps the 3, and the size
            // of 1 grows to 4, which gives [2, 3, 4].
            valid = target[d] >= 1 && (target[d] == v.dims[d - lead] || v.dims[d - lead] == 1);
          }
        }
        if (!valid || numel_of(dims) < 0) fail("expand to an impossible shape succeeded");
        // Has to come before remap: an expanded size can be as large as 1L << 40, and the model
        // would store a position for each element.
        if (numel_of(dims) > kMaxKeptElements) return;
        Expected e = remap(v, dims, [&](const std::vector<long>& out) {
          std::vector<long> in(out.begin() + static_cast<long>(lead), out.end());
          for (std::size_t d = 0; d < in.size(); ++d)
            if (v.dims[d] == 1) in[d] = 0;
          return in;
        });
        // Expanding can only raise the count, and it does so by showing old positions again, so an
        // unchanged count means that nothing new repeats.
        e.repeats = v.repeats || numel_of(dims) != numel_of(v.dims);
        accept_view(v, result, e, "expand");
        return;
      }
      case 5: {
        const long dim = p_.position();
        Tensor result;
        const auto n = normal_dim(dim, rank);
        try {
          result = v.tensor.squeeze(dim);
        } catch (const std::exception& e) {
          refusal(e);
          if (n && v.dims[*n] == 1) fail("squeeze of a dimension of size 1 threw");
          return;
        }
        if (!n) fail("squeeze of a dimension outside the rank succeeded");
        // For a size other than 1 either outcome is accepted: a refusal above, or here a view with
        // the same shape.
        if (v.dims[*n] != 1) {
          // Anything but a size of 1 stays.
          accept_view(v, result, Expected{v.dims, v.positions, v.repeats}, "squeeze");
          return;
        }
        std::vector<long> dims = v.dims;
        dims.erase(dims.begin() + *n);
        accept_view(v, result, Expected{dims, v.positions, v.repeats}, "squeeze");
        return;
      }
      case 6: {
        const long dim = p_.position();
        Tensor result;
        // A new dimension has one more valid place than the rank, after the last. With rank 3,
        // both 3 and -1 mean that place.
        const auto n = normal_dim(dim, rank + 1);
        try {
          result = v.tensor.unsqueeze(dim);
        } catch (const std::exception& e) {
          refusal(e);
          if (n) fail("unsqueeze at a valid position threw");
          return;
        }
        if (!n) fail("unsqueeze outside the rank succeeded");
        std::vector<long> dims = v.dims;
        dims.insert(dims.begin() + *n, 1);
        accept_view(v, result, Expected{dims, v.positions, v.repeats}, "unsqueeze");
        return;
      }
      case 7: index(v); return;
      case 8: {
        // May be the same view as `v` or share its storage, which is how overlapping copies arise.
        // The reference is good here because copy does not call keep.
        View& dst = pick();
        copy(dst, v);
        return;
      }
      case 9: {
        const auto value = static_cast<float>(p_.byte() % kValueRange);
        Tensor target = v.tensor;
        // Not inside a try, so an exception from fill ends the run as a failure. In a repeating
        // view every write carries the same value, so the order of writes does not matter.
        quorl::fill(target, value);
        for (const long pos : v.positions) storages_[v.storage].values[static_cast<std::size_t>(pos)] = value;
        return;
      }
      case 10: select(v); return;
      case 11: split(v); return;
      case 12: flatten(v); return;
      case 13: scatter(v); return;
      default:
        if (p_.byte() & 1) {
          accept_any(v, v.tensor.contiguous(), Expected{v.dims, v.positions, v.repeats}, "contiguous");
        } else {
          const Tensor copy = v.tensor.clone();
          // accept_any would be content with a view, so sharing has to be ruled out here.
          if (storage_start(copy) == storage_start(v.tensor)) fail("clone shares its storage");
          accept_any(v, copy, Expected{v.dims, v.positions, v.repeats}, "clone");
        }
        return;
    }
  }

  // One piece of split or chunk: the positions from `start` on, `length` of them, along `dim`.
  void split(const View& v) {
    const long rank = static_cast<long>(v.dims.size());
    const long dim = p_.position();
    const long amount = p_.byte() % 4 == 0 ? p_.size() : p_.in(1, 6);
    const bool chunk = p_.byte() & 1;
    std::vector<Tensor> pieces;
    try {
      pieces = chunk ? v.tensor.chunk(amount, dim) : v.tensor.split(amount, dim);
    } catch (const std::exception& e) {
      refusal(e);
      const auto n = normal_dim(dim, rank);
      if (n && amount >= 1) fail("split or chunk of a valid dimension threw: " + std::string(e.what()));
      return;
    }
    const auto n = normal_dim(dim, rank);
    if (!n || amount < 1) fail("split or chunk with a bad dimension or amount succeeded");
    const long size = v.dims[static_cast<std::size_t>(*n)];
    // Pieces of one size but the last; chunk chooses that size to give at most `amount` pieces.
    const long piece = chunk ? (size - 1) / amount + 1 : amount;
    if (static_cast<long>(pieces.size()) != (size - 1) / piece + 1) fail("split or chunk gave another count");
    // One piece, chosen by the input, is compared and kept; for the others only their number is
    // checked.
    const std::size_t k = p_.byte() % pieces.size();
    const long start = static_cast<long>(k) * piece;
    std::vector<long> dims = v.dims;
    dims[static_cast<std::size_t>(*n)] = std::min(piece, size - start);
    accept_view(v, pieces[k],
                remap(v, dims,
                      [&](std::vector<long> out) {
                        out[static_cast<std::size_t>(*n)] += start;
                        return out;
                      }),
                "split");
  }

  void flatten(const View& v) {
    const long rank = static_cast<long>(v.dims.size());
    const long first = p_.position(), last = p_.position();
    Tensor result;
    const auto a = normal_dim(first, rank), b = normal_dim(last, rank);
    try {
      result = v.tensor.flatten(first, last);
    } catch (const std::exception& e) {
      refusal(e);
      if (a && b && *a <= *b) fail("flatten of a valid range threw: " + std::string(e.what()));
      return;
    }
    if (!a || !b || *a > *b) fail("flatten of a bad range succeeded");
    std::vector<long> dims(v.dims.begin(), v.dims.begin() + *a);
    // Both ends are included: flattening [2, 3, 4] from 1 to 2 gives [2, 12]. The order of
    // elements does not change, so the view's positions are used as they are.
    dims.push_back(numel_of(std::vector<long>(v.dims.begin() + *a, v.dims.begin() + *b + 1)));
    dims.insert(dims.end(), v.dims.begin() + *b + 1, v.dims.end());
    accept_any(v, result, Expected{dims, v.positions, v.repeats}, "flatten");
  }

  static Expected permuted(const View& v, const std::vector<long>& order) {
    std::vector<long> dims;
    for (const long d : order) dims.push_back(v.dims[static_cast<std::size_t>(d)]);
    return remap(v, dims, [&](const std::vector<long>& out) {
      std::vector<long> in(out.size());
      // Dimension i of the result is dimension order[i] of the source, so the index is put back
      // the same way. For sizes [4, 5, 6] and order [2, 0, 1] the result is [6, 4, 5], and its
      // index (a, b, c) comes from (b, c, a).
      for (std::size_t i = 0; i < order.size(); ++i) in[static_cast<std::size_t>(order[i])] = out[i];
      return in;
    });
  }

  // The positions a slice selects, by the documented rule.
  static std::vector<long> slice_positions(long n, std::optional<long> start, std::optional<long> stop,
                                           long step) {
    std::vector<long> selected;
    if (step > 0) {
      long b = start ? (*start < 0 ? *start + n : *start) : 0;
      b = std::clamp(b, 0L, n);
      const long e = stop ? (*stop < 0 ? *stop + n : *stop) : n;
      // With n = 5, start 1, no stop and step 2 this selects 1 and 3. A stop past the end is cut
      // to n.
      for (long i = b; i < std::min(e, n);) {
        selected.push_back(i);
        // A step of LONG_MAX from position 1 would overflow; the next position would be far
        // outside anyway, so the walk ends.
        if (__builtin_add_overflow(i, step, &i)) break;
      }
    } else {
      long b = start ? (*start < 0 ? *start + n : std::min(*start, n - 1)) : n - 1;
      b = std::max(b, 0L);
      // Going down, a negative stop is not counted from the end as it is going up: it becomes -1,
      // so the walk runs through position 0. With n = 5, no start and step -2 it selects 4, 2 and
      // 0.
      const long e = stop ? (*stop >= n ? n - 1 : std::max(*stop, -1L)) : -1;
      for (long i = b; i > e;) {
        selected.push_back(i);
        if (__builtin_add_overflow(i, step, &i)) break;
      }
    }
    return selected;
  }

  void index(const View& v) {
    const long rank = static_cast<long>(v.dims.size());
    // One more item than the rank is possible, so lists that are too long get tested as well.
    std::vector<ix::Item> items(static_cast<std::size_t>(p_.in(0, rank + 1)));
    for (ix::Item& item : items) {
      switch (p_.byte() % 6) {
        case 0:
        case 1: item = ix::Index{p_.position()}; break;
        case 2: item = ix::Ellipsis{}; break;
        case 3: item = ix::None{}; break;
        default: {
          ix::Slice s;
          if (p_.byte() & 1) s.start = p_.position();
          if (p_.byte() & 1) s.stop = p_.position();
          s.step = p_.position();
          item = s;
        }
      }
    }
    Tensor result;
    try {
      result = v.tensor.index(items);
    } catch (const std::exception& e) {
      refusal(e);
      return;
    }
    // Succeeded, so the list must have been valid; the model walks it.
    long consumed = 0, ellipses = 0;
    for (const ix::Item& item : items) {
      // Only an Index or a Slice uses up a dimension of the source. The total is needed before the
      // walk, to know how many dimensions an Ellipsis stands for.
      consumed += std::holds_alternative<ix::Index>(item) || std::holds_alternative<ix::Slice>(item);
      ellipses += std::holds_alternative<ix::Ellipsis>(item);
    }
    if (consumed > rank || ellipses > 1) fail("index with too many items succeeded");
    Expected current{v.dims, v.positions, v.repeats};
    // Carries the result of the items so far, since remap reads from a View. Each item is applied
    // to what the previous ones left, with `d` the next dimension to handle in that partial
    // result.
    View walking = v;
    long d = 0;
    for (const ix::Item& item : items) {
      walking.dims = current.dims;
      walking.positions = current.positions;
      if (std::holds_alternative<ix::Ellipsis>(item)) {
        // With rank 3 and the list (Ellipsis, Index), one dimension is consumed, so the Ellipsis
        // passes over 2 and the Index applies to the last.
        d += rank - consumed;
      } else if (const auto* slice = std::get_if<ix::Slice>(&item)) {
        const long n = current.dims[static_cast<std::size_t>(d)];
        // Must precede slice_positions, where a step of 0 would take the downward branch and not
        // move.
        if (slice->step == 0) fail("index with a step of 0 succeeded");
        const std::vector<long> selected = slice_positions(n, slice->start, slice->stop, slice->step);
        if (selected.empty()) fail("index with an empty slice succeeded");
        std::vector<long> dims = current.dims;
        dims[static_cast<std::size_t>(d)] = static_cast<long>(selected.size());
        const long at = d;
        current = remap(walking, dims, [&](std::vector<long> out) {
          out[static_cast<std::size_t>(at)] =
              selected[static_cast<std::size_t>(out[static_cast<std::size_t>(at)])];
          return out;
        });
        ++d;
      } else if (const auto* index = std::get_if<ix::Index>(&item)) {
        const long n = current.dims[static_cast<std::size_t>(d)];
        if (index->position < -n || index->position >= n) fail("index outside its dimension succeeded");
        const long position = index->position < 0 ? index->position + n : index->position;
        std::vector<long> dims = current.dims;
        // The dimension disappears, so `d` is not advanced: it already points at the one that
        // followed. A Slice or None leaves a dimension behind and moves `d` past it.
        dims.erase(dims.begin() + d);
        const long at = d;
        current = remap(walking, dims, [&](std::vector<long> out) {
          out.insert(out.begin() + at, position);
          return out;
        });
      } else {
        std::vector<long> dims = current.dims;
        dims.insert(dims.begin() + d, 1);
        const long at = d;
        current = remap(walking, dims, [&](std::vector<long> out) {
          out.erase(out.begin() + at);
          return out;
        });
        ++d;
      }
    }
    accept_view(v, result, current, "index");
  }

  void copy(View& dst, const View& src) {
    const std::vector<float> before = storages_[dst.storage].values;
    // Taken from the model before anything is written, so overlap between source and target cannot
    // disturb it.
    const std::vector<float> source = values_of(src);
    Tensor target = dst.tensor;
    try {
      target.copy_from(src.tensor);
    } catch (const std::exception& e) {
      refusal(e);
      // A target that shows a position more than once may be refused, so only other targets must
      // accept a source of equal shape.
      if (dst.dims == src.dims && !dst.repeats) fail("copy between views of one shape threw");
      if (read(storages_[dst.storage].base) != before) fail("a copy that threw wrote its target");
      return;
    }
    if (dst.dims != src.dims) fail("copy between views of different shapes succeeded");
    std::vector<float>& values = storages_[dst.storage].values;
    if (!dst.repeats) {
      // Every element as the source was before the copy, even where the two overlap.
      for (std::size_t i = 0; i < source.size(); ++i)
        values[static_cast<std::size_t>(dst.positions[i])] = source[i];
      return;
    }
    // A position shown more than once ends with one of the values written to it.
    const std::vector<float> after = read(storages_[dst.storage].base);
    // For each position of the storage, the values that some element wrote there; an empty set
    // marks a position that must keep its old value. Copying 1, 2, 3 into one element expanded to
    // three allows any of the three.
    std::vector<std::set<float>> allowed(values.size());
    for (std::size_t i = 0; i < source.size(); ++i)
      allowed[static_cast<std::size_t>(dst.positions[i])].insert(source[i]);
    for (std::size_t pos = 0; pos < values.size(); ++pos) {
      if (allowed[pos].empty() ? after[pos] != values[pos] : allowed[pos].count(after[pos]) == 0)
        fail("copy into a repeating view wrote another value");
    }
    // Takes over the value the library chose, so that later checks compare against what is really
    // there.
    values = after;
  }

  Tensor index_tensor(std::vector<long> dims, std::vector<int>& values) {
    values.resize(static_cast<std::size_t>(numel_of(dims)));
    // The remainder changes nothing for -8 to 8, and it brings LONG_MIN and LONG_MAX into the
    // range of an int. `values` stays with the caller, whose model needs the same indices.
    for (int& value : values) value = static_cast<int>(p_.position() % 12);
    return Tensor::from_blob(
        values.data(),
        quorl::TensorProperties(Shape(std::move(dims)), quorl::device_t::CPU, quorl::dtype_t::Int32));
  }

  // index_select or gather with decoded indices, some of them outside the dimension.
  void select(const View& v) {
    const long rank = static_cast<long>(v.dims.size());
    const long dim = p_.position();
    const auto n = normal_dim(dim, rank);
    std::vector<int> values;
    const bool gather = p_.byte() & 1;
    std::vector<long> index_dims;
    if (gather) {
      index_dims = v.dims;
      for (long& d : index_dims) d = p_.in(1, d);
      // Along the chosen dimension the index may be longer or shorter than the tensor; elsewhere
      // it must not exceed it, which the loop above sees to.
      if (n) index_dims[static_cast<std::size_t>(*n)] = p_.in(1, 4);
    } else {
      index_dims = {p_.in(1, 6)};
    }
    const Tensor index = index_tensor(index_dims, values);
    Tensor result;
    try {
      result = gather ? v.tensor.gather(dim, index) : v.tensor.index_select(dim, index);
    } catch (const std::exception& e) {
      refusal(e);
      return;
    }
    if (!n) fail("select along a dimension outside the rank succeeded");
    const long size = v.dims[static_cast<std::size_t>(*n)];
    for (const int i : values)
      if (i < 0 || i >= size) fail("select with an index outside its dimension succeeded");
    std::vector<long> dims = gather ? index_dims : v.dims;
    if (!gather) dims[static_cast<std::size_t>(*n)] = index_dims[0];
    Expected e = remap(v, dims, [&](std::vector<long> out) {
      // gather looks up one index for each element, index_select one for each place along the
      // dimension. For gather along 1 with index sizes [2, 2], result element (1, 0) has k = 2; if
      // values[2] is 2, it shows element (1, 2) of the source.
      const long k = gather ? ravel(index_dims, out) : out[static_cast<std::size_t>(*n)];
      out[static_cast<std::size_t>(*n)] = values[static_cast<std::size_t>(k)];
      return out;
    });
    if (storage_start(result) == storage_start(v.tensor)) fail("select gave a view");
    accept_any(v, result, e, gather ? "gather" : "index_select");
  }

  // scatter_ or scatter_add_ of a new source of the index's shape, with decoded indices.
  void scatter(const View& v) {
    // Several elements of such a view share one position, and the sets and sums below are meant
    // for targets where only the indices make sources meet.
    if (v.repeats) return;
    const long rank = static_cast<long>(v.dims.size());
    const long dim = p_.position();
    const auto n = normal_dim(dim, rank);
    const bool add = p_.byte() & 1;
    std::vector<long> index_dims = v.dims;
    for (long& d : index_dims) d = p_.in(1, d);
    if (n) index_dims[static_cast<std::size_t>(*n)] = p_.in(1, 4);
    std::vector<int> indices;
    const Tensor index = index_tensor(index_dims, indices);
    // Sums stay within Int8 however many sources meet at one position.
    std::vector<float> sources(indices.size());
    for (float& value : sources) value = static_cast<float>(add ? p_.byte() % 2 : p_.byte() % kValueRange);
    Tensor src;
    quorl::for_dtype(v.tensor.dtype(), [&]<class T>() {
      using Element = std::conditional_t<std::is_same_v<T, bool>, unsigned char, T>;
      const std::vector<Element> elements(sources.begin(), sources.end());
      src = Tensor::from_blob(
          elements.data(),
          quorl::TensorProperties(Shape(index_dims), quorl::device_t::CPU, v.tensor.dtype()));
    });
    std::vector<float>& values = storages_[v.storage].values;
    const std::vector<float> before = values;
    Tensor target = v.tensor;
    try {
      if (add)
        target.scatter_add_(dim, index, src);
      else
        target.scatter_(dim, index, src);
    } catch (const std::exception& e) {
      refusal(e);
      // Reads the whole buffer, so a scatter that wrote some elements before it found a bad index
      // is caught.
      if (read(storages_[v.storage].base) != before) fail("a scatter that threw wrote its target");
      return;
    }
    if (!n) fail("scatter along a dimension outside the rank succeeded");
    const long size = v.dims[static_cast<std::size_t>(*n)];
    for (const int i : indices)
      if (i < 0 || i >= size) fail("scatter with an index outside its dimension succeeded");
    // Where several sources meet, scatter_ keeps one of them and scatter_add_ adds them all.
    std::vector<std::set<float>> allowed(values.size());
    std::vector<float> sums = before;
    for_each_index(index_dims, [&](const std::vector<long>& at) {
      const auto k = static_cast<std::size_t>(ravel(index_dims, at));
      std::vector<long> out = at;
      out[static_cast<std::size_t>(*n)] = indices[k];
      // Two steps: ravel gives the number of the element within the view, and the view's positions
      // give its place in the storage. For view sizes [2, 3], dimension 1, index place (1, 0) and
      // index 2, the element is (1, 2), number 5.
      const auto pos = static_cast<std::size_t>(v.positions[static_cast<std::size_t>(ravel(v.dims, out))]);
      allowed[pos].insert(sources[k]);
      sums[pos] += sources[k];
    });
    const std::vector<float> after = read(storages_[v.storage].base);
    // Goes over the whole storage, so positions that no source reached, or that lie outside the
    // view, must still hold their old value.
    for (std::size_t pos = 0; pos < values.size(); ++pos) {
      const bool right =
          add ? after[pos] == sums[pos]
              : (allowed[pos].empty() ? after[pos] == before[pos] : allowed[pos].count(after[pos]) > 0);
      if (!right) fail(add ? "scatter_add_ differs from the model" : "scatter_ differs from the model");
    }
    values = after;
  }

  Program& p_;
  // Only added to, so the index held by each view stays right.
  std::vector<Storage> storages_;
  std::vector<View> views_;
};

}  // namespace

// The entry point that libFuzzer calls for each input. Program and Machine are built anew each
// time, so a result depends on the input alone and can be repeated from it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Program program(data, size);
  Machine machine(program);
  try {
    machine.run();
  } catch (const std::exception& e) {
    // Only the operations' own calls may throw, and each is caught where it is made.
    fail(std::string("an unexpected exception: ") + e.what());
  }
  return 0;
}
