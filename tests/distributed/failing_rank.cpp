// Rank 1 fails as its argument says, while the other ranks wait for it in a reduction; "none" succeeds.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "quorl/distributed/process_group.h"

int main(int argc, char** argv) {
  using namespace quorl;
  const std::string failure = argc > 1 ? argv[1] : "none";
  distributed::init_process_group();
  if (distributed::get_rank() == 1) {
    if (failure == "exit") std::exit(3);
    if (failure == "throw") throw std::runtime_error("rank 1 fails");
    if (failure == "kill") std::raise(SIGKILL);
  }
  Tensor t = Tensor::full(1.0f, TensorProperties(Shape{4}));
  distributed::all_reduce(t, distributed::ReduceOp::SUM);
  const float expected = static_cast<float>(distributed::get_world_size());
  if (t.index({indexing::Index{3}}).item<float>() != expected) {
    std::fprintf(stderr, "rank %ld: the sum is wrong\n", distributed::get_rank());
    return 1;
  }
  distributed::destroy_process_group();
  return 0;
}
