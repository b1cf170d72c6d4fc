// Python-facing functions of corvane.listener_space; module.cpp binds them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace corvane::listener_space {

namespace py = pybind11;

inline constexpr const char* kDataIncomplete = "Listener space data is incomplete.";
inline constexpr const char* kUnknownFilter = "Unknown listener space filter.";
inline constexpr const char* kIntegrityFailed = "Listener space data failed its integrity check.";
inline constexpr const char* kInvalidFilter = "Invalid listener space filter.";
inline constexpr const char* kAdjustmentRange = "Listener space adjustment is outside its tested range.";
inline constexpr const char* kInvalidDirection = "Invalid source direction.";
inline constexpr const char* kUnsupportedRate = "Unsupported headphone sample rate.";

// The module's namespace. Functions reach each other and ASSETS through it at
// call time, so the cached wrappers (and anything bound over them) are used.
void set_module_globals(py::handle globals);
py::object global(const char* name);

// Directions (directions.h holds the arithmetic).
py::array_t<double> vector(double azimuth, double elevation);
py::tuple direction(py::handle point);

// Data set: manifest and measured subjects (dataset.cpp).
py::object manifest();
py::tuple measured(py::handle subject);

// Spatial candidate (candidate.cpp).
py::tuple validate_candidate(py::handle c);
py::str candidate_key(py::handle c);

// Head response (head_response_py.cpp): `_hrir` is the cached synthesis, `hrir`
// the validating entry.
py::array synthesise_hrir(py::handle subject, double itd, double spectral, double azimuth,
                          double elevation, py::handle rate);
py::object hrir(py::handle candidate, py::handle azimuth, py::handle elevation, py::handle rate);

}  // namespace corvane::listener_space
