// Module body of corvane.listener_space: constants, functions in their order,
// and the result caches.
#include "bindings.h"
#include "directions.h"

#include "common/module_entry.h"

namespace corvane::listener_space {
namespace {

PyObject* g_globals = nullptr;   // the module's namespace, kept for the process

}  // namespace

void set_module_globals(py::handle globals) {
    Py_XINCREF(globals.ptr());
    Py_XDECREF(g_globals);
    g_globals = globals.ptr();
}

py::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(g_globals, name);   // borrowed
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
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
    const auto flat = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        p.attr("reshape")(3));
    if (!flat) throw py::error_already_set();
    const double* d = flat.data();
    const auto angles = angles_of({d[0], d[1], d[2]});
    return py::make_tuple(angles[0], angles[1]);
}

}  // namespace corvane::listener_space

CORVANE_MODULE(listener_space, m) {
    namespace ls = corvane::listener_space;
    namespace py = pybind11;

    py::module_::import("numpy");
    py::module_::import("scipy.signal");
    py::module_::import("scipy.spatial").attr("ConvexHull");
    ls::set_module_globals(m.attr("__dict__"));

    m.attr("ENGINE") = "listener-space-1";
    py::object folder = py::module_::import("pathlib").attr("Path")(m.attr("__file__")).attr("parent");
    m.attr("ASSETS") = folder / py::str("assets/spatial/personal");
    m.attr("MODES") = py::make_tuple("main", "focus", "music", "cinema");
    py::dict room;
    room["size"] = 0.45;
    room["ambience"] = 0.22;
    room["warmth"] = 0.5;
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
    // Room values are bound here, before the head response.
    m.def("_hrir", &ls::synthesise_hrir, py::arg("subject"), py::arg("itd"), py::arg("spectral"),
          py::arg("azimuth"), py::arg("elevation"), py::arg("rate"),
          "Cached head-response synthesis; read-only (2, taps) float64.");
    m.def("hrir", &ls::hrir, py::arg("candidate"), py::arg("azimuth"), py::arg("elevation"),
          py::arg("rate") = 48000, "Head response of a candidate for a direction and rate.");
    // Room responses, profile gating, kernel sets and probes follow here; they reach
    // hrir and each other through global(), so tests can rebind any of them.

    // Result caches (least recently used); _room_ir (96) joins this list.
    py::object lru_cache = py::module_::import("functools").attr("lru_cache");
    for (auto [name, capacity] : {std::pair{"manifest", 1}, {"measured", 24}, {"_hrir", 512}})
        m.attr(name) = lru_cache(py::arg("maxsize") = capacity)(m.attr(name));
}
