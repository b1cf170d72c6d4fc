// Deep copies of the learner's records (copy.deepcopy through the module global
// "deepcopy", plain data copied natively).
#pragma once

#include "learner.h"

#include <cstddef>
#include <vector>

namespace corvane::learner {

py::object deep_copy(const py::handle& value);
py::list deep_copies(const py::list& values, const std::vector<std::size_t>& positions);

}  // namespace corvane::learner
