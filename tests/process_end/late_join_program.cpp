// A program that leaves, in a library of its own that the loader finalizes after quorl's (directly, or
// reached through another library, after the libraries that quorl needs too), a callback that stops and
// joins a worker looping CPU steps, then multiplies on the exiting thread. main writes "bye" and returns
// 10; the callback writes "joined" and the product's sum. With the argument "gpu" the worker steps on the
// GPU, and where a step fails, as a server's loop does, goes on with a CPU step until it is stopped.

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>

#include "quorl/quorl.h"

extern "C" void QUORL_REGISTRY_ADD(void (*callback)(void*), void* argument);

namespace {

using quorl::device_t;
using quorl::Shape;
using quorl::Tensor;
using quorl::TensorProperties;

std::atomic<bool> stopping{false};

// Keeps the process on the first CPU that it may run on, where the worker and the end take turns.
bool on_one_cpu() {
  cpu_set_t allowed{};
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one{};
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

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
  if (argc > 2 && std::string_view(argv[2]) == "one-cpu" && !on_one_cpu()) return 1;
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
