#pragma once

#include "casters_py.h"
#include "quorl/tensor.h"

// The parts of the Tensor class that have files of their own.
namespace quorl::python {

/// The static factory attributes `empty` to `cat`.
void bind_tensor_factories(Class<Tensor>& cls);

/// `t[index]`: a view for ints and slices, a new tensor for a leading index tensor, list or mask.
Tensor tensor_getitem(Tensor& self, const py::object& index);
/// `t[index] = value`, in place; returns `self`.
Tensor tensor_setitem(Tensor& self, const py::object& index, Tensor& value);

}  // namespace quorl::python
