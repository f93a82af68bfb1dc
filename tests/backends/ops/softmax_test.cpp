/*
 * Checks softmax and log-softmax, forward and backward, against plain definitions computed here in
 * double. The reference functions visit a tensor slice by slice through one shared index helper,
 * and tests that use them pass values read back from the tensors given to the operation, so
 * rounding into the element type does not count as an error. Those tests vary the layout,
 * dimension, row length and rank. Others use fixed answers for extreme, infinite and NaN rows, or
 * compare a transposed view bit for bit with its contiguous copy. The last test pins the error
 * texts, which can differ between CPU and GPU.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quorl/operations.h"
#include "support/backend_test.h"
#include "support/bits.h"

namespace quorl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QUORL_BACKEND_SUITE(Softmax, levels_and_gpu());

// The GPU takes exp and log of Float64 in single precision.
double tolerance_of(dtype_t dtype, bool gpu) { return dtype == dtype_t::Float32 || gpu ? 2e-6 : 1e-13; }

// A row-major tensor seen around `dim`: slice (o, j) has its element i at (o * size + i) * inner + j.
struct Around {
  long outer = 1;
  long size = 1;
  long inner = 1;
};

// `dim` must already be non-negative: with -1 the first loop would not run and the second would
// start at 0, making `inner` the whole element count. For shape {2, 3, 17} and dim 1 the result is
// outer 2, size 3, inner 17, and slice (1, 4) has its element 2 at (1 * 3 + 2) * 17 + 4 = 89.
Around around(const Shape& shape, long dim) {
  Around a;
  a.size = shape.dim(dim);
  for (long d = 0; d < dim; ++d) a.outer *= shape.dim(d);
  for (long d = dim + 1; d < shape.rang(); ++d) a.inner *= shape.dim(d);
  return a;
}

// Calls `slice(positions)` with the row-major positions of every slice along `dim`.
template <class Slice>
void for_each_slice(const Shape& shape, long dim, const Slice& slice) {
  const Around a = around(shape, dim);
  for (long o = 0; o < a.outer; ++o) {
    for (long j = 0; j < a.inner; ++j) {
      // Positions are in ascending order along `dim`, and each position falls in exactly one
      // slice, so a callback that writes its own positions fills the output once without overlap.
      std::vector<long> positions;
      for (long i = 0; i < a.size; ++i) positions.push_back((o * a.size + i) * a.inner + j);
      slice(positions);
    }
  }
}

// The definitions, in double, on the stored values.
Values softmax_of(const Values& x, const Shape& shape, long dim, bool log) {
  Values y(x.size());
  for_each_slice(shape, dim, [&](const std::vector<long>& at) {
    // Subtracting the maximum makes the largest exponent 0, so for a finite row the sum lies
    // between 1 and the row length and can neither overflow nor be zero. A row {1000, 1000} gives
    // exp(0) + exp(0) = 2 and 0.5 each, where exp(1000) is already infinite in double. Reading
    // at[0] requires a slice of at least one element.
    double max = x[at[0]];
    for (long p : at) max = std::max(max, x[p]);
    double sum = 0;
    for (long p : at) sum += std::exp(x[p] - max);
    // The logarithm is taken from the differences, not from the quotient: an entry 1000 below the
    // maximum gives about -1000, while exp(-1000) is 0 in double and its logarithm would be -inf.
    for (long p : at) y[p] = log ? x[p] - max - std::log(sum) : std::exp(x[p] - max) / sum;
  });
  return y;
}

// Takes the softmax output `y`, not its input. The derivative of y_i by x_k is y_i * ((i == k) -
// y_k), so summing over i against `g` leaves y_k * (g_k - dot). With y = {0.5, 0.5} and g = {1,
// 0}, dot is 0.5 and the result {0.25, -0.25}.
Values softmax_grad_of(const Values& y, const Values& g, const Shape& shape, long dim) {
  Values dx(y.size());
  for_each_slice(shape, dim, [&](const std::vector<long>& at) {
    double dot = 0;
    for (long p : at) dot += y[p] * g[p];
    for (long p : at) dx[p] = y[p] * (g[p] - dot);
  });
  return dx;
}

// Here `y` holds log-probabilities, so exp(y) recovers the softmax values, and the slices run
// along the last dimension only. With y = {log 0.5, log 0.5} and g = {1, 0}, the sum is 1 and the
// result {0.5, -0.5}.
Values log_softmax_grad_of(const Values& y, const Values& g, const Shape& shape) {
  Values dx(y.size());
  for_each_slice(shape, shape.rang() - 1, [&](const std::vector<long>& at) {
    double sum = 0;
    for (long p : at) sum += g[p];
    for (long p : at) dx[p] = g[p] - std::exp(y[p]) * sum;
  });
  return dx;
}

// Row lengths below, at and beyond a vector at every level, and a size-1 dimension.
const Shape kShapes[] = {{7}, {3, 1}, {2, 3, 17}, {3, 4, 5}, {2, 33}, {1, 2, 2, 40}};

TEST_P(Softmax, ForwardAndBackwardFollowTheDefinitionAlongEveryDimOfAnyView) {
  for (const dtype_t dtype : kFloatTypes) {
    for (const Shape& shape : kShapes) {
      const Tensor dense = random(shape, dtype, -30, 30);
      const Tensor grad = random(shape, dtype);
      const Values x = values_of(dense);
      for (const Layout layout : kAllLayouts) {
        const Tensor view = with_layout(dense, layout);
        // Read from the view, not from `dense`, so the expectation follows the elements the
        // operation sees through this layout.
        const Values seen = values_of(view);
        for (long dim = -1; dim < shape.rang(); ++dim) {
          SCOPED_TRACE(testing::Message() << dtype << " " << shape << " " << layout << " dim " << dim);
          // The operations get `dim` as it stands, -1 included; the reference needs the
          // non-negative index.
          const long d = dim < 0 ? dim + shape.rang() : dim;
          const Values expected = softmax_of(seen, shape, d, false);
          const Tensor y = softmax_fwd(view, dim);
          // The result must be dense even when the input view is not.
          EXPECT_TRUE(y.is_contiguous());
          EXPECT_TRUE(has_values(y, shape, expected, tolerance_of(dtype, on_gpu())));

          // The backward step gets the reference output instead of `y`, so a forward error cannot
          // spread into this check. Its expectation starts from the values read back, already
          // rounded to `dtype`, which are the numbers softmax_bwd works on.
          const Tensor y_view = with_layout(tensor(shape, expected, dtype), layout);
          const Tensor g_view = with_layout(grad, layout);
          const Values dx = softmax_grad_of(values_of(y_view), values_of(g_view), shape, d);
          EXPECT_TRUE(has_values(softmax_bwd(y_view, g_view, dim), shape, dx, tolerance_of(dtype, on_gpu())));
        }
      }
      EXPECT_TRUE(has_values(softmax_last_dim(dense), shape, softmax_of(x, shape, shape.rang() - 1, false),
                             tolerance_of(dtype, on_gpu())));
    }
  }
}

TEST_P(Softmax, LogSoftmaxFollowsTheDefinitionOnAnyView) {
  for (const dtype_t dtype : kFloatTypes) {
    for (const Shape& shape : kShapes) {
      const Tensor dense = random(shape, dtype, -30, 30);
      const Tensor grad = random(shape, dtype);
      for (const Layout layout : kAllLayouts) {
        SCOPED_TRACE(testing::Message() << dtype << " " << shape << " " << layout);
        const Tensor view = with_layout(dense, layout);
        const Values expected = softmax_of(values_of(view), shape, shape.rang() - 1, true);
        // With inputs from -30 to 30 the logarithms can fall to about -60 and below, where
        // neighbouring floats are some 4e-6 apart, more than the 2e-6 used for softmax; hence the
        // factor of 10.
        EXPECT_TRUE(
            has_values(log_softmax_last_dim_fwd(view), shape, expected, tolerance_of(dtype, on_gpu()) * 10));

        const Tensor y_view = with_layout(tensor(shape, expected, dtype), layout);
        const Tensor g_view = with_layout(grad, layout);
        const Values dx = log_softmax_grad_of(values_of(y_view), values_of(g_view), shape);
        EXPECT_TRUE(has_values(log_softmax_last_dim_bwd(y_view, g_view), shape, dx,
                               tolerance_of(dtype, on_gpu()) * 10));
      }
    }
  }
}

// Rows of one element, rows longer than a workgroup, and more rows than one axis of workgroups holds: each
// element is read and written once.
TEST_P(Softmax, ShortLongAndManyRowsAreEachCoveredOnce) {
  std::vector<Shape> shapes = {{2, 1}, {1, 1000}, {2, 1025}, {1, 2047}, {3000, 2}};
  // Past the GPU's 65,535 workgroups on one axis.
  if (on_gpu()) shapes.push_back({70000, 33});
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape);
    const Tensor x = random(shape, dtype_t::Float32, -30, 30);
    const Tensor g = random(shape);
    const Values xv = values_of(x);
    const Values gv = values_of(g);
    // Along dim 0 the shapes swap roles: {3000, 2} becomes two slices of 3000 elements, and {1,
    // 1000} a thousand slices of one element, each with softmax 1.
    for (long dim = 0; dim < 2; ++dim) {
      SCOPED_TRACE(dim);
      const Values y = softmax_of(xv, shape, dim, false);
      EXPECT_TRUE(has_values(softmax_fwd(x, dim), shape, y, 2e-6));
      const Tensor y_stored = tensor(shape, y);
      EXPECT_TRUE(has_values(softmax_bwd(y_stored, g, dim), shape,
                             softmax_grad_of(values_of(y_stored), gv, shape, dim), 2e-6));
    }
    const Values log_y = softmax_of(xv, shape, 1, true);
    EXPECT_TRUE(has_values(log_softmax_last_dim_fwd(x), shape, log_y, 2e-5));
    const Tensor log_y_stored = tensor(shape, log_y);
    EXPECT_TRUE(has_values(log_softmax_last_dim_bwd(log_y_stored, g), shape,
                           log_softmax_grad_of(values_of(log_y_stored), gv, shape), 2e-5));
  }
}

// Rows repeated along a middle dimension are no matrix of rows one stride apart.
TEST_P(Softmax, RowsRepeatedAlongAMiddleDimensionAreEachTheirOwnRow) {
  // The expanded view repeats each of the three stored rows four times: rows start at element 0
  // four times, then at 9, then at 18. No single step leads from each row to the next.
  const Shape shape{3, 4, 9};
  const Tensor base = random({3, 1, 9}, dtype_t::Float32, -30, 30);
  const Tensor view = base.expand(shape);
  const Values seen = values_of(view);
  EXPECT_TRUE(has_values(softmax_fwd(view, -1), shape, softmax_of(seen, shape, 2, false), 2e-6));
  EXPECT_TRUE(has_values(log_softmax_last_dim_fwd(view), shape, softmax_of(seen, shape, 2, true), 2e-5));
}

TEST_P(Softmax, SoftmaxLastDimTakesAnyRank) {
  const Shape shape{2, 1, 2, 1, 3};
  const Tensor x = random(shape, dtype_t::Float32);
  EXPECT_TRUE(has_values(softmax_last_dim(x), shape, softmax_of(values_of(x), shape, 4, false), 2e-6));
  // Dimension 4 is a valid index at rank 5, so it is the rank alone that softmax_fwd refuses here,
  // while softmax_last_dim accepts the same tensor.
  EXPECT_ERROR(softmax_fwd(x, 4), on_gpu() ? "softmax_fwd: rang > 4 unsupported, got 5"
                                           : "softmax_fwd: rang>4 unsupported, got 5");
}

TEST_P(Softmax, Float64RowsKeepTheirOwnPrecision) {
  // Exact to single precision only on the GPU, but over the whole range of double there too.
  const double close = on_gpu() ? 1e-6 : 1e-14;
  const double closer = on_gpu() ? 1e-6 : 1e-15;
  // Floats near 1e10 are 1024 apart, so in single precision both entries would become the same
  // number and give 0.5 each. Kept in double, their difference of 1 gives 1 / (1 + exp(-1)) =
  // 0.731.
  const Tensor x = tensor({1, 2}, {1e10 + 300, 1e10 + 299}, dtype_t::Float64);
  EXPECT_TRUE(has_values(softmax_last_dim(x), {0.7310585786300049, 0.2689414213699951}, close));
  // Along dim 0 each slice is a single element, so its softmax is 1 whatever its size.
  EXPECT_TRUE(has_values(softmax_fwd(x, 0), {1, 1}));
  EXPECT_TRUE(has_values(log_softmax_last_dim_fwd(x), {-0.31326168751822286, -1.3132616875182228}, close));

  // Beyond the range of float.
  const Tensor huge = tensor({2}, {1e300, 1e300}, dtype_t::Float64);
  // In float both entries would be infinite, and infinity minus infinity is NaN. Subtracting the
  // maximum in double leaves two zeros and a sum of 2.
  EXPECT_TRUE(has_values(softmax_last_dim(huge), {0.5, 0.5}, closer));
  EXPECT_TRUE(has_values(log_softmax_last_dim_fwd(huge), {-std::log(2.0), -std::log(2.0)}, closer));

  // A sum of gradients that float would round.
  const Tensor y = tensor({2}, {std::log(0.5), std::log(0.5)}, dtype_t::Float64);
  // The sum is 1 + 1e-12, and half of it is taken from each gradient, which gives 0.5 + 0.5e-12
  // and -0.5 - 0.5e-12. Floats just above 1 are about 1.2e-7 apart, so a float sum would lose the
  // 1e-12.
  const Tensor g = tensor({2}, {1 + 1e-12, 0}, dtype_t::Float64);
  EXPECT_TRUE(has_values(log_softmax_last_dim_bwd(y, g), {0.5 + 0.5e-12, -0.5 - 0.5e-12}, closer));
}

TEST_P(Softmax, FarNegativeRowsStayFinite) {
  // Without the shift by the maximum, the first row would be 0 / 0 and the second infinity over
  // infinity.
  const Tensor x = tensor({2, 2}, {-1000, -1000, 1000, 1000});
  EXPECT_TRUE(has_values(softmax_last_dim(x), {0.5, 0.5, 0.5, 0.5}, 1e-7));
  EXPECT_TRUE(has_values(log_softmax_last_dim_fwd(x), Values(4, -std::log(2.0)), 1e-7));
  // After the transpose the original rows are columns, so normalising along dim 0 covers the same
  // pairs.
  EXPECT_TRUE(has_values(softmax_fwd(x.transpose2d(), 0), {0.5, 0.5, 0.5, 0.5}, 1e-7));
  // exp(-1000) underflows to 0, so the sum is 1, its logarithm 0, and the differences 0 and -1000
  // remain unchanged.
  EXPECT_TRUE(has_values(log_softmax_last_dim_fwd(tensor({2}, {1000, 0})), {0, -1000}));

  // A masked-out entry is exactly 0 on both paths.
  const double inf = std::numeric_limits<double>::infinity();
  // The maximum is 0 and exp(-inf) is 0, so the sum is 1. The logarithm of a masked entry stays
  // -inf.
  const Tensor masked = tensor({3}, {-inf, 0, -inf});
  EXPECT_TRUE(has_values(softmax_last_dim(masked), {0, 1, 0}));
  // The added dimension gives shape {3, 1}, so dim 0 is no longer the last one.
  EXPECT_TRUE(has_values(softmax_fwd(masked.unsqueeze(1), 0), {0, 1, 0}));
  EXPECT_TRUE(has_values(log_softmax_last_dim_fwd(masked), {-inf, 0, -inf}));
}

TEST_P(Softmax, ARowWithANaNIsNaNThroughout) {
  for (const dtype_t dtype : kFloatTypes) {
    SCOPED_TRACE(dtype);
    // Row 0 holds the NaN beyond the first vector at every level, row 1 is finite.
    Values x(2 * 20, 1);
    // Positions 0 to 19 are row 0, so 13 lies in it, and position 20, checked below, is the first
    // element of row 1. A finite value there shows that the NaN stays in its own row.
    x[13] = kNaN;
    const Values nan_row(20, kNaN);
    const Tensor input = tensor({2, 20}, x, dtype);
    for (const Tensor& y :
         {softmax_last_dim(input), log_softmax_last_dim_fwd(input), softmax_fwd(input, 1)}) {
      const Values v = values_of(y);
      EXPECT_TRUE(has_values(y.index({indexing::Index{0}}), nan_row));
      EXPECT_FALSE(std::isnan(v[20]));
    }
    // The second transpose restores the original orientation, so index 0 selects the row with the
    // NaN again.
    EXPECT_TRUE(
        has_values(softmax_fwd(input.transpose2d(), 0).transpose2d().index({indexing::Index{0}}), nan_row));

    const Tensor grad = tensor({2, 20}, Values(40, 1), dtype);
    for (const Tensor& dx : {softmax_bwd(input, grad, 1), log_softmax_last_dim_bwd(input, grad)}) {
      EXPECT_TRUE(has_values(dx.index({indexing::Index{0}}), nan_row));
      EXPECT_FALSE(std::isnan(values_of(dx)[20]));
    }
  }
}

// Rows that lie side by side, as those of a transposed matrix, are read in strips across them: each row must
// still take the steps of its own row-major copy. The rows hold the cases whose bits depend on the order of
// those steps: NaN, infinities, a largest element of either signed zero, far negative rows.
TEST_P(Softmax, RowsSideBySideGiveTheBitsOfTheirRowMajorCopy) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Values> special_rows = {
      {kNaN}, {inf}, {-inf}, {-inf, -inf}, {0.0, -0.0, -3.0}, {-0.0, -1.0}, {-1e30, -1e30 + 1, -2e30}};
  // Strips of one row, one short of a strip, one past it; rows of one element up to several vectors, and rows
  // too long for strips.
  for (const Shape& shape :
       std::vector<Shape>{{1, 1}, {17, 3}, {33, 9}, {40, 64}, {5, 1000}, {2, 9, 37}, {3, 20000}}) {
    for (const dtype_t dtype : kFloatTypes) {
      SCOPED_TRACE(testing::Message() << dtype << " " << shape);
      // The base holds the view's rows along its second-to-last dimension.
      const long n = shape.dim(-1);
      const long rows = shape.numel() / n;
      Values rows_first = values_of(random(shape, dtype, -30, 30));
      // Each third row gets a special pattern, repeated to the row's length; the rows between stay
      // random and finite, so values leaking from a special row into a neighbour would show. The
      // seven patterns come in turn: {33, 9} has 11 such rows and uses them all, {1, 1} only the
      // NaN row.
      for (long r = 0; r < rows; r += 3) {
        const Values& special = special_rows[static_cast<std::size_t>(r / 3) % special_rows.size()];
        for (long j = 0; j < n; ++j)
          rows_first[r * n + j] = special[static_cast<std::size_t>(j) % special.size()];
      }
      std::vector<long> base_dims = shape.dims();
      std::swap(base_dims.end()[-1], base_dims.end()[-2]);
      Values base_values(rows_first.size());
      const long outer = shape.rang() == 3 ? shape.dim(0) : 1;
      const long m = shape.dim(-2);
      // Swaps the last two dimensions by hand, so that the transpose below shows `rows_first`
      // again while the storage keeps a row's elements `m` apart. For {2, 9, 37}, o = 1, i = 2, j
      // = 5 moves position (9 + 2) * 37 + 5 = 412 to (37 + 5) * 9 + 2 = 380.
      for (long o = 0; o < outer; ++o)
        for (long i = 0; i < m; ++i)
          for (long j = 0; j < n; ++j) base_values[(o * n + j) * m + i] = rows_first[(o * m + i) * n + j];
      const Tensor view = tensor(Shape(base_dims), base_values, dtype).transpose(-1, -2);
      // The copy holds the same values with each row in one run, so a difference between the
      // results comes from how the rows are read.
      const Tensor copy = view.contiguous();
      for (const bool log : {false, true}) {
        const Values seen = values_of(log ? log_softmax_last_dim_fwd(view) : softmax_last_dim(view));
        const Values wanted = values_of(log ? log_softmax_last_dim_fwd(copy) : softmax_last_dim(copy));
        for (std::size_t k = 0; k < seen.size(); ++k) {
          // Two NaNs count as equal whatever their bits. Other values must agree in each bit, so
          // 0.0 and -0.0 differ here, and the first mismatch ends the test.
          const bool both_nan = std::isnan(seen[k]) && std::isnan(wanted[k]);
          ASSERT_TRUE(both_nan || test::same_bits(seen[k], wanted[k]))
              << (log ? "log-softmax" : "softmax") << ", element " << k << ": " << seen[k] << " against "
              << wanted[k];
        }
      }
    }
  }
}

TEST_P(Softmax, RefusesBadArgumentsBeforeWork) {
  // Each device words its checks its own way: the GPU writes "rang > 4" and names the family "softmax" for
  // a dimension out of range, and refuses element types by its shaders' names.
  const auto rank_text = [&](const char* operation) {
    return std::string(operation) +
           (on_gpu() ? ": rang > 4 unsupported, got 5" : ": rang>4 unsupported, got 5");
  };
  const auto dim_text = [&](const char* operation, const char* rest) {
    return (on_gpu() ? std::string(": softmax") : std::string(": ") + operation) + ": dim out of range, " +
           rest;
  };
  const Tensor x = random({2, 3});
  // The message reports the dimension after the rank has been added: -3 + 2 = -1.
  EXPECT_ERROR(softmax_fwd(x, -3), dim_text("softmax_fwd", "rang=2, dim=-1"));
  EXPECT_ERROR(softmax_fwd(x, 2), dim_text("softmax_fwd", "rang=2, dim=2"));
  EXPECT_ERROR(softmax_bwd(x, x, 2), dim_text("softmax_bwd", "rang=2, dim=2"));
  EXPECT_ERROR(softmax_bwd(random({1, 1, 1, 1, 2}), random({1, 1, 1, 1, 2}), 0), rank_text("softmax_bwd"));
  // Both the rank and the element type are unsupported here; expecting the rank text fixes the
  // order of the two checks.
  EXPECT_ERROR(softmax_fwd(random({1, 1, 1, 1, 2}, dtype_t::Int32), 0), rank_text("softmax_fwd"));

  struct TypeCase {
    dtype_t dtype;
    const char* gpu_last_dim;  // the GPU's message for the last-dimension forward steps
  };
  for (const TypeCase& c : {TypeCase{dtype_t::Int32, "Vulkan Tensor usupported data types: Int32"},
                            TypeCase{dtype_t::Int8, "Vulkan Tensor usupported data types: Int8"},
                            TypeCase{dtype_t::UInt32, "shader called with unsupported type UInt32"},
                            TypeCase{dtype_t::UInt8, "shader called with unsupported type UInt8"}}) {
    SCOPED_TRACE(c.dtype);
    const Tensor ints = tensor({2}, {1, 2}, c.dtype);
    const auto gpu_or_cpu = [&](const std::string& gpu, const char* cpu) {
      return on_gpu() ? gpu : std::string(cpu) + " is not supported in currect context";
    };
    const std::string shader_text = args_to_string(" shader called with unsupported type ", c.dtype);
    EXPECT_ERROR(softmax_fwd(ints, 0),
                 gpu_or_cpu("SOFTMAX_FWD" + shader_text, "cont_input.properties().dtype()"));
    EXPECT_ERROR(softmax_bwd(ints, ints, 0),
                 gpu_or_cpu("SOFTMAX_BWD" + shader_text, "cont_result.properties().dtype()"));
    EXPECT_ERROR(log_softmax_last_dim_bwd(ints, ints),
                 gpu_or_cpu("LOGSOFTMAXBWD" + shader_text, "cont_out_grad.properties().dtype()"));
    // On the GPU the last-dimension forward steps word their refusal in two ways: for the unsigned
    // types it is the operation's name with the shader text, for Int32 and Int8 the text in
    // `gpu_last_dim`.
    const bool accessor = c.dtype == dtype_t::UInt32 || c.dtype == dtype_t::UInt8;
    EXPECT_ERROR(softmax_last_dim(ints), gpu_or_cpu(accessor ? "SOFTMAX_LD" + shader_text : c.gpu_last_dim,
                                                    "cont_input.properties().dtype()"));
    EXPECT_ERROR(log_softmax_last_dim_fwd(ints),
                 gpu_or_cpu(accessor ? "LOGSOFTMAXFWD" + shader_text : c.gpu_last_dim,
                            "cont_input.properties().dtype()"));
  }

  const Tensor doubles = random({2, 3}, dtype_t::Float64);
  // Result and gradient must share one element type. The message names Float64 first in both
  // calls, whichever argument holds it.
  EXPECT_ERROR(softmax_bwd(doubles, x, 1), "const_data_ptr failed: invalid dtype Float64 ~ Float32");
  EXPECT_ERROR(log_softmax_last_dim_bwd(x, doubles),
               "const_data_ptr failed: invalid dtype Float64 ~ Float32");
  EXPECT_ERROR(softmax_bwd(x, random({2, 2}), 1), "softmax_bwd: grad holds 4 elements, expected 6");
  // This time the result is the short one, with 4 elements against the gradient's 6, and the
  // message names it instead of the gradient.
  EXPECT_ERROR(log_softmax_last_dim_bwd(random({2, 2}), x),
               "log_softmax_last_dim_bwd: result holds 4 elements");

  const Tensor scalar = tensor({1}, {1}).squeeze(0);
  // The checks below rely on rank 0: a tensor still of shape {1} would be a valid row of one
  // element and raise no error.
  ASSERT_EQ(scalar.shape().rang(), 0);
  EXPECT_ERROR(softmax_last_dim(scalar), "softmax_last_dim: a tensor without dimensions has no rows");
  EXPECT_ERROR(log_softmax_last_dim_fwd(scalar), "log_softmax_last_dim_fwd: a tensor without dimensions");
  EXPECT_ERROR(log_softmax_last_dim_bwd(scalar, scalar),
               "log_softmax_last_dim_bwd: a tensor without dimensions");
  // At rank 0 no dimension is valid, so even 0 is out of range.
  EXPECT_ERROR(softmax_fwd(scalar, 0), dim_text("softmax_fwd", "rang=0, dim=0"));
}

}  // namespace
}  // namespace quorl::test
