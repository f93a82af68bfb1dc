/*
 * Checks elementwise addition, subtraction, multiplication, division, minimum and maximum of
 * tensors on the CPU levels and on the GPU. The broad tests build operands, put them into many
 * memory layouts and compare the library's results with values worked out one index at a time in
 * plain C++. Other tests use small tensors with hand-computed results for scalar conversion,
 * growth by broadcasting, operands that share storage, and receivers that repeat their stored
 * elements. Several of these look at the base tensor rather than the view, because the in-place
 * calls write through to shared storage. The last two tests skip the tensor layer and run the CPU
 * row loops on raw buffers.
 */
#include <hwy/aligned_allocator.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "backends/cpu/access.h"
#include "backends/cpu/row_loops.h"
#include "backends/cpu/simd/arithmetic.h"
#include "quorl/index_utils.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

using indexing::Index;
using indexing::Slice;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Op { Add, Sub, Mul, Div };
constexpr Op kOps[] = {Op::Add, Op::Sub, Op::Mul, Op::Div};
// Indexes the string by the enumerator's value, so the characters must stay in the order in which
// Op lists its members.
char name_of(Op op) { return "+-*/"[static_cast<int>(op)]; }

// Takes the caller's tensor by reference because an in-place call may give it a larger broadcast
// shape as well as new values.
void apply_in_place(Tensor& self, Op op, const Tensor& other) {
  switch (op) {
    case Op::Add: self.add_(other); break;
    case Op::Sub: self.sub_(other); break;
    case Op::Mul: self.mul_(other); break;
    case Op::Div: self.div_(other); break;
  }
}

void apply_in_place(Tensor& self, Op op, const Scalar& value) {
  switch (op) {
    case Op::Add: self.add_(value); break;
    case Op::Sub: self.sub_(value); break;
    case Op::Mul: self.mul_(value); break;
    case Op::Div: self.div_(value); break;
  }
}

// A template so that the same switch serves a Tensor and a Scalar operand through the overloaded
// operators.
template <class Operand>
Tensor out_of_place(const Tensor& self, Op op, const Operand& other) {
  switch (op) {
    case Op::Add: return self + other;
    case Op::Sub: return self - other;
    case Op::Mul: return self * other;
    case Op::Div: return self / other;
  }
  // Reached only with a value outside the four enumerators, since each case returns.
  return {};
}

// The plain definition in T: integers through 64 bits and wrapped, floating point in T itself.
template <class T>
double oracle(Op op, double a, double b) {
  // Operands arrive as double, which holds every 32-bit integer exactly, so this cast loses
  // nothing for values that were read from such a tensor.
  const T x = static_cast<T>(a);
  const T y = static_cast<T>(b);
  if constexpr (std::is_integral_v<T>) {
    // Widening first keeps the arithmetic on 32-bit operands free of signed overflow, even for the
    // lowest value divided by -1. The conditional evaluates just the chosen operator, so y may be
    // zero for an integer type unless op is Div.
    const std::int64_t wide = op == Op::Add   ? std::int64_t{x} + y
                              : op == Op::Sub ? std::int64_t{x} - y
                              : op == Op::Mul ? std::int64_t{x} * y
                                              : std::int64_t{x} / y;
    // Goes through unsigned types so that the result is reduced modulo the width of T. For Int32,
    // 2^30 * 2 gives 2^31 in 64 bits and comes out as -2^31.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<std::uint64_t>(wide)));
  } else {
    return op == Op::Add ? x + y : op == Op::Sub ? x - y : op == Op::Mul ? x * y : x / y;
  }
}

// Turns the runtime dtype into the type T in which the arithmetic is done.
double oracle(dtype_t dtype, Op op, double a, double b) {
  return DTYPE_SWITCH(dtype, NumericTypes, [&]<class T>() { return oracle<T>(op, a, b); });
}

// The whole buffer under a CPU view, as a flat tensor.
Tensor storage_of(const Tensor& view) {
  // Works on a CPU tensor only. The result shares the view's storage, so calling this again after
  // a write shows the new contents, including elements that the view itself does not reach.
  const cpu::TensorImpl& impl = cpu::impl_of(view);
  const long count = static_cast<long>(impl.storage()->buffer()->size() / element_size(view.dtype()));
  return Tensor(std::make_shared<cpu::TensorImpl>(TensorProperties({count}, device_t::CPU, view.dtype()),
                                                  impl.storage()));
}

// Makes values usable as divisors by putting 1 in place of 0. The parameter is a copy, so the
// caller's values stay as they are.
Values nonzero(Values values) {
  for (double& value : values) value = value == 0 ? 1 : value;
  return values;
}

QUORL_BACKEND_SUITE(Arithmetic, levels_and_gpu());
QUORL_BACKEND_SUITE(CpuArithmetic, cpu_levels());
QUORL_BACKEND_SUITE(GpuArithmetic, gpu_only());

// In every pair, other broadcasts to the shape of self. expect_matches_oracle depends on this, as
// it sizes its expected values by self and expects the result to keep that shape.
struct BroadcastCase {
  Shape self;
  Shape other;
};

const BroadcastCase kBroadcasts[] = {
    {{7}, {7}},
    {{3, 5}, {3, 5}},
    {{3, 5}, {5}},
    {{3, 5}, {3, 1}},
    {{2, 3, 4}, {2, 1, 4}},
    {{2, 3, 2, 5}, {1, 3, 1, 5}},
    {{2, 2, 3, 2, 3}, {2, 3}},
    // Past one tile of a transposed walk, with short tails and a broadcast column.
    {{33, 40}, {33, 40}},
    {{2, 35, 33}, {35, 1}},
};

