/*
 * Checks reading, filling and assigning tensors through views against results worked out with
 * plain loops. Each named view in the table is built on a fresh base, and `positions_of` gives the
 * base elements it covers, from which both the expected reads and the expected writes are derived.
 * After a write the whole base is compared, so a stray write beside the view shows up as well as a
 * missing one. Further tests cover sources that overlap their target and operands that must be
 * refused.
 */
#include <cmath>
#include <functional>

#include "quorl/operations.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

using indexing::Ellipsis;
using indexing::Index;
using indexing::Slice;

QUORL_BACKEND_SUITE(Copy, devices());

// A view of a base tensor, made through the public calls.
struct ViewCase {
  const char* name;
  Shape base;
  // Has to return a view of its argument's storage, not a copy: the test writes through the result
  // and looks for the change in the base.
  std::function<Tensor(const Tensor&)> make;
};

const ViewCase kViews[] = {
    {"dense", {4, 5}, [](const Tensor& t) { return t; }},
    {"transposed", {4, 5}, [](const Tensor& t) { return t.transpose2d(); }},
    {"offset rows",
     {4, 5},
     [](const Tensor& t) {
       return t.index({Slice{1, 3}});
     }},
    {"stepped",
     {4, 5},
     [](const Tensor& t) {
       return t.index({Ellipsis{}, Slice{1, std::nullopt, 2}});
     }},
    {"reversed",
     {4, 5},
     [](const Tensor& t) {
       return t.index({Slice{std::nullopt, std::nullopt, -1}});
     }},
    {"expanded",
     {1, 5},
     [](const Tensor& t) {
       return t.expand({3, 5});
     }},
    // More groups than run at once, all writing one row.
    {"expanded over many groups",
     {1, 5},
     [](const Tensor& t) {
       return t.expand({20000, 5});
     }},
    {"expanded offset rows",
     {4, 5},
     [](const Tensor& t) {
       // Rows 1 and 2 seen three times: thirty positions over ten stored elements, starting at an
       // offset of five.
       return t.index({Slice{1, 3}}).unsqueeze(0).expand({3, 2, 5});
     }},
    {"permuted chain",
     {2, 3, 4},
     [](const Tensor& t) {
       // A negative step with no start begins at the last entry, so this view walks one dimension
       // backwards, skipping every other entry.
       return t.permute({2, 0, 1}).index({Slice{std::nullopt, std::nullopt, -2}}).unsqueeze(1);
     }},
    {"large transpose", {300, 400}, [](const Tensor& t) { return t.transpose(0, 1); }},
    // Tiles with short tails, along dimensions that are not neighbours, or over every other column.
    {"large permutation",
     {3, 40, 35},
     [](const Tensor& t) {
       return t.permute({2, 0, 1});
     }},
    {"stepped transpose",
     {40, 70},
     [](const Tensor& t) {
       // {40, 70} becomes {70, 40} and then {70, 20}, which keeps columns 1, 3 and so on up to 39.
       return t.transpose2d().index({Ellipsis{}, Slice{1, std::nullopt, 2}});
     }},
};

// The base's values after `values` were written, in row-major order, through a view at `positions`.
Values written(Values base, const std::vector<long>& positions, const Values& values) {
  // A position that occurs twice keeps its later value, so writes through an expanded view are
  // expected to end with the last row.
  for (std::size_t i = 0; i < positions.size(); ++i) base[positions[i]] = values[i];
  return base;
}

// Bool takes the parity, so that neighbouring elements differ there too.
Values stored(const Values& values, dtype_t dtype) {
  Values result;
  for (const double value : values)
    result.push_back(dtype == dtype_t::Bool ? std::fmod(value, 2) : stored_as(value, dtype));
  return result;
}

Values repeated(double value, std::size_t count) { return Values(count, value); }

