/*
 * Binds the Tensor class: construction, arithmetic, reductions, indexing, shape changes and export
 * through the buffer protocol. Arguments are converted while the GIL is held; the calls marked
 * Release, and the scatter and fill helpers, then let it go for the tensor work itself. Buffer
 * export shares the tensor's CPU storage without a copy and keeps that storage alive through an
 * owner pointer. Helpers above the bindings handle what needs checks or a choice by element type,
 * such as at, fill and clamp.
 */
#include "tensor_py.h"

#include <sstream>

#include "bindings_py.h"
#include "conversion_py.h"
#include "helpers_py.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/exception.h"
#include "quorl/operations.h"
#include "quorl/tensor_props.h"

namespace quorl::python {
namespace {

using Release = py::call_guard<GilRelease>;

// Returns the one-letter codes of Python's struct module, which is how a buffer consumer such as
// NumPy learns the element type. A value without a case leaves the switch and throws.
const char* buffer_format(dtype_t dtype) {
  switch (dtype) {
    case dtype_t::Float32: return "f";
    case dtype_t::Float64: return "d";
    case dtype_t::Int32: return "i";
    case dtype_t::UInt32: return "I";
    case dtype_t::Int8: return "b";
    case dtype_t::UInt8: return "B";
    case dtype_t::Bool: return "?";
  }
  QUORL_THROW("t.dtype() is not supported in currect context");
}

// Describes the tensor's memory without copying it, so writes through the buffer change the
// tensor.
std::unique_ptr<ExportedBuffer> export_tensor(const Tensor& tensor) {
  // This has to come before the cast to the CPU implementation below, which throws for any other
  // kind.
  QUORL_CHECK(tensor.device() == device_t::CPU, "Can't convert GPU tensor to numpy");
  const TensorProperties& props = tensor.properties();
  auto buffer = std::make_unique<ExportedBuffer>();
  buffer->format = buffer_format(props.dtype());
  const auto& impl = dynamic_cast<const cpu::TensorImpl&>(*tensor.impl());
  // The storage itself, not the tensor: share_memory() gives the tensor another one.
  buffer->owner = impl.storage();
  buffer->itemsize = static_cast<Py_ssize_t>(element_size(props.dtype()));
  // The offset counts elements and the buffer needs bytes: with 4-byte elements, an offset of 3
  // starts 12 bytes into the storage.
  buffer->data = const_cast<char*>(static_cast<const char*>(impl.data())) + props.offset() * buffer->itemsize;
  for (long size : props.shape().dims()) buffer->shape.push_back(size);
  // Strides are converted in the same way, so a transposed or sliced tensor exports as it lies: a
  // stride of 5 elements of 4 bytes becomes 20.
  for (long stride : props.strides()) buffer->strides.push_back(stride * buffer->itemsize);
  return buffer;
}

// CPython calls this as a C function, so an error from the export must become a Python exception
// and a return of -1. The pointer stays null when the export fails, and that is the sign tested
// below.
int tensor_getbuffer(PyObject* exporter, Py_buffer* view, int flags) {
  std::unique_ptr<ExportedBuffer> buffer;
  try {
    buffer = export_tensor(py::handle(exporter).cast<const Tensor&>());
  } catch (py::error_already_set& error) {
    // This handler has to stand first, since error_already_set derives from std::exception;
    // restoring it keeps the original Python type and traceback.
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  if (!buffer) {
    // Raises a BufferError with the error set above as its cause, so the reason stays visible in
    // the traceback.
    py::raise_from(PyExc_BufferError, "Error getting buffer");
    return -1;
  }
  return fill_buffer_view(exporter, view, flags, std::move(buffer));
}

std::string tensor_text(const Tensor& tensor) {
  std::ostringstream text;
  text << tensor;
  return text.str();
}

// The switch calls the lambda with the C++ type of the dtype, and py::cast turns the element into
// the matching Python number. The index is not checked here; tensor_at does that first.
py::object python_number(const Tensor& tensor, const std::vector<long>& index) {
  return DTYPE_SWITCH_AS("self.dtype()", tensor.dtype(), NumericTypes,
                         [&]<class T>() { return py::cast(tensor.impl()->get_at<T>(index)); });
}

py::object tensor_at(const Tensor& self, const std::vector<long>& index) {
  const Shape& shape = self.shape();
  // A tensor without dimensions takes an empty index: the lengths agree at 0 and the loop below
  // does not run.
  if (static_cast<long>(index.size()) != shape.rang()) {
    throw py::index_error(args_to_string("at() takes ", shape.rang(), " indices, got ", index.size()));
  }
  for (long d = 0; d < shape.rang(); ++d) {
    const long i = index[static_cast<std::size_t>(d)];
    // Negative indices are refused and do not count from the end. For the shape (2, 3), the index
    // (1, 3) fails at dimension 1, because 3 is not below its size.
    if (i < 0 || i >= shape.dim(d)) {
      throw py::index_error(
          args_to_string("at() index ", i, " is out of range for dimension ", d, " of size ", shape.dim(d)));
    }
  }
  return python_number(self, index);
}

// Picks the element type as python_number does, but leaves the choice of the element to
// Tensor::item.
py::object tensor_item(const Tensor& self) {
  return DTYPE_SWITCH_AS("self.dtype()", self.dtype(), NumericTypes,
                         [&]<class T>() { return py::cast(self.item<T>()); });
}

// An int that the element type holds exactly is stored exactly; anything else goes through a 32-bit float.
Scalar fill_value(py::handle value, dtype_t dtype) {
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    // overflow is nonzero when the int does not fit a long long; such a value skips the exact path
    // and is tried as a float.
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) {
      std::optional<Scalar> exact;
      for_dtype(dtype, [&]<class T>() {
        // bool is left out, so an int for a Bool tensor takes the float path below.
        if constexpr (!std::is_same_v<T, bool>) {
          const T stored = convert_number<T>(number);
          // The round trip shows whether T can hold the number: 16777217 survives in Int32 and is
          // stored exactly, while a 32-bit float gives back 16777216, so for Float32 the value
          // stays unset. For Int8, 300 cannot come back either.
          if (convert_number<long long>(stored) == number) exact = stored;
        }
      });
      if (exact) return *exact;
    }
    PyErr_Clear();
  }
  const double number = PyFloat_AsDouble(value.ptr());
  // PyFloat_AsDouble returns -1.0 on failure, but also for a real -1.0, so the error flag decides.
  if (number == -1.0 && PyErr_Occurred()) {
    // The pending error is cleared so that only the TypeError thrown next reaches Python.
    PyErr_Clear();
    throw py::type_error("fill(): value must be a number");
  }
  // The narrowing to float holds for Float64 tensors too: 0.1 arrives in make_scalar as about
  // 0.100000001.
  return make_scalar(convert_number<float>(number), dtype);
}

// Returns a clamped result for one bound or both and throws when neither is given. The caller
// supplies the message so that it names the Python method that was called.
Tensor clamp_copy(const Tensor& self, const std::optional<Scalar>& min, const std::optional<Scalar>& max,
                  const char* message) {
  QUORL_CHECK(min || max, message);
  if (min && max) return self.clamp(*min, *max);
  return min ? self.clamp_min(*min) : self.clamp_max(*max);
}

// The shared body of scatter_ and scatter_add_: `write` is called with either a Tensor or a Scalar
// as its source, so it has to be generic in its last parameter.
template <class Write>
Tensor scatter(Tensor& self, long dim, const Tensor& index, const py::object& src, Write write) {
  if (py::isinstance<Tensor>(src)) {
    const Tensor& source = src.cast<const Tensor&>();
    // The cast above needs the GIL, so it is released only afterwards; the guard ends with the
    // block and takes the GIL back before the result goes to Python.
    GilRelease release;
    write(self, dim, index, source);
  } else {
    // Anything but a Tensor must convert to a Scalar; if it does not, the cast throws before self
    // is written.
    const auto value = src.cast<Scalar>();
    GilRelease release;
    write(self, dim, index, value);
  }
  return self;
}

void bind_tensor_methods(Class<Tensor>& cls) {
  // Release is a call guard: pybind11 converts the arguments before it starts and the result after
  // it ends, so only the C++ call runs without the GIL. The two split overloads are told apart by
  // their first argument, a number or a sequence of sizes.
  cls.def("chunk", &Tensor::chunk, py::arg("n"), py::arg("dim") = 0, Release())
      .def("split", py::overload_cast<long, long>(&Tensor::split, py::const_), py::arg("split_size"),
           py::arg("dim") = 0, Release())
      .def(
          "split",
          [](const Tensor& self, const Items<long>& sizes, long dim) {
            return self.split(sizes.values, dim);
          },
          py::arg("sizes"), py::arg("dim") = 0, Release())
      .def(py::init(&tensor_from_buffer));
  // Puts tensor_getbuffer behind the buffer protocol that bind_tensor asked for when it created
  // the class.
  install_buffer_slots(cls, tensor_getbuffer);
  // The two overloads of to differ in the type of the first argument: a device moves the tensor, a
  // dtype converts its elements.
  cls.def("cpu", &Tensor::cpu, Release())
      .def("gpu", &Tensor::gpu, py::arg("device_id") = 0, Release())
      .def("to", py::overload_cast<device_t, long>(&Tensor::to, py::const_), py::arg("device"),
           py::arg("device_id") = 0, Release())
      .def("to", py::overload_cast<dtype_t>(&Tensor::to, py::const_), py::arg("dtype"), Release())
      .def("clone", &Tensor::clone, Release())
      .def("copy_from", &Tensor::copy_from, Release())
      .def("properties", [](const Tensor& self) { return self.properties(); })
      .def("device", &Tensor::device)
      .def("device_id", [](const Tensor& self) { return self.properties().device_id(); })
      .def("defined", &Tensor::defined);

  // sum, mean, max and min have a form without arguments and one for a single dimension; amax,
  // amin, argmax and argmin always need dim. None of these carries the Release guard, so they run
  // with the GIL held.
  cls.def("sum", py::overload_cast<>(&Tensor::sum, py::const_))
      .def("sum", py::overload_cast<long, bool>(&Tensor::sum, py::const_), py::arg("dim"),
           py::arg("keepdim") = false)
      .def("mean", py::overload_cast<>(&Tensor::mean, py::const_))
      .def("mean", py::overload_cast<long, bool>(&Tensor::mean, py::const_), py::arg("dim"),
           py::arg("keepdim") = false)
      .def("max", py::overload_cast<>(&Tensor::max, py::const_))
      .def("max", py::overload_cast<long, bool>(&Tensor::max, py::const_), py::arg("dim"),
           py::arg("keepdim") = false)
      .def("min", py::overload_cast<>(&Tensor::min, py::const_))
      .def("min", py::overload_cast<long, bool>(&Tensor::min, py::const_), py::arg("dim"),
           py::arg("keepdim") = false)
      .def("amax", &Tensor::amax, py::arg("dim"), py::arg("keepdim") = false)
      .def("amin", &Tensor::amin, py::arg("dim"), py::arg("keepdim") = false)
      .def("argmax", &Tensor::argmax, py::arg("dim"), py::arg("keepdim") = false)
      .def("argmin", &Tensor::argmin, py::arg("dim"), py::arg("keepdim") = false)
      .def("shape", [](const Tensor& self) { return self.shape(); })
      .def("__repr__", &tensor_text);

  // Operators: each returns a new tensor and leaves its operands as they were.
  cls.def("__add__", [](const Tensor& self, const Tensor& other) { return self + other; })
      .def("__add__", [](const Tensor& self, const Scalar& value) { return self + value; })
      .def("__radd__", [](const Tensor& self, const Scalar& value) { return self + value; })
      .def("__sub__", [](const Tensor& self, const Tensor& other) { return self - other; })
      .def("__sub__", [](const Tensor& self, const Scalar& value) { return self - value; })
      .def("__rsub__", [](const Tensor& self, const Scalar& value) { return (-self).add_(value); })
      .def("__mul__", [](const Tensor& self, const Tensor& other) { return self * other; })
      .def("__mul__", [](const Tensor& self, const Scalar& value) { return self * value; })
      .def("__rmul__", [](const Tensor& self, const Scalar& value) { return self * value; })
      .def("__truediv__", [](const Tensor& self, const Tensor& other) { return self / other; })
      .def("__truediv__", [](const Tensor& self, const Scalar& value) { return self / value; })
      .def("__rtruediv__",
           [](const Tensor& self, const Scalar& value) {
             // Computes value / self by filling a new tensor with the value and dividing that in
             // place, so self is only read. For 6 / [2, 3] the new tensor goes from [6, 6] to [3,
             // 2]. dense() supplies the properties for the new tensor in place of self's own.
             return Tensor::full(value, self.properties().dense()).div_(self);
           })
      .def("__eq__", &Tensor::eq_)
      .def("__ne__", &Tensor::ne_)
      .def("__gt__", &Tensor::gt_)
      .def("__ge__", &Tensor::ge_)
      .def("__lt__", &Tensor::lt_)
      .def("__le__", &Tensor::le_)
      .def("__neg__", [](const Tensor& self) { return -self; });

  cls.def("exp_", &Tensor::exp_)
      .def("exp", &Tensor::exp)
      .def("pow_", &Tensor::pow_, py::arg("exponent"))
      .def("pow", &Tensor::pow, py::arg("exponent"))
      .def("sqrt_", &Tensor::sqrt_)
      .def("sqrt", &Tensor::sqrt)
      .def("atan_", &Tensor::atan_)
      .def("atan", &Tensor::atan)
      .def(
          "clamp",
          [](const Tensor& self, std::optional<Scalar> min, std::optional<Scalar> max) {
            // Both bounds default to None, which arrives as an empty optional; clamp_copy rejects
            // the call if both are empty.
            return clamp_copy(self, min, max, "clamp requires at least one of min or max");
          },
          py::arg("min") = py::none(), py::arg("max") = py::none())
      .def(
          "clamp_",
          [](Tensor& self, std::optional<Scalar> min, std::optional<Scalar> max) {
            // With both bounds the tensor is clamped in place directly.
            if (min && max) return Tensor(self.clamp_(*min, *max));
            // With one bound a clamped tensor is made first and then copied back into self. If
            // neither is given, clamp_copy throws before self is written.
            self.copy_from(clamp_copy(self, min, max, "clamp_ requires at least one of min or max"));
            return self;
          },
          py::arg("min") = py::none(), py::arg("max") = py::none())
      .def("clamp_min", &Tensor::clamp_min, py::arg("min"))
      .def("clamp_max", &Tensor::clamp_max, py::arg("max"))
      .def(
          "masked_fill_",
          [](py::object self, const Tensor& mask, const Scalar& value) {
            // self is taken as a Python object so that the very same object is returned, and
            // `t.masked_fill_(m, v) is t` holds.
            self.cast<Tensor&>().masked_fill_(mask, value);
            return self;
          },
          py::arg("mask"), py::arg("value"))
      .def(
          "scatter_",
          [](Tensor& self, long dim, const Tensor& index, const py::object& src) {
            // `const auto& s` lets one lambda serve both kinds of source, picking the Tensor or
            // the Scalar overload of scatter_.
            return scatter(self, dim, index, src,
                           [](Tensor& t, long d, const Tensor& i, const auto& s) { t.scatter_(d, i, s); });
          },
          py::arg("dim"), py::arg("index"), py::arg("src"))
      .def(
          "scatter_add_",
          [](Tensor& self, long dim, const Tensor& index, const py::object& src) {
            return scatter(self, dim, index, src, [](Tensor& t, long d, const Tensor& i, const auto& s) {
              t.scatter_add_(d, i, s);
            });
          },
          py::arg("dim"), py::arg("index"), py::arg("src"))
      .def("topk", &Tensor::topk, py::arg("k"), py::arg("dim") = 0, py::arg("largest") = true)
      .def(
          "unique",
          [](const Tensor& self, bool return_inverse, bool return_counts) -> py::object {
            // unique always yields three values, but Python gets only those it asked for: a bare
            // tensor without flags, a pair with one flag, and a triple with both.
            auto [values, inverse, counts] = self.unique(return_inverse, return_counts);
            if (return_inverse && return_counts) return py::make_tuple(values, inverse, counts);
            if (return_inverse) return py::make_tuple(values, inverse);
            if (return_counts) return py::make_tuple(values, counts);
            return py::cast(values);
          },
          py::arg("return_inverse") = false, py::arg("return_counts") = false)
      .def("minimum", &Tensor::minimum, py::arg("other"))
      .def("maximum", &Tensor::maximum, py::arg("other"))
      .def("gather", &Tensor::gather, py::arg("dim"), py::arg("index"), Release())
      .def("index_select", &Tensor::index_select, py::arg("dim"), py::arg("index"), Release())
      .def("transpose2d", &Tensor::transpose2d)
      .def("transpose", &Tensor::transpose, py::arg("dim_a"), py::arg("dim_b"))
      .def("matmul", &Tensor::matmul)
      .def("permute",
           [](const Tensor& self, const py::args& args) { return self.permute(dims_from_args(args)); })
      .def("at", &tensor_at)
      .def("item", &tensor_item)
      .def("__getitem__", &tensor_getitem)
      .def("__setitem__",
           [](const py::object& self, const py::object& index, Tensor& value) {
             // Python ignores what __setitem__ returns in an assignment; the returned object
             // matters only to code that calls the method by name.
             tensor_setitem(self.cast<Tensor&>(), index, value);
             return self;
           })
      .def("is_contiguous", &Tensor::is_contiguous)
      .def("contiguous", &Tensor::contiguous, Release())
      .def("squeeze", &Tensor::squeeze)
      .def("unsqueeze", &Tensor::unsqueeze)
      .def("reshape",
           [](const Tensor& self, const py::args& args) { return self.reshape(shape_from_args(args)); })
      .def("view", [](const Tensor& self, const py::args& args) { return self.view(shape_from_args(args)); })
      .def("expand",
           [](const Tensor& self, const py::args& args) { return self.expand(shape_from_args(args)); })
      .def("expand_as", &Tensor::expand_as)
      .def("repeat",
           [](const Tensor& self, const py::args& args) { return self.repeat(shape_from_args(args)); })
      .def("flatten", &Tensor::flatten, py::arg("start_dim") = 0, py::arg("end_dim") = -1)
      .def("softmax_last_dim", &Tensor::softmax_last_dim)
      .def("softmax", &Tensor::softmax, py::arg("dim") = -1)
      .def("max_last_dim", &Tensor::max_last_dim)
      .def(
          "fill",
          [](Tensor& self, const py::object& value) {
            // The value is read while the GIL is held, since fill_value uses the Python C API;
            // only the filling itself runs without it.
            const Scalar scalar = fill_value(value, self.dtype());
            GilRelease release;
            fill_tensor(self, scalar);
          },
          py::arg("value"))
      .def("share_memory", &Tensor::share_memory, Release())
      .def("is_shared", &Tensor::is_shared)
      .def("share_filename", &Tensor::share_filename)
      .def("inc_shared_refcounter", &Tensor::inc_shared_refcounter)
      .def("dec_shared_refcounter", &Tensor::dec_shared_refcounter);
}

}  // namespace

// TensorProperties has to be registered before this runs, because a constructor here names it in
// its signature.
void bind_tensor(py::module_& module) {
  Class<Tensor> cls(module, "Tensor", py::buffer_protocol());
  cls.def(py::init<>()).def(py::init([](const py::sequence& sequence, const TensorProperties& props) {
    return tensor_from_sequence(sequence, props);
  }));
  // Factories are added before the methods, and the constructor from a buffer comes with the
  // methods, so overload resolution meets the sequence form before the buffer form.
  bind_tensor_factories(cls);
  bind_tensor_methods(cls);
  // A free function beside the class constructors; None for dtype, device or device_id tells
  // tensor_from_data that the caller gave no choice.
  module.def("tensor", &tensor_from_data,
             "Construct a Tensor from data (numpy array, sequence, or existing Tensor)", py::arg("data"),
             py::arg("dtype") = py::none(), py::arg("device") = py::none(),
             py::arg("device_id") = py::none());
}

}  // namespace quorl::python
