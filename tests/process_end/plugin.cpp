// A plugin linked against the library, which its host loads with dlopen: it runs a worker that loops CPU
// steps until the host stops it.

#include <atomic>
#include <thread>

#include "quorl/quorl.h"

namespace {

std::atomic<bool> stopping{false};
std::atomic<bool> started{false};
// Never destroyed: the host joins it after the plugin's statics are gone.
std::thread* worker = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) void plugin_start() {
  worker = new std::thread([] {
    quorl::Tensor a = quorl::Tensor::ones(quorl::TensorProperties(quorl::Shape{256, 256}));
    while (!stopping.load()) {
      a = a * 0.5f + 0.5f;
      started.store(true);
    }
  });
  while (!started.load()) std::this_thread::yield();
}

extern "C" __attribute__((visibility("default"))) void plugin_stop() {
  stopping.store(true);
  worker->join();
}
