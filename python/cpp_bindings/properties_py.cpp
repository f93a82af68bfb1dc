/*
 * Exposes the enumerations for device, element type and back end, and the class that joins a shape
 * with a device, a dtype and a device id. The enumerations are registered first because the
 * constructors and properties of the class use them. Printing goes through the C++ stream
 * operator, and pickling through a tuple of the four values.
 */
#include <sstream>

#include "bindings_py.h"
#include "helpers_py.h"
#include "quorl/tensor_props.h"

namespace quorl::python {

void bind_tensor_properties(py::module_& module) {
  bind_enum<device_t>(module, "device_t", {{"CPU", device_t::CPU}, {"GPU", device_t::GPU}});
  // A dtype added here also needs a case in buffer_format, or exporting a tensor of that type as a
  // buffer throws.
  bind_enum<dtype_t>(module, "dtype_t",
                     {{"Float32", dtype_t::Float32},
                      {"Float64", dtype_t::Float64},
                      {"Int32", dtype_t::Int32},
                      {"UInt32", dtype_t::UInt32},
                      {"Int8", dtype_t::Int8},
                      {"UInt8", dtype_t::UInt8},
                      {"Bool", dtype_t::Bool}});
  // The gpu functions exchange back ends; made here so that every enumeration converts one way.
  bind_enum<backend_t>(
      module, "backend_t",
      {{"CPUNaive", backend_t::CPUNaive}, {"SIMD", backend_t::SIMD}, {"Vulkan", backend_t::Vulkan}});

  // Each shorter constructor fills in what it lacks: the CPU, Float32 and device id 0. With only a
  // shape and a device, for example, the dtype is Float32 and the id is 0.
  Class<TensorProperties>(module, "TensorProperties")
      .def(py::init(
          [](const Shape& shape) { return TensorProperties(shape, device_t::CPU, dtype_t::Float32, 0); }))
      .def(py::init([](const Shape& shape, device_t device) {
        return TensorProperties(shape, device, dtype_t::Float32, 0);
      }))
      .def(py::init([](const Shape& shape, device_t device, long device_id) {
        return TensorProperties(shape, device, dtype_t::Float32, device_id);
      }))
      .def(py::init([](const Shape& shape, device_t device, dtype_t dtype) {
        return TensorProperties(shape, device, dtype, 0);
      }))
      .def(py::init([](const Shape& shape, device_t device, dtype_t dtype, long device_id) {
        return TensorProperties(shape, device, dtype, device_id);
      }))
      .def_property_readonly("shape", [](const TensorProperties& props) { return props.shape(); })
      .def_property_readonly("device", &TensorProperties::device)
      .def_property_readonly("dtype", &TensorProperties::dtype)
      .def_property_readonly("device_id", &TensorProperties::device_id)
      .def("__repr__",
           [](const TensorProperties& props) {
             std::ostringstream text;
             text << props;
             return text.str();
           })
      .def(py::pickle(
          [](const TensorProperties& props) {
            // The order of this tuple is the pickle format: the function below reads the values
            // back by position, so both have to change together, and data pickled earlier keeps
            // the old order.
            return py::make_tuple(props.shape(), props.device(), props.dtype(), props.device_id());
          },
          [](const py::tuple& state) {
            // The length is checked before any element is read, so a tuple of another size gives
            // this message instead of an indexing error.
            if (state.size() != 4) throw std::runtime_error("Failed to unpickle TensorProperties!");
            return TensorProperties(state[0].cast<Shape>(), state[1].cast<device_t>(),
                                    state[2].cast<dtype_t>(), state[3].cast<long>());
          }));
}

}  // namespace quorl::python
