#pragma once

#include "casters_py.h"
#include "quorl/tensor.h"

// Python data into new tensors. Every tensor made here owns a copy of the elements.
namespace quorl::python {

/// The module function `tensor`: NumPy arrays and sequences through NumPy, buffers, or a Tensor itself.
Tensor tensor_from_data(const py::object& data, const py::object& dtype, const py::object& device,
                        const py::object& device_id);
/// A flat sequence, one item per element in row-major order, as a tensor of `props`' shape, type and device.
Tensor tensor_from_sequence(const py::sequence& sequence, const TensorProperties& props);
/// A CPU copy of a buffer of one of the seven element formats, read through its strides.
Tensor tensor_from_buffer(const py::buffer& buffer);

}  // namespace quorl::python