TEST_P(Copy, EveryViewReadsAndWritesExactlyItsOwnElements) {
  for (const ViewCase& c : kViews) {
    for (const dtype_t dtype : kAllTypes) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << dtype);
      const Values base_values = stored(iota(c.base.numel()), dtype);
      // `base` is replaced as well as viewed, so each write below starts from untouched values and
      // its effect can be read from the same variable.
      const auto fresh = [&](Tensor& base) {
        base = tensor(c.base, base_values, dtype);
        return c.make(base);
      };
      Tensor base;
      const Tensor view = fresh(base);
      const std::vector<long> positions = positions_of(view.properties());
      Values expected;
      // The expected reads come from the base values and positions, without reading through the
      // view under test.
      for (const long position : positions) expected.push_back(base_values[position]);

      const Tensor copy = view.contiguous();
      EXPECT_TRUE(copy.is_contiguous());
      EXPECT_TRUE(has_values(copy, view.shape(), expected));
      EXPECT_TRUE(has_values(view.clone(), view.shape(), expected));
      // The properties passed in may carry strides and an offset, yet the new tensor must be dense
      // and take only the shape and type.
      const Tensor zeros = Tensor::zeros(view.properties());
      EXPECT_TRUE(zeros.is_contiguous());
      EXPECT_TRUE(has_values(zeros, view.shape(), repeated(0, expected.size())));

      Tensor target = fresh(base);
      fill(target, 7);
      EXPECT_TRUE(
          has_values(base, written(base_values, positions, repeated(stored_as(7, dtype), positions.size()))));

      // Starting at 101 keeps the written values apart from small base values. In the {3, 5}
      // expanded view a Float32 source holds 101 to 115, and the single stored row must end as 111
      // to 115.
      const Values source = stored(iota(positions.size(), 101), dtype);
      target = fresh(base);
      target.copy_from(tensor(view.shape(), source, dtype));
      EXPECT_TRUE(has_values(base, written(base_values, positions, source)));

      // The CPU refuses a Bool target of an assignment to a region.
      if (dtype == dtype_t::Bool && !on_gpu()) continue;
      // The number of elements under the first index of dimension 0, for example 30 / 3 = 10 for
      // shape {3, 2, 5}. The region's values are passed as a flat tensor of that length.
      const long first_row = view.shape().numel() / view.shape().dim(0);
      const Values region_values = stored(iota(first_row, 50), dtype);
      target = fresh(base);
      target.index_put_({Slice{0, 1}}, tensor(Shape{first_row}, region_values, dtype));
      const std::vector<long> first_positions(positions.begin(), positions.begin() + first_row);
      EXPECT_TRUE(has_values(base, written(base_values, first_positions, region_values)));
    }
  }
}

TEST_P(Copy, ReadsAnOverlappingSourceBeforeWritingIt) {
  Tensor square = tensor({2, 2}, {1, 2, 3, 4});
  Tensor transposed = square.transpose2d();
  // Copying in place element by element would give {1, 2, 2, 4}, because the 3 is overwritten
  // before it is read.
  transposed.copy_from(square);
  EXPECT_TRUE(has_values(square, {1, 3, 2, 4}));

  Tensor row = tensor({5}, iota(5));
  Tensor shifted = row.index({Slice{1, 5}});
  // A plain ascending copy would carry the first 0 through the whole row.
  shifted.copy_from(row.index({Slice{0, 4}}));
  EXPECT_TRUE(has_values(row, {0, 0, 1, 2, 3}));

  row.copy_from(row);
  EXPECT_TRUE(has_values(row, {0, 0, 1, 2, 3}));
  // An element without dimensions, from the storage it is written into.
  row.index_put_({Index{0}}, row.index({Index{4}}));
  EXPECT_TRUE(has_values(row, {3, 0, 1, 2, 3}));

  // The same through an assignment to a region, on rows long enough for many workgroups.
  constexpr long kLong = 100000;
  Tensor line = tensor({kLong}, iota(kLong));
  // Each element takes its left neighbour's old value, so the line ends as 0, 0, 1 and so on up to
  // 99998.
  line.index_put_({Slice{1, std::nullopt}}, line.index({Slice{std::nullopt, -1}}));
  Values expected = iota(kLong, -1);
  expected[0] = 0;
  EXPECT_TRUE(has_values(line, expected));

  Tensor matrix = tensor({3, 3}, iota(9));
  matrix.index_put_({Slice{}}, matrix.transpose2d());
  EXPECT_TRUE(has_values(matrix, {0, 3, 6, 1, 4, 7, 2, 5, 8}));
}

TEST_P(Copy, RefusesOperandsThatDoNotMatch) {
  Tensor target = tensor({3, 2}, iota(6));
  // Both shapes hold six elements, so comparing counts alone would not catch this.
  EXPECT_ERROR(target.copy_from(tensor({2, 3}, iota(6))),
               "TensorImpl::copy_from failed with different shapes");
  EXPECT_ERROR(target.copy_to(tensor({2, 3}, iota(6))), "TensorImpl::copy_to failed with different shapes");
  EXPECT_ERROR(target.copy_from(tensor({2, 3}, iota(6), dtype_t::Float64)),
               on_gpu() ? "Vulkan Tensor op failed:: incompatible data types!"
                        : "SIMD Tensor op failed: incompatible data types!");
  // The refused copies must leave the target as it was.
  EXPECT_TRUE(has_values(target, iota(6)));
}

}  // namespace
}  // namespace quorl::test
