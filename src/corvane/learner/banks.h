// Model-driven banks of the preference learner: the "focused" and "nuance"
// banks, the size of the next bank, and the A/B challenger of the "detail" phase.
#pragma once

#include "learner.h"

#include <pybind11/pybind11.h>

namespace corvane::learner {

namespace py = pybind11;

py::list focused_bank(const py::object& state, const py::object& count);
py::object narrowing_count(const py::object& state);
py::list detail_pair(const py::object& state, const py::object& ctx);

}  // namespace corvane::learner
