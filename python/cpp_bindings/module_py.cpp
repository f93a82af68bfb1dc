#include "bindings_py.h"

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
  py::module_ nn = module.def_submodule("nn");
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

  py::module_ data = module.def_submodule("data");
  bind_dataset(data);
  bind_mnist_dataset(data);
  bind_data_loader(data);
  bind_distributed_sampler(data);

  py::module_ loss = module.def_submodule("loss");
  bind_losses(loss);
  py::module_ serialize = module.def_submodule("serialize");
  bind_file_input(serialize);
  bind_file_output(serialize);
  py::module_ gpu = module.def_submodule("gpu");
  bind_gpu(gpu);
  py::module_ logging = module.def_submodule("logging");
  bind_logging(logging);
  bind_distributed(module);
}
