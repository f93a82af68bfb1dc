#include <gtest/gtest.h>

#include "quorl/distributed/process_group.h"

// Every rank runs the same tests in the same order, so that their collectives meet.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  quorl::distributed::init_process_group();
  const int status = RUN_ALL_TESTS();
  // A failing rank leaves MPI running, and the launcher then ends the whole job.
  if (status == 0) quorl::distributed::destroy_process_group();
  return status;
}
