// Entry of the project's extension modules: multi-phase initialisation that
// loads a module into one interpreter per process and runs its body once.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <exception>

namespace corvane::common {

using ModuleBody = void (*)(pybind11::module_&);

// Per-module record of the interpreter that first loaded it and of the module
// object whose body ran. Both stay for the life of the process.
struct ModuleOnce {
  const char* name;                           // short module name, e.g. "learner"
  std::atomic<std::int64_t> interpreter{-1};  // id of the first interpreter, -1 before
  PyObject* module = nullptr;                 // strong reference, never released
};

// Py_mod_create: refuses a second interpreter, else makes a new module object.
inline PyObject* create_module(ModuleOnce& once, PyObject* module_spec) {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return nullptr;
  std::int64_t expected = -1;
  if (!once.interpreter.compare_exchange_strong(expected, current) && expected != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  PyObject* name = PyObject_GetAttrString(module_spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

// Py_mod_exec: runs the body into the first module object only. Running it again
// into that object is a no-op; any other module object is refused. A body that
// fails leaves the module free to be initialised again.
inline int exec_module(ModuleOnce& once, PyObject* module, ModuleBody body) {
  if (once.module != nullptr) {
    if (once.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 once.name);
    return -1;
  }
  try {
    pybind11::detail::ensure_internals();
    auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
    body(m);
  } catch (pybind11::error_already_set& e) {
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
  Py_INCREF(module);
  once.module = module;
  return 0;
}

}  // namespace corvane::common

// CORVANE_MODULE(name, m) { body }: defines PyInit_<name>, the module's only
// export, returning a multi-phase definition whose execution step runs the body.
// Loading into a second interpreter raises ImportError; executing the body into
// a second module object raises RuntimeError.
#define CORVANE_MODULE(name, variable)                                                        \
  static void corvane_module_body_##name(::pybind11::module_&);                               \
  static ::corvane::common::ModuleOnce corvane_module_once_##name{#name};                     \
  static PyObject* corvane_module_create_##name(PyObject* module_spec, PyModuleDef*) {        \
    return ::corvane::common::create_module(corvane_module_once_##name, module_spec);         \
  }                                                                                           \
  static int corvane_module_exec_##name(PyObject* module) {                                   \
    return ::corvane::common::exec_module(corvane_module_once_##name, module,                 \
                                          &corvane_module_body_##name);                       \
  }                                                                                           \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                      \
    PYBIND11_CHECK_PYTHON_VERSION                                                             \
    static PyModuleDef_Slot slots[] = {                                                       \
        {Py_mod_create, reinterpret_cast<void*>(&corvane_module_create_##name)},              \
        {Py_mod_exec, reinterpret_cast<void*>(&corvane_module_exec_##name)},                  \
        {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},                 \
        {0, nullptr}};                                                                        \
    static PyModuleDef def{                                                                   \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr}; \
    return PyModuleDef_Init(&def);                                                            \
  }                                                                                           \
  void corvane_module_body_##name(::pybind11::module_& variable)
