// The corvane.learner module: its entry, its globals in order of definition and
// the engine dispatch of the versioned functions.
#include "common/module_entry.h"
#include "learner.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::learner {

namespace {

// A function-local static, so that Definition objects in other source files, constructed during
// static initialisation in an unspecified order, can append to it before body reads it.
std::vector<std::pair<const char*, Definer>>& registry() {
  static std::vector<std::pair<const char*, Definer>> entries;
  return entries;
}

// body stores the module here with a reference of its own, so module() and module_global keep
// working after initialisation returns.
PyObject* g_module = nullptr;  // strong reference, set when the body starts

// Public functions and classes, in order of definition.
constexpr const char* kSurface[] = {
    "identity",
    "candidate",
    "exploration_pool",
    "opening_bank",
    "ensure_passes",
    "new_state",
    "curve",
    "_curve",
    "audio_features",
    "context",
    "Features",
    "FEATURES",
    "fit",
    "predict",
    "pool",
    "rank",
    "update_result",
    "question",
    "answer",
    "undo",
    "progress",
    "coverage",
    "variations",
    "targeted_variations",
    "information_gain",
    "start_refinement",
    "upper_treble_variations",
    "focused_bank",
    "narrowing_count",
    "advance",
    "detail_pair",
    "validate",
    "CURRENT_ENGINE",
    "ENGINES",
    "new_current_state",
    "is_current",
    "requested_source",
    "change_source",
    "_versioned",
};

// Names whose public global becomes a dispatcher, in this order.
constexpr const char* kVersioned[] = {
    "fit",  "rank",     "pool",     "update_result",    "question", "answer",
    "undo", "progress", "coverage", "start_refinement", "advance",  "validate",
};

// Imported on each call rather than at load; after the first import, Python hands back the module
// already held in sys.modules.
py::object preference_search() { return py::module_::import("corvane.preference_search"); }

// The function _versioned returns: hands a state of the current engine to
// corvane.preference_search, every other state to the module's own function.
// Instances carry a __dict__ so that functools.wraps can give them the name,
// qualified name, module and documentation of the function they stand for.
struct Dispatch {
  std::string name;
  py::object original;

