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
inline constexpr const char* kAdjustmentRange =
    "Listener space adjustment is outside its tested range.";
inline constexpr const char* kInvalidDirection = "Invalid source direction.";
inline constexpr const char* kUnsupportedRate = "Unsupported headphone sample rate.";
inline constexpr const char* kUnknownMode = "Unknown listener space mode.";
inline constexpr const char* kInvalidRoom = "Invalid personal space setting.";
inline constexpr const char* kRoomBudget = "The personal room exceeds the native filter budget.";
inline constexpr const char* kHeadroom = "Test exceeds reserved headroom.";
inline constexpr const char* kInvalidRouting = "Invalid routing gain.";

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

// Room response and listening-test probe (room.cpp): `_room_ir` is the cached
// worker behind `source_ir`.
py::dict room_values(py::handle room, py::handle mode);
py::object room_ir(py::handle candidate_json, py::handle azimuth, py::handle elevation,
                   py::handle rate, py::handle room_json);
py::object source_ir(py::handle candidate, py::handle azimuth, py::handle elevation,
                     py::handle rate, py::handle room);
py::array_t<double> stimulus(py::handle seed, py::handle rate, py::handle duration);
py::array_t<float> render_probe(py::handle candidate, py::handle target, py::handle seed,
                                py::handle rate, py::handle room);

// Profile gating and kernel sets (kernels.cpp).
py::dict binding(py::handle route, py::handle headphones, py::handle wear);
bool compatible(py::handle personal, py::handle route);
bool fit_enabled(py::handle personal);
py::object render_settings(py::handle settings, py::handle route);
py::tuple kernels(py::handle settings, py::handle route, py::handle labels, py::handle routing_db);

}  // namespace corvane::listener_space
