#include "bindings_py.h"

// The extension module. The submodules of training and services are filled by their own registrations.
PYBIND11_MODULE(quorlpy, module) {
  using namespace quorl::python;
  bind_shape(module);
  bind_tensor_properties(module);
  bind_tensor(module);
  bind_variable(module);
  bind_no_grad(module);
  bind_arange(module);
  bind_like_factories(module);

  module.def_submodule("nn");
  module.def_submodule("data");
  module.def_submodule("loss");
  module.def_submodule("serialize");
  module.def_submodule("gpu");
  module.def_submodule("logging");
}
