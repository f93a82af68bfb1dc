/*
 * Takes one command buffer through repeated rounds of recording, submission and waiting. A round
 * goes through start, end, a submission by the caller and then reset, which must wait until the
 * GPU has finished, as it drops the storages in use. With a timeline, is_completed and wait
 * compare the semaphore's counter with the round's signal value.
 */
#include "backends/gpu/vulkan/runtime/vksubmit.h"

#include "backends/gpu/vulkan/runtime/vklock.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

VkSubmit::VkSubmit(vk::Device device, vk::CommandBuffer command_buffer, bool use_timeline,
                   bool retry_timeouts)
    : use_timeline_(use_timeline),
      retry_timeouts_(retry_timeouts),
      device_(device),
      command_buffer_(command_buffer),
      descriptor_pool_(device) {
  reset();
  // This stores the address of `signal_value_`, so increments in reset reach later submissions by
  // themselves.
  submit_info_.setSignalSemaphoreValues(signal_value_);
}

void VkSubmit::start() {
  command_buffer_.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
  started_ = true;
}

void VkSubmit::end() { command_buffer_.end(); }

void VkSubmit::reset() {
  // Every batch comes here once it has run, however its end was waited for, and once when it is made.
  note_batch_ran();
  started_ = false;
  command_buffer_.reset();
  descriptor_pool_.reset();
  storages_.clear();
  if (semaphore_) {
    // Timeline values must grow: the constructor's reset creates the semaphore at 0 and leaves the
    // value at 1, and the next reset moves it to 2.
    ++signal_value_;
  } else if (use_timeline_) {
    semaphore_ = create_sumbit_semaphore();
  }
}

vk::UniqueSemaphore VkSubmit::create_sumbit_semaphore() const {
  vk::SemaphoreTypeCreateInfo type(vk::SemaphoreType::eTimeline, 0);
  return device_.createSemaphoreUnique(vk::SemaphoreCreateInfo({}, &type));
}

bool VkSubmit::is_completed() const {
  if (!semaphore_) return true;
  park_if_abandoned();
  return device_.getSemaphoreCounterValue(*semaphore_) == signal_value_;
}

void VkSubmit::wait() const {
  if (!semaphore_) return;
  park_if_abandoned();
  const vk::Semaphore semaphore = *semaphore_;
  const vk::SemaphoreWaitInfo info({}, semaphore, signal_value_);
  for (;;) {
    const vk::Result result = device_.waitSemaphores(info, kWaitTimeout);
    if (result == vk::Result::eSuccess) return;
    // Only a time-out gets here, since the call itself throws on errors such as a lost device.
    QUORL_CHECK(retry_timeouts_, "VkSubmit wait semaphore failed");
  }
}

}  // namespace quorl::gpu::vulkan
