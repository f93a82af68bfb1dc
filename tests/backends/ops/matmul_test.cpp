/*
 * Compares matrix products with plain host loops in double, first through Tensor::matmul on each
 * device and then, on the GPU alone, also through the back end's own gemm calls. reference() works
 * on tensors by logical element and pairs up batches; host_gemm() works on whole column-major
 * buffers with offsets, so it also exposes writes outside the product. The list of GemmCase
 * entries drives two of the GPU tests. A direct gemm_async call stands between start_record and
 * end_record, whereas the kernel comparison through gemm holds a VkLock.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "backends/gpu/vulkan/ops/gemm.h"
#include "backends/gpu/vulkan/runtime/vklock.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

using indexing::Slice;

QUORL_BACKEND_SUITE(MatmulTest, devices());

// The product by its definition: result item r pairs item r % items of each operand, whose leading
// dimensions end the result's. A vector a is one row and a vector b one column.
Values reference(const Tensor& a, const Tensor& b) {
  const Shape& sa = a.shape();
  const Shape& sb = b.shape();
  const long m = sa.rang() == 1 ? 1 : sa.dim(-2);
  const long k = sa.dim(-1);
  const long n = sb.rang() == 1 ? 1 : sb.dim(-1);
  // Item counts come from the element counts, so the leading dimensions are not compared here and
  // the caller must pass shapes that pair. For {2, 5, 2, 3} and {5, 3, 4} there are 10 and 5
  // items, and result item 7 uses item 7 of a and item 2 of b.
  const long a_items = sa.numel() / (m * k);
  const long b_items = sb.numel() / (k * n);
  const long batch = std::max(a_items, b_items);
  // The loops index by logical row-major position, which lets views and transposed operands share
  // the same arithmetic.
  const Values x = values_of(a);
  const Values y = values_of(b);
  Values out(batch * m * n, 0);
  for (long r = 0; r < batch; ++r) {
    const double* xa = x.data() + r % a_items * m * k;
    const double* yb = y.data() + r % b_items * k * n;
    for (long i = 0; i < m; ++i) {
      for (long j = 0; j < n; ++j) {
        double sum = 0;
        for (long p = 0; p < k; ++p) sum += xa[i * k + p] * yb[p * n + j];
        out[(r * m + i) * n + j] = sum;
      }
    }
  }
  return out;
}

double tolerance_of(dtype_t dtype) { return dtype == dtype_t::Float32 ? 1e-5 : 1e-12; }

struct ProductCase {
  Shape a;
  Shape b;
  Shape result;
};

TEST_P(MatmulTest, ShapesAndBatchPairing) {
  // Vectors lose their dimension in the result, and two vectors give shape {1}, not rank 0.
  // Leading ones may vanish too: {3, 2, 3} by {1, 3, 3, 4} gives {3, 2, 4}. The two stacks of 40
  // pair item by item.
  const ProductCase cases[] = {
      {{2, 3}, {3, 4}, {2, 4}},
      {{4, 3}, {3, 2}, {4, 2}},
      {{3}, {3, 4}, {4}},
      {{2, 3}, {3}, {2}},
      {{3}, {3}, {1}},
      {{5, 2, 3}, {3, 4}, {5, 2, 4}},
      {{3, 4}, {5, 4, 2}, {5, 3, 2}},
      {{5, 2, 3}, {3}, {5, 2}},
      {{3}, {5, 3, 4}, {5, 4}},
      {{2, 5, 2, 3}, {5, 3, 4}, {2, 5, 2, 4}},
      {{5, 2, 3}, {2, 5, 3, 4}, {2, 5, 2, 4}},
      {{3, 2, 3}, {1, 3, 3, 4}, {3, 2, 4}},
      {{1, 1, 3, 2, 2}, {5, 3, 2, 2}, {5, 3, 2, 2}},
      {{40, 3, 5}, {40, 5, 2}, {40, 3, 2}},
  };
  for (dtype_t dtype : kFloatTypes) {
    for (const ProductCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.a << " x " << c.b << " " << dtype);
      const Tensor a = random(c.a, dtype);
      const Tensor b = random(c.b, dtype);
      EXPECT_TRUE(has_values(a.matmul(b), c.result, reference(a, b), tolerance_of(dtype)));
    }
  }
}

// Every layout of either operand, for matrices and for stacks: BLAS reads views where it can and the rest
// is copied first.
TEST_P(MatmulTest, ViewsOfEveryLayout) {
  const ProductCase cases[] = {{{4, 3}, {3, 5}, {4, 5}},
                               {{3, 2, 4}, {4, 3}, {3, 2, 3}},
                               {{3, 4}, {2, 4, 3}, {2, 3, 3}},
                               {{3, 2, 4}, {3, 4, 2}, {3, 2, 2}}};
  for (const ProductCase& c : cases) {
    const Tensor a = random(c.a);
    const Tensor b = random(c.b);
    for (Layout la : kAllLayouts) {
      for (Layout lb : kAllLayouts) {
        SCOPED_TRACE(testing::Message() << c.a << " " << la << " x " << c.b << " " << lb);
        const Tensor va = with_layout(a, la);
        const Tensor vb = with_layout(b, lb);
        EXPECT_TRUE(has_values(va.matmul(vb), c.result, reference(va, vb), 1e-5));
      }
    }
  }
}

// Transposed operands are read as they lie, on both sides of M <= K <= N.
TEST_P(MatmulTest, TransposedOperands) {
  // Sides of 1 matter because a matrix with a single row or column has the same element order in
  // row-major and in column-major storage.
  const long sizes[][3] = {{2, 3, 4}, {4, 3, 2}, {3, 1, 5}, {1, 4, 1}, {6, 6, 1}};
  for (const auto& size : sizes) {
    const long m = size[0], k = size[1], n = size[2];
    for (bool ta : {false, true}) {
      for (bool tb : {false, true}) {
        SCOPED_TRACE(testing::Message() << m << "x" << k << "x" << n << " " << ta << tb);
        const Tensor a = ta ? random({k, m}).transpose2d() : random({m, k});
        const Tensor b = tb ? random({n, k}).transpose2d() : random({k, n});
        EXPECT_TRUE(has_values(a.matmul(b), {m, n}, reference(a, b), 1e-5));
      }
    }
  }
}

// Products large enough to be cut into tiles, with sides that are not whole tiles and operands read through
// a leading dimension wider than the matrix.
TEST_P(MatmulTest, TiledProductsMatchTheDefinition) {
  const long sizes[][3] = {{100, 70, 150}, {37, 300, 200}, {250, 40, 130}};
  for (dtype_t dtype : kFloatTypes) {
    for (const auto& size : sizes) {
      const long m = size[0], k = size[1], n = size[2];
      for (bool ta : {false, true}) {
        for (bool tb : {false, true}) {
          SCOPED_TRACE(testing::Message() << m << "x" << k << "x" << n << " " << ta << tb << " " << dtype);
          // The slice keeps m of m + 3 columns, starting at 1, so after the transpose the matrix
          // has side m but leading dimension m + 3: for m = 100 that is 103, with the data
          // beginning one element in.
          const Tensor a = ta ? random({k, m + 3}, dtype).index({Slice{}, Slice{1, m + 1}}).transpose2d()
                              : random({m, k + 3}, dtype).index({Slice{}, Slice{2, k + 2}});
          const Tensor b = tb ? random({n, k}, dtype).transpose2d() : random({k, n}, dtype);
          EXPECT_TRUE(
              has_values(a.matmul(b), {m, n}, reference(a, b), dtype == dtype_t::Float32 ? 1e-4 : 1e-12));
        }
      }
    }
  }
}

// One tensor as both operands, alone and in a stack.
TEST_P(MatmulTest, OperandTimesItself) {
  for (const Shape& shape : {Shape{3, 3}, Shape{2, 3, 3}}) {
    SCOPED_TRACE(shape);
    const Tensor x = random(shape);
    EXPECT_TRUE(has_values(x.matmul(x), shape, reference(x, x), 1e-5));
  }
}

TEST_P(MatmulTest, SlicesReadTheirOwnElements) {
  const Tensor x = tensor({4, 3}, iota(12));
  const Tensor ones_column = tensor({3, 1}, Values(3, 1));
  const Tensor ones_row = tensor({1, 4}, Values(4, 1));
  // iota(12) counts up from 0, so rows 2 and 3 sum to 6 + 7 + 8 = 21 and 9 + 10 + 11 = 30, and
  // column 1 sums to 1 + 4 + 7 + 10 = 22. A product that ignored the slice's offset would give
  // other sums.
  EXPECT_TRUE(has_values(x.index({Slice{2, 4}}).matmul(ones_column), Shape{2, 1}, {21, 30}));
  EXPECT_TRUE(has_values(ones_row.matmul(x.index({Slice{}, Slice{1, 2}})), Shape{1, 1}, {22}));
}

TEST_P(MatmulTest, TwoColumnMajorMatricesGiveAColumnMajorProduct) {
  const Tensor a = random({3, 2}).transpose2d();
  const Tensor b = random({4, 3}).transpose2d();
  // For this 2 x 4 product, strides {1, 2} store it column by column and {4, 1} row by row.
  const Tensor c = a.matmul(b);
  // The GPU writes every product row-major.
  EXPECT_EQ(c.properties().strides(), on_gpu() ? (std::vector<long>{4, 1}) : (std::vector<long>{1, 2}));
  EXPECT_TRUE(has_values(c, {2, 4}, reference(a, b), 1e-5));
}

TEST_P(MatmulTest, RefusesBadOperands) {
  EXPECT_ERROR(random({3, 2}).matmul(random({4, 5})), "matmul incompatible dimenstions [3, 2] ~ [4, 5]");
  // Equal item counts are not enough. Leading dimensions {2, 3} and {3, 2} both make six items but
  // in another order, {2, 3, 4} and {5, 4} agree only in the last one, and {1} is not stretched to
  // {5}.
  const ProductCase unpaired[] = {{{2, 2, 3}, {3, 3, 4}, {}},         {{2, 5, 2, 3}, {4, 3, 4}, {}},
                                  {{5, 2, 3}, {2, 4, 3, 4}, {}},      {{2, 3, 4, 2, 2}, {5, 4, 2, 2}, {}},
                                  {{1, 2, 3}, {5, 3, 4}, {}},         {{2, 3, 2, 3}, {3, 2, 3, 4}, {}},
                                  {{2, 3, 4, 2, 3}, {5, 4, 3, 2}, {}}};
  for (const ProductCase& c : unpaired) {
    SCOPED_TRACE(testing::Message() << c.a << " x " << c.b);
    EXPECT_ERROR(random(c.a).matmul(random(c.b)), "matmul wrong batch dimenstions ");
  }
  struct TypeCase {
    dtype_t dtype;
    const char* cpu;
    const char* gpu;
  };
  // The GPU texts come from two stages: prepare_gemm itself throws for an unsupported type such as
  // UInt8 but accepts Int32, which is refused only when the product is recorded.
  // RefusesOperandsBeforeRecording shows both.
  const TypeCase refused[] = {
      {dtype_t::Int32, "gemm doesn't support {}Int32",
       "a.properties().dtype() is not supported in currect context"},
      {dtype_t::Int8, "gemm doesn't support {}Int8",
       "a.properties().dtype() is not supported in currect context"},
      {dtype_t::UInt32, "gemm doesn't support {}UInt32", "GemmPushConstants: unsupported dtype UInt32"},
      {dtype_t::UInt8, "gemm doesn't support {}UInt8", "GemmPushConstants: unsupported dtype UInt8"},
      {dtype_t::Bool, "a.properties().dtype() is not supported in currect context",
       "GemmPushConstants: unsupported dtype Bool"},
  };
  for (const TypeCase& c : refused) {
    SCOPED_TRACE(c.dtype);
    EXPECT_ERROR(random({2, 3}, c.dtype).matmul(random({3, 4}, c.dtype)), on_gpu() ? c.gpu : c.cpu);
  }
  EXPECT_ERROR(
      random({2, 3}).matmul(random({3, 4}, dtype_t::Float64)),
      on_gpu() ? "incompatible data types" : "const_data_ptr failed: invalid dtype Float32 ~ Float64");
  // Squeezing the only dimension leaves rank 0, which has no last dimension to take k from.
  EXPECT_ERROR(tensor({1}, {2}).squeeze(0).matmul(random({3})), "an operand without dimensions is no matrix");
}

TEST_P(MatmulTest, RefusesSizesBeyondBlas) {
  // The value is widened to long before 1 is added, as INT_MAX + 1 would overflow an int. The
  // operands reach 2,147,483,648 along one side by expanding a single element.
  constexpr long kTooLong = long{std::numeric_limits<int>::max()} + 1;
  const Tensor a = tensor({1, 1}, {1}).expand({1, kTooLong});
  const Tensor b = tensor({1, 1}, {1}).expand({kTooLong, 1});
  EXPECT_ERROR(a.matmul(b), "exceeds");
}

// Past the device's loop and group limits the product is split over dispatches.
QUORL_BACKEND_SUITE(GpuMatmulTest, gpu_only());

TEST_P(GpuMatmulTest, SizesPastTheDeviceLimits) {
  for (dtype_t dtype : kFloatTypes) {
    SCOPED_TRACE(dtype);
    // The row of ones sums p % 3: 33,333 full triples of 0 + 1 + 2 and a final 0 make 99,999. A
    // range of k that is left out or added twice changes that sum.
    const long k = 100000;
    Values steps(k);
    for (long p = 0; p < k; ++p) steps[p] = static_cast<double>(p % 3);
    const Tensor row = tensor({1, k}, Values(k, 1), dtype);
    EXPECT_TRUE(has_values(row.matmul(tensor({k, 1}, steps, dtype)), Shape{1, 1}, {99999}));

    const Tensor a = random({130, 70}, dtype);
    const Tensor b = random({70, 131}, dtype);
    EXPECT_TRUE(has_values(a.matmul(b), {130, 131}, reference(a, b), tolerance_of(dtype)));
  }
}

// More K tiles than one invocation may loop over: a single dispatch would stop at 65535 tiles.
TEST_P(GpuMatmulTest, InnerDimensionPastTheLoopLimit) {
  const long k = 2200000;
  Values steps(k);
  for (long p = 0; p < k; ++p) steps[p] = static_cast<double>(p % 3);
  // 2,200,000 is 3 * 733,333 + 1 and the leftover term is 0, so the sum is 2,199,999. That is
  // below 2^24, so Float32 holds the partial sums exactly and even one lost non-zero term shows.
  EXPECT_TRUE(has_values(tensor({1, k}, Values(k, 1)).matmul(tensor({k, 1}, steps)), Shape{1, 1}, {2199999}));
}

// A column-major product C = alpha A B + beta C by its definition, on the whole buffers.
struct GemmCase {
  long m, n, k;
  // Offsets and leading dimensions count elements: element (row, col) of a matrix lies at offset +
  // col * ld + row. A leading dimension may exceed the row count, which leaves gaps that belong to
  // no column.
  long a_offset, lda, b_offset, ldb, c_offset, ldc;
  float alpha, beta;
};

// c comes by value: the update runs on a copy, and the whole buffer is returned so that the
// elements around the product are compared as well.
Values host_gemm(const GemmCase& g, const Values& a, const Values& b, Values c) {
  for (long r = 0; r < g.m; ++r) {
    for (long col = 0; col < g.n; ++col) {
      double sum = 0;
      for (long p = 0; p < g.k; ++p) sum += a[g.a_offset + p * g.lda + r] * b[g.b_offset + col * g.ldb + p];
      double& out = c[g.c_offset + col * g.ldc + r];
      // With beta 0 the old value must not enter, since 0 * NaN is NaN. With k of 0 the sum is 0
      // and the element becomes beta times its old value.
      out = g.alpha * sum + (g.beta != 0 ? g.beta * out : 0);
    }
  }
  return c;
}

// Small integers, so that every kernel and both types are exact.
Values small_integers(long count) {
  Values values = random_values(count, -4, 5);
  for (double& v : values) v = std::floor(v);
  return values;
}

gpu::vulkan::TensorImpl& gpu_impl(const Tensor& t) { return gpu::vulkan::impl_of(*t.impl()); }

// Edges of every tile, k of 0, offsets with padded leading dimensions, beta 0 over NaN and beta 1. The
// elements of C's buffer outside C must stay as they were.
const GemmCase kGemmCases[] = {
    {1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0},           {127, 127, 33, 0, 127, 0, 33, 0, 127, 1, 0},
    {128, 127, 70, 5, 131, 3, 72, 7, 130, 2, 1}, {257, 130, 100, 0, 257, 0, 100, 0, 257, 1, 1},
    {5, 3, 0, 0, 5, 0, 1, 2, 6, 1, 0.5},
};

TEST_P(GpuMatmulTest, EveryKernelAgreesWithTheDefinition) {
  using namespace gpu::vulkan;
  const GemmKernel kernels[] = {small_gemm_kernel(), medium_gemm_kernel(), large_gemm_kernel(),
                                large_gemm_kernel(16, 4)};
  for (dtype_t dtype : kFloatTypes) {
    std::vector<GemmContext> contexts;
    for (const GemmKernel& kernel : kernels) {
      // The full large tiles need more shared memory than some devices have; smaller ones run the same code.
      if (gemm_kernel_fits(kernel, 0, dtype)) contexts.push_back(prepare_gemm(0, kernel, dtype));
    }
    // Split as past the device's limits: rows every 2 groups, columns every 3, one K tile per dispatch.
    contexts.push_back(prepare_gemm(0, medium_gemm_kernel(), dtype));
    contexts.back().limits = {2, 3, 1};
    for (const GemmContext& context : contexts) {
      for (const GemmCase& g : kGemmCases) {
        SCOPED_TRACE(testing::Message()
                     << dtype << " tile " << context.tile_mn << " limits " << context.limits.tiles << ": "
                     << g.m << " x " << g.n << " x " << g.k);
        // With k of 0, A has no columns, but a tensor must not have a zero dimension, so room for
        // one column is kept.
        const Values a = small_integers(g.a_offset + g.lda * std::max(g.k, 1L));
        const Values b = small_integers(g.b_offset + g.ldb * g.n);
        // Three spare elements follow the last column. With beta 0 the buffer starts as NaN
        // throughout: the product must come out finite, and the spare elements must still be NaN.
        const Values c = g.beta == 0 ? Values(g.c_offset + g.ldc * g.n + 3, NAN)
                                     : small_integers(g.c_offset + g.ldc * g.n + 3);
        const Tensor ta = tensor({std::ssize(a)}, a, dtype);
        const Tensor tb = tensor({std::ssize(b)}, b, dtype);
        const Tensor tc = tensor({std::ssize(c)}, c, dtype);
        // gemm_async records on device 0 between these two calls, and tc is read only after
        // end_record.
        VkManager::instance().start_record(0);
        gemm_async(context, 0, g.m, g.n, g.k, g.alpha, gpu_impl(ta), g.a_offset, g.lda, gpu_impl(tb),
                   g.b_offset, g.ldb, g.beta, gpu_impl(tc), g.c_offset, g.ldc);
        VkManager::instance().end_record(0);
        EXPECT_TRUE(has_values(tc, host_gemm(g, a, b, c)));
      }
    }
  }
}

// The kernel of each shape, recorded as one complete step.
TEST_P(GpuMatmulTest, ChosenKernelsAgreeWithTheDefinition) {
  using namespace gpu::vulkan;
  for (dtype_t dtype : kFloatTypes) {
    for (const GemmCase& g : kGemmCases) {
      SCOPED_TRACE(testing::Message() << dtype << " " << gemm_kernel_for(0, g.m, g.n, dtype).name << ": "
                                      << g.m << " x " << g.n << " x " << g.k);
      EXPECT_TRUE(gemm_kernel_fits(gemm_kernel_for(0, g.m, g.n, dtype), 0, dtype));
      const Values a = small_integers(g.a_offset + g.lda * std::max(g.k, 1L));
      const Values b = small_integers(g.b_offset + g.ldb * g.n);
      const Values c = small_integers(g.c_offset + g.ldc * g.n + 3);
      const Tensor tc = tensor({std::ssize(c)}, c, dtype);
      // The back end's own entry, below the operations that take the lock.
      const VkLock lock;
      // The temporaries for A and B live until the end of this statement, so the references that
      // gpu_impl returns hold through the call.
      gemm(0, g.m, g.n, g.k, g.alpha, gpu_impl(tensor({std::ssize(a)}, a, dtype)), g.a_offset, g.lda,
           gpu_impl(tensor({std::ssize(b)}, b, dtype)), g.b_offset, g.ldb, g.beta, gpu_impl(tc), g.c_offset,
           g.ldc);
      EXPECT_TRUE(has_values(tc, host_gemm(g, a, b, c)));
    }
  }
}

TEST_P(GpuMatmulTest, RefusesOperandsBeforeRecording) {
  using namespace gpu::vulkan;
  const Tensor f32 = random({64});
  const Tensor f64 = random({64}, dtype_t::Float64);
  const Tensor i32 = random({64}, dtype_t::Int32);
  // Only the operands, the row count and the leading dimension shared by A and C vary; B stays a 2
  // x 2 matrix, so a call can break one rule at a time.
  const auto run = [](const Tensor& a, const Tensor& b, const Tensor& c, long m, long ld) {
    gemm(0, m, 2, 2, 1, gpu_impl(a), 0, ld, gpu_impl(b), 0, 2, 0, gpu_impl(c), 0, ld);
  };
  EXPECT_ERROR(run(i32, i32, i32, 2, 2), "a.properties().dtype() is not supported in currect context");
  EXPECT_ERROR(run(f32, f64, f32, 2, 2), "incompatible data types");
  EXPECT_ERROR(run(f32, f32, f64, 2, 2), "incompatible data types");
  // C gets a buffer of its own, so that the later calls do not break the sharing rule as well.
  const Tensor out = random({64});
  EXPECT_ERROR(run(f32, f32, f32, 2, 2), "C shares a buffer with A or B");
  // Buffers hold whole pages: 2000 rows reach past the 1024 floats of this one.
  EXPECT_ERROR(run(f32, f32, out, 2000, 2000), "reaches element");
  EXPECT_ERROR(run(f32, f32, out, 4, 3), "leading dimension");
  // An offset of 2^33 for C does not fit in 32 bits and is refused rather than cut down to 0.
  EXPECT_ERROR(gemm(0, 2, 2, 2, 1, gpu_impl(f32), 0, 2, gpu_impl(f32), 0, 2, 0, gpu_impl(out), 1UL << 33, 2),
               "Cast failed: out of range!");

  EXPECT_ERROR(prepare_gemm(0, 4, 4, 4, dtype_t::UInt8), "GemmPushConstants: unsupported dtype UInt8");
  const GemmContext ints = prepare_gemm(0, 4, 4, 4, dtype_t::Int32);
  const GemmContext doubles = prepare_gemm(0, 4, 4, 4, dtype_t::Float64);
  const auto record = [](const GemmContext& context, const Tensor& t) {
    const Tensor out = Tensor::empty(t.properties());
    VkManager::instance().start_record(0);
    gemm_async(context, 0, 2, 2, 2, 1, gpu_impl(t), 0, 2, gpu_impl(t), 0, 2, 0, gpu_impl(out), 0, 2);
    VkManager::instance().end_record(0);
  };
  EXPECT_ERROR(record(ints, i32), "a.properties().dtype() is not supported in currect context");
  // A context is bound to the type it was prepared for: this one refuses Float32 tensors and then
  // records Float64 ones without an error.
  EXPECT_ERROR(record(doubles, f32), "a context prepared for Float64");
  EXPECT_NO_THROW(record(doubles, f64));
}

}  // namespace
}  // namespace quorl::test
