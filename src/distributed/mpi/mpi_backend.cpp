#include "distributed/mpi/mpi_backend.h"

#include <climits>
#include <cstddef>
#include <map>

#include "process_end.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/exception.h"
#include "quorl/gpu.h"

namespace quorl::distributed {
namespace {

// Runs at exit after a program that started MPI through us. A failing rank must not finalize: MPI_Finalize
// waits for ranks that may be waiting for it in a collective, and only an unfinalized exit makes the
// launcher end the job.
void finalize_after_success(int status, void*) {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (status == 0 && !finalized) MPI_Finalize();
}

// MPI counts elements in an int.
int mpi_count(long count) {
  QUORL_CHECK(count <= INT_MAX, "Too many elements for one MPI call: ", count, ", at most ", INT_MAX);
  return static_cast<int>(count);
}

// The bytes per element with which the coalesced reduction packs a group.
std::size_t packed_element_size(dtype_t dtype) {
  switch (dtype) {
    case dtype_t::Float32:
    case dtype_t::Int32: return 4;
    case dtype_t::Float64: return 8;
    case dtype_t::Int8:
    case dtype_t::Bool: return 1;
    default: QUORL_THROW("Unsupported dtype");
  }
}

// The start of a CPU tensor's buffer, which is its first element when it is contiguous with offset 0.
std::byte* host_data(const Tensor& tensor) {
  auto* impl = dynamic_cast<cpu::TensorImpl*>(tensor.impl().get());
  QUORL_CHECK(impl != nullptr, "MPI needs a CPU tensor in host memory, got ", tensor.properties());
  return static_cast<std::byte*>(impl->mutable_data());
}

Scalar world_divisor(long world_size) { return Scalar{static_cast<float>(world_size)}; }

}  // namespace

bool MPIBackend::initialize() {
  if (initialized_) return true;
  int finalized = 0;
  int running = 0;
  MPI_Finalized(&finalized);
  // A second MPI_Init_thread in one process aborts it.
  if (finalized) return false;
  MPI_Initialized(&running);
  if (!running) {
    int provided = 0;
    if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) return false;
    // Registered at once, so that MPI started by an attempt that throws below also ends at exit.
    register_exit_handler(finalize_after_success);
  }
  int rank = 0;
  int size = 1;
  int result = MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  QUORL_CHECK(result == MPI_SUCCESS, "MPI error in MPI_Comm_rank(MPI_COMM_WORLD, &rank): ", result);
  result = MPI_Comm_size(MPI_COMM_WORLD, &size);
  QUORL_CHECK(result == MPI_SUCCESS, "MPI error in MPI_Comm_size(MPI_COMM_WORLD, &world_size): ", result);
  rank_ = rank;
  world_size_ = size;
  owns_mpi_ = !running;
  initialized_ = true;
  return true;
}

void MPIBackend::finalize() {
  if (!initialized_) return;
  if (owns_mpi_) MPI_Finalize();
  initialized_ = false;
}

MPI_Datatype MPIBackend::dtype_to_mpi(dtype_t dtype) const {
  switch (dtype) {
    case dtype_t::Float32: return MPI_FLOAT;
    case dtype_t::Float64: return MPI_DOUBLE;
    case dtype_t::Int32: return MPI_INT32_T;
    case dtype_t::UInt32: return MPI_UINT32_T;
    case dtype_t::Int8: return MPI_INT8_T;
    case dtype_t::UInt8: return MPI_UINT8_T;
    default: QUORL_THROW("Unsupported dtype for MPI: ", dtype);
  }
}

void MPIBackend::barrier() {
  QUORL_CHECK(initialized_, "MPI not initialized");
  const int result = MPI_Barrier(MPI_COMM_WORLD);
  QUORL_CHECK(result == MPI_SUCCESS, "MPI error in MPI_Barrier(MPI_COMM_WORLD): ", result);
}

void MPIBackend::all_reduce(Tensor& tensor, ReduceOp op) {
  QUORL_CHECK(initialized_, "MPI not initialized");
  QUORL_CHECK(tensor.defined(), "Tensor is not defined");
  if (world_size_ == 1) return;
  mpi_count(tensor.shape().numel());
  if (tensor.device() == device_t::CPU) {
    all_reduce_cpu(tensor, op);
  } else {
    all_reduce_gpu(tensor, op);
  }
}

void MPIBackend::all_reduce_cpu(Tensor& tensor, ReduceOp op) {
  const int count = mpi_count(tensor.shape().numel());
  const MPI_Datatype mpi_dtype = dtype_to_mpi(tensor.dtype());
  Tensor work = tensor.contiguous();
  const int result = MPI_Allreduce(MPI_IN_PLACE, host_data(work), count, mpi_dtype, MPI_SUM, MPI_COMM_WORLD);
  QUORL_CHECK(result == MPI_SUCCESS,
              "MPI error in MPI_Allreduce(MPI_IN_PLACE, data, static_cast<int>(count), mpi_dtype, MPI_SUM, "
              "MPI_COMM_WORLD): ",
              result);
  if (op == ReduceOp::AVG) work.div_(world_divisor(world_size_));
  if (work.impl() != tensor.impl()) tensor.copy_from(work);
}

