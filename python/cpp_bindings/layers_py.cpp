/*
 * Registers the neural-network layers and activation functions on the nn submodule, turning Python
 * arguments into the option structs that the C++ layers take. A convolution or pooling constructor
 * comes in two forms, one for sequences and one for plain numbers; pybind11 tries them in the
 * order of registration and takes the first whose arguments all convert. Layers are held by
 * shared_ptr with Module as their base, so Module has to be bound before these functions run.
 * Wrong lengths and unknown modes end in a Python ValueError before a layer is built.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings_py.h"
#include "quorl/nn/activations.h"
#include "quorl/nn/avgpool2d.h"
#include "quorl/nn/batchnorm2d.h"
#include "quorl/nn/conv2d.h"
#include "quorl/nn/linear.h"
#include "quorl/nn/maxpool2d.h"
#include "quorl/nn/upsample.h"

namespace quorl::python {
namespace {

using Pair = std::vector<long>;

/// A (height, width) pair from a sequence; entries after the second are ignored.
Size2d size_pair(const Pair& values, const char* what) {
  // The check comes before the indexing: a one-element list such as [3] raises a ValueError that
  // names the argument through `what`.
  if (values.size() < 2)
    throw py::value_error(std::string(what) + " must have two entries: height and width");
  // With {3, 5, 7} the height is 3 and the width is 5.
  return {values[0], values[1]};
}

/// The methods that every layer class shares: its parameters, its forward pass under two names, its text.
template <class Layer, class Class>
void bind_layer_calls(Class& cls, bool with_parameters = true) {
  // Without its own entry a layer still answers parameters() from Python, through the method
  // inherited from the Module binding.
  if (with_parameters) cls.def("parameters", &Layer::parameters);
  cls.def("forward", &Layer::forward, py::arg("x"));
  // Calling the object goes straight to Layer::forward and not through the Python attribute
  // forward, so a Python subclass that redefines only forward does not change what layer(x) runs.
  cls.def("__call__", &Layer::forward, py::arg("x"));
  cls.def("__repr__", &module_text);
}

// The holder is a shared_ptr like that of Module: pybind11 needs a base and its derived classes to
// agree on the kind of holder, and module_of casts any layer to a shared_ptr<Module>.
template <class Layer>
using LayerClass = Class<Layer, Module, std::shared_ptr<Layer>>;

// The match is exact and case-sensitive, so "Nearest" raises a ValueError.
UpsampleMode upsample_mode(const std::string& mode) {
  if (mode == "nearest") return UpsampleMode::nearest;
  if (mode == "bilinear") return UpsampleMode::bilinear;
  throw py::value_error("Invalid upsample mode: " + mode + ", expected 'nearest' or 'bilinear'");
}

// Takes size and scale_factor as plain objects so that None, a number and a sequence can be told
// apart here. Exactly one of the two has to be given; both or neither raises a ValueError.
std::shared_ptr<UpsampleImpl> make_upsample(const py::object& size, const py::object& scale_factor,
                                            const std::string& mode, const py::object& align_corners) {
  // The mode is converted first, so an unknown mode is reported before any problem with the sizes.
  // Both optionals start empty, and the checks below rely on that.
  UpsampleOptions options{std::nullopt, std::nullopt, upsample_mode(mode), false};
  // None leaves align_corners at false.
  if (!align_corners.is_none()) options.align_corners = align_corners.cast<bool>();
  if (!size.is_none()) {
    if (PyLong_Check(size.ptr())) {
      options.size = Size2d(size.cast<long>());
    } else {
      // The cast itself raises when the value is no sequence of integers; the length is checked
      // after it, and must be exactly two, which is stricter than size_pair.
      const auto values = size.cast<std::vector<long>>();
      if (values.size() != 2) throw py::value_error("size must be an int or a tuple/list of 2 ints");
      options.size = Size2d(values[0], values[1]);
    }
  }
  // Only the case with neither argument is caught here; the case with both is caught once
  // scale_factor has been read.
  if (!options.size && scale_factor.is_none())
    throw py::value_error("Upsample requires either size or scale_factor");
  if (!scale_factor.is_none()) {
    // An int is accepted beside a float, so scale_factor=2 works like scale_factor=2.0.
    if (PyFloat_Check(scale_factor.ptr()) || PyLong_Check(scale_factor.ptr())) {
      options.scale_factor = ParamArray<2, double>(scale_factor.cast<double>());
    } else {
      const auto values = scale_factor.cast<std::vector<double>>();
      if (values.size() != 2)
        throw py::value_error("scale_factor must be a float or a tuple/list of 2 floats");
      options.scale_factor = ParamArray<2, double>(values[0], values[1]);
    }
    // With size=32 and scale_factor=2.0 the call gets as far as this line and fails. A malformed
    // scale_factor is reported before the conflict.
    if (options.size) throw py::value_error("Upsample cannot have both size and scale_factor");
  }
  return std::make_shared<UpsampleImpl>(options);
}

}  // namespace

void bind_linear(py::module_& nn) {
  LayerClass<LinearImpl> cls(nn, "Linear");
  // The template types follow the constructor of LinearImpl by position, and the py::arg names
  // follow them in turn, so a new parameter has to be added at the same place in both lists.
  cls.def(py::init<long, long, bool, device_t, dtype_t, long>(), py::arg("in_features"),
          py::arg("out_features"), py::arg("bias") = true, py::arg("device") = device_t::CPU,
          py::arg("dtype") = dtype_t::Float32, py::arg("device_id") = 0);
  bind_layer_calls<LinearImpl>(cls);
}

void bind_conv2d(py::module_& nn) {
  LayerClass<Conv2dImpl> cls(nn, "Conv2d");
  // The sequence form. An int does not convert to Pair and a tuple does not convert to long, so
  // the two forms cannot be mixed: kernel=3 with stride=(2, 2) fits neither and raises a
  // TypeError.
  cls.def(py::init([](long in_channels, long out_channels, const Pair& kernel, const Pair& stride,
                      const Pair& padding, const Pair& dilation, bool bias, long groups, device_t device,
                      dtype_t dtype, long device_id) {
            // The options are filled by position. A sequence that is too short throws from
            // size_pair, and that ValueError ends the call; pybind11 does not go on to the number
            // form.
            const Conv2dOptions options{in_channels,
                                        out_channels,
                                        size_pair(kernel, "kernel"),
                                        size_pair(stride, "stride"),
                                        size_pair(padding, "padding"),
                                        size_pair(dilation, "dilation"),
                                        bias,
                                        groups};
            return std::make_shared<Conv2dImpl>(options, device, dtype, device_id);
          }),
          py::arg("in_channels"), py::arg("out_channels"), py::arg("kernel"), py::arg("stride") = Pair{1, 1},
          py::arg("padding") = Pair{0, 0}, py::arg("dilation") = Pair{1, 1}, py::arg("bias") = true,
          py::arg("groups") = 1, py::arg("device") = device_t::CPU, py::arg("dtype") = dtype_t::Float32,
          py::arg("device_id") = 0);
  // The number form, with the same argument names and matching defaults, so that leaving out
  // stride, padding or dilation means the same in both.
  cls.def(py::init([](long in_channels, long out_channels, long kernel, long stride, long padding,
                      long dilation, bool bias, long groups, device_t device, dtype_t dtype, long device_id) {
            const Conv2dOptions options{in_channels, out_channels, kernel, stride,
                                        padding,     dilation,     bias,   groups};
            return std::make_shared<Conv2dImpl>(options, device, dtype, device_id);
          }),
          py::arg("in_channels"), py::arg("out_channels"), py::arg("kernel"), py::arg("stride") = 1,
          py::arg("padding") = 0, py::arg("dilation") = 1, py::arg("bias") = true, py::arg("groups") = 1,
          py::arg("device") = device_t::CPU, py::arg("dtype") = dtype_t::Float32, py::arg("device_id") = 0);
  // Conv2d lists its methods itself instead of calling bind_layer_calls, so a method added to that
  // helper has to be added here too.
  cls.def("parameters", &Conv2dImpl::parameters);
  cls.def("forward", &Conv2dImpl::forward, py::arg("x"));
  cls.def("set_weights", &Conv2dImpl::set_weights);
  cls.def("set_bias", &Conv2dImpl::set_bias);
  cls.def("weights", &Conv2dImpl::weights);
  cls.def("bias", &Conv2dImpl::bias);
  cls.def("__call__", &Conv2dImpl::forward, py::arg("x"));
  cls.def("__repr__", &module_text);
}

void bind_avg_pool2d(py::module_& nn) {
  LayerClass<AvgPool2dImpl> cls(nn, "AvgPool2d");
  // The stride defaults to 1 and not to the kernel size: over a width of 4 without padding, a
  // kernel of 2 starts at 0, 1 and 2, and needs stride=2 for windows that do not overlap.
  cls.def(py::init([](const Pair& kernel, const Pair& stride, const Pair& padding) {
            return std::make_shared<AvgPool2dImpl>(AvgPool2dOptions{
                size_pair(kernel, "kernel"), size_pair(stride, "stride"), size_pair(padding, "padding")});
          }),
          py::arg("kernel"), py::arg("stride") = Pair{1, 1}, py::arg("padding") = Pair{0, 0});
  cls.def(py::init([](long kernel, long stride, long padding) {
            return std::make_shared<AvgPool2dImpl>(AvgPool2dOptions{kernel, stride, padding});
          }),
          py::arg("kernel"), py::arg("stride") = 1, py::arg("padding") = 0);
  bind_layer_calls<AvgPool2dImpl>(cls);
}

void bind_max_pool2d(py::module_& nn) {
  LayerClass<MaxPool2dImpl> cls(nn, "MaxPool2d");
  // As for the average pool, but with a dilation; the four sizes are passed by position in the
  // order kernel, stride, padding, dilation.
  cls.def(py::init([](const Pair& kernel, const Pair& stride, const Pair& padding, const Pair& dilation) {
            return std::make_shared<MaxPool2dImpl>(
                MaxPool2dOptions{size_pair(kernel, "kernel"), size_pair(stride, "stride"),
                                 size_pair(padding, "padding"), size_pair(dilation, "dilation")});
          }),
          py::arg("kernel"), py::arg("stride") = Pair{1, 1}, py::arg("padding") = Pair{0, 0},
          py::arg("dilation") = Pair{1, 1});
  cls.def(py::init([](long kernel, long stride, long padding, long dilation) {
            return std::make_shared<MaxPool2dImpl>(MaxPool2dOptions{kernel, stride, padding, dilation});
          }),
          py::arg("kernel"), py::arg("stride") = 1, py::arg("padding") = 0, py::arg("dilation") = 1);
  bind_layer_calls<MaxPool2dImpl>(cls);
}

void bind_upsample(py::module_& nn) {
  LayerClass<UpsampleImpl> cls(nn, "Upsample");
  // None as the default lets make_upsample see which arguments the caller left out.
  cls.def(py::init(&make_upsample), py::arg("size") = py::none(), py::arg("scale_factor") = py::none(),
          py::arg("mode") = "nearest", py::arg("align_corners") = py::none());
  bind_layer_calls<UpsampleImpl>(cls, false);
}

void bind_activations(py::module_& nn) {
  // The functions have no py::arg names, so Python passes their arguments by position, and
  // leaky_relu needs its slope on each call.
  nn.def("relu", [](const Variable& x) { return relu(x); });
  nn.def("leaky_relu", [](const Variable& x, float slope) { return leaky_relu(x, slope); });
  nn.def("sigmoid", [](const Variable& x) { return sigmoid(x); });
  nn.def("silu", [](const Variable& x) { return silu(x); });
  nn.def("identity", [](const Variable& x) { return identity(x); });
}

void bind_batchnorm2d(py::module_& nn) {
  LayerClass<BarchNorm2dImpl> cls(nn, "BatchNorm2d");
  // eps and momentum are neighbours of the same type: swapping them in one list but not in the
  // other would still compile.
  cls.def(py::init<long, float, float, device_t, dtype_t, long>(), py::arg("features"),
          py::arg("eps") = 1e-5f, py::arg("momentum") = 0.1f, py::arg("device") = device_t::CPU,
          py::arg("dtype") = dtype_t::Float32, py::arg("device_id") = 0);
  bind_layer_calls<BarchNorm2dImpl>(cls);
}

}  // namespace quorl::python
