// The interpreter's truth value, float conversion and equality for the
// extension modules, raising the interpreter's own errors.
#pragma once

#include <pybind11/pybind11.h>

namespace corvane::common {

namespace py = pybind11;

// bool(value).
inline bool truthy(py::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// float(value): numbers, booleans and numeric text.
inline double to_float(py::handle value) {
  PyObject* f = PyNumber_Float(value.ptr());
  if (f == nullptr) throw py::error_already_set();
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

// bool(a == b) and bool(a != b), the operators themselves: unlike the
// containers' lookups (`in`, list.index) they take no shortcut for an object
// compared with itself, so a NaN is unequal even to the same NaN object.
inline bool equal(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (r == nullptr) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}
inline bool not_equal(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
  if (r == nullptr) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

}  // namespace corvane::common
