#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quorl/tensor.h"

namespace quorl {
class Module;
}

/// Data-parallel training across the processes that an MPI launcher starts, one rank each.
///
/// Every collective here does nothing until `init_process_group()` has succeeded, so a single-process
/// program may call them unconditionally. Collectives block, belong on the thread that initialized the group,
/// and must be issued by every rank in the same order with the same element counts and types.
namespace quorl::distributed {

/// The transports a process group can run on.
enum class BackendType : std::uint8_t { MPI = 0 };

/// How a reduction combines the ranks' values. AVG sums and then divides by the world size, with the
/// element type's division rules; any value other than AVG sums.
enum class ReduceOp : std::uint8_t { SUM = 0, AVG = 1 };

/// A transport between ranks. Reductions and broadcasts work in place on tensors of either device.
class CommBackend {
 public:
  virtual ~CommBackend() = default;

  /// Brings the transport up; false when it refuses to start.
  virtual bool initialize() = 0;
  /// Shuts down what `initialize` started.
  virtual void finalize() = 0;
  virtual bool is_initialized() const = 0;
  /// This process's rank and the number of ranks.
  virtual long rank() const = 0;
  virtual long world_size() const = 0;

  /// Leaves in `tensor`, on every rank, the elementwise reduction over all ranks.
  virtual void all_reduce(Tensor& tensor, ReduceOp op) = 0;
  /// `all_reduce` of each tensor in order; a transport may combine them into fewer messages.
  virtual void all_reduce_coalesced(std::vector<Tensor>& tensors, ReduceOp op);
  /// Overwrites `tensor` on every rank with its value on `src_rank`.
  virtual void broadcast(Tensor& tensor, long src_rank) = 0;
  /// Returns once every rank has entered it.
  virtual void barrier() = 0;
};

/// The process-wide group, which owns the one transport.
class ProcessGroup {
 public:
  /// The singleton, built on first use and destroyed at exit.
  static ProcessGroup& instance();

  /// Starts the transport; does nothing when the group already is initialized. Throws
  /// "Unknown or unsupported backend: " for another type and "Failed to initialize MPI backend" when MPI
  /// refuses, as it does once it has been shut down in this process; the group then stays uninitialized.
  void init(BackendType type);
  /// Shuts the transport down and drops it; does nothing without one.
  void shutdown();

  bool is_initialized() const;
  /// 0 and 1 while not initialized.
  long rank() const;
  long world_size() const;
  /// Throws "ProcessGroup not initialized" without a transport.
  CommBackend& backend();

 private:
  ProcessGroup() = default;

  std::unique_ptr<CommBackend> backend_;
};

/// Joins the ranks over MPI, or an MPI that the program has already started, which the group then never
/// shuts down. MPI that the group started ends with `destroy_process_group()` or at an exit with status 0;
/// a failing rank leaves it running so that the launcher ends the whole job instead of waiting for it.
void init_process_group();
/// Ends MPI if the group started it. Call it only on success: it waits for every other rank.
void destroy_process_group();

long get_rank();
long get_world_size();
/// Whether the group is initialized.
bool is_distributed();

/// The process group's collectives. A tensor or a group of one element type must hold fewer than 2^31
/// elements; more throw before anything is sent.
void all_reduce(Tensor& tensor, ReduceOp op);
/// One reduction per element type present; the results land in the tensors the vector holds.
void all_reduce_coalesced(std::vector<Tensor>& tensors, ReduceOp op);
void barrier();
void broadcast(Tensor& tensor, long src_rank);
/// Gives every parameter's data, in the order of `Module::parameters()`, the values of rank `src_rank`.
void broadcast_parameters(Module& module, long src_rank);

}  // namespace quorl::distributed
