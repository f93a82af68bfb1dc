/*
 * Publishes autograd Variables to Python as a class with methods and operators, module-level
 * functions and a context manager that turns the grad mode off. Bindings marked `Release` give up
 * the interpreter lock just for the C++ call: pybind11 converts the arguments before it and the
 * result after it, with the lock held. Hooks go the other way: the library calls back into Python
 * through an adapter that takes the lock itself. `bind_variable` and `bind_no_grad` are the entry
 * points; the rest is local to the file.
 */
#include <new>
#include <optional>

#include "bindings_py.h"
#include "helpers_py.h"
#include "quorl/autograd/grad_guard.h"
#include "quorl/autograd/stats.h"
#include "quorl/autograd/variable.h"
#include "quorl/exception.h"

namespace quorl::python {
namespace {

using Release = py::call_guard<GilRelease>;

/// The gradient itself as a new Python reference, so that in-place changes reach the backward pass; null with
/// the Python error set when it can't be made. Throws nothing else, since `in_python` would park the thread.
PyObject* new_reference(const Tensor& grad) {
  try {
    // `release` hands the reference to the caller, who must drop it; without it the temporary
    // would give the reference up on return.
    return py::cast(Tensor(grad)).release().ptr();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

/// A gradient hook that calls a Python callable. The library may copy, call or free it on any thread, so each
/// of those takes the interpreter lock. Whatever may run Python code runs `in_python`, since the script may
/// end meanwhile.
class PythonHook {
 public:
  explicit PythonHook(py::function callable) : callable_(std::move(callable)) {}
  PythonHook(const PythonHook& other) {
    // The member starts null and is assigned only under the lock, because copying it raises the
    // reference count. An initializer list would do that before the lock is taken.
    GilAcquire lock;
    callable_ = other.callable_;
  }
  // A move transfers the pointer without touching the reference count, so it needs no lock; the
  // source is left null, which the destructor checks for.
  PythonHook(PythonHook&& other) noexcept = default;
  PythonHook& operator=(const PythonHook&) = delete;
  PythonHook& operator=(PythonHook&&) = delete;
  ~PythonHook() {
    if (!callable_) return;
    // The member must be emptied here: it is destroyed after the body, when `lock` is already
    // gone, and would otherwise lower the reference count without the lock.
    PyObject* callable = callable_.release().ptr();
    GilAcquire lock;
    in_python([callable] { Py_DECREF(callable); });
  }

  // Passes the gradient to the callable as a Python object and turns a Python exception into a C++
  // one. Null from the inner function means that the Python error is set, whether making the
  // argument or the call failed.
  void operator()(Tensor& grad) const {
    GilAcquire lock;
    // The argument is made and dropped in here too: dropping it may run a finalizer, which is Python code.
    PyObject* result = in_python([&]() -> PyObject* {
      PyObject* argument = new_reference(grad);
      if (argument == nullptr) return nullptr;
      PyObject* value = PyObject_CallOneArg(callable_.ptr(), argument);
      Py_DECREF(argument);
      return value;
    });
    // The constructor fetches the pending Python error, so it has to run while `lock` is held.
    if (result == nullptr) throw py::error_already_set();
    // What it returns is dropped.
    in_python([result] { Py_DECREF(result); });
  }

 private:
  py::function callable_;
};

/// Saves the grad mode when made, switches it off on entry and back to the saved value on exit.
class PythonGradGuard {
 public:
  void enter() { autograd_set_enabled(false); }
  void exit() { autograd_set_enabled(saved_); }

 private:
  // Read at construction, not on entry. With the mode on, an outer guard saves true and one made
  // inside its block saves false, so leaving the inner block keeps the mode off and leaving the
  // outer one turns it on again.
  bool saved_ = autograd_is_enabled();
};

bool is_tensor_like(py::handle value) {
  return py::isinstance<Tensor>(value) || py::isinstance<Variable>(value);
}

Tensor tensor_of(py::handle value) {
  if (py::isinstance<Variable>(value)) return value.cast<const Variable&>().data();
  return value.cast<Tensor>();
}

// Unwraps Variables to their data and returns a plain Tensor, so no backward step is recorded
// here. `input` and `other` may each be a tensor or a number, and the branches pick the matching
// `where` overload.
Tensor select_where(const py::object& condition, const py::object& input, const py::object& other) {
  QUORL_CHECK(is_tensor_like(condition), "where expects Tensor or Variable arguments");
  const Tensor mask = tensor_of(condition);
  const bool input_is_tensor = is_tensor_like(input);
  const bool other_is_tensor = is_tensor_like(other);
  // Past this check a non-tensor `input` implies a tensor `other`, so the last branch needs no
  // test of its own.
  QUORL_CHECK(input_is_tensor || other_is_tensor,
              "where requires at least one of input/other to be a Tensor or Variable");
  if (input_is_tensor && other_is_tensor) {
    const Tensor other_tensor = tensor_of(other);
    const Tensor input_tensor = tensor_of(input);
    // Released only after the casts, which read Python objects. Being declared last, it is
    // destroyed first, so the lock is back before the local tensors go.
    GilRelease release;
    return mask.where(input_tensor, other_tensor);
  }
  if (input_is_tensor) {
    const auto other_value = other.cast<Scalar>();
    const Tensor input_tensor = tensor_of(input);
    GilRelease release;
    return mask.where(input_tensor, other_value);
  }
  const Tensor other_tensor = tensor_of(other);
  const auto input_value = input.cast<Scalar>();
  GilRelease release;
  return mask.where(input_value, other_tensor);
}

Variable clamp_variable(const Variable& input, const std::optional<Scalar>& min,
                        const std::optional<Scalar>& max) {
  QUORL_CHECK(min || max, "clamp requires at least one of min or max");
  if (min && max) return clamp(input, *min, *max);
  // Exactly one bound is set here, so when `min` is empty `max` can be dereferenced. For example,
  // min=None and max=6 goes to `clamp_max(input, 6)`.
  return min ? clamp_min(input, *min) : clamp_max(input, *max);
}

// The `data`, `shape` and similar lambdas return by value, so Python gets objects of its own
// rather than references into the Variable. The two `requires_grad` overloads differ in argument
// count: with a bool it sets the flag, without one it reads it.
void bind_variable_methods(Class<Variable>& cls) {
  cls.def(py::init<const Tensor&, bool>(), py::arg("tensor"), py::arg("requires_grad") = true)
      .def("cpu", &Variable::cpu, Release())
      .def("gpu", &Variable::gpu, py::arg("device_id") = 0, Release())
      .def("to", &Variable::to, py::arg("device"), py::arg("device_id") = 0, Release())
      .def("clone", &Variable::clone, Release())
      .def("detach", &Variable::detach, Release())
      .def("backward", &Variable::backward)
      .def("data", [](const Variable& self) { return self.data(); })
      .def("grad", [](Variable& self) { return self.grad(); })
      .def("device", [](const Variable& self) { return self.data().device(); })
      .def("device_id", [](const Variable& self) { return self.data().properties().device_id(); })
      .def("shape", [](const Variable& self) { return self.data().shape(); })
      .def("zero_grad", &Variable::zero_grad)
      .def("requires_grad", py::overload_cast<bool>(&Variable::requires_grad), py::arg("requires_grad"))
      .def("requires_grad", py::overload_cast<>(&Variable::requires_grad, py::const_))
      .def("__repr__", &Variable::to_string)
      .def(
          "sum",
          [](const Variable& self, std::optional<long> dim, bool keepdim) { return sum(self, dim, keepdim); },
          py::arg("dim") = py::none(), py::arg("keepdim") = false)
      .def(
          "mean",
          [](const Variable& self, std::optional<long> dim, bool keepdim) {
            return mean(self, dim, keepdim);
          },
          py::arg("dim") = py::none(), py::arg("keepdim") = false)
      .def("dot", [](const Variable& self, const Variable& other) { return matmul(self, other); });

  // Python calls the reflected form when the left operand is a plain number: `10 - x` arrives as
  // `__rsub__(x, 10)`, and the operands are swapped back to `s - x`. Addition and multiplication
  // commute, so their reflected forms reuse the plain order.
  cls.def("__add__", [](const Variable& a, const Variable& b) { return a + b; })
      .def("__add__", [](const Variable& x, const Scalar& s) { return x + s; })
      .def("__radd__", [](const Variable& x, const Scalar& s) { return x + s; })
      .def("__sub__", [](const Variable& a, const Variable& b) { return a - b; })
      .def("__sub__", [](const Variable& x, const Scalar& s) { return x - s; })
      .def("__rsub__", [](const Variable& x, const Scalar& s) { return s - x; })
      .def("__mul__", [](const Variable& a, const Variable& b) { return a * b; })
      .def("__mul__", [](const Variable& x, const Scalar& s) { return x * s; })
      .def("__rmul__", [](const Variable& x, const Scalar& s) { return x * s; })
      .def("__truediv__", [](const Variable& a, const Variable& b) { return a / b; })
      .def("__truediv__", [](const Variable& x, const Scalar& s) { return x / s; })
      .def("__rtruediv__", [](const Variable& x, const Scalar& s) { return s / x; })
      .def("__pow__", [](const Variable& x, const Scalar& p) { return pow(x, p); });

  // `reshape`, `expand` and `permute` take their sizes or dimensions as variadic arguments, which
  // the helpers convert. The `split` overloads are told apart by their first argument, a single
  // size or a list of sizes.
  cls.def("squeeze", &Variable::squeeze)
      .def("unsqueeze", &Variable::unsqueeze)
      .def("reshape",
           [](const Variable& self, const py::args& args) { return self.reshape(shape_from_args(args)); })
      .def("expand",
           [](const Variable& self, const py::args& args) { return self.expand(shape_from_args(args)); })
      .def("expand_as",
           [](const Variable& self, const Variable& other) { return self.expand(other.data().shape()); })
      .def("flatten", &Variable::flatten, py::arg("start_dim") = 0, py::arg("end_dim") = -1)
      .def("transpose", &Variable::transpose, py::arg("dim_a"), py::arg("dim_b"))
      .def("permute",
           [](const Variable& self, const py::args& args) { return self.permute(dims_from_args(args)); })
      .def("softmax", &Variable::softmax, py::arg("dim") = -1)
      .def("chunk", &Variable::chunk, py::arg("n"), py::arg("dim") = 0)
      .def("split", py::overload_cast<long, long>(&Variable::split, py::const_), py::arg("split_size"),
           py::arg("dim") = 0)
      .def(
          "split",
          [](const Variable& self, const Items<long>& sizes, long dim) {
            return self.split(sizes.values, dim);
          },
          py::arg("sizes"), py::arg("dim") = 0)
      .def("register_hook",
           [](Variable& self, std::optional<py::function> hook) {
             // None stores an empty hook, which fails when a backward pass reaches it.
             if (!hook) return self.register_hook({});
             self.register_hook(PythonHook(std::move(*hook)));
           })
      .def("exp", [](const Variable& self) { return exp(self); })
      .def("atan", [](const Variable& self) { return atan(self); })
      .def(
          "pow", [](const Variable& self, const Scalar& exponent) { return pow(self, exponent); },
          py::arg("exponent"));
}

// The lambdas see only C++ values, since pybind11 has already converted the arguments and `Items`
// carries the list elements in `values`. That is why those marked `Release` can run without the
// lock.
void bind_variable_functions(py::module_& module) {
  module.def(
      "cat", [](const Items<Variable>& tensors, long dim) { return cat(tensors.values, dim); },
      "Concatenate Variables along an arbitrary dimension", py::arg("tensors"), py::arg("dim") = 0,
      Release());
  module.def(
      "stack", [](const Items<Variable>& tensors, long dim) { return stack(tensors.values, dim); },
      "Stack Variables along a new arbitrary dimension", py::arg("tensors"), py::arg("dim") = 0, Release());
  module.def(
      "chunk", [](const Variable& self, long n, long dim) { return chunk(self, n, dim); },
      "Split a Variable into at most n (nearly) equal chunks along dim", py::arg("self"), py::arg("n"),
      py::arg("dim") = 0, Release());
  module.def(
      "split", [](const Variable& self, long split_size, long dim) { return split(self, split_size, dim); },
      "Split a Variable into chunks of split_size along dim", py::arg("self"), py::arg("split_size"),
      py::arg("dim") = 0, Release());
  module.def(
      "split",
      [](const Variable& self, const Items<long>& sizes, long dim) { return split(self, sizes.values, dim); },
      "Split a Variable into chunks of given sizes along dim", py::arg("self"), py::arg("sizes"),
      py::arg("dim") = 0, Release());
  module.def(
      "softmax", [](const Variable& self, long dim) { return softmax(self, dim); },
      "Apply softmax along an arbitrary dimension", py::arg("self"), py::arg("dim") = -1, Release());
  module.def("clamp", &clamp_variable, py::arg("input"), py::arg("min") = py::none(),
             py::arg("max") = py::none());
  module.def(
      "clamp_min", [](const Variable& input, const Scalar& min) { return clamp_min(input, min); },
      py::arg("input"), py::arg("min"));
  module.def(
      "clamp_max", [](const Variable& input, const Scalar& max) { return clamp_max(input, max); },
      py::arg("input"), py::arg("max"));
  module.def(
      "gather",
      [](const Variable& input, long dim, const Variable& index) { return gather(input, dim, index); },
      "Gathers values from input along dim using index", py::arg("input"), py::arg("dim"), py::arg("index"),
      Release());
  module.def(
      "minimum", [](const Variable& input, const Variable& other) { return minimum(input, other); },
      py::arg("input"), py::arg("other"), Release());
  module.def(
      "maximum", [](const Variable& input, const Variable& other) { return maximum(input, other); },
      py::arg("input"), py::arg("other"), Release());
  // No `Release` here: `select_where` receives Python objects and has to hold the lock until it
  // has cast them, then releases it itself.
  module.def("where", &select_where, py::arg("condition"), py::arg("input"), py::arg("other"));
  module.def(
      "exp", [](const Variable& input) { return exp(input); }, "Element-wise exponential of a Variable",
      py::arg("input"), Release());
  module.def(
      "atan", [](const Variable& input) { return atan(input); }, "Element-wise arctangent of a Variable",
      py::arg("input"), Release());
  module.def(
      "pow", [](const Variable& input, const Scalar& exponent) { return pow(input, exponent); },
      "Element-wise power of a Variable", py::arg("input"), py::arg("exponent"), Release());
  module.def(
      "masked_select", [](const Variable& input, const Variable& mask) { return masked_select(input, mask); },
      "Returns a 1-D Variable of elements where the mask is True", py::arg("input"), py::arg("mask"),
      Release());
}

}  // namespace

void bind_variable(py::module_& module) {
  Class<Variable> cls(module, "Variable");
  bind_variable_methods(cls);
  bind_variable_functions(module);
}

// Calling `no_grad()` saves the mode, and the `with` statement then calls enter and exit.
// `__exit__` ignores the exception details and returns None, so an exception from the block still
// restores the mode and then carries on to the caller.
void bind_no_grad(py::module_& module) {
  Class<PythonGradGuard>(module, "no_grad")
      .def(py::init<>())
      .def("__enter__", &PythonGradGuard::enter)
      .def("__exit__", [](PythonGradGuard& self, const py::object&, const py::object&, const py::object&) {
        self.exit();
      });
}

}  // namespace quorl::python
