/*
 * Checks that DistributedSampler deals one global index order out to the replicas in turn, after
 * padding it with its own beginning or cutting it to a multiple of the replica count. Literal
 * shares cover the unshuffled order. For the shuffled one, the test rebuilds the permutation with
 * std::mt19937 and std::shuffle and compares it element by element.
 */
#include "quorl/data/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "support/errors.h"

namespace quorl::test {
namespace {

using Indices = std::vector<long>;

TEST(DistributedSampler, SharesOfThePaddedOrCutOrder) {
  const struct {
    long dataset_size, num_replicas;
    bool drop_last;
    // Indexed by rank. Ten items on three replicas are padded to 12 with 0 and 1, so rank 2 ends
    // in 1, or are cut to 9, which drops item 9. Two items on five replicas wrap around more than
    // once: 0 1 0 1 0.
    std::vector<Indices> shares;
  } cases[] = {
      {10, 3, false, {{0, 3, 6, 9}, {1, 4, 7, 0}, {2, 5, 8, 1}}},
      {10, 3, true, {{0, 3, 6}, {1, 4, 7}, {2, 5, 8}}},
      {2, 5, false, {{0}, {1}, {0}, {1}, {0}}},
      {12, 4, true, {{0, 4, 8}, {1, 5, 9}, {2, 6, 10}, {3, 7, 11}}},
      {3, 8, false, {{0}, {1}, {2}, {0}, {1}, {2}, {0}, {1}}},
  };
  for (const auto& c : cases) {
    for (long rank = 0; rank < c.num_replicas; ++rank) {
      SCOPED_TRACE(testing::Message() << c.dataset_size << " items, " << c.num_replicas << " replicas, rank "
                                      << rank << (c.drop_last ? ", drop_last" : ""));
      const DistributedSampler sampler(c.dataset_size, c.num_replicas, rank, false, 0, c.drop_last);
      EXPECT_EQ(sampler.size(), static_cast<long>(c.shares[0].size()));
      EXPECT_EQ(sampler.indices(), c.shares[static_cast<std::size_t>(rank)]);
    }
  }
  EXPECT_EQ(DistributedSampler(10, 3, 2, false).indices(), (Indices{2, 5, 8, 1}));
}

TEST(DistributedSampler, ShuffledOrderDependsOnSeedAndEpochOnly) {
  const long size = 11;
  const auto permutation = [&](unsigned seed) {
    Indices order(size);
    std::iota(order.begin(), order.end(), 0L);
    std::mt19937 engine(seed);
    std::shuffle(order.begin(), order.end(), engine);
    order.insert(order.end(), order.begin(), order.begin() + 1);  // padded to 3 * 4
    return order;
  };
  for (const long epoch : {0L, 3L}) {
    // Seed and epoch are added: seed 7 at epoch 3 shuffles like a plain seed of 10.
    const Indices expected = permutation(static_cast<unsigned>(7 + epoch));
    for (long rank = 0; rank < 3; ++rank) {
      DistributedSampler sampler(size, 3, rank, true, 7);
      sampler.set_epoch(epoch);
      const Indices share = sampler.indices();
      EXPECT_EQ(share, sampler.indices());
      // Rank 1 reads positions 1, 4, 7 and 10; position 11, the last of rank 2, repeats the first
      // element.
      for (std::size_t k = 0; k < share.size(); ++k) EXPECT_EQ(share[k], expected[rank + 3 * k]);
    }
  }
  DistributedSampler sampler(size, 1, 0, true, 7);
  const Indices first = sampler.indices();
  sampler.set_epoch(1);
  EXPECT_NE(sampler.indices(), first);
  // The seed is taken modulo 2^32.
  EXPECT_EQ(DistributedSampler(size, 1, 0, true, 7 + (1L << 32)).indices(), first);
}

TEST(DistributedSampler, ArgumentsAreCheckedInOrder) {
  // All three arguments are invalid here, so the message shows that num_replicas is tested before
  // the other two.
  EXPECT_ERROR(DistributedSampler(0, 0, 5), "num_replicas must be positive");
  EXPECT_ERROR(DistributedSampler(10, 3, 3), "rank must be in [0, num_replicas)");
  EXPECT_ERROR(DistributedSampler(10, 3, -1), "rank must be in [0, num_replicas)");
  EXPECT_ERROR(DistributedSampler(0, 3, 0), "dataset_size must be positive");
}

}  // namespace
}  // namespace quorl::test
