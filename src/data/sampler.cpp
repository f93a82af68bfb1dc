/*
 * Splits a dataset among ranks for one epoch, giving each rank the same number of indices. The
 * constructor fixes that number, and `indices()` then walks the order, shuffled or sequential, in
 * strides of `num_replicas`, wrapping to its start where padding is needed.
 */
#include "quorl/data/sampler.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>

#include "quorl/exception.h"

namespace quorl {

DistributedSampler::DistributedSampler(long dataset_size, long num_replicas, long rank, bool shuffle,
                                       long seed, bool drop_last)
    : dataset_size(dataset_size),
      num_replicas(num_replicas),
      rank(rank),
      shuffle(shuffle),
      seed(seed),
      drop_last(drop_last) {
  QUORL_CHECK(num_replicas >= 1, "num_replicas must be positive");
  QUORL_CHECK(rank >= 0 && rank < num_replicas, "rank must be in [0, num_replicas)");
  QUORL_CHECK(dataset_size >= 1, "dataset_size must be positive");
  const bool uneven = dataset_size % num_replicas != 0;
  // Ten items over four ranks give 3 each, 12 in total with two repeated, or 2 each with
  // `drop_last`, leaving two out.
  num_samples = dataset_size / num_replicas + (uneven && !drop_last ? 1 : 0);
  QUORL_CHECK(!__builtin_mul_overflow(num_samples, num_replicas, &total_size),
              "DistributedSampler got too many items: ", dataset_size);
}

std::vector<long> DistributedSampler::indices() const {
  std::vector<long> order;
  if (shuffle) {
    order.resize(static_cast<std::size_t>(dataset_size));
    std::iota(order.begin(), order.end(), 0L);
    // Modulo 2^32, without the overflow of a signed sum.
    const auto engine_seed =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(seed) + static_cast<std::uint64_t>(epoch));
    // Ranks must agree on seed and epoch: different permutations would make their shares overlap
    // and miss items.
    std::mt19937 engine(engine_seed);
    std::shuffle(order.begin(), order.end(), engine);
  }
  // Position q of the padded order holds entry q mod dataset_size; this rank takes every num_replicas-th
  // position, so the remainder advances by a fixed step.
  const long step = num_replicas % dataset_size;
  // With ten items and four ranks, rank 3 takes 3, 7, then 11 - 10 = 1. One subtraction suffices
  // because position and step both start below `dataset_size`.
  long position = rank % dataset_size;
  std::vector<long> result(static_cast<std::size_t>(num_samples));
  for (long& index : result) {
    index = shuffle ? order[static_cast<std::size_t>(position)] : position;
    position += step;
    if (position >= dataset_size) position -= dataset_size;
  }
  return result;
}

}  // namespace quorl