// Float64 values that no float holds and Int32 values beyond 2^24, so that any detour through float shows.
Values operand_values(dtype_t dtype, long count, bool divisor) {
  // For Int32 the sum or difference of 2^30 and 70000 stays within 32 bits, while a product can
  // reach about 7.5e13 and has to wrap. Divisors of at most 70000 keep quotients of large
  // dividends away from zero: 2^30 / 70000 is 15339.
  const double magnitude = dtype == dtype_t::Int32 ? (divisor ? 70000 : 1 << 30) : 1;
  return nonzero(random_values(count, -magnitude, magnitude));
}

// Requires that other broadcasts to self's shape. The expected values are computed before any
// operator runs, because the in-place call at the end overwrites self.
void expect_matches_oracle(Tensor self, Op op, const Tensor& other, bool check_storage) {
  const Values before = values_of(self);
  const Values theirs = values_of(other);
  Values expected(before.size());
  for (long i = 0; i < std::ssize(before); ++i) {
    // Maps a flat index of self to the element of other that it meets. With shapes {2, 3, 4} and
    // {2, 1, 4}, index 23 is position (1, 2, 3) and reads index 7 of other, position (1, 0, 3).
    const long source = broadcast_source(self.shape(), other.shape(), i);
    expected[i] = oracle(self.dtype(), op, before[i], theirs[source]);
  }
  Values storage;
  std::vector<long> positions;
  // Records the whole buffer and where the view's elements lie in it, so that a stray write into a
  // gap or margin around the view can be noticed later.
  if (check_storage) {
    storage = values_of(storage_of(self));
    positions = positions_of(self.properties());
  }

  const Tensor fresh = out_of_place(self, op, other);
  EXPECT_TRUE(has_values(fresh, self.shape(), expected)) << "out of place " << name_of(op);
  // The out-of-place form must leave its operand untouched. The in-place call below also relies on
  // that, as it starts from the same values.
  EXPECT_TRUE(has_values(self, before));

  apply_in_place(self, op, other);
  EXPECT_TRUE(has_values(self, expected)) << self.dtype() << " " << name_of(op) << " other " << other.shape();
  if (check_storage) {
    // Patches the old snapshot at the view's own positions. Every other element must then equal
    // what it was before the call.
    for (std::size_t i = 0; i < positions.size(); ++i) storage[positions[i]] = expected[i];
    EXPECT_TRUE(has_values(storage_of(self), storage)) << "outside the view";
  }
}

TEST_P(Arithmetic, EveryLayoutOfBothOperandsMatchesAnIndexOracle) {
  for (const dtype_t dtype : {dtype_t::Float64, dtype_t::Int32}) {
    for (const BroadcastCase& shapes : kBroadcasts) {
      if (on_gpu() && shapes.self.rang() > 4) continue;  // refused on the GPU, below
      const Tensor self = tensor(shapes.self, operand_values(dtype, shapes.self.numel(), false), dtype);
      const Tensor other = tensor(shapes.other, operand_values(dtype, shapes.other.numel(), true), dtype);
      for (const Layout mine : kWritableLayouts) {
        for (const Layout theirs : kAllLayouts) {
          for (const Op op : kOps) {
            SCOPED_TRACE(testing::Message() << shapes.self << " " << mine << " with " << theirs);
            // The buffer check is left out on the GPU because storage_of reads a CPU
            // implementation.
            expect_matches_oracle(with_layout(self, mine), op, with_layout(other, theirs), !on_gpu());
          }
        }
      }
    }
  }
}

TEST_P(Arithmetic, LargeTensorsSplitOverThreadsMatchTheOracle) {
  const Tensor self = random({400, 300}, dtype_t::Float64);
  const Tensor row = tensor({300}, nonzero(random_values(300)), dtype_t::Float64);
  for (const Op op : kOps) {
    expect_matches_oracle(with_layout(self, Layout::Transposed), op, row, false);
    // Here self also supplies the other operand, so the receiver is a clone and the writes do not
    // reach self.
    expect_matches_oracle(self.clone(), op, with_layout(self, Layout::Reversed), false);
  }
}

// A scalar is converted once to the element type, by the library's number conversion, and applied exactly.
struct ScalarCase {
  dtype_t dtype;
  Values values;
  Op op;
  Scalar scalar;
  Values expected;
  // Integer division by zero or of the lowest value by -1, which the GPU leaves to its device.
  bool device_defined = false;
};

