#pragma once

#include "casters_py.h"

// The registration functions of the module, in the order in which the module body calls them.
namespace quorl::python {

void bind_shape(py::module_& module);
void bind_tensor_properties(py::module_& module);
void bind_tensor(py::module_& module);
void bind_variable(py::module_& module);
void bind_no_grad(py::module_& module);
void bind_arange(py::module_& module);
void bind_like_factories(py::module_& module);

}  // namespace quorl::python
