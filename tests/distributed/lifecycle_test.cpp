// The whole life of the process group in one process, with one rank: MPI starts at most once per process.
#include <gtest/gtest.h>

#include <vector>

#include "quorl/distributed/process_group.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

using distributed::ReduceOp;

// Without a group every collective returns before it looks at its arguments.
void expect_collectives_do_nothing() {
  EXPECT_FALSE(distributed::is_distributed());
  EXPECT_EQ(distributed::get_rank(), 0);
  EXPECT_EQ(distributed::get_world_size(), 1);
  Tensor undefined;
  std::vector<Tensor> undefined_members = {Tensor()};
  EXPECT_NO_THROW(distributed::all_reduce(undefined, ReduceOp::AVG));
  EXPECT_NO_THROW(distributed::all_reduce_coalesced(undefined_members, ReduceOp::AVG));
  EXPECT_NO_THROW(distributed::broadcast(undefined, 5));
  EXPECT_NO_THROW(distributed::barrier());
  EXPECT_ERROR(distributed::ProcessGroup::instance().backend(), "ProcessGroup not initialized");
}

TEST(ProcessGroup, StartsOnceStopsOnceAndRefusesToStartAgain) {
  expect_collectives_do_nothing();
  EXPECT_NO_THROW(distributed::destroy_process_group());
  EXPECT_ERROR(distributed::ProcessGroup::instance().init(static_cast<distributed::BackendType>(1)),
               "Unknown or unsupported backend: 1");
  expect_collectives_do_nothing();

  distributed::init_process_group();
  ASSERT_TRUE(distributed::is_distributed());
  EXPECT_NO_THROW(distributed::init_process_group());
  EXPECT_TRUE(distributed::is_distributed());
  EXPECT_EQ(distributed::get_rank(), 0);
  EXPECT_EQ(distributed::get_world_size(), 1);

  // One rank: nothing to combine, and no division even for AVG.
  Tensor t = make_tensor({3}, {1, 2, 3}, dtype_t::Int32);
  distributed::all_reduce(t, ReduceOp::AVG);
  EXPECT_TRUE(has_values(t, {1, 2, 3}));
  EXPECT_NO_THROW(distributed::broadcast(t, 0));
  EXPECT_ERROR(distributed::broadcast(t, 1), "Invalid src_rank");
  std::vector<Tensor> members = {t, Tensor()};
  EXPECT_NO_THROW(distributed::all_reduce_coalesced(members, ReduceOp::AVG));
  EXPECT_TRUE(has_values(t, {1, 2, 3}));
  Tensor undefined;
  EXPECT_ERROR(distributed::all_reduce(undefined, ReduceOp::SUM), "Tensor is not defined");
  EXPECT_NO_THROW(distributed::barrier());

  distributed::destroy_process_group();
  expect_collectives_do_nothing();
  // MPI cannot start twice in one process: the second start is refused instead of aborting the process.
  EXPECT_ERROR(distributed::init_process_group(), "Failed to initialize MPI backend");
  expect_collectives_do_nothing();
}

}  // namespace
}  // namespace quorl::test
