#pragma once

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "quorl/data/dataset.h"
#include "quorl/data/iterator.h"

namespace quorl {
namespace detail {

/// Hands out the indices of an epoch in groups.
class Sampler {
 public:
  virtual ~Sampler() = default;
  /// The next group of at most `batch` indices; nothing once the epoch is exhausted.
  virtual std::optional<std::vector<long>> next(long batch) = 0;
  /// Starts a new epoch.
  virtual void reset() = 0;
};

/// A new permutation of 0 to n - 1 per epoch, from one Mersenne Twister seeded with 42 once.
class RandomSampler final : public Sampler {
 public:
  /// Already holds one shuffled order.
  explicit RandomSampler(long n);
  std::optional<std::vector<long>> next(long batch) override;
  /// Shuffles again, continuing the engine's stream.
  void reset() override;

 private:
  std::mt19937 gen;
  std::vector<long> indices;
  long pos = 0;
};

}  // namespace detail

/// Serves a dataset's items in shuffled batches on the caller's thread. All iterators of one loader share
/// its one sampler, and each `begin()` starts a new epoch.
class DataLoader {
 public:
  /// Does not own `dataset`, which must outlive the loader and its iterators.
  /// Throws for a null dataset or a batch size below 1.
  DataLoader(Dataset* dataset, long batch_size);
  /// Shares ownership of `dataset`. Throws as above.
  DataLoader(std::shared_ptr<Dataset> dataset, long batch_size);
  virtual ~DataLoader() = default;

  /// The number of full batches, rounded down, although iteration also yields the last short batch.
  long size() const;
  /// Restarts the sampler; the first batch is read when the iterator is first used.
  Iterator begin();
  Iterator end() const;
  /// The next batch, or nothing when the epoch is exhausted. Throws for an item with fewer tensors than
  /// `item_size()`, and passes on the failures of `item` and of stacking.
  std::optional<Batch> next();
  /// Restarts the sampler in a new order.
  void reset();

 private:
  std::shared_ptr<Dataset> dataset;
  long batch_size;
  std::unique_ptr<detail::Sampler> sampler;
};

}  // namespace quorl
