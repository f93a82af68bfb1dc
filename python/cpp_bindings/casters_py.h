#pragma once

// Conversions between Python values and the library's value types. Every source of the module includes this
// first, so that each type converts the same way everywhere.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "gil_py.h"
#include "quorl/device.h"
#include "quorl/dtype.h"
#include "quorl/scalar.h"

namespace py = pybind11;

namespace quorl::python {

/// The Python `enum.Enum` class of the enumeration `E`, set once by `bind_enum`.
template <class E>
py::handle& enum_class() {
  // Never released: the class lives as long as the interpreter.
  static py::handle cls;
  return cls;
}

/// Makes the `enum.Enum` class `name` in `module` with the members in their order, and puts each member into
/// the module namespace too.
template <class E>
void bind_enum(py::module_& module, const char* name, const std::vector<std::pair<const char*, E>>& members) {
  py::list items;
  for (const auto& [member, value] : members) items.append(py::make_tuple(member, static_cast<long>(value)));
  py::object cls =
      py::module_::import("enum").attr("Enum")(name, items, py::arg("module") = module.attr("__name__"));
  module.attr(name) = cls;
  for (const auto& member : members) module.attr(member.first) = cls.attr(member.first);
  enum_class<E>() = cls.release();
}

/// A list parameter that, in the converting pass, also takes a set, a generator, a dictionary view or a map
/// or zip object, exhausting it first.
template <class T>
struct Items {
  std::vector<T> values;
};

inline bool is_exhaustible(py::handle src) {
  PyObject* object = src.ptr();
  PyTypeObject* type = Py_TYPE(object);
  return PyAnySet_Check(object) || PyGen_Check(object) || type == &PyDictKeys_Type ||
         type == &PyDictValues_Type || type == &PyDictItems_Type || type == &PyMap_Type ||
         type == &PyZip_Type;
}

/// Whether `src` is a NumPy boolean, which still offers a deprecated `__index__` but is no integer.
inline bool is_numpy_bool(py::handle src) {
  const char* type_name = Py_TYPE(src.ptr())->tp_name;
  return std::strcmp(type_name, "numpy.bool_") == 0 || std::strcmp(type_name, "numpy.bool") == 0;
}

/// A parameter that takes a Python int, or an object whose `__index__` gives one, such as a NumPy integer, in
/// the exact pass and whatever its size: the converting pass would offer it to a float overload first.
struct Integer {
  py::object value;
};

}  // namespace quorl::python

namespace pybind11::detail {

// An enumeration converts only from a member of its own Python class, and to that member.
#define QUORL_ENUM_CASTER(Enum, python_name)                                             \
  template <>                                                                            \
  struct type_caster<Enum> {                                                             \
    PYBIND11_TYPE_CASTER(Enum, const_name(python_name));                                 \
    bool load(handle src, bool /*convert*/) {                                            \
      handle cls = ::quorl::python::enum_class<Enum>();                                  \
      if (!cls || !isinstance(src, cls)) return false;                                   \
      value = static_cast<Enum>(src.attr("value").cast<long>());                         \
      return true;                                                                       \
    }                                                                                    \
    static handle cast(Enum member, return_value_policy /*policy*/, handle /*parent*/) { \
      return ::quorl::python::enum_class<Enum>()(static_cast<long>(member)).release();   \
    }                                                                                    \
  };

QUORL_ENUM_CASTER(::quorl::dtype_t, "dtype_t")
QUORL_ENUM_CASTER(::quorl::device_t, "device_t")
QUORL_ENUM_CASTER(::quorl::backend_t, "backend_t")

#undef QUORL_ENUM_CASTER

/// A Python number as a `Scalar`: float, then int, then unsigned int in an exact pass, then anything with a
/// float value in a converting pass. Only NumPy booleans and None become bool: a truth value alone is no
/// number, and taking it would turn `t * 2j` into `t * true`.
template <>
struct type_caster<::quorl::Scalar> {
  PYBIND11_TYPE_CASTER(::quorl::Scalar, const_name("Scalar"));

  bool load(handle src, bool convert) {
    PyObject* object = src.ptr();
    // First, because NumPy booleans still offer a deprecated __index__.
    if (::quorl::python::is_numpy_bool(src)) {
      value = PyObject_IsTrue(object) == 1;
      return true;
    }
    if (PyFloat_Check(object)) {
      value = ::quorl::convert_number<float>(PyFloat_AS_DOUBLE(object));
      return true;
    }
    if (PyLong_Check(object) || PyIndex_Check(object)) {
      if (load_integer(object, PyLong_Check(object))) return true;
    }
    if (!convert) return false;
    if (src.is_none()) {
      value = false;
      return true;
    }
    const double number = PyFloat_AsDouble(object);
    if (!(number == -1.0 && PyErr_Occurred())) {
      value = ::quorl::convert_number<float>(number);
      return true;
    }
    PyErr_Clear();
    PyNumberMethods* methods = Py_TYPE(object)->tp_as_number;
    if (methods != nullptr && methods->nb_int != nullptr) {
      object_holder integer{PyNumber_Long(object)};
      if (integer.ptr != nullptr) return load_integer(integer.ptr, true);
      PyErr_Clear();
    }
    return false;
  }

