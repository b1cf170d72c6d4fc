// Deep copies of the learner's records: copy.deepcopy, made natively for plain
// JSON-like data while the module global deepcopy is the interpreter's.
#include "deep_copy.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::learner {

namespace {

PyObject* g_deepcopy = nullptr;  // copy.deepcopy as bound at import (strong reference)

// copy.deepcopy of plain JSON-like data (exact dicts, lists, tuples, texts, ints,
// floats, booleans, None), natively: new dicts and lists at every level, shared
// sub-objects still shared (the memo), atomic values and unchanged tuples reused.
// Returns null for anything else, which the interpreter's deepcopy then copies.
class PlainCopy {
 public:
  PyObject* copy(PyObject* x, int depth) {
    if (x == Py_None || PyUnicode_CheckExact(x) || PyLong_CheckExact(x) || PyFloat_CheckExact(x) ||
        PyBool_Check(x)) {
      return Py_NewRef(x);
    }
    if (depth > 400) return nullptr;
    const auto found = memo_.find(x);
    if (found != memo_.end()) return Py_NewRef(found->second.ptr());
    if (PyDict_CheckExact(x)) {
      py::object y = py::reinterpret_steal<py::object>(PyDict_New());
      if (!y) throw py::error_already_set();
      memo_.emplace(x, y);
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(x, &pos, &key, &value)) {
        py::object k = py::reinterpret_steal<py::object>(copy(key, depth + 1));
        if (!k) return nullptr;
        py::object v = py::reinterpret_steal<py::object>(copy(value, depth + 1));
        if (!v) return nullptr;
        if (PyDict_SetItem(y.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
      }
      return y.release().ptr();
    }
    if (PyList_CheckExact(x)) {
      const Py_ssize_t n = PyList_GET_SIZE(x);
      py::object y = py::reinterpret_steal<py::object>(PyList_New(0));
      if (!y) throw py::error_already_set();
      memo_.emplace(x, y);
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x) && i < n; ++i) {
        py::object v = py::reinterpret_steal<py::object>(copy(PyList_GET_ITEM(x, i), depth + 1));
        if (!v) return nullptr;
        if (PyList_Append(y.ptr(), v.ptr()) != 0) throw py::error_already_set();
      }
      return y.release().ptr();
    }
    if (PyTuple_CheckExact(x)) {
      const Py_ssize_t n = PyTuple_GET_SIZE(x);
      std::vector<py::object> items;
      items.reserve(static_cast<size_t>(n));
      bool same = true;
      for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = py::reinterpret_steal<py::object>(copy(PyTuple_GET_ITEM(x, i), depth + 1));
        if (!v) return nullptr;
        same = same && v.ptr() == PyTuple_GET_ITEM(x, i);
        items.push_back(std::move(v));
      }
      const auto again = memo_.find(x);  // a tuple reached again through its items
      if (again != memo_.end()) return Py_NewRef(again->second.ptr());
      if (same) return Py_NewRef(x);
      py::tuple y(n);
      for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(y.ptr(), i, items[static_cast<size_t>(i)].release().ptr());
      memo_.emplace(x, y);
      return y.release().ptr();
    }
    return nullptr;
  }

 private:
  // Originals are kept alive by the value being copied; copies by the memo.
  std::unordered_map<PyObject*, py::object> memo_;
};

}  // namespace

void remember_deepcopy(py::handle deepcopy) {
  Py_XDECREF(g_deepcopy);
  g_deepcopy = Py_NewRef(deepcopy.ptr());
}

py::object deep_copy(const py::handle& value) {
  py::object deepcopy = module_global("deepcopy");
  if (deepcopy.ptr() == g_deepcopy) {
    PlainCopy plain;
    PyObject* made = plain.copy(value.ptr(), 0);
    if (made != nullptr) return py::reinterpret_steal<py::object>(made);
  }
  return deepcopy(value);
}

py::list deep_copies(const py::list& values, const std::vector<std::size_t>& positions) {
  py::list out;
  for (std::size_t p : positions) out.append(deep_copy(values[p]));
  return out;
}

}  // namespace corvane::learner
