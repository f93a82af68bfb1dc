/*
 * Binds Shape so that it can be built from integers or from a one-dimensional buffer, and can
 * itself be read through the buffer protocol. Buffers are copied in both directions, so neither
 * side sees later changes made by the other.
 */
#include <cstring>
#include <sstream>

#include "bindings_py.h"
#include "helpers_py.h"
#include "quorl/exception.h"

namespace quorl::python {
namespace {

Shape shape_from_buffer(const py::buffer& buffer) {
  // info holds the exporter's buffer until the function returns, which keeps the pointer valid
  // during the copy.
  const py::buffer_info info = buffer.request();
  QUORL_CHECK(info.ndim == 1, "bind_shape failed: Incompatible buffer dimension ", info.ndim, " for Shape!");
  // The elements are copied as raw longs, so only the format code of a native long is accepted.
  QUORL_CHECK(info.format == "l", "bind_shape failed: Incompatible data format ", info.format,
              " for Shape: expected an integer array!");
  std::vector<long> dims(static_cast<std::size_t>(info.shape[0]));
  const auto* base = static_cast<const char*>(info.ptr);
  // Element i lies i strides from the start, which may run backwards.
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // The index is made signed before the product: with a stride of -8, element 2 is read 16 bytes
    // before the start. memcpy also copes with an address that is not aligned for a long.
    std::memcpy(&dims[i], base + static_cast<Py_ssize_t>(i) * info.strides[0], sizeof(long));
  }
  return Shape(dims);
}

int shape_getbuffer(PyObject* exporter, Py_buffer* view, int flags) {
  // Each export owns a copy of the sizes, which add_dim and remove_dim may move.
  auto dims = std::make_shared<std::vector<long>>(py::handle(exporter).cast<const Shape&>().dims());
  auto buffer = std::make_unique<ExportedBuffer>();
  static long no_dims = 0;
  // An empty vector may return a null data pointer, so a shape without dimensions exports the
  // address of a static long, with a length of 0.
  buffer->data = dims->empty() ? &no_dims : dims->data();
  // The owner keeps the copied sizes alive for as long as the exported buffer exists.
  buffer->owner = dims;
  buffer->itemsize = sizeof(long);
  buffer->format = "q";
  buffer->shape = {static_cast<Py_ssize_t>(dims->size())};
  buffer->strides = {static_cast<Py_ssize_t>(sizeof(long))};
  return fill_buffer_view(exporter, view, flags, std::move(buffer));
}

}  // namespace

void bind_shape(py::module_& module) {
  Class<Shape> cls(module, "Shape", py::buffer_protocol());
  // pybind11 tries the list of integers before the buffer; the ints are widened to long.
  cls.def(py::init([](const Items<int>& dims) {
       return Shape(std::vector<long>(dims.values.begin(), dims.values.end()));
     }))
      .def(py::init(&shape_from_buffer));
  install_buffer_slots(cls, shape_getbuffer);
  cls.def("rang", &Shape::rang)
      .def("empty", &Shape::empty)
      .def("numel", &Shape::numel)
      .def("dims", [](const Shape& shape) { return shape.dims(); })
      .def("dim", &Shape::dim)
      .def("update_dim", &Shape::update_dim)
      .def("add_dim", &Shape::add_dim)
      .def("remove_dim", &Shape::remove_dim)
      .def("swap_dims", &Shape::swap_dims)
      .def("__repr__",
           [](const Shape& shape) {
             std::ostringstream text;
             text << shape;
             return text.str();
           })
      .def(py::pickle([](const Shape& shape) { return py::make_tuple(shape.dims()); },
                      [](const py::tuple& state) {
                        // The state is a tuple with one element, the list of sizes.
                        if (state.size() != 1) throw std::runtime_error("Failed to unpickle Shape!");
                        return Shape(state[0].cast<std::vector<long>>());
                      }));
}

}  // namespace quorl::python
