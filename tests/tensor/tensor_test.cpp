/*
 * Checks the Tensor handle itself: what an undefined one refuses, when handles share an
 * implementation and when data is really copied, and what the factories store. Error cases look
 * for the message text, since it tells which argument was refused. The StandIns fixture registers
 * recording functions for clamp and gather under a separate back end, so its tests can check the
 * arguments that the front end derives. Those tests switch to the SIMD back end while they create
 * tensors, and TearDown selects it again for the tests that follow.
 */
#include "quorl/quorl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "quorl/dispatch/dispatcher.h"
#include "quorl/operations.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

// Fixes the device to the CPU and leaves its index at the default.
TensorProperties props(const Shape& shape, dtype_t dtype = dtype_t::Float32) {
  return TensorProperties(shape, device_t::CPU, dtype);
}

TEST(TensorHandle, UndefinedHandleRefusesEverything) {
  const Tensor t;
  EXPECT_FALSE(t.defined());
  EXPECT_EQ(t.impl(), nullptr);
  EXPECT_ERROR(t.properties(), "Tensor is not defined!");
  EXPECT_ERROR(t.shape(), "Tensor is not defined!");
  EXPECT_ERROR(t.is_shared(), "Tensor is not defined!");
  EXPECT_ERROR(t.item<float>(), "Tensor is not defined!");
  EXPECT_ERROR(t.cpu(), "Tensor is not defined!");
  // Operations that dispatch find no device among their arguments.
  EXPECT_ERROR(t.clone(), "Dispatch failed for function clone_tensor, exception: ");
  // The same call again: the text above names the function, this one the cause.
  EXPECT_ERROR(t.clone(), "Device is undefined");
  Tensor target;
  EXPECT_ERROR(fill_zero(target), "Dispatch failed for function fill_zero_tensor, exception: ");
}

TEST(TensorHandle, OperandsAreCheckedBeforeAnythingChanges) {
  Tensor t = make_tensor({2}, {1, 2});
  // One undefined handle takes the place of each operand in turn, and the message tells which role
  // it had.
  const Tensor none;
  EXPECT_ERROR(t.add_(none), "operand Tensor is not defined!");
  EXPECT_ERROR(t -= none, "operand Tensor is not defined!");
  EXPECT_ERROR(t.copy_from(none), "operand Tensor is not defined!");
  EXPECT_ERROR(t.where(none, t), "input Tensor is not defined!");
  EXPECT_ERROR(t.where(t, none), "other Tensor is not defined!");
  EXPECT_ERROR(t.where(none, Scalar{1.0f}), "input Tensor is not defined!");
  // With both missing, the index is reported before the source.
  EXPECT_ERROR(t.scatter_(0, none, none), "Index tensor is not defined!");
  EXPECT_ERROR(t.scatter_(0, t, none), "Source tensor is not defined!");
  EXPECT_ERROR(t.scatter_add_(0, none, Scalar{1}), "Index tensor is not defined!");
  EXPECT_ERROR(t.masked_fill_(none, Scalar{1}), "mask Tensor is not defined!");
  EXPECT_ERROR(t.gather(0, none), "index Tensor is not defined!");
  EXPECT_ERROR(t.index_select(0, none), "index Tensor is not defined!");
  EXPECT_ERROR(t.expand_as(none), "Tensor is not defined!");
  EXPECT_ERROR(t.index_put_({indexing::Index{0}}, none), "Value tensor is not defined!");
  // The in-place calls above all failed before they wrote anything.
  EXPECT_TRUE(has_values(t, {1, 2}));
}

TEST(TensorHandle, CopiesShareAndMovesHandOver) {
  Tensor a = make_tensor({2}, {1, 2});
  const auto impl = a.impl();
  Tensor b = a;
  EXPECT_EQ(b.impl(), impl);
  // The move leaves `a` undefined, while `b` still shares the implementation with `c`.
  Tensor c = std::move(a);
  EXPECT_FALSE(a.defined());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.impl(), impl);
  const Tensor& same = c;
  // The reference makes this a self-assignment, which must leave the handle as it was.
  c = same;
  EXPECT_EQ(c.impl(), impl);
}

