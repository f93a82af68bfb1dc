#include <limits>
#include <vector>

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
  const long a_items = sa.numel() / (m * k);
  const long b_items = sb.numel() / (k * n);
  const long batch = std::max(a_items, b_items);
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

TEST_P(MatmulTest, SlicesReadTheirOwnElements) {
  const Tensor x = tensor({4, 3}, iota(12));
  const Tensor ones_column = tensor({3, 1}, Values(3, 1));
  const Tensor ones_row = tensor({1, 4}, Values(4, 1));
  EXPECT_TRUE(has_values(x.index({Slice{2, 4}}).matmul(ones_column), Shape{2, 1}, {21, 30}));
  EXPECT_TRUE(has_values(ones_row.matmul(x.index({Slice{}, Slice{1, 2}})), Shape{1, 1}, {22}));
}

TEST_P(MatmulTest, TwoColumnMajorMatricesGiveAColumnMajorProduct) {
  const Tensor a = random({3, 2}).transpose2d();
  const Tensor b = random({4, 3}).transpose2d();
  const Tensor c = a.matmul(b);
  EXPECT_EQ(c.properties().strides(), (std::vector<long>{1, 2}));
  EXPECT_TRUE(has_values(c, {2, 4}, reference(a, b), 1e-5));
}

TEST_P(MatmulTest, RefusesBadOperands) {
  EXPECT_ERROR(random({3, 2}).matmul(random({4, 5})), "matmul incompatible dimenstions [3, 2] ~ [4, 5]");
  const ProductCase unpaired[] = {{{2, 2, 3}, {3, 3, 4}, {}},         {{2, 5, 2, 3}, {4, 3, 4}, {}},
                                  {{5, 2, 3}, {2, 4, 3, 4}, {}},      {{2, 3, 4, 2, 2}, {5, 4, 2, 2}, {}},
                                  {{1, 2, 3}, {5, 3, 4}, {}},         {{2, 3, 2, 3}, {3, 2, 3, 4}, {}},
                                  {{2, 3, 4, 2, 3}, {5, 4, 3, 2}, {}}};
  for (const ProductCase& c : unpaired) {
    SCOPED_TRACE(testing::Message() << c.a << " x " << c.b);
    EXPECT_ERROR(random(c.a).matmul(random(c.b)), "matmul wrong batch dimenstions ");
  }
  EXPECT_ERROR(random({2, 3}, dtype_t::Int32).matmul(random({3, 4}, dtype_t::Int32)),
               "gemm doesn't support {}Int32");
  EXPECT_ERROR(random({2, 3}, dtype_t::Bool).matmul(random({3, 4}, dtype_t::Bool)),
               "a.properties().dtype() is not supported in currect context");
  EXPECT_ERROR(random({2, 3}).matmul(random({3, 4}, dtype_t::Float64)),
               "const_data_ptr failed: invalid dtype Float32 ~ Float64");
  EXPECT_ERROR(tensor({1}, {2}).squeeze(0).matmul(random({3})), "an operand without dimensions is no matrix");
}

TEST_P(MatmulTest, RefusesSizesBeyondBlas) {
  constexpr long kTooLong = long{std::numeric_limits<int>::max()} + 1;
  const Tensor a = tensor({1, 1}, {1}).expand({1, kTooLong});
  const Tensor b = tensor({1, 1}, {1}).expand({kTooLong, 1});
  EXPECT_ERROR(a.matmul(b), "exceeds");
}

}  // namespace
}  // namespace quorl::test
