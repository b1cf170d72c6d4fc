// Pass schedule of the learner: progress and coverage summaries, advancing
// through phases and songs, focused refinement, and the check of a stored state.
#pragma once

#include "learner.h"

#include <pybind11/pybind11.h>

namespace corvane::learner {

namespace py = pybind11;

// The module's own functions (kept as "_legacy_<name>" behind the dispatchers).
py::dict legacy_progress(const py::object& state);
py::dict legacy_coverage(const py::object& state);
py::str legacy_advance(const py::object& state, const py::object& reopen);
py::object legacy_start_refinement(const py::object& state, const py::object& region);
py::object legacy_validate(const py::object& state);

}  // namespace corvane::learner