  static handle cast(const ::quorl::Scalar& scalar, return_value_policy /*policy*/, handle /*parent*/) {
    return std::visit(
        [](auto number) -> handle {
          using T = decltype(number);
          if constexpr (std::is_same_v<T, bool>) {
            return pybind11::bool_(number).release();
          } else if constexpr (std::is_floating_point_v<T>) {
            return PyFloat_FromDouble(static_cast<double>(number));
          } else {
            return PyLong_FromLong(static_cast<long>(number));
          }
        },
        scalar);
  }

 private:
  struct object_holder {
    PyObject* ptr;
    ~object_holder() { Py_XDECREF(ptr); }
  };

  bool load_integer(PyObject* object, bool unsigned_allowed) {
    object_holder index{PyNumber_Index(object)};
    if (index.ptr == nullptr) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr, &overflow);
    if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    if (number >= INT_MIN && number <= INT_MAX) {
      value = static_cast<int>(number);
      return true;
    }
    if (unsigned_allowed && number > INT_MAX && number <= static_cast<long long>(UINT_MAX)) {
      value = static_cast<unsigned>(number);
      return true;
    }
    return false;
  }
};

template <>
struct type_caster<::quorl::python::Integer> {
  PYBIND11_TYPE_CASTER(::quorl::python::Integer, const_name("int"));

  bool load(handle src, bool /*convert*/) {
    PyObject* raw = src.ptr();
    if (!PyLong_Check(raw) && (!PyIndex_Check(raw) || ::quorl::python::is_numpy_bool(src))) return false;
    value.value = reinterpret_borrow<object>(src);
    return true;
  }
};

template <class T>
struct type_caster<::quorl::python::Items<T>> {
  PYBIND11_TYPE_CASTER(::quorl::python::Items<T>,
                       const_name("Sequence[") + make_caster<T>::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (load_sequence(src, convert)) return true;
    if (!convert || !::quorl::python::is_exhaustible(src)) return false;
    PyObject* items = PySequence_Tuple(src.ptr());
    if (items == nullptr) throw error_already_set();
    return load_sequence(reinterpret_steal<tuple>(items), convert);
  }

 private:
  bool load_sequence(handle src, bool convert) {
    make_caster<std::vector<T>> inner;
    if (!inner.load(src, convert)) return false;
    value.values = cast_op<std::vector<T>&&>(std::move(inner));
    return true;
  }
};

}  // namespace pybind11::detail

namespace quorl::python {

/// A method attribute: `self` must be an instance that `__init__` made.
struct CheckedSelf {};

}  // namespace quorl::python

namespace pybind11::detail {

template <>
struct process_attribute<::quorl::python::CheckedSelf>
    : process_attribute_default<::quorl::python::CheckedSelf> {
  static void init(const ::quorl::python::CheckedSelf& /*tag*/, function_record* record) {
    // The record that a named argument would add. Without it None passes as a null `self`, on which a
    // member function pointer is then called.
    if (record->is_method && record->args.empty())
      record->args.emplace_back("self", nullptr, handle(), /*convert=*/true, /*none=*/false);
  }

  // An instance from a bare `__new__` would reach the method as raw memory.
  static void precall(function_call& call) {
    if (call.func.is_constructor || call.args.empty()) return;
    for (const value_and_holder& part : values_and_holders(reinterpret_cast<instance*>(call.args[0].ptr())))
      if (!part.holder_constructed())
        throw type_error("The object was not initialised: its __init__ did not run");
  }
};

}  // namespace pybind11::detail

namespace quorl::python {

/// `py::class_` whose methods and properties raise TypeError for an instance that is None or that
/// `__init__` did not make.
template <class T, class... Options>
class Class : public py::class_<T, Options...> {
  using Base = py::class_<T, Options...>;

 public:
  using Base::Base;

  template <class... Args>
  Class& def(Args&&... args) {
    Base::def(std::forward<Args>(args)..., CheckedSelf{});
    return *this;
  }
  // The getter's record is made here with the tag: pybind11 takes over its argument names only then.
  template <class Getter, class... Extra>
  Class& def_property_readonly(const char* name, Getter&& getter, const Extra&... extra) {
    Base::def_property_readonly(name,
                                py::cpp_function(py::method_adaptor<T>(std::forward<Getter>(getter)),
                                                 py::is_method(*this), CheckedSelf{}),
                                extra...);
    return *this;
  }
};

}  // namespace quorl::python