// Integer rows show the conversion followed by wrapping. For UInt8, 300 becomes 44, and 10 + 44 is
// 54; for Int8, 300.7 is cut to 300 and becomes 44, and 88 / 44 is 2. For Int32, 3 * 2147483647
// wraps to 2147483645. Dividing the lowest value by -1 is expected to give 127 for Int8 but to
// stay at -2147483648 for Int32.
const ScalarCase kScalars[] = {
    {dtype_t::Float64, {0}, Op::Add, 0.1, {0.1}},
    {dtype_t::Int32, {0}, Op::Add, 16777217, {16777217}},
    {dtype_t::Int32, {1, 2, 3}, Op::Mul, 2147483647, {2147483647, -2, 2147483645}},
    {dtype_t::UInt32, {5}, Op::Add, -1, {4}},
    {dtype_t::UInt32, {5}, Op::Sub, 3, {2}},
    {dtype_t::UInt8, {10}, Op::Add, 300, {54}},
    {dtype_t::UInt8, {10}, Op::Add, -1, {9}},
    {dtype_t::UInt8, {0}, Op::Sub, 1, {255}},
    {dtype_t::Int8, {0}, Op::Add, static_cast<unsigned char>(200), {-56}},
    {dtype_t::Int32, {1, 2, 3}, Op::Add, 2.7f, {3, 4, 5}},
    {dtype_t::Int32, {1, 2, 3}, Op::Sub, 2.7, {-1, 0, 1}},
    {dtype_t::Int32, {7, -7, 5}, Op::Div, 2.9, {3, -3, 2}},
    {dtype_t::Int32, {5, -5}, Op::Mul, -2.5, {-10, 10}},
    {dtype_t::Float32, {1.5}, Op::Add, true, {2.5}},
    {dtype_t::Int8, {-128, -7}, Op::Div, -1, {127, 7}, true},
    {dtype_t::Int8, {88, -88}, Op::Div, 300.7, {2, -2}},
    {dtype_t::UInt8, {200}, Op::Div, 257, {200}},
    {dtype_t::Int32, {5, -5}, Op::Div, 0.5, {-2147483648.0, -2147483648.0}, true},
    {dtype_t::UInt8, {200}, Op::Div, 256, {0}, true},
    {dtype_t::Int32, {-2147483648.0, 9}, Op::Div, -1, {-2147483648.0, -9}, true},
    // Floating values that no integer holds become the lowest truncated integer, then wrap.
    {dtype_t::Int32, {5}, Op::Add, kNaN, {-2147483643.0}},
    {dtype_t::UInt32, {5}, Op::Add, kInf, {5}},
    {dtype_t::Int8, {5}, Op::Sub, -1e10f, {5}},
    {dtype_t::UInt8, {5}, Op::Add, -kInf, {5}},
    {dtype_t::Float32, {1, 0, -1}, Op::Div, 0, {kInf, kNaN, -kInf}},
    {dtype_t::Float64, {1, 0, -1}, Op::Div, -0.0, {-kInf, kNaN, kInf}},
};

TEST_P(Arithmetic, ScalarsAreConvertedOnceAndAppliedExactlyOnEveryPath) {
  for (const ScalarCase& c : kScalars) {
    for (const Layout layout : {Layout::Dense, Layout::Offset, Layout::Stepped}) {
      Tensor t = with_layout(tensor({std::ssize(c.values)}, c.values, c.dtype), layout);
      // On the GPU these cases are run without looking at the result, so they show just that the
      // call completes.
      if (on_gpu() && c.device_defined) {
        apply_in_place(t, c.op, c.scalar);
        continue;
      }
      // Must come before the in-place call, which changes t.
      EXPECT_TRUE(has_values(out_of_place(t, c.op, c.scalar), c.expected)) << "out of place";
      apply_in_place(t, c.op, c.scalar);
      EXPECT_TRUE(has_values(t, c.expected)) << c.dtype << " " << name_of(c.op) << " " << layout;
    }
  }
}

TEST_P(Arithmetic, AOneElementOperandStaysInTheElementTypeAndKeepsTheShape) {
  Tensor wide = with_layout(tensor({2, 3}, iota(6), dtype_t::Float64), Layout::Transposed);
  // The operand has more dimensions than the receiver, yet the result must stay {2, 3} and not
  // become {1, 2, 3}. The expected sums are formed in double, so a trip of 0.1 through float would
  // show.
  wide.add_(tensor({1, 1, 1}, {0.1}, dtype_t::Float64));
  EXPECT_TRUE(has_values(wide, {2, 3}, {0 + 0.1, 1 + 0.1, 2 + 0.1, 3 + 0.1, 4 + 0.1, 5 + 0.1}));

  Tensor big = tensor({3}, {0, 1, 2}, dtype_t::Int32);
  // 16777217 is 2^24 + 1, which a float rounds to 16777216, so all three sums would be one too low
  // if the operand were narrowed.
  big.add_(tensor({1}, {16777217}, dtype_t::Int32));
  EXPECT_TRUE(has_values(big, {3}, {16777217, 16777218, 16777219}));

  // The element that a one-element view shows, at its offset.
  Tensor scaled = tensor({3}, {1, 2, 3});
  // The slice shows the single value 7. Reading the start of the storage instead would multiply by
  // 5.
  scaled.mul_(tensor({4}, {5, 6, 7, 8}).index({Slice{2, 3}}));
  EXPECT_TRUE(has_values(scaled, {7, 14, 21}));

  // Without dimensions on either side.
  const Tensor base = tensor({3}, {1, 2, 3}, dtype_t::Int32);
  // A view without dimensions onto the last element of base. The two calls below write through it,
  // giving 3 * 10 + 1 = 31 in base.
  Tensor point = base.index({Index{2}});
  point.mul_(tensor({1, 1}, {10}, dtype_t::Int32));
  point.add_(base.index({Index{0}}));
  EXPECT_EQ(point.shape(), Shape{});
  EXPECT_TRUE(has_values(base, {1, 2, 31}));
}

