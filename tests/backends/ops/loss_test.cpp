/*
 * Checks the forward and backward kernels of two classification losses on the devices that
 * devices() names. Expected numbers are worked by hand or built by plain double loops over the
 * values read back from the inputs, so they do not depend on the kernels under test. Forward calls
 * reduce each row of class scores to one number; backward calls take one gradient per row and
 * spread it over the classes. The devices differ in the fault they report first, so many refusals
 * branch on on_gpu().
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "quorl/operations.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

QUORL_BACKEND_SUITE(Loss, devices());

constexpr dtype_t kInt32 = dtype_t::Int32;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double tolerance_of(dtype_t dtype) { return dtype == dtype_t::Float32 ? 1e-6 : 1e-14; }

// Worked in double without a floor, so callers that take log(p) and log(1 - p) must keep x
// moderate: at 4, p is about 0.982, while at 100 it rounds to 1 and log(1 - p) is minus infinity.
double logistic(double x) { return 1 / (1 + std::exp(-x)); }

TEST_P(Loss, NllPicksAndScattersTheTargetClass) {
  for (const dtype_t dtype : kFloatTypes) {
    SCOPED_TRACE(dtype);
    const Tensor log_probs =
        tensor({2, 2}, {std::log(0.2), std::log(0.8), std::log(0.5), std::log(0.5)}, dtype);
    const Tensor target = tensor({2, 1}, {1, 0}, kInt32);
    const Tensor loss = nll_loss_fwd(log_probs, target);
    EXPECT_EQ(loss.dtype(), dtype);
    EXPECT_TRUE(has_values(loss, {2, 1}, {-std::log(0.8), -std::log(0.5)}, tolerance_of(dtype)));

    // A transposed view reads its logical elements.
    const Tensor columns = tensor({2, 2}, {1, 2, 3, 4}, dtype).transpose2d();
    // The view reads {1, 3} and {2, 4}, so classes 1 and 0 select 3 and 2. A kernel that walked
    // the storage instead would pick 2 and 3.
    EXPECT_TRUE(has_values(nll_loss_fwd(columns, target), {-3, -2}));

    // The class count is the last argument, because the target alone cannot tell how wide the
    // gradient is. Each row is zero but for the target column, which gets minus the row's incoming
    // gradient.
    const Tensor grad = nll_loss_bwd(target, tensor({2, 1}, {0.5, 0.25}, dtype), 2);
    EXPECT_TRUE(has_values(grad, {2, 2}, {0, -0.5, -0.25, 0}));
    // Rank 1 targets and gradients are taken too. Targets 2, 0, 1 with gradients 1, 2, 3 put -1 in
    // column 2 of the first row, -2 in column 0 of the second and -3 in column 1 of the third.
    EXPECT_TRUE(has_values(nll_loss_bwd(with_layout(tensor({3}, {2, 0, 1}, kInt32), Layout::Reversed),
                                        tensor({3}, {1, 2, 3}, dtype), 3),
                           {3, 3}, {0, 0, -1, -2, 0, 0, 0, -3, 0}));
  }
}

TEST_P(Loss, NllChecksShapesTypesAndClassesFirst) {
  const Tensor log_probs = random({2, 3});
  const Tensor target = tensor({2, 1}, {0, 2}, kInt32);
  const Tensor grad = random({2, 1});
  if (on_gpu()) {
    // The GPU never reads the target back: a class out of range gives a NaN loss and a zero gradient row.
    const double first = -values_of(log_probs)[0];
    const double g = values_of(grad)[0];
    EXPECT_TRUE(has_values(nll_loss_fwd(log_probs, tensor({2, 1}, {0, 3}, kInt32)), {first, kNaN}));
    EXPECT_TRUE(has_values(nll_loss_fwd(log_probs, tensor({2, 1}, {-1, 7}, kInt32)), {kNaN, kNaN}));
    // With two classes the valid targets are 0 and 1. Row 0 puts -g in column 1; row 1 asks for
    // class 2 and stays zero rather than writing past its two columns.
    EXPECT_TRUE(has_values(nll_loss_bwd(tensor({2, 1}, {1, 2}, kInt32), grad, 2), {0, -g, 0, 0}));
    EXPECT_TRUE(
        has_values(nll_loss_bwd(tensor({2, 1}, {-1, 0}, kInt32), grad, 2), {0, 0, -values_of(grad)[1], 0}));
  } else {
    EXPECT_ERROR(nll_loss_fwd(log_probs, tensor({2, 1}, {0, 3}, kInt32)),
                 "nll_loss_fwd: target value 3 out of range [0, 3)");
    EXPECT_ERROR(nll_loss_fwd(log_probs, tensor({2, 1}, {-1, 7}, kInt32)),
                 "target value -1 out of range [0, 3)");
    // The bound is the class count passed in, so class 2, which would do for three classes, is
    // refused here.
    EXPECT_ERROR(nll_loss_bwd(tensor({2, 1}, {1, 2}, kInt32), grad, 2),
                 "nll_loss_bwd: target value 2 out of range [0, 2)");
  }
  EXPECT_ERROR(nll_loss_fwd(log_probs, tensor({2, 1}, {0, 1}, dtype_t::UInt8)),
               "const_data_ptr failed: invalid dtype Int32 ~ UInt8");
  EXPECT_ERROR(nll_loss_bwd(tensor({2, 1}, {0, 1}, dtype_t::UInt8), grad, 3),
               "const_data_ptr failed: invalid dtype Int32 ~ UInt8");
  // Each device names the element types that it has no kernel for in its own words and order.
  EXPECT_ERROR(nll_loss_fwd(tensor({2, 3}, iota(6), kInt32), target),
               on_gpu() ? "Vulkan Tensor usupported data types: Int32"
                        : "log_props.properties().dtype() is not supported in currect context");
  EXPECT_ERROR(nll_loss_fwd(tensor({2, 3}, iota(6), dtype_t::UInt8), target),
               on_gpu() ? "NLLLOSSFWD shader called with unsupported type UInt8"
                        : "log_props.properties().dtype() is not supported in currect context");
  EXPECT_ERROR(nll_loss_bwd(target, tensor({2, 1}, {1, 1}, kInt32), 3),
               on_gpu() ? "NLLLOSSBWD shader called with unsupported type Int32"
                        : "out_grad.properties().dtype() is not supported in currect context");
  if (on_gpu()) {
    // The input is wrong in rank and in type at once: the GPU reports the type, while the CPU
    // fails first on the missing second dimension.
    EXPECT_ERROR(nll_loss_fwd(tensor({3}, {0, 1, 2}, dtype_t::Int8), target),
                 "Vulkan Tensor usupported data types: Int8");
  } else {
    EXPECT_THROW(nll_loss_fwd(tensor({3}, {0, 1, 2}, dtype_t::Int8), target), std::out_of_range);
  }
  EXPECT_ERROR(nll_loss_bwd(target, grad, 0), "Shape dim can't be zero");
  // The counts that the kernels read.
  EXPECT_ERROR(nll_loss_fwd(random({2, 3, 2}), target), "nll_loss_fwd: log_props must hold 6 elements");
  EXPECT_ERROR(nll_loss_fwd(log_probs, tensor({1, 1}, {0}, kInt32)),
               "nll_loss_fwd: target must hold 2 elements");
  // N is the target's first dimension, 2, and four class numbers are too many for it.
  EXPECT_ERROR(nll_loss_bwd(tensor({2, 2}, {0, 0, 0, 0}, kInt32), grad, 3),
               "nll_loss_bwd: target must hold 2");
  EXPECT_ERROR(nll_loss_bwd(target, random({1, 1}), 3), "nll_loss_bwd: out_grad must hold 2 elements");
  EXPECT_THROW(nll_loss_fwd(random({3}), target), std::out_of_range);
}

TEST_P(Loss, BceSumsTheClampedCrossEntropyOfEachRow) {
  for (const dtype_t dtype : kFloatTypes) {
    SCOPED_TRACE(dtype);
    // ln 2 for a logit of 0 whatever the target; -log(1e-12) where p rounds to 0 or 1.
    const Tensor logits = tensor({3, 2}, {0, 0, 100, 0, -100, 0}, dtype);
    const Tensor target = tensor({3, 1}, {1, 0, 1}, dtype);
    const double ln2 = std::log(2.0);
    // Row 1 has logit 100 and target 0, so 1 - p is 0; row 2 has logit -100 and target 1, where
    // the loss without a floor would be 100. Both are capped near 27.63, and the second logit of 0
    // adds ln 2. For Float32 the floor is the float constant widened to double.
    const double cap = -std::log(dtype == dtype_t::Float32 ? double(1e-12f) : 1e-12);
    EXPECT_TRUE(has_values(bce_loss_fwd(logits, target), {3, 1}, {2 * ln2, cap + ln2, cap + ln2}, 1e-6));
    // The floor does not hide a NaN logit.
    EXPECT_TRUE(
        has_values(bce_loss_fwd(tensor({1, 2}, {kNaN, 0}, dtype), tensor({1, 1}, {1}, dtype)), {kNaN}));

    // Logits between -4 and 4 keep p well away from 0 and 1, so the plain logarithms below never
    // meet the floor.
    const Tensor x = random({4, 5}, dtype, -4, 4);
    const Tensor t = random({4, 1}, dtype, 0, 1);
    const Tensor g = random({4, 1}, dtype);
    // Reading the stored values back keeps the rounding of the random inputs out of the
    // comparison.
    const Values xv = values_of(x), tv = values_of(t), gv = values_of(g);
    Values loss(4, 0), grad(20);
    for (long n = 0; n < 4; ++n) {
      for (long c = 0; c < 5; ++c) {
        const double p = logistic(xv[n * 5 + c]);
        loss[n] -= tv[n] * std::log(p) + (1 - tv[n]) * std::log(1 - p);
        // The derivative of the loss by the logit, (-t / p + (1 - t) / (1 - p)) * p * (1 - p),
        // reduces to p - t; the row's gradient then scales it.
        grad[n * 5 + c] = (p - tv[n]) * gv[n];
      }
    }
    for (const Layout layout : kWritableLayouts) {
      SCOPED_TRACE(layout);
      const Tensor view = with_layout(x, layout);
      EXPECT_TRUE(has_values(bce_loss_fwd(view, with_layout(t, layout)), {4, 1}, loss, 1e-5));
      EXPECT_TRUE(
          has_values(bce_loss_bwd(view, with_layout(t, layout), with_layout(g, layout)), {4, 5}, grad, 1e-6));
    }
    // The logistic of 0 is 0.5; minus the target 1, times the gradient 1, gives -0.5.
    EXPECT_TRUE(has_values(
        bce_loss_bwd(tensor({1, 1}, {0}, dtype), tensor({1, 1}, {1}, dtype), tensor({1, 1}, {1}, dtype)),
        {-0.5}));
  }
}

// Rows longer than one GPU invocation may loop over: every class is read, summed in order or written.
TEST_P(Loss, LongRowsAreCoveredWhole) {
  constexpr long kClasses = 70000;
  for (const dtype_t dtype : kFloatTypes) {
    SCOPED_TRACE(dtype);
    Values x(2 * kClasses);
    // The logits cycle through -3 to 3. As 70,000 is a multiple of 7, both rows hold the same
    // sequence and differ only by target and gradient.
    for (long i = 0; i < 2 * kClasses; ++i) x[i] = static_cast<double>(i % 7) - 3;
    const Tensor logits = tensor({2, kClasses}, x, dtype);
    const Tensor target = tensor({2, 1}, {1, 0.25}, dtype);
    const Tensor grad = tensor({2, 1}, {2, -1}, dtype);
    const Values t = {1, 0.25};
    const Values g = {2, -1};
    Values loss(2, 0), bce_grad(2 * kClasses), nll_grad(2 * kClasses, 0);
    for (long n = 0; n < 2; ++n) {
      for (long c = 0; c < kClasses; ++c) {
        const double p = logistic(x[n * kClasses + c]);
        loss[n] -= t[n] * std::log(p) + (1 - t[n]) * std::log(1 - p);
        bce_grad[n * kClasses + c] = (p - t[n]) * g[n];
      }
    }
    // A float sum of 70,000 terms drifts by some 1e-3; a lost slice of classes would be far more.
    EXPECT_TRUE(
        has_values(bce_loss_fwd(logits, target), {2, 1}, loss, dtype == dtype_t::Float32 ? 2e-3 : 1e-5));
    EXPECT_TRUE(has_values(bce_loss_bwd(logits, target, grad), {2, kClasses}, bce_grad, 1e-6));

    // Row 0 targets its last class, 69,999, and row 1 targets class 3, flat index 70,003. With
    // gradients 2 and -1 these two cells get -2 and 1; all the others must be zero.
    nll_grad[kClasses - 1] = -2;
    nll_grad[kClasses + 3] = 1;
    const Tensor classes = tensor({2, 1}, {kClasses - 1, 3}, kInt32);
    EXPECT_TRUE(has_values(nll_loss_bwd(classes, grad, kClasses), {2, kClasses}, nll_grad));
  }
}

TEST_P(Loss, BceChecksShapesAndTypesInTheDevicesOrder) {
  // The GPU prefixes its messages and compares element types before shapes; the CPU's start the text.
  const auto own = [&](const std::string& text) { return (on_gpu() ? "Vulkan " : ": ") + text; };
  const Tensor x = random({2, 3});
  const Tensor t = random({2, 1});
  // A rank 1 operand has no second dimension to look up, which surfaces as std::out_of_range and
  // not as a message of the loss.
  EXPECT_THROW(bce_loss_fwd(x, random({2})), std::out_of_range);
  EXPECT_THROW(bce_loss_fwd(random({2}), t), std::out_of_range);
  // {3, 2} breaks both the batch size and the [N,1] rule; the batch size is reported.
  EXPECT_ERROR(bce_loss_fwd(x, random({3, 2})),
               own("bce_loss_fwd: target batch size must match input batch size"));
  EXPECT_ERROR(bce_loss_fwd(x, random({2, 2})), own("bce_loss_fwd: target must be [N,1]"));
  EXPECT_ERROR(bce_loss_bwd(x, random({2, 2}), t), own("bce_loss_bwd: target must be [N,1]"));
  EXPECT_ERROR(bce_loss_fwd(x, random({2, 1}, dtype_t::Float64)),
               own("bce_loss_fwd: input and target dtypes must match"));
  EXPECT_ERROR(bce_loss_bwd(x, t, random({2, 1}, dtype_t::Float64)),
               own("bce_loss_bwd: input and out_grad dtypes must match"));
  EXPECT_ERROR(bce_loss_fwd(x, random({3, 2}, dtype_t::Float64)),
               on_gpu() ? own("bce_loss_fwd: input and target dtypes must match")
                        : own("bce_loss_fwd: target batch size must match input batch size"));
  EXPECT_ERROR(bce_loss_bwd(x, random({2, 2}), random({2, 1}, dtype_t::Float64)),
               on_gpu() ? own("bce_loss_bwd: input and out_grad dtypes must match")
                        : own("bce_loss_bwd: target must be [N,1]"));
  EXPECT_ERROR(bce_loss_fwd(tensor({2, 1}, {0, 1}, kInt32), tensor({2, 1}, {0, 1}, kInt32)),
               on_gpu() ? "BCEFWD shader called with unsupported type Int32"
                        : "input_props.dtype() is not supported in currect context");
  EXPECT_ERROR(bce_loss_bwd(tensor({2, 1}, {0, 1}, kInt32), tensor({2, 1}, {0, 1}, kInt32),
                            tensor({2, 1}, {0, 1}, kInt32)),
               on_gpu() ? "BCEBWD shader called with unsupported type Int32"
                        : "input_props.dtype() is not supported in currect context");
  // Only the GPU checks the gradient's shape as it does the target's.
  EXPECT_ERROR(bce_loss_bwd(x, t, random({3, 1})),
               on_gpu() ? own("bce_loss_bwd: out_grad batch size must match input batch size")
                        : own("bce_loss_bwd: out_grad must hold 2 elements"));
  EXPECT_ERROR(bce_loss_bwd(x, t, random({2, 2})), on_gpu() ? own("bce_loss_bwd: out_grad must be [N,1]")
                                                            : own("bce_loss_bwd: out_grad must hold 2"));
  // Higher ranks must hold N·C logits and N targets; the gradient N values.
  EXPECT_ERROR(bce_loss_fwd(random({2, 3, 2}), t), own("bce_loss_fwd: input must hold 6 elements"));
  // {2, 1, 2} meets the [N,1] rule in its first two dimensions but holds four elements, so only
  // the count stops it.
  EXPECT_ERROR(bce_loss_bwd(x, random({2, 1, 2}), t), own("bce_loss_bwd: target must hold 2 elements"));
  EXPECT_ERROR(bce_loss_bwd(x, t, random({2, 1, 3})), own("bce_loss_bwd: out_grad must hold 2 elements"));
}

}  // namespace
}  // namespace quorl::test