void MPIBackend::all_reduce_gpu(Tensor& tensor, ReduceOp op) {
  Tensor host = tensor.cpu();
  all_reduce_cpu(host, op);
  tensor.copy_from(host.to(tensor.device(), tensor.properties().device_id()));
}

void MPIBackend::all_reduce_coalesced(std::vector<Tensor>& tensors, ReduceOp op) {
  QUORL_CHECK(initialized_, "MPI not initialized");
  if (world_size_ == 1 || tensors.empty()) return;

  struct Group {
    std::vector<std::size_t> members;
    long total = 0;
  };
  // Ordered by element type, so that every rank reduces the groups in the same order.
  std::map<dtype_t, Group> groups;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    QUORL_CHECK(tensors[i].defined(), "Tensor ", i, " is not defined");
    Group& group = groups[tensors[i].dtype()];
    group.members.push_back(i);
    group.total += tensors[i].shape().numel();
  }
  // Before any group is sent, so that no rank is left waiting in a reduction that the others skip.
  for (const auto& entry : groups) mpi_count(entry.second.total);

  for (const auto& [dtype, group] : groups) {
    const std::size_t size = packed_element_size(dtype);
    const MPI_Datatype mpi_dtype = dtype_to_mpi(dtype);
    Tensor flat = Tensor::empty(TensorProperties(Shape{group.total}, device_t::CPU, dtype, 0));
    std::byte* const flat_ptr = host_data(flat);

    // Members are read and written through their own layouts, with no contiguous copy in between.
    std::size_t offset = 0;
    for (const std::size_t i : group.members) {
      tensors[i].impl()->copy_to(flat_ptr + offset);
      offset += tensors[i].shape().numel() * size;
    }

    const int result =
        MPI_Allreduce(MPI_IN_PLACE, flat_ptr, mpi_count(group.total), mpi_dtype, MPI_SUM, MPI_COMM_WORLD);
    QUORL_CHECK(
        result == MPI_SUCCESS,
        "MPI error in MPI_Allreduce(MPI_IN_PLACE, flat_ptr, static_cast<int>(numel_total), mpi_dtype, "
        "MPI_SUM, MPI_COMM_WORLD): ",
        result);
    // Once, on the packed sums: a tensor listed twice, or views that overlap, must not be divided twice.
    if (op == ReduceOp::AVG) flat.div_(world_divisor(world_size_));

    offset = 0;
    long gpu_device = -1;
    for (const std::size_t i : group.members) {
      Tensor& member = tensors[i];
      if (member.device() == device_t::CPU) {
        member.impl()->copy_from(flat_ptr + offset);
      } else {
        const long device_id = member.properties().device_id();
        member.copy_from(Tensor::from_blob(
            flat_ptr + offset, TensorProperties(member.shape(), member.device(), dtype, device_id)));
        gpu_device = device_id;
      }
      offset += member.shape().numel() * size;
    }
    if (gpu_device >= 0) gpu::sync(gpu_device);
  }
}

void MPIBackend::broadcast(Tensor& tensor, long src_rank) {
  QUORL_CHECK(initialized_, "MPI not initialized");
  QUORL_CHECK(tensor.defined(), "Tensor is not defined");
  QUORL_CHECK(src_rank >= 0 && src_rank < world_size_, "Invalid src_rank");
  if (world_size_ == 1) return;
  mpi_count(tensor.shape().numel());
  if (tensor.device() == device_t::CPU) {
    broadcast_cpu(tensor, src_rank);
  } else {
    broadcast_gpu(tensor, src_rank);
  }
}

void MPIBackend::broadcast_cpu(Tensor& tensor, long src_rank) {
  const int count = mpi_count(tensor.shape().numel());
  const MPI_Datatype mpi_dtype = dtype_to_mpi(tensor.dtype());
  Tensor work = tensor.contiguous();
  const int result = MPI_Bcast(host_data(work), count, mpi_dtype, static_cast<int>(src_rank), MPI_COMM_WORLD);
  QUORL_CHECK(
      result == MPI_SUCCESS,
      "MPI error in MPI_Bcast(data, count, mpi_dtype, static_cast<int>(src_rank), MPI_COMM_WORLD): ", result);
  // The source sent its own values and received nothing.
  if (work.impl() != tensor.impl() && rank_ != src_rank) tensor.copy_from(work);
}

void MPIBackend::broadcast_gpu(Tensor& tensor, long src_rank) {
  Tensor host = tensor.cpu();
  broadcast_cpu(host, src_rank);
  if (rank_ != src_rank) tensor.copy_from(host.to(tensor.device(), tensor.properties().device_id()));
}

}  // namespace quorl::distributed
