// Preference state of the learner: creation, schedule migration, questions,
// answers, undo and the refit of the result. Also the small object helpers that
// the pass schedule shares with it.
#pragma once

#include "learner.h"

#include <pybind11/pybind11.h>

#include <cstddef>

namespace corvane::learner {

namespace py = pybind11;

inline constexpr const char* kBankVersion = "adaptive-song-passes-v3-upper-treble";
inline constexpr long kPassVersion = 2;
inline constexpr long kPassGoal = 3;
inline constexpr long kLegacyPassGoal = 4;
inline constexpr long kAbGoal = 3;

// The module's own (engine "corvane-contextual-preferences-0.5.0") functions.
py::object ensure_passes(const py::object& state);
py::dict new_state(const py::object& adopted, const py::object& seed);
py::object legacy_update_result(const py::object& state);
py::object legacy_question(const py::object& state, const py::object& source);
py::object legacy_answer(const py::object& state, const py::object& response,
                         const py::object& winner, const py::object& infer);
py::object legacy_undo(const py::object& state);

// ---- object helpers (Python semantics: errors pass through as raised) ----

bool py_less(const py::handle& a, const py::handle& b);
std::size_t length(const py::handle& value);
// value[key] = v, value.get(key, fallback); value[key] is get_item (learner.h).
void set_item(const py::handle& mapping, const char* key, const py::handle& value);
py::object get(const py::handle& mapping, const char* key, const py::handle& fallback = py::none());
// The item of a sequence at a position (negative positions count from the end).
py::object at(const py::handle& sequence, py::ssize_t position);
// mapping.setdefault(key, []).append(value)
void append_to_list(const py::handle& mapping, const char* key, const py::handle& value);
// A module function looked up at call time (monkeypatching and dispatch apply).
inline py::object global(const char* name) { return module_global(name); }

}  // namespace corvane::learner
