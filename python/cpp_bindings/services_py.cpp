#include <cstdint>
#include <string>

#include "bindings_py.h"
#include "quorl/dispatch/dispatcher.h"
#include "quorl/gpu.h"
#include "quorl/nn/losses.h"

namespace quorl::python {
namespace {

using Release = py::call_guard<GilRelease>;
using Stats = gpu::vulkan::VkSegAllocStats;

constexpr int kMebibyteShift = 20;

std::string stats_text(const Stats& stats) {
  const auto mib = [](std::uint64_t bytes) { return std::to_string(bytes >> kMebibyteShift) + "MB"; };
  return "<DeviceMemoryStats segments=" + std::to_string(stats.segment_count) +
         " committed=" + mib(stats.committed_bytes) + " used=" + mib(stats.used_bytes) +
         " free=" + mib(stats.free_bytes) + " largest_free=" + mib(stats.largest_free_bytes) +
         " staging_idle=" + mib(stats.staging_idle_bytes) + ">";
}

// The devices are released at the very end of finalization: after every exit callback, whenever it was
// registered, and after the last Python object let go of its tensors, yet before the library's own statics
// are destroyed. Daemon threads may still be inside calls then; none can start one, so the wait is for those.
// If one stays in past the wait, the devices are left as they are instead.
void release_gpu_at_exit() noexcept {
  try {
    if (wait_for_released_calls()) {
      gpu::release_devices();
    } else {
      gpu::abandon_devices();
    }
  } catch (...) {
    // Nothing is left to report to: the interpreter is gone.
  }
}

}  // namespace

void bind_losses(py::module_& loss) {
  loss.def("MSE", &MSE);
  loss.def("bce_loss", &bce_loss);
  loss.def("cross_entropy_with_logits", &cross_entropy_with_logits);
  loss.def("cross_entropy_with_logits_none", &cross_entropy_with_logits_none);
}

void bind_gpu(py::module_& module) {
  module.def("set_backend", [](device_t device, backend_t backend) {
    Dispatcher::instance().set_current_backend(device, backend);
  });
  module.def("get_backend",
             [](device_t device) { return Dispatcher::instance().get_current_backend(device); });
  module.def("is_available", &gpu::is_available);
  module.def("device_count", &gpu::device_count);
  module.def("get_device_name", &gpu::get_device_name, py::arg("device_id") = 0);
  module.def("sync", &gpu::sync, "Synchronize GPU operations on the specified device",
             py::arg("device_id") = 0, Release());
  Class<Stats>(module, "DeviceMemoryStats")
      .def(py::init([] {
        Stats stats;
        stats.alignment = 1;
        return stats;
      }))
      .def_readonly("segment_count", &Stats::segment_count)
      .def_readonly("committed_bytes", &Stats::committed_bytes)
      .def_readonly("used_bytes", &Stats::used_bytes)
      .def_readonly("free_bytes", &Stats::free_bytes)
      .def_readonly("largest_free_bytes", &Stats::largest_free_bytes)
      .def_readonly("alignment", &Stats::alignment)
      .def_readonly("staging_idle_bytes", &Stats::staging_idle_bytes)
      .def("__repr__", &stats_text);
  module.def("device_memory_stats", &gpu::device_memory_stats,
             "Device-memory segment allocator statistics (committed/used/free bytes)",
             py::arg("device_id") = 0);
  module.def("release_empty_segments", &gpu::release_empty_segments,
             "Release empty device-memory segments back to the driver on the GPU device",
             py::arg("device_id") = 0, Release());
  // The handlers are few; when they are taken, an exit callback is the next best place.
  if (Py_AtExit(&release_gpu_at_exit) != 0) {
    py::module_::import("atexit").attr("register")(py::cpp_function([] { release_gpu_at_exit(); }));
  }
}

void bind_logging(py::module_& logging) {
  // Kept for programs that call it: the library writes no log lines to redirect.
  logging.def("redirect_to_python_logging", [] {});
}

}  // namespace quorl::python
