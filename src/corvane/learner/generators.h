// Candidate generators of the preference learner: the fixed exploration pool,
// the opening bank, the pool of every candidate a state knows, and the local
// variations derived from one candidate, and the candidate-list helpers the
// model-driven banks share with them.
#pragma once

#include "learner.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace corvane::learner {

namespace py = pybind11;

inline constexpr std::size_t kGeneratorBandLimit =
    24;                                      // generators never grow a candidate beyond this
inline constexpr std::size_t kMaxMenu = 16;  // largest bank

py::list exploration_pool();
py::list opening_bank(const py::object& adopted);
py::list legacy_pool(const py::object& state);
py::list variations(const py::object& c, const py::object& step);
py::list targeted_variations(const py::object& c, const py::object& region, const py::object& step);
py::list upper_treble_variations(const py::object& c, const py::object& step);

// ---- shared with banks.cpp ----

// One candidate per id: each id at the position of its first appearance, holding
// the object of its last appearance.
py::list unique_by_id(const py::handle& values);

// Position of the first element of `ids` equal to `id` (list.index: ValueError when absent).
std::size_t index_of(const py::list& ids, const py::handle& id);
py::list ids_of(const py::list& candidates);

}  // namespace corvane::learner
