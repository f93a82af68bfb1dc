// A program that runs MPI itself: the group joins it and leaves finalizing to the program.
#include <gtest/gtest.h>
#include <mpi.h>

#include "quorl/distributed/process_group.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

// MPI allows this query at any time, even after finalizing, when most other calls are errors.
bool mpi_finalized() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  return finalized != 0;
}

TEST(ProcessGroup, JoinsTheProgramsMpiAndLeavesItRunning) {
  int provided = 0;
  ASSERT_EQ(MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided), MPI_SUCCESS);
  int rank = -1;
  int size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);

  // The second round starts a group again after a destroy, which works only while MPI is still
  // running.
  for (int round = 0; round < 2; ++round) {
    distributed::init_process_group();
    ASSERT_TRUE(distributed::is_distributed());
    EXPECT_EQ(distributed::get_rank(), rank);
    EXPECT_EQ(distributed::get_world_size(), size);
    // Rank r adds r + 1, so four ranks give 1 + 2 + 3 + 4 = 4 * 5 / 2 = 10 in both elements.
    Tensor t = Tensor::full(static_cast<float>(rank + 1), TensorProperties(Shape{2}));
    distributed::all_reduce(t, distributed::ReduceOp::SUM);
    EXPECT_TRUE(has_values(t, Values(2, size * (size + 1) / 2.0)));
    distributed::destroy_process_group();
    EXPECT_FALSE(mpi_finalized());
  }

  // A collective call on the world communicator still has to succeed after both groups are gone.
  EXPECT_EQ(MPI_Barrier(MPI_COMM_WORLD), MPI_SUCCESS);
  EXPECT_EQ(MPI_Finalize(), MPI_SUCCESS);
}

}  // namespace
}  // namespace quorl::test