TEST_P(Arithmetic, GrowingToTheBroadcastShapeLeavesEarlierViewsAlone) {
  Tensor column = tensor({3, 1}, {1, 2, 3});
  const Tensor earlier = column.index({Slice{0, 2}});
  // The receiver needs 12 elements where it had 3, so column moves to new storage while the
  // earlier view keeps the old one with its values.
  column.add_(tensor({1, 4}, {10, 20, 30, 40}));
  EXPECT_TRUE(has_values(column, {3, 4}, {11, 21, 31, 41, 12, 22, 32, 42, 13, 23, 33, 43}));
  EXPECT_TRUE(column.is_contiguous());
  EXPECT_TRUE(has_values(earlier, {2, 1}, {1, 2}));

  const Tensor outer = tensor({3, 1}, {1, 2, 3}) * tensor({1, 4}, {1, 2, 3, 4});
  EXPECT_TRUE(has_values(outer, {3, 4}, {1, 2, 3, 4, 2, 4, 6, 8, 3, 6, 9, 12}));
  const Tensor repeated = tensor({1, 3}, {1, 2, 3}).expand({2, 3});
  EXPECT_TRUE(has_values(repeated - tensor({2, 3}, iota(6)), {2, 3}, {1, 1, 1, -2, -2, -2}));
  EXPECT_TRUE(has_values(repeated + tensor({1}, {0.5}), {2, 3}, {1.5, 2.5, 3.5, 1.5, 2.5, 3.5}));

  Tensor ten = tensor({1}, {10}, dtype_t::Int32);
  // The receiver is the side that gets broadcast here, and it must remain the left operand: 10 -
  // i, not i - 10.
  ten.sub_(tensor({2, 3}, iota(6), dtype_t::Int32));
  EXPECT_TRUE(has_values(ten, {2, 3}, {10, 9, 8, 7, 6, 5}));

  const Tensor base = tensor({2, 3}, iota(6));
  Tensor row = base.index({Index{1}});
  // The row {3, 4, 5} is repeated to two rows, so the second is 3 * 4, 4 * 5 and 5 * 6. Since row
  // leaves base's storage when it grows, base keeps its values.
  row.mul_(tensor({2, 3}, {1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(has_values(row, {2, 3}, {3, 8, 15, 12, 20, 30}));
  EXPECT_TRUE(has_values(base, iota(6)));
}

TEST_P(Arithmetic, WrongOperandsAreRefusedBeforeAnyWrite) {
  const char* const kTypes = on_gpu() ? "Vulkan Tensor op failed:: incompatible data types!"
                                      : "SIMD Tensor op failed: incompatible data types!";
  Tensor a = tensor({2, 3}, iota(6));
  // The CPU and the GPU word the same refusal differently, hence the choice of text. The check of
  // a after both refusals shows that neither call had written to it.
  EXPECT_ERROR(a.add_(tensor({3, 2}, iota(6))), on_gpu()
                                                    ? "Tensors shapes are not broadcastable [2, 3] ~ [3, 2]"
                                                    : "Tensors shapes are not broadcastble [2, 3] ~ [3, 2]");
  EXPECT_ERROR(a.mul_(tensor({2, 3}, iota(6), dtype_t::Float64)), kTypes);
  EXPECT_TRUE(has_values(a, iota(6)));

  Tensor flags = tensor({2}, {1, 0}, dtype_t::Bool);
  EXPECT_ERROR(flags.add_(1), "props_.dtype() is not supported in currect context");
  EXPECT_ERROR(flags.div_(1), "props_.dtype() is not supported in currect context");
  EXPECT_ERROR(flags.sub_(flags), "self.props_.dtype() is not supported in currect context");
  EXPECT_ERROR(flags.mul_(tensor({2}, {1, 1}, dtype_t::Int32)), kTypes);
  EXPECT_TRUE(has_values(flags, {1, 0}));

  Tensor repeated = tensor({3, 1}, {1, 2, 3}).expand({3, 4});
  if (on_gpu()) {
    // The GPU writes an expanded receiver back from a dense copy: each stored element changes once.
    repeated.add_(1.0f);
    repeated.div_(tensor({1}, {2}));
    EXPECT_TRUE(has_values(repeated, {1, 1, 1, 1, 1.5, 1.5, 1.5, 1.5, 2, 2, 2, 2}));

    Tensor five = tensor({1, 2, 1, 2, 1}, iota(4));
    EXPECT_ERROR(five.add_(tensor({1}, {1})), "Vulkan broadcasting doesn't support tensor ranges > 4");
    Tensor three = tensor({2, 3, 4}, iota(24));
    // The limit holds for the operand too: the receiver has three dimensions and other has five.
    EXPECT_ERROR(three.add_(tensor({1, 1, 2, 3, 4}, iota(24))),
                 "Vulkan repeat doesn't support tensor ranges > 4");
    EXPECT_TRUE(has_values(three, {2, 3, 4}, iota(24)));
    return;
  }
  // On the CPU a scalar or one-element operand is refused when the receiver repeats along its last
  // dimension, and the stored values stay as they were.
  EXPECT_ERROR(repeated.add_(1.0f), "Broadcast failed - both tensors broadcasted in last dimension");
  EXPECT_ERROR(repeated.div_(tensor({1}, {2})),
               "Broadcast failed - both tensors broadcasted in last dimension");
  EXPECT_TRUE(has_values(repeated, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
}

// Reads see the values from before the call, however other lies in self's storage.
TEST_P(Arithmetic, AnOperandThatSharesSelfsStorageIsReadAsItWas) {
  Tensor square = tensor({2, 2}, {1, 2, 3, 4}, dtype_t::Int32);
  // Elements 1 and 2 read each other. If the new element 1 were seen, element 2 would become 3 + 5
  // = 8 instead of 3 + 2 = 5.
  square.add_(square.transpose(0, 1));
  EXPECT_TRUE(has_values(square, {2, 5, 5, 8}));

  const Tensor x = tensor({5}, {1, 2, 3, 4, 5});
  Tensor tail = x.index({Slice{1, std::nullopt}});
  // Each element adds its left neighbour, which is itself being updated. Reading updated values
  // would give running sums, 1, 3, 6, 10, 15.
  tail.add_(x.index({Slice{std::nullopt, -1}}));
  EXPECT_TRUE(has_values(x, {1, 3, 5, 7, 9}));

  Tensor rows = tensor({3, 2}, {1, 2, 3, 4, 5, 6}, dtype_t::Float64);
  // Row 0 becomes zero by its own subtraction, so a later read of it would leave the other rows
  // unchanged.
  rows.sub_(rows.index({Index{0}}));
  EXPECT_TRUE(has_values(rows, {0, 0, 2, 2, 4, 4}));

  Tensor scaled = tensor({3}, {2, 4, 6}, dtype_t::Int32);
  // The divisor is the receiver's first element, 2, which turns into 1 as soon as it is written.
  // It has to be held from before the call.
  scaled.div_(scaled.index({Slice{0, 1}}));
  EXPECT_TRUE(has_values(scaled, {1, 2, 3}));
  scaled.mul_(scaled.index({Index{2}}));
  EXPECT_TRUE(has_values(scaled, {3, 6, 9}));

  // Long enough that the elements read and those written first lie in different workgroups.
  const Tensor line = tensor({5000}, iota(5000, 1), dtype_t::Int32);
  // Both views are temporaries, but the addition writes through to line. Element i holds i + 1 and
  // gains its left neighbour's i.
  line.index({Slice{1, std::nullopt}}).add_(line.index({Slice{std::nullopt, -1}}));
  Values sums = iota(5000, 1);
  for (long i = 1; i < 5000; ++i) sums[i] += i;
  EXPECT_TRUE(has_values(line, sums));
  Tensor counts = tensor({5000}, iota(5000, 1), dtype_t::Int32);
  counts.sub_(counts.index({Index{0}}));
  EXPECT_TRUE(has_values(counts, iota(5000)));

  Tensor wide = tensor({2, 3}, iota(6));
  Tensor right = wide.index({Slice{}, Slice{1, std::nullopt}});
  right.sub_(wide.index({Slice{}, Slice{std::nullopt, 2}}));
  EXPECT_TRUE(has_values(wide, {0, 1, 1, 3, 1, 1}));

  Tensor doubled = tensor({2, 3}, iota(6));
  doubled.add_(doubled);
  EXPECT_TRUE(has_values(doubled, {0, 2, 4, 6, 8, 10}));

  // Self and other repeat along the same dimension, and other is self's elements in another order: they
  // combine as with an equal operand of a storage of its own.
  struct Repeating {
    // The two functions derive receiver and operand from whatever base they are given, so the same
    // views can be built once over shared storage and once over separate storages.
    const char* name;
    Tensor (*self)(const Tensor& base);
    Tensor (*other)(const Tensor& base);
  };
  const Repeating kRepeating[] = {
      {"reversed",
       [](const Tensor& base) {
         return base.index({Slice{}, Slice{0, 2}}).expand({3, 2});
       },
       [](const Tensor& base) {
         return base.index({Slice{}, Slice{0, 2}})
             .expand({3, 2})
             .index({Slice{}, Slice{std::nullopt, std::nullopt, -1}});
       }},
      {"shifted and stepped",
       [](const Tensor& base) {
         return base.index({Slice{}, Slice{1, 3}}).expand({3, 2});
       },
       [](const Tensor& base) {
         return base.index({Slice{}, Slice{0, 4, 2}}).expand({3, 2});
       }},
      // Both repeat along the middle dimension; along the first only self does, so other's rows add up.
      {"repeated in the middle",
       [](const Tensor& base) {
         return base.index({Slice{}, Slice{0, 2}}).unsqueeze(0).expand({2, 3, 2});
       },
       [](const Tensor& base) {
         return base.reshape({2, 1, 2}).expand({2, 3, 2});
       }},
  };
  // Compared with the CPU, whose loops visit the repeated elements in the view's order.
  for (const Repeating& c : kRepeating) {
    for (const Op op : kOps) {
      // Created anew for each operator, because the calls below write through the views into it.
      const Tensor base = tensor({1, 4}, {1, 2, 3, 4});
      const Tensor separate = make_tensor({1, 4}, {1, 2, 3, 4}, dtype_t::Float32, device_t::CPU);
      Tensor expected = c.self(separate);
      // The clone gives the operand its own storage, so the reference result does not depend on
      // how overlap is handled.
      apply_in_place(expected, op, c.other(separate.clone()));
      Tensor self = c.self(base);
      apply_in_place(self, op, c.other(base));
      EXPECT_TRUE(has_values(base, values_of(separate))) << c.name << " " << name_of(op);
    }
  }
}

// More elements than one launch of the device's most groups holds, through every kind of shader.
TEST_P(GpuArithmetic, ElementsBeyondTheGroupLimitAreAllUpdated) {
  constexpr long kRows = 66000;
  constexpr long kColumns = 1024;
  Values row(kColumns);
  // Kept below 256 so that each value fits a UInt8 element unchanged.
  for (long j = 0; j < kColumns; ++j) row[j] = static_cast<double>(j % 256);
  Tensor x = Tensor::full(3, props({kRows, kColumns}, dtype_t::UInt8));
  x.add_(tensor({kColumns}, row, dtype_t::UInt8));
  x.mul_(2);
  x.neg_();
  const Tensor host = x.cpu();
  // The pointer belongs to host's storage, so host has to live as long as bytes is used.
  const auto* bytes = static_cast<const unsigned char*>(cpu::impl_of(host).storage()->buffer()->ptr());
  long wrong = 0;
  // Counts mismatches instead of asserting on each of the 67584000 elements. In column 200 the
  // value is 3 + 200 = 203, doubled to 406, which wraps to 150, and negated to 106.
  for (long i = 0; i < kRows * kColumns; ++i)
    wrong +=
        bytes[i] != static_cast<unsigned char>(0u - 2u * (3u + static_cast<unsigned>(i % kColumns % 256)));
  EXPECT_EQ(wrong, 0);
}

// Each stored element of an expanded receiver is updated once per distinct element of other, in the view's
// order, on the GPU as on the CPU.
TEST_P(Arithmetic, AnExpandedReceiverUpdatesEachStoredElementAsOften) {
  const Tensor base = tensor({1, 3}, {1, 2, 3});
  Tensor wide = base.expand({100000, 3});
  // All 100000 rows show the same three elements, and a scalar is one distinct value, so each
  // stored element gains 1 once.
  wide.add_(1);
  EXPECT_TRUE(has_values(base, {2, 3, 4}));
  wide.mul_(tensor({3}, {2, 3, 4}));
  EXPECT_TRUE(has_values(base, {4, 9, 16}));

  const Tensor counts = tensor({1, 3}, {0, 0, 0}, dtype_t::Int32);
  Tensor repeated = counts.expand({100000, 3});
  // Here the operand has 100000 elements of its own for each stored element, so every one of them
  // counts although they are all equal.
  repeated.add_(Tensor::ones(TensorProperties({100000, 3}, device(), dtype_t::Int32)));
  EXPECT_TRUE(has_values(counts, {100000, 100000, 100000}));

  const Tensor three = tensor({3}, {1, 2, 3});
  Tensor element = three.index({Index{2}});
  element.add_(1);
  EXPECT_TRUE(has_values(three, {1, 2, 4}));

  // Along the last dimension a row folds into its one element: a tail of the row takes part too.
  const Tensor one = tensor({1}, {1});
  Tensor product = one.expand({17});
  // Seventeen is one more than a multiple of 4, 8 and 16, which leaves a tail at those vector
  // lengths. Every factor must take part to reach 2^17 = 131072.
  product.mul_(tensor({17}, Values(17, 2.0)));
  EXPECT_TRUE(has_values(one, {131072}));

  // A Float32 row of at least one vector is summed in double, where 2^24 + 3 rounds up to 2^24 + 4.
  const Tensor start = tensor({1}, {0});
  Tensor total = start.expand({4});
  total.add_(tensor({4}, {16777216, 1, 1, 1}));
  // The GPU gives the CPU's result at its best level.
  const std::int64_t level = on_gpu() ? cpu_levels().back().level : GetParam().level;
  // At these two levels a vector holds four floats, so the row of 4 fills one and its double sum
  // 16777219 rounds to 16777220. Elsewhere the additions are expected to happen in float, where
  // 16777216 + 1 rounds back to 16777216 each time.
  const bool four_lanes = level == HWY_SSSE3 || level == HWY_SSE4;
  EXPECT_TRUE(has_values(start, {four_lanes ? 16777220.0 : 16777216.0}));

  const Tensor bytes = tensor({1}, {3}, dtype_t::UInt8);
  Tensor byte_sum = bytes.expand({70000});
  // 70000 leaves 112 modulo 256 and adding 255 is the same as subtracting 1, so the result is 3 -
  // 112 + 256 = 147.
  byte_sum.add_(Tensor::full(255, TensorProperties({70000}, device(), dtype_t::UInt8)));
  EXPECT_TRUE(has_values(bytes, {147}));

  // The product wraps to 0, which must not trap.
  const Tensor hundred = tensor({1}, {100}, dtype_t::Int32);
  Tensor quotient = hundred.expand({2});
  // The expected value shows that the row's divisors are multiplied together first: 65536 * 65536
  // wraps to 0. Dividing twice in turn would give 0 instead.
  quotient.div_(tensor({2}, {65536, 65536}, dtype_t::Int32));
  EXPECT_TRUE(has_values(hundred, {-2147483648.0}));

  const Tensor column = tensor({3, 1}, {1, 2, 3}, dtype_t::Int32);
  Tensor sums = column.expand({3, 4});
  // Each row folds into its one stored element, so the operand's rows contribute their sums 6, 22
  // and 38.
  sums.add_(tensor({3, 4}, iota(12), dtype_t::Int32));
  EXPECT_TRUE(has_values(column, {1 + 6, 2 + 22, 3 + 38}));

  const Tensor mine = tensor({3, 1}, {1, 2, 3});
  Tensor both = mine.expand({3, 4});
  // Both sides repeat along the last dimension, so there is one distinct operand element per
  // stored element and it is subtracted once: 1 - 10 = -9.
  both.sub_(tensor({3, 1}, {10, 20, 30}).expand({3, 4}));
  EXPECT_TRUE(has_values(mine, {-9, -18, -27}));

  const Tensor row = tensor({1, 3}, {1, 2, 3});
  Tensor backwards = row.expand({2, 3}).index({Slice{}, Slice{std::nullopt, std::nullopt, -1}});
  // The view shows the row backwards, so the stored first element sits in the last column and is
  // multiplied by 3 and 6.
  backwards.mul_(tensor({2, 3}, {1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(has_values(row, {1 * 3 * 6, 2 * 2 * 5, 3 * 1 * 4}));

  // Rows of more groups than run at once, and an operand that is a view of the receiver's own storage.
  constexpr long kRows = 4096;
  Values rows(2 * kRows);
  // The first column counts the rows and the second adds up their indices. That sum, 4096 * 4095 /
  // 2 = 8386560, is below 2^24, so a float accumulates it exactly.
  for (long i = 0; i < kRows; ++i) rows[2 * i] = 1, rows[2 * i + 1] = static_cast<double>(i);
  const Tensor pair = tensor({1, 2}, {0, 0});
  Tensor counted = pair.expand({kRows, 2});
  counted.add_(tensor({kRows, 2}, rows));
  EXPECT_TRUE(has_values(pair, {kRows, kRows * (kRows - 1) / 2.0}));
  const Tensor line = tensor({kRows + 1}, iota(kRows + 1));
  Tensor first = line.index({Slice{0, 1}}).expand({kRows});
  // The receiver is element 0 repeated, and the operand is the rest of the same storage. Element 0
  // must gather 1 to 4096 while the others stay as they are.
  first.add_(line.index({Slice{1, std::nullopt}}));
  Values summed = iota(kRows + 1);
  summed[0] = kRows * (kRows + 1) / 2.0;
  EXPECT_TRUE(has_values(line, summed));
}

// Negative zero compares equal to zero, so the sign bit has to be looked at separately.
bool is_negative_zero(double value) { return value == 0 && std::signbit(value); }

TEST_P(Arithmetic, MinimumAndMaximumGiveTheSecondOperandOnTiesAndNaN) {
  for (const dtype_t dtype : kFloatTypes) {
    const Tensor a = tensor({2}, {kNaN, 1}, dtype);
    const Tensor b = tensor({2}, {1, kNaN}, dtype);
    // A comparison with NaN is false, so the rule picks the second operand: NaN against 1 gives 1,
    // and 1 against NaN gives NaN.
    EXPECT_TRUE(has_values(a.minimum(b), {1, kNaN}));
    EXPECT_TRUE(has_values(a.maximum(b), {1, kNaN}));
    const Tensor plus = tensor({1}, {0.0}, dtype);
    const Tensor minus = tensor({1}, {-0.0}, dtype);
    EXPECT_TRUE(is_negative_zero(values_of(plus.minimum(minus))[0]));
    EXPECT_FALSE(is_negative_zero(values_of(minus.maximum(plus))[0]));
  }
  // Needs an unsigned comparison. Read as a signed 32-bit value, 4000000000 would be negative and
  // would win the minimum.
  EXPECT_TRUE(has_values(
      tensor({1}, {4000000000.0}, dtype_t::UInt32).minimum(tensor({1}, {1}, dtype_t::UInt32)), {1}));
  EXPECT_TRUE(has_values(tensor({2}, {-128, 5}, dtype_t::Int8).minimum(tensor({2}, {127, -5}, dtype_t::Int8)),
                         {-128, -5}));
  EXPECT_TRUE(
      has_values(tensor({1}, {200}, dtype_t::UInt8).maximum(tensor({1}, {100}, dtype_t::UInt8)), {200}));
}

TEST_P(Arithmetic, MinimumAndMaximumFollowTheirRuleOnEveryLayoutAndBroadcast) {
  const struct {
    Shape a;
    Shape b;
  } shapes[] = {{{40}, {40}}, {{2, 3}, {3}}, {{2, 1}, {1, 3}}, {{5}, {2, 3, 5}}, {{3, 40}, {3, 1}}};
  for (const auto& pair : shapes) {
    Values x = random_values(pair.a.numel());
    Values y = random_values(pair.b.numel());
    // The two strides place NaN in the first operand alone, in the second alone and, for instance
    // at index 9 of the 40-element pair, in both.
    for (std::size_t i = 0; i < x.size(); i += 3) x[i] = kNaN;
    for (std::size_t i = 1; i < y.size(); i += 4) y[i] = kNaN;
    for (const Layout first : kAllLayouts) {
      for (const Layout second : {Layout::Dense, Layout::Transposed, Layout::Stepped}) {
        const Tensor a = with_layout(tensor(pair.a, x), first);
        const Tensor b = with_layout(tensor(pair.b, y), second);
        const Shape shape = *make_broadcast_shape(pair.a, pair.b);
        // Values are read back from the finished operands, so the reference compares what the
        // tensors hold after conversion and layout.
        const Values va = values_of(a);
        const Values vb = values_of(b);
        Values low(shape.numel());
        Values high(shape.numel());
        for (long i = 0; i < shape.numel(); ++i) {
          const float p = va[broadcast_source(shape, a.shape(), i)];
          const float q = vb[broadcast_source(shape, b.shape(), i)];
          // Must stay written as a strict comparison that falls back to q; this gives the second
          // operand on ties and NaN, which std::min would not.
          low[i] = p < q ? p : q;
          high[i] = p > q ? p : q;
        }
        SCOPED_TRACE(testing::Message() << pair.a << " " << first << " with " << pair.b << " " << second);
        EXPECT_TRUE(has_values(a.minimum(b), shape, low));
        EXPECT_TRUE(has_values(a.maximum(b), shape, high));
      }
    }
  }
}

TEST_P(Arithmetic, MinimumWritesANewTensorAndRefusesWrongOperands) {
  const Tensor a = tensor({2, 3}, iota(6));
  const Tensor b = tensor({3}, {2, 2, 2});
  Tensor low = a.minimum(b);
  // If the result shared storage with an operand, this addition would show up in the checks of a
  // and b.
  low.add_(100);
  EXPECT_TRUE(has_values(a, iota(6)));
  EXPECT_TRUE(has_values(b, {2, 2, 2}));
  EXPECT_TRUE(has_values(a.minimum(a), iota(6)));

  EXPECT_ERROR(a.minimum(tensor({4}, iota(4))),
               on_gpu() ? "broadcast_binary_to_new failed: shapes are not broadcastable [2, 3] ~ [4]"
                        : "tensor_binary_broadcast_to_new failed: shapes are not broadcastable [2, 3] ~ [4]");
  EXPECT_ERROR(a.maximum(tensor({2, 3}, iota(6), dtype_t::Float64)),
               on_gpu() ? "Vulkan Tensor op failed:: incompatible data types!"
                        : "tensor_binary_broadcast_to_new failed: incompatible data types!");
  const Tensor flags = tensor({2}, {1, 0}, dtype_t::Bool);
  EXPECT_ERROR(flags.minimum(flags), "self.properties().dtype() is not supported in currect context");
  const Tensor column = tensor({2, 1}, {1, 2});
  if (on_gpu()) {
    // The GPU broadcasts both operands.
    EXPECT_TRUE(has_values(column.minimum(column.expand({2, 3})), {2, 3}, {1, 1, 1, 2, 2, 2}));
  } else {
    // On the CPU the order of the operands matters: a first operand that needs broadcasting is
    // refused beside a second that already repeats, while the swapped call after this branch is
    // accepted.
    EXPECT_ERROR(column.minimum(column.expand({2, 3})),
                 "Broadcast failed - both tensors broadcasted in last dimension");
  }
  EXPECT_TRUE(has_values(column.expand({2, 3}).minimum(column), {2, 3}, {1, 1, 1, 2, 2, 2}));
}

// The row loops themselves, on raw buffers.

// Adds one to each element it is given, to count visits.
struct increment {
  // Ignores the alignment flag because it steps through elements singly.
  template <class T>
  static void apply(T* a, long n, bool /*aligned*/) {
    for (long i = 0; i < n; ++i) a[i] += 1;
  }
};

TEST_P(CpuArithmetic, TheUnaryRowLoopTransformsEachStoredElementOnce) {
  const struct {
    const char* name;
    Shape shape;
    std::vector<long> strides;
    long offset;
    std::vector<long> visited;
  } views[] = {
      {"transposed", {5, 3}, {1, 5}, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"expanded in front", {4, 3, 5}, {0, 5, 1}, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"expanded last", {3, 4}, {5, 0}, 1, {1, 6, 11}},
      {"without dimensions", {}, {}, 7, {7}},
      {"reversed steps", {2, 4}, {-7, -2}, 14, {1, 3, 5, 7, 8, 10, 12, 14}},
  };
  for (const auto& view : views) {
    // Starting from zero makes every kind of miscount visible: a skipped element stays 0 and one
    // visited twice reads 2. In the last view the walk starts at 14 and goes 14, 12, 10, 8, then
    // 7, 5, 3, 1.
    std::vector<float> buffer(16, 0);
    row_loop_unary<increment>(view.shape, buffer.data(), view.strides, view.offset, false);
    std::vector<float> expected(16, 0);
    for (const long position : view.visited) expected[position] = 1;
    EXPECT_EQ(buffer, expected) << view.name;
  }

  // A strided run longer than the stack buffer.
  std::vector<double> every_other(20001, 0);
  row_loop_unary<increment>(Shape{10001}, every_other.data(), {2}, 0, false);
  for (std::size_t i = 0; i < every_other.size(); ++i) ASSERT_EQ(every_other[i], i % 2 == 0 ? 1 : 0) << i;
}

// The caller's promise of alignment reaches a kernel only for pointers that keep it.
TEST_P(CpuArithmetic, RowsOffAVectorBoundaryRunUnalignedUnderTheAlignedFlag) {
  constexpr long kRows = 3;
  constexpr long kLength = 67;
  const auto out = hwy::AllocateAligned<float>(kRows * kLength);
  const auto in = hwy::AllocateAligned<float>(kRows * kLength);
  for (long i = 0; i < kRows * kLength; ++i) {
    out[i] = static_cast<float>(i);
    in[i] = 1;
  }
  // The buffers are aligned but the view starts at element 1, so the first row lies 4 bytes past a
  // boundary although the last argument promises alignment. Column 0 of each row is outside the
  // view and must keep its value.
  row_loop<cpu::detail::add>(Shape{kRows, kLength - 1}, out.get(), {kLength, 1}, 1, in.get(), {kLength, 1}, 1,
                             true);
  for (long i = 0; i < kRows * kLength; ++i) ASSERT_EQ(out[i], i % kLength == 0 ? i : i + 1) << i;

  // Step 0 on both sides of the only dimension leaves the loop nothing to advance along, and it is
  // refused.
  EXPECT_ERROR(row_loop<cpu::detail::add>(Shape{kRows}, out.get(), {0}, 0, in.get(), {0}, 0, false),
               "Broadcast failed - both tensors broadcasted in last dimension");
}

}  // namespace
}  // namespace quorl::test
