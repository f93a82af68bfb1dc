#pragma once

#include <vector>

namespace quorl {

/// A source of the dataset indices that one process visits in an epoch.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual std::vector<long> indices() const = 0;
  virtual long size() const = 0;
};

/// Gives each of `num_replicas` processes an equally long share of an epoch's index order. Processes with
/// the same seed and epoch compute the same order; without `drop_last` the order is padded cyclically from
/// its start, with it the tail that does not divide evenly is dropped.
class DistributedSampler final : public Sampler {
 public:
  /// Throws "num_replicas must be positive", "rank must be in [0, num_replicas)" or
  /// "dataset_size must be positive", checked in that order.
  DistributedSampler(long dataset_size, long num_replicas, long rank, bool shuffle = true, long seed = 0,
                     bool drop_last = false);

  /// This rank's `size()` indices: positions rank, rank + num_replicas, ... of the padded or cut order.
  std::vector<long> indices() const override;
  long size() const override { return num_samples; }
  /// The order of `indices` depends on seed + epoch.
  void set_epoch(long new_epoch) { epoch = new_epoch; }

 private:
  long dataset_size;
  long num_replicas;
  long rank;
  bool shuffle;
  long seed;
  bool drop_last;
  long epoch = 0;
  long num_samples = 0;
  long total_size = 0;
};

}  // namespace quorl
