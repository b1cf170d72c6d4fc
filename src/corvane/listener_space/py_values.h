// Small conversions with the interpreter's own semantics and errors.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace corvane::listener_space {

namespace py = pybind11;

// float(value): numbers, booleans and numeric text.
inline double to_float(py::handle value) {
  PyObject* f = PyNumber_Float(value.ptr());
  if (f == nullptr) throw py::error_already_set();
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

// int(value), truncating a float toward zero.
inline py::object to_int(py::handle value) {
  PyObject* i = PyNumber_Long(value.ptr());
  if (i == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(i);
}

// The interpreter's truth value.
inline bool truthy(py::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// a == b with the interpreter's equality.
inline bool equal(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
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
