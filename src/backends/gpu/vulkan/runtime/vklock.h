#pragma once

#include "process_end.h"

namespace quorl::gpu::vulkan {

/// Holds the GPU back end's one lock for its lifetime, so that calls from any number of threads run one at a
/// time, each whole: a launch's recordings, a transfer and its wait never interleave with another thread's.
/// Every entry into the back end makes one: a dispatched GPU operation, a method of a GPU tensor, the
/// manager's calls. One lock for the manager rather than one a device: the pipeline cache is the manager's, a
/// copy may reach two devices, and the release covers all of them. Nested on the thread that holds it, it
/// only counts.
class VkLock {
 public:
  /// Waits for the lock. Throws "The GPU devices were released at exit" once the devices are released or
  /// abandoned, or a release has begun, also while it waits, and in a child forked after the GPU was set up
  /// its own error. Inside a call of this thread after an abandon it parks the thread for good instead.
  VkLock();
  ~VkLock();
  VkLock(const VkLock&) = delete;
  VkLock& operator=(const VkLock&) = delete;

 private:
  // First: once GPU calls are stopped, another thread's entry throws there, before the lock.
  GpuCall in_gpu_;
};

/// The lock for a free of GPU memory, which may come from any thread and never throws. `live()` tells whether
/// the devices are still there to give the memory back to; after a release or an abandon the free must touch
/// no driver object, and it then takes no lock either.
class VkFreeLock {
 public:
  VkFreeLock() noexcept;
  ~VkFreeLock();
  VkFreeLock(const VkFreeLock&) = delete;
  VkFreeLock& operator=(const VkFreeLock&) = delete;

  bool live() const { return held_; }

 private:
  bool held_ = false;
};

/// Whether the devices are neither released nor abandoned.
bool devices_live();
/// Whether they were abandoned.
bool devices_abandoned();

/// Whether the calling thread holds the lock: recording checks it, so that an entry that forgot its lock
/// fails at once instead of racing another thread.
bool lock_held();

/// Takes the lock for the release of the devices, once GPU calls are stopped, waiting for the call in
/// progress within the budget of the library's waits; false when that call went on past it. The release
/// then marks the devices released and calls `unlock_after_release`.
bool lock_for_release();
void mark_released();
void unlock_after_release();

/// Marks the devices abandoned: no thread enters the driver again, since one may be inside it right now, and
/// the process's exit ends before the exit handlers registered until then, the driver's among them.
void mark_abandoned();

/// The driver compiles a pipeline on its own thread when it first runs, and its compiler may then register
/// exit handlers of its own. So the first batch made ready again after a pipeline was built, which has run
/// by then, registers the GPU's release at the process's end again, to run before those.
void note_pipeline_built();
void note_batch_ran();

/// Parks the calling thread for good once the devices are abandoned. Called before each entry into the driver
/// that submits, waits, builds a pipeline or takes memory, so that the thread caught inside a call at the
/// abandon goes no further.
void park_if_abandoned();

}  // namespace quorl::gpu::vulkan
