/*
 * Ordering against a scalar and equality between tensors are checked on every device that
 * devices() returns. Ordering first converts the scalar to the element type, so its expected
 * values come from literal tables or from converted and holds together. Equality differs by
 * backend: the CPU applies a tolerance and pairs elements by position, while the GPU compares
 * exactly and broadcasts. The GpuCompare tests cover what only the GPU does, such as broadcasting,
 * rank limits and very large launches. Expected lists for generated data are built from values
 * read back out of the views, so they already include layout and rounding.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "quorl/index_utils.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The float nearest 0.1, widened to double, so that a Float32 element and its expected value agree
// exactly.
constexpr double kFloatTenth = 0.1F;

QUORL_BACKEND_SUITE(Compare, devices());

enum class Relation { Gt, Ge, Lt, Le };
constexpr Relation kRelations[] = {Relation::Gt, Relation::Ge, Relation::Lt, Relation::Le};
// Indexed by the value of Relation, so the order must follow the enumerators.
constexpr const char* kNames[] = {"gt", "ge", "lt", "le"};
const char* name_of(Relation relation) { return kNames[static_cast<int>(relation)]; }

// These methods return a Bool tensor and leave t alone, although clamp_ with the same trailing
// underscore writes in place.
Tensor compare(const Tensor& t, Relation relation, const Scalar& value) {
  switch (relation) {
    case Relation::Gt: return t.gt_(value);
    case Relation::Ge: return t.ge_(value);
    case Relation::Lt: return t.lt_(value);
    case Relation::Le: return t.le_(value);
  }
  return {};
}

// The built-in comparisons are false when either side is NaN, which is the rule expected of the
// kernels for all four relations.
bool holds(Relation relation, double x, double v) {
  switch (relation) {
    case Relation::Gt: return x > v;
    case Relation::Ge: return x >= v;
    case Relation::Lt: return x < v;
    case Relation::Le: return x <= v;
  }
  return false;
}

// The scalar as the element type holds it, read back through a double, which holds it exactly.
double converted(const Scalar& value, dtype_t dtype) {
  // The switch runs the lambda with the C++ type that belongs to dtype, so 0.5F for Int32 comes
  // back as 0. This uses the library's own scalar_cast; the literal table in the next test is what
  // pins the conversion rules.
  return DTYPE_SWITCH(dtype, NumericTypes, [&]<class T>() { return double(scalar_cast<T>(value)); });
}

TEST_P(Compare, OrderingConvertsTheScalarToTheElementType) {
  struct Case {
    dtype_t dtype;
    Values input;
    Relation relation;
    Scalar value;
    Values expected;
  };
  // Integer scalars wrap here, where clamp saturates them: 300 becomes 44 in UInt8, so 10 is not
  // greater and 50 is. Likewise 200 becomes -56 in Int8, below 0 but above -60. Fractions are cut
  // off first, so 300.7F also ends as 44. For Int32, 0.5F becomes 0, and "greater or equal" then
  // holds for 0. In Float32, 16777217 rounds to 16777216, which is therefore not exceeded.
  const Case cases[] = {
      {dtype_t::Int32, {0, 1}, Relation::Gt, 0.5F, {0, 1}},
      {dtype_t::Int32, {0, 1}, Relation::Ge, 0.5F, {1, 1}},
      {dtype_t::Int32, {0, 1}, Relation::Lt, 0.5F, {0, 0}},
      {dtype_t::Int32, {0, 1}, Relation::Le, 0.5F, {1, 0}},
      {dtype_t::Int32, {0, -1}, Relation::Gt, -0.5, {0, 0}},
      {dtype_t::UInt32, {0, 1}, Relation::Gt, -0.5F, {0, 1}},
      {dtype_t::UInt8, {10, 50}, Relation::Gt, 300, {0, 1}},
      {dtype_t::UInt8, {0, 255}, Relation::Gt, -1, {0, 0}},
      {dtype_t::UInt8, {0, 255}, Relation::Lt, -1, {1, 0}},
      {dtype_t::UInt8, {0, 255}, Relation::Le, -1, {1, 1}},
      {dtype_t::UInt8, {255, 254}, Relation::Ge, static_cast<signed char>(-1), {1, 0}},
      {dtype_t::UInt32, {5, 4294967295.0}, Relation::Lt, -1, {1, 0}},
      {dtype_t::Int32, {0, -1}, Relation::Gt, 4294967295U, {1, 0}},
      {dtype_t::Int8, {0, -60}, Relation::Gt, static_cast<unsigned char>(200), {1, 0}},
      {dtype_t::Int8, {50, 43}, Relation::Lt, 300, {0, 1}},
      {dtype_t::Float32, {kFloatTenth}, Relation::Gt, 0.1, {0}},
      {dtype_t::Float32, {kFloatTenth}, Relation::Ge, 0.1, {1}},
      {dtype_t::Float64, {0.1}, Relation::Lt, 0.1F, {1}},
      {dtype_t::Float32, {16777216}, Relation::Gt, 16777217, {0}},
      {dtype_t::Float32, {3e38, kInf}, Relation::Lt, 1e300, {1, 0}},
      {dtype_t::Float32, {kNaN, 1}, Relation::Ge, 1, {0, 1}},
      {dtype_t::Float32, {kNaN, 1}, Relation::Lt, 1, {0, 0}},
      {dtype_t::Float64, {1}, Relation::Ge, kNaN, {0}},
      {dtype_t::Float64, {1}, Relation::Le, kNaN, {0}},
      {dtype_t::UInt8, {0, 1}, Relation::Ge, true, {0, 1}},
      {dtype_t::Float64, {0.5, 1.5}, Relation::Gt, true, {0, 1}},
      // Beyond the listed pairs.
      {dtype_t::Float32, {kInf, 3e38}, Relation::Ge, 1e39, {1, 0}},
      {dtype_t::Float32, {-0.0, 0}, Relation::Ge, 0.0, {1, 1}},
      {dtype_t::Float32, {-0.0, kInf}, Relation::Gt, 0.0F, {0, 1}},
      {dtype_t::UInt32, {0, 4294967295.0}, Relation::Gt, static_cast<signed char>(-1), {0, 0}},
      {dtype_t::Int8, {2, 3, -2, -3}, Relation::Gt, 2.9F, {0, 1, 0, 0}},
      {dtype_t::Int8, {2, 3, -2, -3}, Relation::Gt, -2.9F, {1, 1, 0, 0}},
      {dtype_t::Int8, {44, 45}, Relation::Gt, 300.7F, {0, 1}},
      {dtype_t::UInt8, {0, 255}, Relation::Ge, -1.5F, {0, 1}},
      {dtype_t::Int8, {-128, 127}, Relation::Le, static_cast<signed char>(-128), {1, 0}},
      {dtype_t::Int32, {1, 2}, Relation::Gt, true, {0, 1}},
      // Floating scalars outside an integer type's range take the values that x86-64 converts them to.
      {dtype_t::Int32, {-2147483648.0, 0}, Relation::Le, kNaN, {1, 0}},
      {dtype_t::Int32, {-2147483648.0, 0}, Relation::Gt, 3e9, {0, 1}},
      {dtype_t::Int32, {-2147483648.0, 0}, Relation::Gt, 2147483647.0F, {0, 1}},
      {dtype_t::UInt32, {0, 1}, Relation::Gt, kInf, {0, 1}},
      {dtype_t::UInt32, {4294967294.0, 4294967295.0}, Relation::Ge, -1.5, {0, 1}},
      {dtype_t::UInt32, {0, 4294967295.0}, Relation::Lt, 1e20, {0, 0}},
      {dtype_t::Int8, {-1, 0, 1}, Relation::Le, kNaN, {1, 1, 0}},
      {dtype_t::Int8, {-128, 127}, Relation::Le, 128.0F, {1, 0}},
      {dtype_t::UInt8, {44, 45}, Relation::Gt, 300.7, {0, 1}},
      {dtype_t::UInt8, {0, 1}, Relation::Gt, -kInf, {0, 1}},
  };
  for (const Case& c : cases) {
    // The alternative's index goes into the trace because rows with equal numbers can differ only
    // in the type of the scalar.
    SCOPED_TRACE(testing::Message() << c.dtype << " " << name_of(c.relation) << " alternative "
                                    << c.value.index());
    const Tensor result = compare(tensor({std::ssize(c.input)}, c.input, c.dtype), c.relation, c.value);
    EXPECT_EQ(result.dtype(), dtype_t::Bool);
    EXPECT_TRUE(has_values(result, {std::ssize(c.input)}, c.expected));
  }
}

TEST_P(Compare, OrderingReadsEveryLayoutInRowMajorOrder) {
  // Large enough for several pieces of every element type.
  const Shape shape{40, 1000};
  // Six bounds of six types, with fractions, negatives and a bool, so that truncation and wrapping
  // occur in the large runs too.
  const Scalar bounds[] = {0.25F, -3.0, 7, 200U, static_cast<signed char>(-2), true};
  for (const dtype_t dtype : kNumericTypes) {
    const Tensor base = random(shape, dtype, -300, 300);
    // The counter runs on across layouts. Four relations use four of the six bounds, so the next
    // layout starts at the fifth and the pairings keep shifting.
    std::size_t next_bound = 0;
    for (const Layout layout : kAllLayouts) {
      const Tensor view = with_layout(base, layout);
      // Read from the view and not from base, since a layout may repeat or reorder elements. One
      // reading serves all four relations.
      const Values x = values_of(view);
      for (const Relation relation : kRelations) {
        // Each element type meets every alternative, on varying layouts.
        const Scalar& bound = bounds[next_bound++ % std::size(bounds)];
        SCOPED_TRACE(testing::Message() << dtype << " " << layout << " " << name_of(relation)
                                        << " alternative " << bound.index());
        const double v = converted(bound, dtype);
        Values expected;
        for (const double element : x) expected.push_back(holds(relation, element, v));
        const Tensor result = compare(view, relation, bound);
        // Whatever the layout of the input, the mask has to come out dense and in row-major order.
        ASSERT_TRUE(result.is_contiguous());
        ASSERT_TRUE(has_values(result, shape, expected));
      }
    }
  }
}

TEST_P(Compare, OrderingRefusesBool) {
  const Tensor flags = tensor({2, 2}, {1, 0, 0, 1}, dtype_t::Bool);
  const char* message = "self.properties().dtype() is not supported in currect context";
  for (const Relation relation : kRelations) {
    EXPECT_ERROR(compare(flags, relation, 0), message);
    // The transposed view goes through the same refusal. Only the common part of the message is
    // required here.
    EXPECT_ERROR(compare(flags.transpose2d(), relation, 0.5), "is not supported in currect context");
  }
}

// The CPU takes floating elements closer than 1e-6 as equal; the GPU compares exactly.
TEST_P(Compare, EqualityWithinToleranceAndNeItsComplement) {
  struct Case {
    dtype_t dtype;
    Values a;
    Values b;
    Values eq;
  };
  // The tolerance is absolute and strict. Next to 16 the closest Float32 is about 1.9e-6 away, so
  // there only identical values are equal, while 1 and 1.0000005 match. A difference of exactly
  // 1e-6 from 0 is already unequal. Equal infinities must match although their difference is NaN,
  // and NaN matches nothing.
  const Case cases[] = {
      {dtype_t::Float32, {kInf, kNaN, 1}, {kInf, kNaN, 1.0000005}, {1, 0, 1}},
      {dtype_t::Float32,
       {16, 0, 0, kInf, kNaN, 1e-7},
       {16.000001907348633, 1e-6, -0.0, -kInf, 1, 0},
       {0, 0, 1, 0, 0, 1}},
      {dtype_t::Float64, {1, 1, -kInf, kNaN}, {1.0000009, 1.000001, -kInf, kNaN}, {1, 0, 1, 0}},
      {dtype_t::Int32, {1, 2, 3}, {1, 5, 3}, {1, 0, 1}},
      {dtype_t::UInt32, {4294967295.0, 0}, {4294967295.0, 1}, {1, 0}},
      {dtype_t::Int8, {-128, 5}, {-128, 6}, {1, 0}},
      {dtype_t::UInt8, {255, 0}, {254, 0}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    const Shape shape{std::ssize(c.a)};
    const Tensor a = tensor(shape, c.a, c.dtype);
    const Tensor b = tensor(shape, c.b, c.dtype);
    Values eq = c.eq;
    // The exact rule is applied to values read back from the tensors, so rounding to the element
    // type is taken into account. 1e-7 and 0 match on the CPU but not here.
    if (on_gpu()) {
      const Values x = values_of(a);
      const Values y = values_of(b);
      for (std::size_t i = 0; i < eq.size(); ++i) eq[i] = x[i] == y[i];
    }
    // ne has to be the exact complement, also for NaN: two NaNs give 0 for eq and 1 for ne.
    Values ne;
    for (const double e : eq) ne.push_back(1 - e);
    const Tensor equal = a.eq_(b);
    EXPECT_EQ(equal.dtype(), dtype_t::Bool);
    EXPECT_TRUE(has_values(equal, shape, eq));
    EXPECT_TRUE(has_values(a.ne_(b), shape, ne));
  }
}

// Whole numbers from 0 to 2, so that about a third of the pairs are equal.
Tensor few_values(const Shape& shape, dtype_t dtype) {
  Values values = random_values(shape.numel(), 0, 3);
  for (double& value : values) value = std::floor(value);
  // Takes the device from the running test's parameter, so this helper can only be called from
  // inside a parameterized test.
  return make_tensor(shape, values, dtype, BackendTest::GetParam().device);
}

TEST_P(Compare, EqualityMatchesPositionsOfAnyLayoutsAndShapes) {
  const Shape shape{40, 900};
  for (const dtype_t dtype : kNumericTypes) {
    const Tensor a = few_values(shape, dtype);
    const Tensor b = few_values(shape, dtype);
    // The remainder pairs the last layout with the first.
    for (std::size_t i = 0; i < std::size(kAllLayouts); ++i) {
      // Each layout meets itself and the next one.
      for (const Layout theirs : {kAllLayouts[i], kAllLayouts[(i + 1) % std::size(kAllLayouts)]}) {
        const Layout mine = kAllLayouts[i];
        SCOPED_TRACE(testing::Message() << dtype << " " << mine << " ~ " << theirs);
        const Tensor x = with_layout(a, mine);
        const Tensor y = with_layout(b, theirs);
        const Values xs = values_of(x);
        const Values ys = values_of(y);
        Values expected;
        // One formula serves both backends, because whole numbers differ by 0 or by at least 1 and
        // the tolerance never decides. Subtracting doubles also avoids the wrap that 0 - 1 would
        // have in an unsigned type. The inner i hides the layout index, which was used up in mine
        // above.
        for (std::size_t i = 0; i < xs.size(); ++i) expected.push_back(std::abs(xs[i] - ys[i]) < 1e-6F);
        ASSERT_TRUE(has_values(x.eq_(y), shape, expected));
        // The GPU broadcasts instead.
        if (on_gpu()) continue;
        // The same positions, met through another shape of the same element count.
        const Tensor y_other_shape = with_layout(b.reshape({900, 40}), theirs);
        const Values zs = values_of(y_other_shape);
        // Element i of the 40 by 900 view meets element i of the 900 by 40 one, each in its own
        // row-major order. The list is overwritten with the opposite condition for ne, and the
        // result takes the shape of the left operand.
        for (std::size_t i = 0; i < xs.size(); ++i) expected[i] = std::abs(xs[i] - zs[i]) >= 1e-6F;
        ASSERT_TRUE(has_values(x.ne_(y_other_shape), shape, expected));
      }
    }
  }
}

TEST_P(Compare, EqualityRefusesMismatchedOperands) {
  // The two backends refuse for different reasons: the CPU needs equal element counts, the GPU
  // needs shapes that broadcast.
  const Tensor three = tensor({3}, {1, 2, 3});
  EXPECT_ERROR(three.eq_(tensor({2}, {1, 2})),
               on_gpu() ? "broadcast_binary_to_new failed: shapes are not broadcastable [3] ~ [2]"
                        : "TensorImpl::eq failed: the tensors hold different numbers of elements [3] ~ [2]");
  EXPECT_ERROR(three.ne_(tensor({2, 2}, {1, 2, 3, 4})),
               on_gpu() ? "shapes are not broadcastable [3] ~ [2, 2]" : "TensorImpl::ne failed");
  // The shapes match here, so only the element type can be the cause.
  EXPECT_ERROR(three.eq_(tensor({3}, {1, 2, 3}, dtype_t::Float64)),
               on_gpu() ? "Vulkan Tensor op failed:: incompatible data types!"
                        : "SIMD Tensor op failed: incompatible data types!");
  const Tensor flags = tensor({2}, {1, 0}, dtype_t::Bool);
  // Comparing a tensor with itself rules out any mismatch, which leaves Bool as the only reason to
  // refuse.
  EXPECT_ERROR(flags.eq_(flags), "props_.dtype() is not supported in currect context");
  EXPECT_ERROR(flags.ne_(flags), "props_.dtype() is not supported in currect context");
}

// A fixture of its own, so these tests run only with the gpu_only() parameters and need no
// on_gpu() branches.
class GpuCompare : public BackendTest {};
INSTANTIATE_TEST_SUITE_P(, GpuCompare, testing::ValuesIn(gpu_only()), testing::PrintToStringParamName());

TEST_P(GpuCompare, EqualityBroadcastsOperandsOfAnyLayout) {
  // The pairs cover expansion on both sides at once, a single element, a missing leading dimension
  // on either side, and four dimensions, which is the most the shaders accept.
  const struct {
    Shape a;
    Shape b;
  } shapes[] = {
      {{3, 1}, {1, 4}}, {{2, 3}, {1}}, {{40, 90}, {90}}, {{5}, {2, 3, 5}}, {{2, 3, 4, 5}, {3, 1, 5}}};
  for (const auto& pair : shapes) {
    for (const dtype_t dtype : {dtype_t::Float32, dtype_t::Int8}) {
      const Tensor a = few_values(pair.a, dtype);
      const Tensor b = few_values(pair.b, dtype);
      // Dereferenced without a check, so every pair in the list must be broadcastable.
      const Shape shape = *make_broadcast_shape(pair.a, pair.b);
      for (const Layout layout : kAllLayouts) {
        SCOPED_TRACE(testing::Message() << pair.a << " ~ " << pair.b << " " << dtype << " " << layout);
        // Both sides in the layout, so that an expanded one meets a dense one too.
        const Tensor x = with_layout(a, layout);
        const Tensor y = with_layout(b, layout == Layout::Expanded ? Layout::Dense : layout);
        const Values xs = values_of(x);
        const Values ys = values_of(y);
        Values eq;
        Values ne;
        for (long i = 0; i < shape.numel(); ++i) {
          // broadcast_source maps a position of the result to the operand's element. For shapes
          // {3, 1} and {1, 4}, result position 6 is row 1, column 2, so it compares element 1 of x
          // with element 2 of y.
          const bool same =
              xs[broadcast_source(shape, x.shape(), i)] == ys[broadcast_source(shape, y.shape(), i)];
          eq.push_back(same);
          ne.push_back(!same);
        }
        ASSERT_TRUE(has_values(x.eq_(y), shape, eq));
        // The operands are swapped on purpose: ne is symmetric, so the same list holds while each
        // side takes the other role in broadcasting.
        ASSERT_TRUE(has_values(y.ne_(x), shape, ne));
      }
    }
  }
  // Two views of one storage, and an operand without dimensions.
  const Tensor square = few_values({30, 30}, dtype_t::UInt32);
  const Values s = values_of(square);
  Values symmetric;
  // Position i is row i / 30, column i % 30, and its mirror is found by exchanging them: position
  // 2 is compared with position 60.
  for (long i = 0; i < 900; ++i) symmetric.push_back(s[i] == s[i % 30 * 30 + i / 30]);
  EXPECT_TRUE(has_values(square.eq_(square.transpose2d()), {30, 30}, symmetric));
  // Squeezing the only dimension leaves a tensor of rank zero. It broadcasts against three
  // elements, but two such operands would need a result with an empty shape, which is refused.
  const Tensor one = tensor({1}, {2}).squeeze(0);
  EXPECT_TRUE(has_values(tensor({3}, {2, 1, 2}).eq_(one), {3}, {1, 0, 1}));
  EXPECT_ERROR(one.eq_(one), "Can't create tensor with empty shape");
}

TEST_P(GpuCompare, RefusesWhatTheShadersCannotWalk) {
  // The shapes would broadcast, so only the rank of five is at fault. It is tried as the left and
  // as the right operand.
  const Tensor five = tensor({1, 1, 1, 1, 2}, {1, 2});
  EXPECT_ERROR(five.eq_(tensor({2}, {1, 2})), "Vulkan broadcasting doesn't support tensor ranges > 4");
  EXPECT_ERROR(tensor({2}, {1, 2}).ne_(five), "Vulkan broadcasting doesn't support tensor ranges > 4");
  // make_tensor without a device gives a CPU tensor, which must not be mixed with one on the GPU.
  EXPECT_ERROR(tensor({2}, {1, 2}).eq_(make_tensor({2}, {1, 2})), "incompatible devices GPU != CPU");
  EXPECT_ERROR(tensor({1}, {1}).squeeze(0).gt_(0), "Can't create tensor with empty shape");
}

TEST_P(GpuCompare, OrderingFallsBackToACopyBeyondFourDimensions) {
  // Reversed strides merge nowhere, so five dimensions remain.
  const Tensor base = random({2, 3, 2, 3, 2}, dtype_t::Int32, -5, 5);
  // The strides {36, 12, 6, 2, 1} become {1, 2, 6, 12, 36}. Neighbours merge only if the outer
  // stride equals the inner stride times the inner size, and 1 is not 2 * 3.
  const Tensor view = base.permute({4, 3, 2, 1, 0});
  const Values x = values_of(view);
  Values expected;
  // The bound 0.5 truncates to 0 for Int32, so the expected test is against 0.
  for (const double element : x) expected.push_back(element <= 0);
  EXPECT_TRUE(has_values(view.le_(0.5), view.shape(), expected));
}

TEST_P(GpuCompare, OrderingCoversMoreElementsThanOneLaunchHasInvocations) {
  // More than 65,535 groups of 1024 would be needed without the grid stride.
  const Shape shape{70000, 1000};
  // (row + column) mod 256, made on the CPU: the host holds no list of this many doubles.
  Tensor input = make_tensor({1, 1000}, iota(1000), dtype_t::UInt8).expand(shape).contiguous();
  // The contiguous copy above gives each row its own storage; adding in place to the expanded view
  // would hit one shared row 70,000 times. UInt8 wraps the sums, so row 1, column 300 holds 301 -
  // 256 = 45.
  input.add_(make_tensor({70000, 1}, iota(70000), dtype_t::UInt8));
  // The CPU result is the reference. Both masks become Int32 because ne_ refuses Bool.
  const Tensor expected = input.gt_(100).to(dtype_t::Int32);
  const Tensor result = input.to(device_t::GPU).gt_(100).cpu().to(dtype_t::Int32);
  // The sum counts differing elements. It is at most 70,000,000, which fits an int.
  EXPECT_EQ(result.ne_(expected).to(dtype_t::Int32).sum().item<int>(), 0);
  // The totals are also compared directly, without going through ne_.
  EXPECT_EQ(result.sum().item<int>(), expected.sum().item<int>());
}

}  // namespace
}  // namespace quorl::test
