// A GPU tensor held in a global outlives the Vulkan manager, which is made after it. Releasing it at exit
// must find the device gone and do nothing; the program ends with status 0.

#include <cstdio>
#include <vector>

#include "quorl/gpu.h"
#include "quorl/quorl.h"

namespace {

quorl::Tensor global_tensor;

}  // namespace

int main() {
  if (!quorl::gpu::is_available()) {
    std::fprintf(stderr, "no Vulkan device\n");
    return 1;
  }
  global_tensor = quorl::Tensor::full(quorl::Scalar(3.0f),
                                      quorl::TensorProperties(quorl::Shape{1000}, quorl::device_t::GPU));
  // Leave recorded work in flight at exit as well.
  global_tensor.transpose2d().contiguous();
  const quorl::Tensor host = global_tensor.cpu();
  for (long i = 0; i < 1000; ++i) {
    if (host.impl()->get_float32_at({i}) != 3.0f) {
      std::fprintf(stderr, "element %ld differs\n", i);
      return 1;
    }
  }
  return 0;
}
