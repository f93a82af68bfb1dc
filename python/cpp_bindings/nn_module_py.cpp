/*
 * Binds the base class of the layers and keeps its C++ tree of child modules in step with Python
 * attributes. Assigning a module to an attribute first replaces the child of that name and then
 * sets the attribute, so parameters() and forward work on the same object. State dicts are
 * converted to a map of tensors before the module is touched. The text function here also serves
 * as the __repr__ of the layer classes.
 */
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "bindings_py.h"
#include "quorl/exception.h"
#include "quorl/nn/module.h"
#include "quorl/serialize/serialize.h"

namespace quorl::python {
namespace {

/// The module held by `value`, or null for anything that is no initialised nn.Module.
std::shared_ptr<Module> module_of(const py::object& value) {
  // The type test comes first, so the exception path is left to objects of the right type.
  if (!py::isinstance<Module>(value)) return nullptr;
  try {
    return value.cast<std::shared_ptr<Module>>();
  } catch (const py::cast_error&) {
    // pybind11 throws when the instance has no holder yet, as in a Python subclass whose __init__
    // has not called the base __init__.
    return nullptr;
  }
}

// Accepts tensors and variables mixed in one dict. A value of another type throws inside the loop,
// before load_state_dict is called, so the module keeps its state.
void load_state_from_dict(Module& self, const py::dict& dict) {
  std::map<std::string, Tensor> tensors;
  for (const auto& [key, value] : dict) {
    auto name = py::cast<std::string>(key);
    Tensor tensor;
    if (py::isinstance<Tensor>(value)) {
      tensor = value.cast<Tensor>();
    } else if (py::isinstance<Variable>(value)) {
      tensor = value.cast<const Variable&>().data();
    } else {
      QUORL_THROW("load_state_dict: value for '", name, "' must be a Tensor or a Variable");
    }
    // The name is moved only here, since the error message above still needs it.
    tensors.emplace(std::move(name), std::move(tensor));
  }
  self.load_state_dict(tensors, "");
}

}  // namespace

// Outside the unnamed namespace because the layer bindings use it too; taking a Module reference,
// it fits each class derived from Module.
std::string module_text(const Module& module) {
  std::ostringstream text;
  module.to_string(text);
  return text.str();
}

void bind_module(py::module_& nn) {
  Class<Module, std::shared_ptr<Module>> cls(nn, "Module");
  // A handle holds no reference: the __setattr__ lambda stored in the class captures it without
  // keeping its own class alive.
  const py::handle type = cls;
  // register_module passes its value through module_of, so an object that is no initialised module
  // arrives there as a null pointer.
  cls.def(py::init<std::string>())
      .def("name", &Module::name)
      .def("parameters", &Module::parameters)
      .def("named_parameters", &Module::named_parameters,
           "Returns a list of all full parameter names of the module and its child modules.\n"
           "If filter is provided, only parameters whose full name contains this substring are returned.",
           py::arg("filter") = "")
      .def("named_parameters_regex", &Module::named_parameters_regex,
           "Returns parameters whose full names match given regular expression pattern.", py::arg("pattern"))
      .def("save", [](const Module& self, OutputSerializer& out) { self.save(out, ""); })
      .def("load", [](Module& self, InputSerializer& in) { self.load(in, ""); })
      .def("state_dict", &Module::state_dict, py::arg("prefix") = "")
      .def("load_state_dict", &load_state_from_dict)
      .def("train", &Module::train)
      .def("eval", &Module::eval)
      .def_property_readonly("training", &Module::training,
                             "True when the module is in train mode (set via train()/eval())")
      .def("cpu", &Module::cpu)
      .def("gpu", &Module::gpu, py::arg("device_id") = 0)
      .def("to", &Module::to, py::arg("device"), py::arg("device_id") = 0)
      .def("register_module", [](Module& self, const std::string& name,
                                 const py::object& value) { self.register_module(name, module_of(value)); })
      .def("__repr__", &module_text)
      .def("__setattr__", [type](const py::object& self, const py::str& name, const py::object& value) {
        // The attribute is what forward uses, so the child under that name must be the same module.
        if (auto child = module_of(value)) self.cast<Module&>().replace_module(name, std::move(child));
        // Going through super with the Module type reaches the plain attribute setter; an ordinary
        // setattr on self would come back to this function without end. It runs last, so if
        // replace_module throws, the attribute stays as it was.
        py::module_::import("builtins").attr("super")(type, self).attr("__setattr__")(name, value);
      });
}

}  // namespace quorl::python
