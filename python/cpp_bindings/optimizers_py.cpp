/*
 * Binds the SGD and Adam optimizers, which share one way of taking parameters and of restoring
 * state. Items<Variable> turns the Python argument into a list of variables for the constructor,
 * and a state dict passes through optimizer_state on its way to load_state_dict.
 */
#include <map>
#include <string>

#include "bindings_py.h"
#include "helpers_py.h"
#include "quorl/nn/adam.h"
#include "quorl/nn/sgd.h"

namespace quorl::python {
namespace {

/// The optimizer state of a Python dict; every entry is converted before the optimizer sees any.
std::map<std::string, Tensor> optimizer_state(const py::dict& dict) {
  // The map is local, so a value or key that fails to convert throws while the optimizer still has
  // its old state.
  std::map<std::string, Tensor> state;
  for (const auto& [key, value] : dict) {
    Tensor tensor = value_to_tensor(value);
    // emplace keeps the first entry if two keys give the same string, as a str and a bytes key
    // with the same text do.
    state.emplace(py::cast<std::string>(key), std::move(tensor));
  }
  return state;
}

}  // namespace

void bind_sgd(py::module_& nn) {
  Class<SGD>(nn, "SGD")
      .def(py::init([](const Items<Variable>& parameters, float lr, float momentum, float weight_decay) {
             return SGD(parameters.values, lr, momentum, weight_decay);
           }),
           py::arg("parameters"), py::arg("lr") = 1e-3f, py::arg("momentum") = 0.0f,
           py::arg("weight_decay") = 0.0f)
      .def("step", &SGD::step)
      .def("zero_grad", &SGD::zero_grad)
      .def("set_lr", &SGD::set_lr)
      .def("lr", &SGD::lr)
      .def("momentum", &SGD::momentum)
      .def("weight_decay", &SGD::weight_decay)
      .def("state_dict", &SGD::state_dict)
      .def("load_state_dict",
           [](SGD& self, const py::dict& dict) { self.load_state_dict(optimizer_state(dict)); });
}

void bind_adam(py::module_& nn) {
  Class<Adam>(nn, "Adam")
      .def(py::init([](const Items<Variable>& params, float lr, float beta1, float beta2, float eps) {
             return Adam(params.values, lr, beta1, beta2, eps);
           }),
           py::arg("params"), py::arg("lr") = 1e-3f, py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f,
           py::arg("eps") = 1e-8f)
      .def("step", &Adam::step)
      .def("zero_grad", &Adam::zero_grad)
      .def("set_lr", &Adam::set_lr)
      .def("lr", &Adam::lr)
      .def("state_dict", &Adam::state_dict)
      .def("load_state_dict",
           [](Adam& self, const py::dict& dict) { self.load_state_dict(optimizer_state(dict)); });
}

}  // namespace quorl::python
