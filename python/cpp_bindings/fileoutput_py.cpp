#include <memory>
#include <string>

#include "bindings_py.h"
#include "quorl/autograd/variable.h"
#include "quorl/exception.h"
#include "quorl/serialize/fileoutput.h"

namespace quorl::python {
namespace {

/// The interpreter's recursion limit around one level of a nested dict, so that a dict holding itself
/// raises RecursionError instead of overflowing the stack.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while writing a nested dict") != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

/// A Python int of any size, or the int that an object's `__index__` gives, as `write(name, long)`. One that
/// no `long` holds is refused as every other int outside the Int32 range is, instead of falling through to
/// the float overload.
void write_int(OutputSerializer& out, const std::string& name, py::handle value) {
  const auto integer = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!integer) throw py::error_already_set();
  int overflow = 0;
  const long number = PyLong_AsLongAndOverflow(integer.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  QUORL_CHECK(overflow == 0, "FileOutput can't store ", std::string(py::str(integer)), " for ", name,
              ": it is outside the Int32 range");
  out.write(name, number);
}

void write_py_dict(OutputSerializer& out, const py::dict& dict, const std::string& prefix) {
  const RecursionGuard guard;
  for (const auto& [key, value] : dict) {
    const std::string name = py::str(key);
    std::string full_name = prefix;
    if (!full_name.empty()) full_name += '.';
    full_name += name;
    if (py::isinstance<py::dict>(value)) {
      write_py_dict(out, py::reinterpret_borrow<py::dict>(value), full_name);
    } else if (PyBool_Check(value.ptr())) {
      out.write(full_name, value.ptr() == Py_True);
    } else if (PyLong_Check(value.ptr())) {
      write_int(out, full_name, value);
    } else if (PyFloat_Check(value.ptr())) {
      out.write(full_name, value.cast<double>());
    } else if (py::isinstance<Variable>(value)) {
      out.write(full_name, value.cast<const Variable&>().data().cpu());
    } else if (py::isinstance<Tensor>(value)) {
      out.write(full_name, value.cast<const Tensor&>());
    } else {
      QUORL_THROW("FileOutput::write_dict got an unsupported value of type '",
                  std::string(py::str(value.get_type())),
                  "'. Supported types: int, float, bool, Tensor, Variable and nested dicts");
    }
  }
}

template <class T>
void write_scalar(FileOutput& out, const std::string& name, T value) {
  out.write(name, value);
}

}  // namespace

void bind_file_output(py::module_& serialize) {
  const py::class_<OutputSerializer> base(serialize, "OutputSerializer");
  Class<FileOutput, OutputSerializer>(serialize, "FileOutput")
      .def(py::init<const std::string&>())
      .def(py::init([](const std::string& file_name, const py::dict& dict) {
             auto out = std::make_unique<FileOutput>(file_name);
             write_py_dict(*out, dict, "");
             return out;
           }),
           py::arg("file_name"), py::arg("dict"))
      .def(
          "write_dict", [](FileOutput& self, const py::dict& dict) { write_py_dict(self, dict, ""); },
          py::arg("dict"))
      .def("write", &write_scalar<float>)
      .def("write", &write_scalar<double>)
      // Before the fixed-width ones, which refuse an int that does not fit, leaving it to the float ones.
      .def("write", [](FileOutput& self, const std::string& name,
                       const Integer& value) { write_int(self, name, value.value); })
      .def("write", &write_scalar<long>)
      .def("write", &write_scalar<int>)
      .def("write", &write_scalar<unsigned int>)
      .def("write", &write_scalar<signed char>)
      .def("write", &write_scalar<unsigned char>)
      .def("write", &write_scalar<bool>)
      .def("write",
           [](FileOutput& self, const std::string& name, const Tensor& tensor) { self.write(name, tensor); });
}

}  // namespace quorl::python
