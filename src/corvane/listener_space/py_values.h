// Small conversions with the interpreter's own semantics and errors.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/py_semantics.h"

namespace corvane::listener_space {

namespace py = pybind11;

using common::equal;
using common::not_equal;
using common::to_float;
using common::truthy;

// int(value), truncating a float toward zero.
inline py::object to_int(py::handle value) {
  PyObject* i = PyNumber_Long(value.ptr());
  if (i == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(i);
}

// round(x) for a float: nearest integer, halves to even; NaN and infinities
// fail as the interpreter's round does.
inline py::object python_round(double x) {
  return py::module_::import("builtins").attr("round")(py::float_(x));
}

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A C-ordered float64 view (or converted copy) of an array-like value.
inline DoubleArray as_doubles(py::handle value) {
  DoubleArray a = DoubleArray::ensure(value);
  if (!a) throw py::error_already_set();
  return a;
}

}  // namespace corvane::listener_space
