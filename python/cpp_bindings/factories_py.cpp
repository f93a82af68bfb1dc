/*
 * Builds the Python functions that create tensors: the factories on the Tensor class, `arange`,
 * and the `*_like` functions. Each one first turns its Python arguments into a TensorProperties,
 * then gives up the interpreter lock and calls the library. That order matters, because reading a
 * shape touches Python objects and the library call does not. The templates take the creating
 * function as a template argument, so one body serves several factories.
 */
#include <optional>

#include "bindings_py.h"
#include "helpers_py.h"
#include "quorl/tensor_props.h"
#include "tensor_py.h"

namespace quorl::python {
namespace {

using OptionalDtype = std::optional<dtype_t>;
using OptionalDevice = std::optional<device_t>;
using OptionalId = std::optional<long>;

// An option that is absent leaves the property as it was, so the caller's starting values act as
// the defaults. Properties of Float64 on the CPU with only `dtype` given as Int32 stay on the CPU.
void apply_options(TensorProperties& props, OptionalDtype dtype, OptionalDevice device,
                   OptionalId device_id) {
  if (dtype) props.with_dtype(*dtype);
  if (device) props.with_device(*device);
  if (device_id) props.with_device_id(*device_id);
}

/// The properties of a new tensor: those given, made row-major from offset 0, or a shape on the CPU.
TensorProperties properties_from_args(const py::object& shape, OptionalDtype dtype, OptionalDevice device,
                                      OptionalId device_id) {
  // The test for TensorProperties comes first because `shape_from_object` knows only shapes,
  // sequences and ints. A shape of (2, 3) with no options gives a Float32 CPU tensor of [2, 3],
  // while given properties keep their own dtype and device unless an option replaces them.
  TensorProperties props =
      py::isinstance<TensorProperties>(shape)
          ? shape.cast<const TensorProperties&>().dense()
          : TensorProperties(shape_from_object(shape), device_t::CPU, dtype_t::Float32, 0);
  apply_options(props, dtype, device, device_id);
  return props;
}

/// A read-only static attribute that hands out a new unnamed function on every read.
template <class Make>
void def_factory(Class<Tensor>& cls, const char* name, Make make) {
  // `Tensor.zeros((2, 3))` therefore runs in two steps: the attribute read calls `make` and
  // returns a function, and the call then runs that function. pybind11 hands the class to a static
  // getter, which has no use for it here.
  cls.def_property_readonly_static(name, [make](const py::object& /*cls*/) { return make(); });
}

// None arrives in the lambdas as an empty optional, which `apply_options` skips.
py::arg_v option(const char* name) { return py::arg(name) = py::none(); }

template <Tensor (*create)(const TensorProperties&)>
py::cpp_function shaped_factory() {
  return py::cpp_function(
      [](const py::object& shape, OptionalDtype dtype, OptionalDevice device, OptionalId device_id) {
        // Built while the lock is held, since `shape` is a Python object. `release` is declared
        // last and so destroyed first: the lock is back before the returned tensor is converted
        // for Python.
        const TensorProperties props = properties_from_args(shape, dtype, device, device_id);
        GilRelease release;
        return create(props);
      },
      py::arg("shape"), option("dtype"), option("device"), option("device_id"));
}

// `first` and `second` only name the keyword arguments, so that one body can serve `start`/`end`
// and `mean`/`std`; the values are passed on in the same order.
template <Tensor (*create)(const Scalar&, const Scalar&, const TensorProperties&)>
py::cpp_function random_factory(const char* first, const char* second) {
  return py::cpp_function(
      [](const Scalar& a, const Scalar& b, const py::object& shape, OptionalDtype dtype,
         OptionalDevice device, OptionalId device_id) {
        const TensorProperties props = properties_from_args(shape, dtype, device, device_id);
        GilRelease release;
        return create(a, b, props);
      },
      py::arg(first), py::arg(second), py::arg("shape"), option("dtype"), option("device"),
      option("device_id"));
}

template <Tensor (*join)(const std::vector<Tensor>&, long)>
py::cpp_function join_factory() {
  return py::cpp_function(
      [](const Items<Tensor>& tensors, long dim) {
        // The arguments were converted before the body began, and the join takes only C++ values,
        // so all of it can run without the lock.
        GilRelease release;
        return join(tensors.values, dim);
      },
      py::arg("tensors"), py::arg("dim") = 0);
}

// Unlike the shaped factories, the defaults here come from `input`: a Float64 input gives a
// Float64 result unless `dtype` says otherwise. `dense()` drops the layout of a strided or offset
// input, so the new tensor is row-major.
template <Tensor (*create)(const TensorProperties&)>
void def_like(py::module_& module, const char* name) {
  module.def(
      name,
      [](const Tensor& input, OptionalDtype dtype, OptionalDevice device, OptionalId device_id) {
        TensorProperties props = input.properties().dense();
        apply_options(props, dtype, device, device_id);
        GilRelease release;
        return create(props);
      },
      py::arg("input"), option("dtype"), option("device"), option("device_id"));
}

// Plain functions with exactly the signatures that the templates above accept as template
// arguments.
Tensor empty_tensor(const TensorProperties& props) { return Tensor::empty(props); }
Tensor zeros_tensor(const TensorProperties& props) { return Tensor::zeros(props); }
Tensor ones_tensor(const TensorProperties& props) { return Tensor::ones(props); }
Tensor uniform_tensor(const Scalar& low, const Scalar& high, const TensorProperties& props) {
  return Tensor::uniform(low, high, props);
}
Tensor normal_tensor(const Scalar& mean, const Scalar& std, const TensorProperties& props) {
  return Tensor::normal(mean, std, props);
}
Tensor stack_tensors(const std::vector<Tensor>& tensors, long dim) { return Tensor::stack(tensors, dim); }
Tensor cat_tensors(const std::vector<Tensor>& tensors, long dim) { return Tensor::cat(tensors, dim); }

// The caller gives a range and no shape, so the shape stays empty and the options set only the
// dtype and the device.
TensorProperties range_properties(OptionalDtype dtype, OptionalDevice device, OptionalId device_id) {
  TensorProperties props(Shape(), device_t::CPU, dtype_t::Float32, 0);
  apply_options(props, dtype, device, device_id);
  return props;
}

}  // namespace

void bind_tensor_factories(Class<Tensor>& cls) {
  def_factory(cls, "empty", shaped_factory<empty_tensor>);
  def_factory(cls, "zeros", shaped_factory<zeros_tensor>);
  def_factory(cls, "ones", shaped_factory<ones_tensor>);
  // Written out because its extra value fits none of the templates. Python passes the shape first
  // and the value second, while the library takes the value first.
  def_factory(cls, "full", [] {
    return py::cpp_function(
        [](const py::object& shape, const Scalar& value, OptionalDtype dtype, OptionalDevice device,
           OptionalId device_id) {
          const TensorProperties props = properties_from_args(shape, dtype, device, device_id);
          GilRelease release;
          return Tensor::full(value, props);
        },
        py::arg("shape"), py::arg("fill_value"), option("dtype"), option("device"), option("device_id"));
  });
  def_factory(cls, "uniform", [] { return random_factory<uniform_tensor>("start", "end"); });
  def_factory(cls, "normal", [] { return random_factory<normal_tensor>("mean", "std"); });
  // Takes full TensorProperties instead of a shape with options, and names no arguments, so both
  // must be passed by position.
  def_factory(cls, "from_shared_mem_file", [] {
    return py::cpp_function([](const std::string& name, const TensorProperties& props) {
      GilRelease release;
      return Tensor::from_shared_mem_file(name, props);
    });
  });
  def_factory(cls, "stack", join_factory<stack_tensors>);
  def_factory(cls, "cat", join_factory<cat_tensors>);
}

void bind_arange(py::module_& module) {
  module.def(
      "arange",
      [](const Scalar& end, OptionalDtype dtype, OptionalDevice device, OptionalId device_id) {
        const TensorProperties props = range_properties(dtype, device, device_id);
        GilRelease release;
        return Tensor::arange(end, props);
      },
      py::arg("end"), option("dtype"), option("device"), option("device_id"));
  // None of the three bounds has a default, so a call that gives `start` must give `step` too.
  module.def(
      "arange",
      [](const Scalar& start, const Scalar& end, const Scalar& step, OptionalDtype dtype,
         OptionalDevice device, OptionalId device_id) {
        const TensorProperties props = range_properties(dtype, device, device_id);
        GilRelease release;
        return Tensor::arange(start, end, step, props);
      },
      py::arg("start"), py::arg("end"), py::arg("step"), option("dtype"), option("device"),
      option("device_id"));
}

void bind_like_factories(py::module_& module) {
  def_like<empty_tensor>(module, "empty_like");
  def_like<zeros_tensor>(module, "zeros_like");
  def_like<ones_tensor>(module, "ones_like");
}

}  // namespace quorl::python
