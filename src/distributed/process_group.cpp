/*
 * Holds the process's single communication back end and forwards collective calls to it. Before
 * `init` and after `shutdown` the free functions still work: reductions, broadcasts and barriers
 * do nothing, and the process counts as rank 0 of 1, so the same program runs alone or
 * distributed.
 */
#include "quorl/distributed/process_group.h"

#include <utility>

#include "distributed/mpi/mpi_backend.h"
#include "quorl/exception.h"
#include "quorl/nn/module.h"

namespace quorl::distributed {

// Fallback for back ends that don't pack tensors: one reduction each, in vector order, so ranks
// must pass matching lists. If one throws, those before it stay reduced.
void CommBackend::all_reduce_coalesced(std::vector<Tensor>& tensors, ReduceOp op) {
  for (Tensor& tensor : tensors) all_reduce(tensor, op);
}

ProcessGroup& ProcessGroup::instance() {
  // Never destroyed: other threads may still reduce while the process exits.
  static ProcessGroup& group = *new ProcessGroup;
  return group;
}

void ProcessGroup::init(BackendType type) {
  // A repeated call keeps the existing back end and doesn't look at `type`.
  if (backend_) return;
  QUORL_CHECK(type == BackendType::MPI, "Unknown or unsupported backend: ", static_cast<int>(type));
  auto backend = std::make_unique<MPIBackend>();
  // Kept only once it is up: a back end that failed half way must not pass for a working group.
  QUORL_CHECK(backend->initialize(), "Failed to initialize MPI backend");
  backend_ = std::move(backend);
}

void ProcessGroup::shutdown() {
  if (!backend_) return;
  // Where this ends MPI, a later `init` throws, since MPI can't start twice in a process.
  backend_->finalize();
  backend_.reset();
}

bool ProcessGroup::is_initialized() const { return backend_ && backend_->is_initialized(); }

long ProcessGroup::rank() const { return backend_ ? backend_->rank() : 0; }

long ProcessGroup::world_size() const { return backend_ ? backend_->world_size() : 1; }

CommBackend& ProcessGroup::backend() {
  QUORL_CHECK(backend_ != nullptr, "ProcessGroup not initialized");
  return *backend_;
}

void init_process_group() { ProcessGroup::instance().init(BackendType::MPI); }

void destroy_process_group() { ProcessGroup::instance().shutdown(); }

long get_rank() { return ProcessGroup::instance().rank(); }

long get_world_size() { return ProcessGroup::instance().world_size(); }

bool is_distributed() { return ProcessGroup::instance().is_initialized(); }

void all_reduce(Tensor& tensor, ReduceOp op) {
  if (is_distributed()) ProcessGroup::instance().backend().all_reduce(tensor, op);
}

void all_reduce_coalesced(std::vector<Tensor>& tensors, ReduceOp op) {
  if (is_distributed() && !tensors.empty())
    ProcessGroup::instance().backend().all_reduce_coalesced(tensors, op);
}

void barrier() {
  if (is_distributed()) ProcessGroup::instance().backend().barrier();
}

void broadcast(Tensor& tensor, long src_rank) {
  if (is_distributed()) ProcessGroup::instance().backend().broadcast(tensor, src_rank);
}

void broadcast_parameters(Module& module, long src_rank) {
  if (!is_distributed()) return;
  // Each parameter is a separate collective call, so every rank must list the same parameters in
  // the same order, or values would land in the wrong one or ranks would wait for good.
  for (Variable& parameter : module.parameters()) broadcast(parameter.data(), src_rank);
}

}  // namespace quorl::distributed
