#pragma once

#include <string>

#include "casters_py.h"
#include "quorl/nn/module.h"

// The registration functions of the module, in the order in which the module body calls them.
namespace quorl::python {

/// The submodule `name` of `parent`, entered in sys.modules and given the file of the extension as its
/// `__file__`.
py::module_ make_submodule(py::module_& parent, const char* name, const char* doc = nullptr);

void bind_shape(py::module_& module);
void bind_tensor_properties(py::module_& module);
void bind_tensor(py::module_& module);
void bind_variable(py::module_& module);
void bind_no_grad(py::module_& module);
void bind_arange(py::module_& module);
void bind_like_factories(py::module_& module);

void bind_module(py::module_& nn);
void bind_linear(py::module_& nn);
void bind_conv2d(py::module_& nn);
void bind_avg_pool2d(py::module_& nn);
void bind_max_pool2d(py::module_& nn);
void bind_upsample(py::module_& nn);
void bind_sgd(py::module_& nn);
void bind_adam(py::module_& nn);
void bind_activations(py::module_& nn);
void bind_batchnorm2d(py::module_& nn);

void bind_dataset(py::module_& data);
void bind_mnist_dataset(py::module_& data);
void bind_data_loader(py::module_& data);
void bind_distributed_sampler(py::module_& data);

void bind_losses(py::module_& loss);
void bind_file_input(py::module_& serialize);
void bind_file_output(py::module_& serialize);
void bind_gpu(py::module_& gpu);
void bind_logging(py::module_& logging);
/// Makes the `distributed` submodule of `module`.
void bind_distributed(py::module_& module);

/// The text of `Module::to_string`, which every module class shows as its repr.
std::string module_text(const Module& module);

}  // namespace quorl::python
