#include "backends/gpu/vulkan/runtime/vklock.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "backends/gpu/vulkan/runtime/vkfork.h"
#include "process_end.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {
namespace {

enum State : int { kLive, kReleased, kAbandoned };

std::atomic<int> state{kLive};
// Entries of this thread that hold the lock.
thread_local int depth = 0;

// Whether a pipeline was built since a batch was last made ready again.
std::atomic<bool> pipelines_built{false};

// How often a waiting entry looks whether the devices were abandoned to a call that never ends.
constexpr std::chrono::milliseconds kAbandonPoll{10};

// Never destroyed: threads still call while the process exits.
std::timed_mutex& gpu_mutex() {
  static std::timed_mutex& mutex = *new std::timed_mutex;
  return mutex;
}

// Whether this thread may enter the devices: they live, and no release has begun.
bool may_enter() { return devices_live() && gpu_calls_open(); }

// Waits for the lock while the devices may be entered; false once they may not. Looks before it takes the
// lock, and while it waits: after an abandon the thread caught inside the driver keeps the lock for good,
// and once a release has begun it waits only for the call in progress.
bool lock_while_live() {
  std::timed_mutex& mutex = gpu_mutex();
  do {
    if (!may_enter()) return false;
  } while (!mutex.try_lock_for(kAbandonPoll));
  if (may_enter()) return true;
  mutex.unlock();
  return false;
}

// A thread caught inside the driver at the abandon goes no further, and keeps the lock.
[[noreturn]] void park_for_good() {
  for (;;) pause();
}

}  // namespace

bool devices_live() { return state.load(std::memory_order_acquire) == kLive; }

bool devices_abandoned() { return state.load(std::memory_order_acquire) == kAbandoned; }

bool lock_held() { return depth > 0; }

void park_if_abandoned() {
  if (state.load(std::memory_order_relaxed) == kAbandoned) park_for_good();
}

VkLock::VkLock() {
  if (depth > 0) {
    park_if_abandoned();
    ++depth;
    return;
  }
  // The forking thread may have held the lock: a child never takes it.
  check_not_forked();
  if (!lock_while_live()) throw_released_at_exit(__FILE__, __LINE__);
  depth = 1;
}

VkLock::~VkLock() {
  if (--depth == 0) gpu_mutex().unlock();
}

VkFreeLock::VkFreeLock() noexcept {
  if (forked_after_setup()) return;
  if (depth > 0) {
    held_ = devices_live();
    if (held_) ++depth;
    return;
  }
  held_ = lock_while_live();
  if (held_) depth = 1;
}

VkFreeLock::~VkFreeLock() {
  if (held_ && --depth == 0) gpu_mutex().unlock();
}

bool lock_for_release() {
  if (depth == 0 && !wait_within_budget([] { return gpu_mutex().try_lock(); })) return false;
  ++depth;
  return true;
}

void mark_released() { state.store(kReleased, std::memory_order_release); }

void unlock_after_release() {
  if (--depth == 0) gpu_mutex().unlock();
}

void mark_abandoned() {
  int expected = kLive;
  if (state.compare_exchange_strong(expected, kAbandoned)) end_exit_before_earlier_handlers();
}

void note_pipeline_built() { pipelines_built.store(true, std::memory_order_relaxed); }

void note_batch_ran() {
  if (pipelines_built.exchange(false, std::memory_order_relaxed)) watch_gpu_release();
}

}  // namespace quorl::gpu::vulkan
