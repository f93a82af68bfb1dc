/*
 * Reads serialized records into Python, either one at a time or all together as a nested dict. The
 * nesting is rebuilt from dotted record names, which reverses the way `write_py_dict` joins the
 * keys of nested dicts. Single reads go through a dtype that selects the C++ type, or fill a
 * tensor that the caller supplies.
 */
#include <string>
#include <vector>

#include "bindings_py.h"
#include "quorl/exception.h"
#include "quorl/serialize/fileinput.h"
#include "quorl/serialize/serialize.h"

namespace quorl::python {
namespace {

template <class T>
py::object read_scalar(FileInput& input, const std::string& name) {
  T value{};
  input.read(name, value);
  return py::cast(value);
}

// Turns the runtime dtype into the static type that `FileInput::read` is called with. The Int8 and
// UInt8 cases use `signed char` and `unsigned char`, which pybind11 converts to Python ints,
// whereas plain `char` would become a string.
py::object read_scalar_as(FileInput& input, const std::string& name, dtype_t dtype) {
  switch (dtype) {
    case dtype_t::Float32: return read_scalar<float>(input, name);
    case dtype_t::Float64: return read_scalar<double>(input, name);
    case dtype_t::Int32: return read_scalar<int>(input, name);
    case dtype_t::UInt32: return read_scalar<unsigned int>(input, name);
    case dtype_t::Int8: return read_scalar<signed char>(input, name);
    case dtype_t::UInt8: return read_scalar<unsigned char>(input, name);
    case dtype_t::Bool: return read_scalar<bool>(input, name);
    default: QUORL_THROW("dtype is not supported for scalar read");
  }
}

/// A record as Python sees it: one-element Int32 and Bool records as numbers, the rest as tensors.
py::object record_value(const Tensor& tensor) {
  // The test counts elements, not dimensions, so an Int32 record of shape [1, 1] also becomes a
  // plain int.
  if (tensor.shape().numel() == 1 && tensor.dtype() == dtype_t::Int32) return py::int_(tensor.item<int>());
  if (tensor.shape().numel() == 1 && tensor.dtype() == dtype_t::Bool)
    return py::bool_(tensor_scalar<bool>(tensor));
  return py::cast(tensor);
}

// "a.b.c" gives "a", "b" and "c". Empty parts are kept, so "a..b" gives three, and a name without
// a dot gives itself. The result is never empty, which `read_py_dict` relies on when it calls
// `back()`.
std::vector<std::string> name_parts(const std::string& name) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.', start)) {
    parts.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(name.substr(start));
  return parts;
}

py::dict read_py_dict(const FileInput& input) {
  py::dict result;
  for (const auto& [name, tensor] : input.read_dict()) {
    const auto parts = name_parts(name);
    // `current` is another reference to the same dict, so storing through it changes `result`. For
    // "net.weight" it moves to the dict under "net", creating it if needed, and stores the value
    // there under "weight".
    py::dict current = result;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const py::str part(parts[i]);
      if (current.contains(part)) {
        py::object entry = current[part];
        // A value stored under a prefix of this name cannot hold it: dict() raises for it.
        current = py::isinstance<py::dict>(entry) ? py::reinterpret_borrow<py::dict>(entry) : py::dict(entry);
      } else {
        py::dict nested;
        current[part] = nested;
        current = nested;
      }
    }
    current[py::str(parts.back())] = record_value(tensor);
  }
  return result;
}

}  // namespace

void bind_file_input(py::module_& serialize) {
  // The base is registered first because pybind11 must know it when the derived class names it.
  const py::class_<InputSerializer> base(serialize, "InputSerializer");
  Class<FileInput, InputSerializer>(serialize, "FileInput")
      .def(py::init<const std::string&>())
      .def("read_dict", &read_py_dict)
      .def("read", &read_scalar_as)
      .def("read", [](FileInput& self, const std::string& name, Tensor& tensor) { self.read(name, tensor); });
}

}  // namespace quorl::python
