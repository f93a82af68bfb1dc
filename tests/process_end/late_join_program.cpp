// A program that leaves, in a library of its own that the loader finalizes after quorl's (directly, or
// reached through another library, after the libraries that quorl needs too), a callback that stops and
// joins a worker looping CPU steps, then multiplies on the exiting thread. main writes "bye" and returns
// 10; the callback writes "joined" and the product's sum. With the argument "gpu" the worker steps on the
// GPU, and where a step fails, as a server's loop does, goes on with a CPU step until it is stopped.

#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>

#include "quorl/quorl.h"
#include "support/one_cpu.h"

extern "C" void QUORL_REGISTRY_ADD(void (*callback)(void*), void* argument);

namespace {

using quorl::Shape;
using quorl::Tensor;
using quorl::TensorProperties;

std::atomic<bool> stopping{false};

void join_and_multiply(void* worker) {
  stopping.store(true);
  static_cast<std::thread*>(worker)->join();
  const Tensor ones = Tensor::ones(TensorProperties(Shape{1024, 1024}));
  std::printf("joined\nproduct %g\n", static_cast<double>(ones.matmul(ones).sum().item<float>()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  static std::atomic<bool> started{false};
  const bool gpu = argc > 1 && std::string_view(argv[1]) == "gpu";
  // On one CPU the worker and the end take turns.
  if (argc > 2 && std::string_view(argv[2]) == "one-cpu" && !quorl::test::keep_to_one_cpu()) return 1;
  // Never destroyed: the callback joins it after main's statics are gone.
  auto* worker = new std::thread([gpu] {
    Tensor a = Tensor::ones(TensorProperties(Shape{256, 256}));
    while (!stopping.load()) {
      try {
        if (gpu) (a.gpu() * 0.5f + 0.5f).cpu();
      } catch (const quorl::Exception&) {
        // The GPU went away: the CPU step still serves.
      }
      a = a * 0.5f + 0.5f;
      started.store(true);
    }
  });
  while (!started.load()) std::this_thread::yield();
  QUORL_REGISTRY_ADD(join_and_multiply, worker);
  std::printf("bye\n");
  std::fflush(stdout);
  return 10;
}