TEST(TensorHandle, NoCopyWhereNoneIsNeeded) {
  const Tensor t = make_tensor({2, 3}, iota(6));
  EXPECT_EQ(t.contiguous().impl(), t.impl());
  EXPECT_EQ(t.to(dtype_t::Float32).impl(), t.impl());
  EXPECT_EQ(t.cpu().impl(), t.impl());
  // A different index does not force a copy on the CPU: 5 still gives the same tensor.
  EXPECT_EQ(t.to(device_t::CPU, 5).impl(), t.impl());
  const Tensor transposed = t.transpose2d();
  // The transposed strides are {1, 3}, so row-major order needs a copy.
  EXPECT_NE(transposed.contiguous().impl(), transposed.impl());
  EXPECT_TRUE(has_values(transposed.contiguous(), {3, 2}, {0, 3, 1, 4, 2, 5}));
  // A dense slice with an offset is not contiguous either.
  const Tensor row = t.index({indexing::Index{1}});
  EXPECT_NE(row.contiguous().impl(), row.impl());
  // The row itself starts at offset 3, after the first three elements.
  EXPECT_EQ(row.contiguous().storage_offset(), 0);
  EXPECT_ERROR(t.to(device_t{7}, 0), "Tensor::to got incorrect device type!");
}

TEST(TensorHandle, RepeatSizesMustBePositive) {
  const Tensor t = make_tensor({2}, {1, 2});
  EXPECT_ERROR(t.repeat(Shape{2, -1}), "Tensor::repeat failed: repeat sizes must be positive, got [2, -1]");
  // The repeat list is longer than the shape, so the tensor counts as {1, 2} and grows to {1 * 2,
  // 2 * 3} = {2, 6}.
  EXPECT_TRUE(has_values(t.repeat(Shape{2, 3}), {2, 6}, {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST(TensorHandle, CopiesStayOnOneDeviceIndex) {
  Tensor a = Tensor::zeros(props({2}));
  // The last argument is the device index, the one property in which the two tensors differ.
  const Tensor b = Tensor::zeros(TensorProperties({2}, device_t::CPU, dtype_t::Float32, 1));
  EXPECT_ERROR(a.copy_from(b),
               "Tensor::copy_from failed for shape:[2], dtype:Float32, device:CPU, device_id:0\n and "
               "shape:[2], dtype:Float32, device:CPU, device_id:1\n");
  EXPECT_ERROR(a.copy_to(b),
               "Tensor::copy_to failed for shape:[2], dtype:Float32, device:CPU, device_id:0\n");
  a.copy_from(make_tensor({2}, {3, 4}));
  EXPECT_TRUE(has_values(a, {3, 4}));
}

TEST(TensorHandle, SharedMemoryOnlyOnceShared) {
  Tensor t = make_tensor({3}, {1, 2, 3});
  EXPECT_FALSE(t.is_shared());
  EXPECT_ERROR(t.share_filename(), "Tensor is not shared!");
  EXPECT_ERROR(t.inc_shared_refcounter(), "Tensor is not shared!");
  // Works in place: the same handle is shared afterwards and has a file name.
  t.share_memory();
  ASSERT_TRUE(t.is_shared());
  EXPECT_THAT(t.share_filename(), testing::StartsWith("/quorl_"));
  // `cpu()` of a shared tensor is an unshared copy.
  const Tensor copy = t.cpu();
  // For an unshared CPU tensor cpu() gives back the same implementation. Here it must not, or the
  // result would still lie in shared memory.
  EXPECT_NE(copy.impl(), t.impl());
  EXPECT_FALSE(copy.is_shared());
  EXPECT_TRUE(has_values(copy, {1, 2, 3}));
}

TEST(TensorHandle, ItemReadsTheOnlyElementWithoutConverting) {
  // The number of elements counts, not the rank, so {1, 1} is accepted.
  EXPECT_EQ(make_tensor({1, 1}, {2.5}).item<float>(), 2.5f);
  EXPECT_EQ(make_tensor({1}, {-3}, dtype_t::Int8).item<signed char>(), -3);
  // A Bool element is read as unsigned char. The type asked for has to be the storage type, so the
  // Float32 below cannot be read as int although its value would fit.
  EXPECT_EQ(make_tensor({1}, {1}, dtype_t::Bool).item<unsigned char>(), 1);
  EXPECT_ERROR(make_tensor({2}, {1, 2}).item<float>(), "item() requires a single-element tensor, got [2]");
  EXPECT_ERROR(make_tensor({1}, {1}).item<int>(),
               "Tensor::at() failed: incompatible data type requested Float32 != Int32");
}

TEST(TensorHandle, JoiningNothingFails) {
  EXPECT_ERROR(Tensor::stack({}, 0), "Can't stack empty container");
  // cat fails with the same text as stack.
  EXPECT_ERROR(Tensor::cat({}, 0), "Can't stack empty container");
}

TEST(TensorFactories, FillEveryElement) {
  EXPECT_TRUE(has_values(Tensor::ones(props({3}, dtype_t::Bool)), {1, 1, 1}));
  EXPECT_EQ(Tensor::ones(props({1}, dtype_t::Int8)).item<signed char>(), 1);
  for (const dtype_t dtype : kAllTypes) {
    // Adds the element type to failure messages, since the checks in the loop are shared by all
    // the types.
    SCOPED_TRACE(dtype);
    const Tensor zeros = Tensor::zeros(props({2, 3}, dtype));
    EXPECT_EQ(zeros.dtype(), dtype);
    EXPECT_TRUE(has_values(zeros, {2, 3}, Values(6, 0)));
    EXPECT_TRUE(has_values(Tensor::ones(props({4}, dtype)), Values(4, 1)));
    EXPECT_TRUE(has_values(Tensor::full(Scalar{1.0}, props({2}, dtype)), Values(2, 1)));
  }
  // The fill converts the scalar.
  EXPECT_TRUE(has_values(Tensor::full(Scalar{200.0}, props({1}, dtype_t::Int8)), {-56}));
}

TEST(TensorFactories, FromBlobCopiesTheCallersBytes) {
  std::vector<int> data{1, 2, 3, 4};
  const Tensor t = Tensor::from_blob(data.data(), props({2, 2}, dtype_t::Int32));
  // A change to the buffer after the call must not reach the tensor, so its first element stays 1.
  data[0] = 9;
  EXPECT_TRUE(has_values(t, {2, 2}, {1, 2, 3, 4}));
  // The CPU has the only implementation of shared-memory tensors.
  EXPECT_ERROR(
      Tensor::from_shared_mem_file("/quorl_none", TensorProperties({2}, device_t::GPU)),
      "Function make_tensor_from_shared_mem_file implementation not found for Device(2) Backend(3) Mode(1)");
}

TEST(TensorFactories, RandomFillsConvertTheirBoundsToFloat) {
  Values uniform;
  // The fixed numbers need a random sequence that starts from the beginning, whatever earlier
  // tests drew, hence the new thread. join() waits until `uniform` is filled before it is read.
  std::thread([&] { uniform = values_of(Tensor::uniform(Scalar{0}, Scalar{1.0}, props({4}))); }).join();
  EXPECT_TRUE(
      has_values(make_tensor({4}, uniform), {0.37454012, 0.796543002, 0.95071429, 0.183434784}, 1e-6));

  // Bounds of any alternative arrive as floats.
  const Values wide = values_of(Tensor::uniform(Scalar{1}, Scalar{2.5}, props({1000}, dtype_t::Float64)));
  EXPECT_GE(*std::min_element(wide.begin(), wide.end()), 1.0);
  EXPECT_LE(*std::max_element(wide.begin(), wide.end()), 2.5);
  // An upper bound cut down to the integer 2 would fail here. A third of the range from 1 to 2.5
  // lies above 2, so 1000 draws are practically certain to reach it.
  EXPECT_GT(*std::max_element(wide.begin(), wide.end()), 2.0);

  Values normal;
  // Again in a new thread, now with an unsigned and a float scalar.
  std::thread([&] { normal = values_of(Tensor::normal(Scalar{0u}, Scalar{1.0f}, props({4}))); }).join();
  EXPECT_TRUE(
      has_values(make_tensor({4}, normal), {1.22192132, -0.516964138, 0.86963594, 0.721332669}, 1e-6));
}

TEST(TensorFactories, ScatterScalarFillsASourceOfTheIndexShape) {
  Tensor target = Tensor::zeros(props({2, 3}, dtype_t::Int32));
  // Along dimension 0 the index gives the row for each column: column 0 goes to row 1, column 1 to
  // row 0 and column 2 to row 1. It has a single row, so three elements are written and the others
  // stay 0.
  const Tensor index = make_tensor({1, 3}, {1, 0, 1}, dtype_t::Int32);
  EXPECT_EQ(&target.scatter_(0, index, Scalar{2.0}), &target);
  EXPECT_TRUE(has_values(target, {0, 2, 0, 2, 0, 2}));
  // Adds at the same three places: 2 + 3 = 5.
  target.scatter_add_(0, index, Scalar{3});
  EXPECT_TRUE(has_values(target, {0, 5, 0, 5, 0, 5}));
}

TEST(TensorFactories, WhereScalarNeedsBroadcastableShapes) {
  const Tensor condition = make_tensor({2, 3}, Values(6, 1), dtype_t::Bool);
  // The last sizes 3 and 4 differ and neither is 1. The message is the same on whichever side the
  // scalar stands.
  EXPECT_ERROR(condition.where(make_tensor({4}, Values(4, 0)), Scalar{0.0f}),
               "where failed: shapes are not broadcastable [2, 3] ~ [4]");
  EXPECT_ERROR(condition.where(Scalar{0.0f}, make_tensor({4}, Values(4, 0))),
               "where failed: shapes are not broadcastable [2, 3] ~ [4]");
}

// Operations whose kernels are not the point: stand-ins under a back end of their own record what the
// front end passes them.
class StandIns : public testing::Test {
 protected:
  static constexpr dispatch_key_t kKey{device_t::CPU, backend_t::CPUNaive, dispatch_mode_t::Any};

  static void SetUpTestSuite() {
    Dispatcher& dispatcher = Dispatcher::instance();
    // Registered once for the suite. The recorders need no capture because `bounds` and `gathered`
    // are static, and they return the input so that the front end gets a defined tensor back.
    clamp_fwd.implement(dispatcher, kKey, [](const Tensor& input, const Scalar& low, const Scalar& high) {
      bounds = {low, high};
      return input;
    });
    gather_fwd.implement(dispatcher, kKey, [](const Tensor& input, long dim, const Tensor& index) {
      gathered = {dim, index};
      return input;
    });
  }
  void SetUp() override { Dispatcher::instance().set_current_backend(device_t::CPU, backend_t::CPUNaive); }
  void TearDown() override { Dispatcher::instance().set_current_backend(device_t::CPU, backend_t::SIMD); }

  // A call overwrites what the one before it left, so tests read the record right after the call
  // they check.
  static inline std::pair<Scalar, Scalar> bounds;
  static inline std::pair<long, Tensor> gathered;
};

TEST_F(StandIns, OneSidedClampsLeaveTheOtherSideOpen) {
  struct Case {
    dtype_t dtype;
    // The bounds that the front end has to fill in for the side the caller leaves open.
    Scalar highest, lowest;
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit in
  // int and would give the scalar a wider type.
  const Case cases[] = {
      {dtype_t::Float32, kInf, -kInf},
      {dtype_t::Float64, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
      {dtype_t::Int32, 2147483647, -2147483647 - 1},
      {dtype_t::UInt32, 4294967295u, 0u},
      {dtype_t::Int8, static_cast<signed char>(127), static_cast<signed char>(-128)},
      {dtype_t::UInt8, 255u, 0u},
      {dtype_t::Bool, 1u, 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    // Creating the tensor needs real kernels, so it happens under SIMD. The recorders come in just
    // before the calls to be observed.
    Dispatcher::instance().set_current_backend(device_t::CPU, backend_t::SIMD);
    const Tensor t = Tensor::zeros(props({2}, c.dtype));
    Dispatcher::instance().set_current_backend(device_t::CPU, backend_t::CPUNaive);
    // With a lower bound alone, the upper one must be the highest value of the type, such as 255
    // for UInt8.
    t.clamp_min(Scalar{0});
    EXPECT_EQ(bounds.first, Scalar{0});
    EXPECT_EQ(bounds.second, c.highest);
    // The mirror case fills in the lower bound: minus infinity for the float types, 0 for the
    // unsigned ones and Bool.
    t.clamp_max(Scalar{3});
    EXPECT_EQ(bounds.first, c.lowest);
    EXPECT_EQ(bounds.second, Scalar{3});
  }
}

TEST_F(StandIns, IndexSelectReadsOneIndexRowAtStrideZero) {
  Dispatcher::instance().set_current_backend(device_t::CPU, backend_t::SIMD);
  const Tensor table = Tensor::zeros(props({2, 3, 4}));
  const Tensor index = make_tensor({5}, {2, 0, 1, 1, 0}, dtype_t::Int32);
  // Both tensors exist by now, so the call below can go to the recorder.
  Dispatcher::instance().set_current_backend(device_t::CPU, backend_t::CPUNaive);

  table.index_select(-2, index);
  // Dimension -2 of a rank 3 tensor is 3 - 2 = 1, and gather gets it already converted.
  EXPECT_EQ(gathered.first, 1);
  const TensorProperties& spread = gathered.second.properties();
  // The five indices take the place of the 3 in {2, 3, 4}.
  EXPECT_EQ(spread.shape(), (Shape{2, 5, 4}));
  // Element [i, j, k] lies at position j: the zero strides reuse the five stored indices for each
  // i and k, so the 40 elements of the view need no copy.
  EXPECT_EQ(spread.strides(), (std::vector<long>{0, 1, 0}));
  EXPECT_EQ(gathered.second.impl()->properties().offset(), 0);

  EXPECT_ERROR(table.index_select(3, index), "index_select failed: dim out of range, got dim=3, ndims=3");
  EXPECT_ERROR(table.index_select(0, table), "index_select failed: index must be 1-D, got rank 3");
  // Two indices leave a tensor of shape {4}, which passes the rank check and so reaches the check
  // of the element type.
  EXPECT_ERROR(table.index_select(0, table.index({indexing::Index{0}, indexing::Index{0}})),
               "index_select failed: index must have integer dtype, got Float32");
}

}  // namespace
}  // namespace quorl::test
