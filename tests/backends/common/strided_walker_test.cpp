/*
 * Checks a strided walker against positions worked out separately. The first test walks single
 * layouts from each possible start and compares the buffer positions its runs cover; the second
 * pairs a dense layout with a broadcast one and checks merged dimensions, strides and repeats.
 */
#include "backends/common/strided_walker.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/tensors.h"

namespace quorl {
namespace {

struct WalkerCase {
  const char* name;
  TensorLayout layout;
  // Dimensions left after merging: {6, 1} over [2, 6] gives 1, since 6 = 6 * 1, while {9, 2} over
  // [3, 4] stays 2, since 9 is not 4 * 2.
  long merged_rank;
};

TEST(StridedWalker, RunsVisitEveryElementInRowMajorOrderFromAnyStart) {
  const WalkerCase cases[] = {
      {"dense", TensorLayout(Shape{3, 4, 5}), 1},
      {"size-one dims", TensorLayout(Shape{1, 3, 1, 4}, {50, 7, 9, 1}, 2), 2},
      {"transposed", TensorLayout(Shape{5, 4}, {1, 5}, 0), 2},
      {"offset rows", TensorLayout(Shape{2, 6}, {6, 1}, 6), 1},
      {"stepped", TensorLayout(Shape{3, 4}, {9, 2}, 1), 2},
      {"reversed", TensorLayout(Shape{3, 4}, {4, -1}, 3), 2},
      {"expanded", TensorLayout(Shape{3, 2, 4}, {0, 4, 1}, 0), 2},
      {"no dims", TensorLayout(Shape{}, {}, 7), 1},
  };
  for (const WalkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StridedWalker walker(c.layout.shape(), c.layout);
    EXPECT_EQ(std::ssize(walker.dims()), c.merged_rank);
    const std::vector<long> expected = test::positions_of(c.layout);
    for (long begin = 0; begin < walker.numel(); ++begin) {
      std::vector<long> seen;
      walker.for_each_run(begin, walker.numel(), [&](const auto& at, long count) {
        // A run gives only its first position; the step yields the rest, so the reversed layout's
        // first row reads 3, 2, 1, 0.
        for (long i = 0; i < count; ++i) seen.push_back(at[0] + i * walker.steps()[0]);
      });
      ASSERT_EQ(seen, std::vector<long>(expected.begin() + begin, expected.end())) << "from " << begin;
    }
  }
}

TEST(StridedWalker, BroadcastsAndMergesOnlyWhatEveryLayoutAllows) {
  // The second layout is a row broadcast to [4, 3]: its rows cannot merge with the dense first one.
  const Shape shape{4, 3};
  const StridedWalker walker(shape, TensorLayout(shape), TensorLayout(Shape{3}));
  ASSERT_EQ(walker.dims().size(), 2U);
  // Dimension 1 is the outer one, where the broadcast row has stride 0.
  EXPECT_EQ(walker.dims()[1].strides[1], 0);
  EXPECT_TRUE(walker.repeats(1));
  EXPECT_FALSE(walker.repeats(0));

  std::vector<long> second;
  walker.parallel_for_each_run<Writes<float>, Reads<float>>([&](const auto& at, long count) {
    for (long i = 0; i < count; ++i) second.push_back(at[1] + i * walker.steps()[1]);
  });
  EXPECT_EQ(second, (std::vector<long>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}));
}

}  // namespace
}  // namespace quorl