  // Takes the state from the first positional argument or from a keyword state=, rebuilds a tuple
  // with the state first, and passes the other keywords through. For example, call(s, 3, k=1)
  // gives full=(s, 3) and options={k: 1}, and call(state=s, k=1) gives full=(s,) and options={k:
  // 1}.
  py::object call(py::args args, const py::kwargs& kwargs) const {
    py::object state;
    py::tuple rest;
    py::dict options;
    // The keywords are copied into a fresh dict, so removing "state" below leaves the caller's
    // mapping untouched.
    for (auto item : kwargs) options[item.first] = item.second;
    if (args.size() > 0) {
      // A state given both positionally and as state= is rejected, as Python does for a duplicated
      // argument.
      if (options.contains("state")) {
        throw py::type_error("dispatch() got multiple values for argument 'state'");
      }
      state = args[0];
      rest = py::tuple(args.size() - 1);
      for (size_t i = 1; i < args.size(); ++i) rest[i - 1] = args[i];
    } else if (options.contains("state")) {
      state = options["state"];
      // Removed so that the target does not receive the state twice, once in full and once as a
      // keyword.
      PyDict_DelItemString(options.ptr(), "state");
      rest = py::tuple(0);
    } else {
      throw py::type_error("dispatch() missing 1 required positional argument: 'state'");
    }
    py::tuple full(rest.size() + 1);
    full[0] = state;
    for (size_t i = 0; i < rest.size(); ++i) full[i + 1] = rest[i];
    // The target is chosen on every call from the state's "engine" entry. For current-engine
    // states, the function of the same name is looked up on corvane.preference_search at that
    // moment.
    py::object target = is_current(state) ? preference_search().attr(name.c_str()) : original;
    // PyObject_Call is used so that the options dict goes through as keyword arguments unchanged.
    // A null result means Python raised, and that error is rethrown as error_already_set.
    PyObject* result = PyObject_Call(target.ptr(), full.ptr(), options.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  }
};

// pybind11 accepts one binding per C++ type, so the class is created by the first body and reused
// by any later one.
py::object g_dispatch_type;  // kept alive for the life of the process

// Calls the class, which runs the init lambda and converts name to std::string, then applies
// functools.wraps(original). That copies the name, qualified name, module, documentation and
// __dict__ onto the instance and sets __wrapped__, which needs the instance __dict__ given by
// py::dynamic_attr.
py::object versioned(const py::str& name, const py::object& original) {
  py::object wraps = py::module_::import("functools").attr("wraps");
  py::object made = g_dispatch_type(name, original);
  return wraps(original)(made);
}

// Returns None for a non-dict state, or for a dict whose engine is not the current one, without
// importing corvane.preference_search.
py::object requested_source(py::handle state) {
  if (!is_current(state)) return py::none();
  return preference_search().attr("requested_source")(state);
}

py::object change_source(py::handle state) {
  if (!is_current(state)) return py::none();
  return preference_search().attr("change_source")(state);
}

// Forwards all four arguments positionally to corvane.preference_search.new_state, in this order.
py::object new_current_state(py::object adopted, py::object seed, py::object foundation,
                             py::object hypothesis) {
  return preference_search().attr("new_state")(adopted, seed, foundation, hypothesis);
}

void def_engine_globals(py::module_& m) { m.attr("CURRENT_ENGINE") = kCurrentEngine; }

void def_engines(py::module_& m) { m.attr("ENGINES") = py::make_tuple(kEngine, kCurrentEngine); }

void def_new_current_state(py::module_& m) {
  m.def("new_current_state", &new_current_state, py::arg("adopted") = py::none(),
        py::arg("seed") = 819, py::arg("foundation") = py::none(),
        py::arg("hypothesis") = py::none(),
        "A new state of the current engine, from corvane.preference_search.");
}

void def_is_current(py::module_& m) {
  m.def(
      "is_current", [](py::handle state) { return is_current(state); }, py::arg("state"),
      "Whether a state belongs to the current engine (CURRENT_ENGINE).");
}

void def_requested_source(py::module_& m) {
  m.def("requested_source", &requested_source, py::arg("state"),
        "The current engine's requested source; None for this module's states.");
}

void def_change_source(py::module_& m) {
  m.def("change_source", &change_source, py::arg("state"),
        "The current engine's change of source; None for this module's states.");
}

void def_versioned(py::module_& m) {
  m.def("_versioned", &versioned, py::arg("name"), py::arg("original"),
        "A dispatcher that hands current-engine states to corvane.preference_search.");
}

// Each Definition registers its definer during static initialisation. body then runs it under this
// name, which must appear in kSurface, or module creation throws.
const Definition current_engine_def("CURRENT_ENGINE", &def_engine_globals);
const Definition engines_def("ENGINES", &def_engines);
const Definition new_current_state_def("new_current_state", &def_new_current_state);
const Definition is_current_def("is_current", &def_is_current);
const Definition requested_source_def("requested_source", &def_requested_source);
const Definition change_source_def("change_source", &def_change_source);
const Definition versioned_def("_versioned", &def_versioned);

// The libraries become module globals because module_global("numpy"), ("special") and ("math")
// elsewhere look them up here. body runs this before define_constants, which reads m.numpy.
void define_imports(py::module_& m) {
  m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
  remember_deepcopy(m.attr("deepcopy"));
  m.attr("lru_cache") = py::module_::import("functools").attr("lru_cache");
  m.attr("hashlib") = py::module_::import("hashlib");
  m.attr("json") = py::module_::import("json");
  m.attr("math") = py::module_::import("math");
  m.attr("numpy") = py::module_::import("numpy");
  m.attr("optimize") = py::module_::import("scipy.optimize");
  m.attr("special") = py::module_::import("scipy.special");
  m.attr("signal") = py::module_::import("scipy.signal");
  py::object dsp = py::module_::import("corvane.dsp");
  m.attr("Band") = dsp.attr("Band");
  m.attr("response") = dsp.attr("response");
}

void define_constants(py::module_& m) {
  m.attr("ENGINE") = kEngine;
  m.attr("BANK_VERSION") = "adaptive-song-passes-v3-upper-treble";
  m.attr("PASS_VERSION") = 2;
  m.attr("PASS_GOAL") = 3;
  m.attr("LEGACY_PASS_GOAL") = 4;
  m.attr("AB_GOAL") = 3;
  m.attr("MAX_MENU") = 16;
  // kFrequencyCount points spaced evenly on a log scale, from 25 to 20000 inclusive.
  m.attr("FREQUENCIES") = m.attr("numpy").attr("geomspace")(25, 20000, kFrequencyCount);
  m.attr("FEATURE_VERSION") = kFeatureVersion;
  m.attr("LIMIT") = kLimit;
}

// The order matters: the module reference first, then imports, constants, the dispatcher type, the
// registered definers, and finally the wrapping of versioned names, which must see the functions
// the definers created.
void body(py::module_& m) {
  // A module kept by an earlier run of body is released before the new one is held, so only one
  // reference is kept.
  Py_XDECREF(g_module);
  g_module = m.ptr();
  Py_INCREF(g_module);

  define_imports(m);
  define_constants(m);

  if (!g_dispatch_type) {
    // The dispatcher type lives outside the module's namespace.
    py::module_ holder = py::module_::import("types").attr("ModuleType")("corvane.learner");
    // The holder is a throwaway module object, so the dispatch class never appears as an attribute
    // of corvane.learner.
    py::class_<Dispatch>(holder, "dispatch", py::dynamic_attr())
        .def(py::init([](std::string name, py::object original) {
          return Dispatch{std::move(name), std::move(original)};
        }))
        .def("__call__", &Dispatch::call);
    g_dispatch_type = holder.attr("dispatch");
  }

  // First pass: every registered name must be listed in kSurface, otherwise a logic_error stops
  // module creation before anything is defined.
  const auto& entries = registry();
  for (const auto& [name, define] : entries) {
    const bool known = std::any_of(std::begin(kSurface), std::end(kSurface),
                                   [&](const char* s) { return std::strcmp(s, name) == 0; });
    if (!known) throw std::logic_error(std::string("unknown learner definition: ") + name);
  }
  // Definers run in kSurface order rather than registration order, which depends on the
  // unspecified initialisation order of files. A name registered twice has both definers run, in
  // registration order.
  for (const char* name : kSurface) {
    for (const auto& [entry, define] : entries) {
      if (std::strcmp(entry, name) == 0) define(m);
    }
  }

  // Names that no definer created are skipped. For the others, the module's own function is kept
  // as _legacy_<name>, and the public name becomes a dispatcher whose original is that function;
  // for example, fit becomes a dispatch and _legacy_fit holds the former fit.
  for (const char* name : kVersioned) {
    if (!py::hasattr(m, name)) continue;
    py::object own = m.attr(name);
    m.attr((std::string("_legacy_") + name).c_str()) = own;
    m.attr(name) = versioned(py::str(name), own);
  }
}

}  // namespace

Definition::Definition(const char* name, Definer define) { registry().emplace_back(name, define); }

// Throws until body has stored the module; the returned handle takes a reference of its own.
py::module_ module() {
  if (g_module == nullptr) throw std::logic_error("corvane.learner is not initialised");
  return py::reinterpret_borrow<py::module_>(g_module);
}

// Reads the module's dict on every call, so a global reassigned from Python is what the caller
// gets. A missing name raises NameError, as a Python global lookup would. PyDict_GetItemString
// returns a borrowed reference, which reinterpret_borrow turns into an owned one.
py::object module_global(const char* name) {
  PyObject* dict = PyModule_GetDict(module().ptr());
  PyObject* value = PyDict_GetItemString(dict, name);
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object frequencies() { return module_global("FREQUENCIES"); }
py::object band_class() { return module_global("Band"); }
py::object response_function() { return module_global("response"); }
py::object envelope_grid() {
  // numpy.geomspace(20, 20000, 512) is the same every time: made once, handed out
  // as a new copy (response may keep or change what it is given)
  static PyObject* grid = nullptr;
  // Built on the first call and then held for the life of the process; every caller gets a fresh
  // copy.
  if (grid == nullptr)
    grid = module_global("numpy").attr("geomspace")(20, 20000, 512).release().ptr();
  return py::reinterpret_borrow<py::object>(grid).attr("copy")();
}

// Non-dicts are never current. For a dict without "engine", dict.get yields None, which is then
// compared with kCurrentEngine.
bool is_current(py::handle state) {
  if (!PyDict_Check(state.ptr())) return false;
  py::object engine = state.attr("get")("engine");
  return equal(engine, py::str(kCurrentEngine));
}

}  // namespace corvane::learner

CORVANE_MODULE(learner, m) { corvane::learner::body(m); }
