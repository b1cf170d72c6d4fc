// Module body of corvane.listener_space: constants, functions in their order,
// and the result caches.
#include "bindings.h"
#include "directions.h"

#include "common/module_entry.h"

namespace corvane::listener_space {
namespace {

// Holds a strong reference, set once when the module body runs.
PyObject* g_globals = nullptr;  // the module's namespace, kept for the process

}  // namespace

void set_module_globals(py::handle globals) {
  // The new dict is increfed before the old one is decrefed, so passing the same dict again cannot
  // free it.
  Py_XINCREF(globals.ptr());
  Py_XDECREF(g_globals);
  g_globals = globals.ptr();
}

py::object global(const char* name) {
  // The name is looked up at each call, so a later rebinding of a module attribute, such as the
  // lru_cache wrappers set at the end of module init, is seen by every caller.
  PyObject* value = PyDict_GetItemString(g_globals, name);  // borrowed
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  // The borrowed reference is turned into an owned one so it stays valid after the dict changes.
  return py::reinterpret_borrow<py::object>(value);
}

py::array_t<double> vector(double azimuth, double elevation) {
  const auto v = unit_vector(azimuth, elevation);
  py::array_t<double> out(3);
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

py::tuple direction(py::handle point) {
  py::object p = py::module_::import("numpy").attr("asarray")(point, py::arg("dtype") = "float64");
  // reshape(3) accepts any array-like with exactly three elements, such as a (3, 1) column. Any
  // other size fails with numpy's ValueError.
  const auto flat =
      py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(p.attr("reshape")(3));
  if (!flat) throw py::error_already_set();
  const double* d = flat.data();
  const auto angles = angles_of({d[0], d[1], d[2]});
  return py::make_tuple(angles[0], angles[1]);
}

}  // namespace corvane::listener_space

CORVANE_MODULE(listener_space, m) {
  namespace ls = corvane::listener_space;
  namespace py = pybind11;

  // Importing the dependencies here makes a missing numpy or scipy, or a missing ConvexHull, fail
  // when the module is imported rather than on first use.
  py::module_::import("numpy");
  py::module_::import("scipy.signal");
  py::module_::import("scipy.spatial").attr("ConvexHull");
  // The namespace must be registered before any function that uses global() runs.
  ls::set_module_globals(m.attr("__dict__"));

  m.attr("ENGINE") = "listener-space-1";
  py::object folder =
      py::module_::import("pathlib").attr("Path")(m.attr("__file__")).attr("parent");
  // Assets are found relative to the compiled module's own folder.
  m.attr("ASSETS") = folder / py::str("assets/spatial/personal");
  // room_values checks the mode by membership in this tuple.
  m.attr("MODES") = py::make_tuple("main", "focus", "music", "cinema");
  py::dict room;
  room["size"] = 0.45;
  room["ambience"] = 0.22;
  room["warmth"] = 0.5;
  // The keys of DEFAULT_ROOM are exactly the room values that room_values range-checks and
  // converts to float.
  m.attr("DEFAULT_ROOM") = room;

  m.def("vector", &ls::vector, py::arg("azimuth"), py::arg("elevation"),
        "Unit vector of a direction given in degrees.");
  m.def("direction", &ls::direction, py::arg("point"),
        "(azimuth, elevation) in degrees of a point.");
  m.def("manifest", &ls::manifest, "The data set manifest, read once.");
  m.def("measured", &ls::measured, py::arg("subject"),
        "(logs, delays, triangles, inverse, equations) of a measured subject.");
  m.def("validate_candidate", &ls::validate_candidate, py::arg("c"),
        "(subject, itd, spectral) of a spatial candidate.");
  m.def("candidate_key", &ls::candidate_key, py::arg("c"), "Text key of a spatial candidate.");
  m.def("room_values", &ls::room_values, py::arg("room") = py::none(), py::arg("mode") = "main",
        "Validated room settings with a listening mode applied.");
  // _hrir takes already normalised arguments; hrir rounds them first so that cache keys match.
  m.def("_hrir", &ls::synthesise_hrir, py::arg("subject"), py::arg("itd"), py::arg("spectral"),
        py::arg("azimuth"), py::arg("elevation"), py::arg("rate"),
        "Cached head-response synthesis; read-only (2, taps) float64.");
  m.def("hrir", &ls::hrir, py::arg("candidate"), py::arg("azimuth"), py::arg("elevation"),
        py::arg("rate") = 48000, "Head response of a candidate for a direction and rate.");
  // Room responses, profile gating, kernel sets and probes reach hrir and each
  // other through global(), so tests can rebind any of them.
  m.def("_room_ir", &ls::room_ir, py::arg("candidate_json"), py::arg("azimuth"),
        py::arg("elevation"), py::arg("rate"), py::arg("room_json"),
        "Cached room response; read-only (2, taps) float64.");
  // source_ir turns its candidate and room into sorted JSON text so _room_ir's arguments are
  // hashable for lru_cache.
  m.def("source_ir", &ls::source_ir, py::arg("candidate"), py::arg("azimuth"), py::arg("elevation"),
        py::arg("rate") = 48000, py::arg("room") = py::none(),
        "Room response of a candidate for a source direction, rate and room.");
  m.def("binding", &ls::binding, py::arg("route"), py::arg("headphones") = "", py::arg("wear") = "",
        "Profile binding of an output route.");
  m.def("compatible", &ls::compatible, py::arg("personal"), py::arg("route"),
        "Whether a listener profile applies to a route.");
  m.def("fit_enabled", &ls::fit_enabled, py::arg("personal"),
        "Whether personal rendering is on for a listener profile.");
  m.def("render_settings", &ls::render_settings, py::arg("settings"), py::arg("route"),
        "(candidate, room) to render a route with, or None.");
  m.def("kernels", &ls::kernels, py::arg("settings"), py::arg("route"), py::arg("labels"),
        py::arg("routing_db"), "(filters, latency, metadata) for a route's channel labels.");
  m.def("stimulus", &ls::stimulus, py::arg("seed"), py::arg("rate") = 48000,
        py::arg("duration") = 0.75, "Band-limited, enveloped noise burst.");
  m.def("render_probe", &ls::render_probe, py::arg("candidate"), py::arg("target"), py::arg("seed"),
        py::arg("rate") = 48000, py::arg("room") = py::none(),
        "Levelled listening-test probe, float32 (frames, 2).");

  // Result caches (least recently used).
  py::object lru_cache = py::module_::import("functools").attr("lru_cache");
  // Each named function is replaced in the module dict by its cached wrapper, with capacities 1,
  // 24, 512 and 96. Because calls go through global(), internal calls hit these caches too.
  for (auto [name, capacity] :
       {std::pair{"manifest", 1}, {"measured", 24}, {"_hrir", 512}, {"_room_ir", 96}})
    m.attr(name) = lru_cache(py::arg("maxsize") = capacity)(m.attr(name));
}
