#pragma once

#include <mpi.h>

#include <vector>

#include "quorl/distributed/process_group.h"

namespace quorl::distributed {

/// The transport over MPI_COMM_WORLD. Everything travels through host memory: GPU tensors are read back,
/// communicated and written to their device again.
class MPIBackend final : public CommBackend {
 public:
  MPIBackend() = default;
  /// Leaves MPI running: it ends at `finalize()` or at an exit with status 0.
  ~MPIBackend() override = default;
  MPIBackend(const MPIBackend&) = delete;
  MPIBackend& operator=(const MPIBackend&) = delete;

  /// Starts MPI at the funneled thread level, or joins it when the program has started it. False when MPI
  /// fails to start or has already been finalized, since it cannot start twice in one process.
  bool initialize() override;
  /// Finalizes MPI if this object started it.
  void finalize() override;
  bool is_initialized() const override { return initialized_; }
  long rank() const override { return rank_; }
  long world_size() const override { return world_size_; }

  void all_reduce(Tensor& tensor, ReduceOp op) override;
  /// One MPI reduction per element type, in ascending type order, over a host buffer of the group's
  /// members packed in vector order. Groups done before a failing one stay reduced.
  void all_reduce_coalesced(std::vector<Tensor>& tensors, ReduceOp op) override;
  void broadcast(Tensor& tensor, long src_rank) override;
  void barrier() override;

  /// Throws "Unsupported dtype for MPI: " for Bool, which has no MPI datatype.
  MPI_Datatype dtype_to_mpi(dtype_t dtype) const;

 private:
  void all_reduce_cpu(Tensor& tensor, ReduceOp op);
  void all_reduce_gpu(Tensor& tensor, ReduceOp op);
  void broadcast_cpu(Tensor& tensor, long src_rank);
  void broadcast_gpu(Tensor& tensor, long src_rank);

  bool initialized_ = false;
  // False when the program started MPI: it finalizes it too.
  bool owns_mpi_ = false;
  long rank_ = 0;
  long world_size_ = 1;
};

}  // namespace quorl::distributed
