/*
 * Runs MPI collectives on four ranks and compares each rank's tensors with totals computed in
 * closed form. In the layout tests, place writes a rank's share through a view into a
 * sentinel-filled base, a collective works on the view, and holds checks the view and the elements
 * around it. MPI matches collectives by their order, so the ranks must run the same tests in the
 * same order, and a refused call has to be refused on all ranks alike.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "quorl/distributed/process_group.h"
#include "support/errors.h"
#include "support/tensors.h"

// Rank r contributes (r + 1) * (j + 1) at row-major position j of a view, so that a sum over n ranks is
// n (n + 1) / 2 * (j + 1), and every misplaced element shows.
namespace quorl::test {
namespace {

using distributed::ReduceOp;
using indexing::Slice;

// Shares and totals are positive, so a written element is not mistaken for this value.
constexpr double kUntouched = -7;
const Shape kBaseShape{3, 4};

long rank() { return distributed::get_rank(); }
long ranks() { return distributed::get_world_size(); }
// Four ranks give 4 * 5 / 2 = 10. The last of 12 positions then sums to 120, which still fits a
// signed 8-bit integer; five ranks would reach 180.
double rank_sum() { return ranks() * (ranks() + 1) / 2.0; }

struct View {
  std::string name;
  std::function<Tensor(const Tensor&)> of;
};

const std::vector<View> kViews = {
    {"dense", [](const Tensor& base) { return base; }},
    {"transposed", [](const Tensor& base) { return base.transpose(0, 1); }},
    {"offset slice",
     [](const Tensor& base) {
       // Rows 1 and 2 of columns 1 and 2: four elements with gaps between the rows, and eight
       // elements of the base outside.
       return base.index({Slice{1, 3}, Slice{1, 3}});
     }},
};

// A view into a base filled with kUntouched; the view holds this rank's share, scaled by `factor`.
struct Placed {
  Tensor base;
  Tensor view;
};

Placed place(const View& view, dtype_t dtype, double factor) {
  Placed placed;
  placed.base = make_tensor(kBaseShape, Values(kBaseShape.numel(), kUntouched), dtype);
  // The view shares the elements of the base, so copy_from below fills the base at the view's
  // positions and leaves the sentinel elsewhere.
  placed.view = view.of(placed.base);
  Values share = iota(placed.view.shape().numel(), 1);
  for (double& value : share) value *= factor;
  placed.view.copy_from(make_tensor(placed.view.shape(), share, dtype));
  return placed;
}

// Each position j of the view holds `total(j + 1)`, and the base outside it is untouched.
testing::AssertionResult holds(const Placed& placed, const std::function<double(double)>& total) {
  const long count = placed.view.shape().numel();
  Values expected;
  for (long j = 0; j < count; ++j) expected.push_back(stored_as(total(j + 1.0), placed.view.dtype()));
  if (auto result = has_values(placed.view, expected); !result) return result;
  // Counts sentinels over the whole base: the offset slice must leave 12 - 4 = 8, the other two
  // views none. A collective that wrote into the gaps of a view would lower the count.
  long untouched = 0;
  for (const double value : values_of(placed.base))
    untouched += value == stored_as(kUntouched, placed.base.dtype());
  if (untouched != kBaseShape.numel() - count) {
    return testing::AssertionFailure()
           << untouched << " elements outside the view are untouched, not " << kBaseShape.numel() - count;
  }
  return testing::AssertionSuccess();
}

// The sum divided by the world size: exactly for floating types, truncated in integer ones.
double averaged(double sum, dtype_t dtype) {
  // The division comes after the sum: at j = 1 four ranks give 10 / 4 = 2.5, which becomes 2 in an
  // integer type.
  const double average = sum / ranks();
  return dtype == dtype_t::Float32 || dtype == dtype_t::Float64 ? average : std::trunc(average);
}

TEST(ProcessGroup, GivesEveryRankItsOwnPlace) {
  ASSERT_TRUE(distributed::is_distributed());
  // The literal averages of 2.5 further down hold for exactly this group size.
  ASSERT_EQ(ranks(), 4);
  Tensor seen = Tensor::zeros(TensorProperties(Shape{ranks()}, device_t::CPU, dtype_t::Int32));
  // Each rank marks the element of its own number. Two ranks with the same number would produce a
  // 2 there and leave a 0 elsewhere.
  seen.index({indexing::Index{rank()}}).add_(Scalar{1});
  distributed::all_reduce(seen, ReduceOp::SUM);
  EXPECT_TRUE(has_values(seen, Values(ranks(), 1)));
}

TEST(AllReduce, SumsAndAveragesEveryLayoutAndType) {
  for (const View& view : kViews) {
    for (const dtype_t dtype : kNumericTypes) {
      SCOPED_TRACE(view.name + " " + args_to_string(dtype));
      Placed summed = place(view, dtype, rank() + 1);
      const TensorProperties layout = summed.view.properties();
      distributed::all_reduce(summed.view, ReduceOp::SUM);
      EXPECT_TRUE(holds(summed, [](double j) { return rank_sum() * j; }));
      // The call may change the elements but not the properties recorded before it.
      EXPECT_EQ(summed.view.properties(), layout);

      Placed averaged_view = place(view, dtype, rank() + 1);
      distributed::all_reduce(averaged_view.view, ReduceOp::AVG);
      EXPECT_TRUE(holds(averaged_view, [dtype](double j) { return averaged(rank_sum() * j, dtype); }));
    }
  }
}

TEST(AllReduce, AveragesToTwoAndAHalf) {
  Tensor t = Tensor::full(static_cast<float>(rank() + 1), TensorProperties(Shape{5}));
  distributed::all_reduce(t, ReduceOp::AVG);
  EXPECT_TRUE(has_values(t, Values(5, 2.5)));
}

TEST(AllReduce, RefusesWhatMpiCannotCarry) {
  Tensor undefined;
  EXPECT_ERROR(distributed::all_reduce(undefined, ReduceOp::SUM), "Tensor is not defined");
  Tensor flags = Tensor::ones(TensorProperties(Shape{2}, device_t::CPU, dtype_t::Bool));
  EXPECT_ERROR(distributed::all_reduce(flags, ReduceOp::SUM), "Unsupported dtype for MPI: Bool");
}

TEST(Coalesced, ReducesEachTypeOnceAndEveryMemberOnce) {
  for (const ReduceOp op : {ReduceOp::SUM, ReduceOp::AVG}) {
    SCOPED_TRACE(op == ReduceOp::SUM ? "SUM" : "AVG");
    const auto total = [op](double j) {
      return op == ReduceOp::SUM ? rank_sum() * j : rank_sum() * j / ranks();
    };
    // One Float64 and two Float32 members make two groups by type, and the three differ in layout.
    Placed a = place(kViews[0], dtype_t::Float64, rank() + 1);
    Placed b = place(kViews[1], dtype_t::Float32, rank() + 1);
    Placed c = place(kViews[2], dtype_t::Float32, rank() + 1);
    // b twice, as a parameter shared by two layers is listed: it must still be reduced, and divided, once.
    std::vector<Tensor> members = {a.view, b.view, c.view, b.view};
    // Dividing b twice would leave 10 / 4 / 4 = 0.625 at its first position instead of 2.5.
    distributed::all_reduce_coalesced(members, op);
    EXPECT_TRUE(holds(a, total));
    EXPECT_TRUE(holds(b, total));
    EXPECT_TRUE(holds(c, total));
  }
}

TEST(Coalesced, OverlappingViewsAreAveragedOnce) {
  Tensor base = Tensor::full(static_cast<float>(rank() + 1), TensorProperties(Shape{3, 4}));
  // Both slices contain row 1, although neither equals the other. Dividing each slice in place
  // would leave 0.625 in that row.
  std::vector<Tensor> members = {base.index({Slice{0, 2}}), base.index({Slice{1, 3}})};
  distributed::all_reduce_coalesced(members, ReduceOp::AVG);
  EXPECT_TRUE(has_values(base, Values(12, 2.5)));
}

TEST(Coalesced, KeepsEarlierGroupsWhenALaterTypeIsRefused) {
  Tensor a = Tensor::full(static_cast<float>(rank() + 1), TensorProperties(Shape{3}));
  Tensor b = Tensor::full(static_cast<unsigned char>(rank() + 1),
                          TensorProperties(Shape{3}, device_t::CPU, dtype_t::UInt8));
  std::vector<Tensor> members = {a, b};
  // The Float32 group comes first and is finished when UInt8 is refused, so a holds the sum while
  // b keeps this rank's share.
  EXPECT_ERROR(distributed::all_reduce_coalesced(members, ReduceOp::SUM), "Unsupported dtype");
  EXPECT_TRUE(has_values(a, Values(3, rank_sum())));
  EXPECT_TRUE(has_values(b, Values(3, rank() + 1.0)));
}

TEST(Coalesced, RefusesAnUndefinedMemberBeforeSendingAnything) {
  Tensor a = Tensor::full(static_cast<float>(rank() + 1), TensorProperties(Shape{3}));
  std::vector<Tensor> members = {a, Tensor()};
  // Members count from 0. The check covers the list before the first reduction, which is why a
  // still has its own value.
  EXPECT_ERROR(distributed::all_reduce_coalesced(members, ReduceOp::SUM), "Tensor 1 is not defined");
  EXPECT_TRUE(has_values(a, Values(3, rank() + 1.0)));
  std::vector<Tensor> none;
  // An empty list is accepted without an error.
  distributed::all_reduce_coalesced(none, ReduceOp::SUM);
}

// Views of one stored element stand for tensors of 2^31 elements, which MPI's int count cannot carry.
TEST(Collectives, RefuseTwoToTheThirtyFirstElementsBeforeSendingAnything) {
  // Two halves make 2147483648, one more than the largest 32-bit int.
  constexpr long kHalf = 1L << 30;
  const Tensor one = Tensor::zeros(TensorProperties(Shape{1}, device_t::CPU, dtype_t::Int8));
  // expand repeats the one stored element, so the size is reached without allocating 2 GiB.
  Tensor huge = one.expand(Shape{2 * kHalf});
  EXPECT_ERROR(distributed::all_reduce(huge, ReduceOp::SUM),
               "Too many elements for one MPI call: 2147483648");
  EXPECT_ERROR(distributed::broadcast(huge, 0), "Too many elements for one MPI call");

  Tensor a = Tensor::full(static_cast<float>(rank() + 1), TensorProperties(Shape{3}));
  // Each half would fit into one call, but together, as one Int8 group, they do not. The Float32
  // member stands first and yet stays unchanged: sizes are checked before anything is sent,
  // whereas an unsupported type is refused after earlier groups are done.
  std::vector<Tensor> members = {a, one.expand(Shape{kHalf}), one.expand(Shape{kHalf})};
  EXPECT_ERROR(distributed::all_reduce_coalesced(members, ReduceOp::SUM),
               "Too many elements for one MPI call");
  EXPECT_TRUE(has_values(a, Values(3, rank() + 1.0)));

  // Had any rank sent something, this reduction would be matched with it.
  distributed::all_reduce(a, ReduceOp::SUM);
  EXPECT_TRUE(has_values(a, Values(3, rank_sum())));
}

TEST(Broadcast, CopiesTheSourceIntoEveryLayout) {
  // With four ranks these are the first, an inner and the last one.
  for (const long source : {0L, 2L, ranks() - 1}) {
    for (const View& view : kViews) {
      for (const dtype_t dtype : {dtype_t::Float32, dtype_t::Float64, dtype_t::Int8}) {
        SCOPED_TRACE(view.name + " " + args_to_string(dtype) + " from " + std::to_string(source));
        Placed placed = place(view, dtype, rank() + 1);
        // The source's share replaces that of the other ranks: sent from rank 2, position 0 holds
        // 3 everywhere.
        distributed::broadcast(placed.view, source);
        EXPECT_TRUE(holds(placed, [source](double j) { return (source + 1) * j; }));
      }
    }
  }
}

TEST(Broadcast, RefusesARankOutsideTheGroup) {
  Tensor t = Tensor::zeros(TensorProperties(Shape{2}));
  // The two values tried lie just outside the valid range, 0 to ranks() - 1.
  EXPECT_ERROR(distributed::broadcast(t, -1), "Invalid src_rank");
  EXPECT_ERROR(distributed::broadcast(t, ranks()), "Invalid src_rank");
  Tensor undefined;
  EXPECT_ERROR(distributed::broadcast(undefined, 0), "Tensor is not defined");
}

}  // namespace
}  // namespace quorl::test
