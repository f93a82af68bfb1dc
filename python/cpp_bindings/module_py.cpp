#include <dlfcn.h>

#include "bindings_py.h"

namespace quorl::python {

py::module_ make_submodule(py::module_& parent, const char* name, const char* doc) {
  py::module_ submodule = parent.def_submodule(name, doc);
  if (py::hasattr(parent, "__file__")) {
    submodule.attr("__file__") = parent.attr("__file__");
    return submodule;
  }
  // The interpreter gives the extension its __file__ only once this body has run: the submodules take the
  // path that it will give, the one the extension was loaded from.
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&make_submodule), &info) != 0 && info.dli_fname != nullptr) {
    const auto path = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(info.dli_fname));
    if (!path) throw py::error_already_set();
    submodule.attr("__file__") = path;
  }
  return submodule;
}

}  // namespace quorl::python

// The extension module, registered in dependency order: each class exists before the first binding that
// names it in a signature or as a base.
PYBIND11_MODULE(quorlpy, module) {
  using namespace quorl::python;
  bind_shape(module);
  bind_tensor_properties(module);
  bind_tensor(module);
  bind_variable(module);
  bind_no_grad(module);
  bind_arange(module);
  bind_like_factories(module);

  // Module first: every layer class names it as its base.
  py::module_ nn = make_submodule(module, "nn");
  bind_module(nn);
  bind_linear(nn);
  bind_conv2d(nn);
  bind_avg_pool2d(nn);
  bind_max_pool2d(nn);
  bind_upsample(nn);
  bind_sgd(nn);
  bind_adam(nn);
  bind_activations(nn);
  bind_batchnorm2d(nn);

  py::module_ data = make_submodule(module, "data");
  bind_dataset(data);
  bind_mnist_dataset(data);
  bind_data_loader(data);
  bind_distributed_sampler(data);

  py::module_ loss = make_submodule(module, "loss");
  bind_losses(loss);
  py::module_ serialize = make_submodule(module, "serialize");
  bind_file_input(serialize);
  bind_file_output(serialize);
  py::module_ gpu = make_submodule(module, "gpu");
  bind_gpu(gpu);
  py::module_ logging = make_submodule(module, "logging");
  bind_logging(logging);
  bind_distributed(module);
}
