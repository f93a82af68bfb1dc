/*
 * Checks random and constant fills, and the layout of newly made tensors. Random sequences are
 * compared on new threads, since the generator belongs to the thread and its state depends on the
 * draws made there before. Constant fills are compared with the value that each element type
 * should hold after conversion. The remaining checks cover views as fill targets, refused Bool
 * targets and refused empty shapes.
 */
#include <thread>

#include "quorl/operations.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

QUORL_BACKEND_SUITE(Fill, devices());

// Runs `body` on a thread of its own, whose generator starts from the seed.
template <class Body>
void on_fresh_thread(const Body& body) {
  std::thread thread(body);
  // Joining before returning keeps the caller's captured references valid and lets it read results
  // that the body stored in them.
  thread.join();
}

// Rounds to float so that the exact comparison with float literals holds once both sides are
// widened to double.
Values as_floats(const Tensor& t) {
  Values values;
  for (const double value : values_of(t)) values.push_back(static_cast<float>(value));
  return values;
}

TEST_P(Fill, RandomValuesRepeatOnEveryFreshThread) {
  const TensorProperties four = props({4});
  on_fresh_thread([&] {
    EXPECT_EQ(as_floats(Tensor::uniform(0.0F, 1.0F, four)),
              (Values{0.37454012F, 0.796543002F, 0.95071429F, 0.183434784F}));
  });
  on_fresh_thread([&] {
    EXPECT_EQ(as_floats(Tensor::normal(0.0F, 1.0F, four)),
              (Values{1.22192132F, -0.516964138F, 0.86963594F, 0.721332669F}));
  });
  on_fresh_thread([&] {
    // Each call draws a pair of its own and drops the second value.
    EXPECT_EQ(as_floats(Tensor::normal(0.0F, 1.0F, props({1}))), Values{1.22192132F});
    // This is the third of the four values above, not the second, because the first call used up
    // two draws.
    EXPECT_EQ(as_floats(Tensor::normal(0.0F, 1.0F, props({1}))), Values{0.86963594F});
  });
}

TEST_P(Fill, RandomValuesStayInRangeAndFollowTheViewsOrder) {
  for (const double value : values_of(Tensor::uniform(0, 10, props({1000}, dtype_t::Int32)))) {
    // The upper bound is excluded, so an Int32 fill from 0 to 10 gives at most 9.
    ASSERT_TRUE(value >= 0 && value <= 9) << value;
  }
  // With a deviation of zero each draw collapses to the mean.
  EXPECT_TRUE(has_values(Tensor::normal(3.0F, 0.0F, props({5}, dtype_t::Float64)), Values(5, 3)));

  Values dense;
  Values transposed;
  on_fresh_thread([&] { dense = values_of(Tensor::uniform(0.0F, 1.0F, props({2, 3}))); });
  on_fresh_thread([&] {
    // Filling in storage order instead would make a dense a, b, c, d, e, f read back here as a, c,
    // e, b, d, f.
    Tensor view = tensor({3, 2}, Values(6, 0)).transpose2d();
    fill_uniform_tensor(0.0F, 1.0F, view);
    transposed = values_of(view);
  });
  EXPECT_EQ(dense, transposed);
}

TEST_P(Fill, ConstantsAreConvertedToTheElementType) {
  struct Case {
    Scalar value;
    dtype_t dtype;
    double stored;
  };
  // Fractions are cut toward zero and integers wrap: 300 - 256 = 44 and 200 - 256 = -56. A
  // floating 3e9 does not fit Int32 and gives its lowest value.
  const Case cases[] = {
      {2.7F, dtype_t::Int32, 2},
      {-2.7F, dtype_t::Int32, -2},
      {300, dtype_t::UInt8, 44},
      {-1, dtype_t::UInt32, 4294967295.0},
      {true, dtype_t::Float32, 1},
      {3e9, dtype_t::Int32, -2147483648.0},
      {-1.0, dtype_t::UInt32, 4294967295.0},
      {200.0, dtype_t::Int8, -56},
      {2, dtype_t::Bool, 1},
      {0.0F, dtype_t::Bool, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dtype << " from alternative " << c.value.index());
    EXPECT_TRUE(has_values(Tensor::full(c.value, props({3}, c.dtype)), Values(3, c.stored)));
  }
  Tensor flags = Tensor::ones(props({2}, dtype_t::Bool));
  EXPECT_TRUE(has_values(flags, {1, 1}));
  fill_zero(flags);
  EXPECT_TRUE(has_values(flags, {0, 0}));
  EXPECT_ERROR(fill_uniform_tensor(0, 1, flags),
               "tensor.properties().dtype() is not supported in currect context");
  EXPECT_ERROR(fill_normal_tensor(0, 1, flags),
               "tensor.properties().dtype() is not supported in currect context");
}

TEST_P(Fill, MadeTensorsAreDenseWhateverLayoutTheyAreAskedFor) {
  const Tensor base = tensor({4, 6}, iota(24));
  // This view has shape {2, 4}, strides {1, 6} and offset 1; only the shape may carry over to the
  // new tensor.
  const Tensor view = base.transpose2d().index({indexing::Slice{1, 3}});
  const Tensor made = Tensor::empty(view.properties());
  EXPECT_TRUE(made.is_contiguous());
  EXPECT_EQ(made.shape(), view.shape());
  // Two single indices remove both dimensions, which leaves a shape that creation refuses.
  EXPECT_ERROR(Tensor::zeros(base.index({indexing::Index{0}, indexing::Index{0}}).properties()),
               "Can't create tensor with empty shape ");
}

}  // namespace
}  // namespace quorl::test
