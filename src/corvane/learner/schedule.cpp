// The pass schedule: progress and coverage of the current block, advancing to
// the next phase or song, focused refinements, and the check of a loaded state.
#include "schedule.h"

#include "deep_copy.h"
#include "generators.h"
#include "state.h"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <string>

namespace corvane::learner {

namespace {

// Comparisons after pass_start that complete one refinement song. refinement_progress caps
// "completed" at this goal and floors "remaining" at zero, so 5 comparisons report completed 3 and
// remaining 0.
constexpr long kRefinementGoal = 3;  // comparisons of a refinement song
// Largest band list that check accepts for one stored candidate. A list of 33 bands is refused
// before any Band is built.
constexpr std::size_t kStoredBandLimit = 32;

// Display data for one phase: its name as stored in state["phase"], its round number for progress
// summaries, and its label.
struct PhaseInfo {
  const char* phase;
  long round;
  const char* label;
};
// Phases in schedule order. phase_info searches this table by name.
constexpr PhaseInfo kPhases[] = {
    {"broad", 1, "Explore"},
    {"focused", 2, "Narrow down"},
    {"nuance", 3, "Fine-tune"},
    {"detail", 4, "A/B refinement"},
};
// Phase names that legacy_validate accepts. They are the same four names as in kPhases.
constexpr const char* kPhaseNames[] = {"broad", "focused", "nuance", "detail"};
// Regions that start_refinement accepts.
constexpr const char* kRegions[] = {"bass", "body", "presence", "air"};

// Takes ownership of a new reference from the C API. A null result means a Python exception is
// already set, so it is rethrown for pybind11 to pass back to the caller.
py::object checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Returns Python's comparison result object rather than a bool, so callers pass it through truthy.
py::object compare(const py::handle& a, const py::handle& b, int op) {
  return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// Python's min(a, b) and max(a, b): the first argument unless the second is
// strictly smaller (larger).
py::object py_min(const py::object& a, const py::object& b) { return py_less(b, a) ? b : a; }
py::object py_max(const py::object& a, const py::object& b) { return py_less(a, b) ? b : a; }

// Finds the kPhases entry whose name equals phase. An unknown phase raises KeyError carrying the
// phase value itself, as a dict lookup would.
const PhaseInfo& phase_info(const py::object& phase) {
  for (const PhaseInfo& info : kPhases)
    if (equal(phase, py::str(info.phase))) return info;
  PyErr_SetObject(PyExc_KeyError, phase.ptr());
  throw py::error_already_set();
}

// Linear membership test: each of the count C strings is compared with equal as a Python str.
bool is_one_of(const py::object& value, const char* const* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (equal(value, py::str(names[i]))) return true;
  return false;
}

// Progress of a focused refinement song. n counts every event since pass_start, whatever its
// block, against kRefinementGoal. A refinement runs two songs: song 0 shows pass 1 of 2 and song 1
// shows pass 2 of 2. finished is true only when song 1 is complete. Example: 10 events, pass_start
// 7 and song 1 give n 3, complete, remaining 0 and finished.
py::dict refinement_progress(const py::object& state, const py::object& refinement) {
  const py::object n = py::int_(length(get_item(state, "events"))) - get_item(state, "pass_start");
  const py::object song = get_item(refinement, "song");
  const py::int_ goal(kRefinementGoal);
  const bool complete = truthy(compare(n, goal, Py_GE));

  py::dict summary;
  summary["round"] = 4;
  summary["completed"] = py_min(n, goal);
  summary["remaining"] = py_max(goal - n, py::int_(0));
  summary["goal"] = goal;
  summary["complete"] = complete;
  summary["unit"] = "comparisons";
  summary["passNumber"] = song + py::int_(1);
  summary["passGoal"] = 2;
  summary["passComplete"] = complete;
  summary["finished"] = complete && equal(song, py::int_(1));
  summary["refining"] = true;
  summary["label"] = "Focused refinement";
  return summary;
}

// Events since pass_start whose block is the state's block; pass_start slices
// the events list as a Python slice start does.
long completed_in_block(const py::object& events, const py::object& pass_start,
                        const py::object& block) {
  // Builds slice(pass_start, None) and lets CPython resolve it, so a negative or too large
  // pass_start behaves as events[pass_start:] would.
  const py::object slice = checked(PySlice_New(pass_start.ptr(), nullptr, nullptr));
  Py_ssize_t start = 0;
  Py_ssize_t stop = 0;
  Py_ssize_t step = 0;
  // A pass_start that is neither an integer, None, nor an object with __index__ raises TypeError
  // here.
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
  const Py_ssize_t total = static_cast<Py_ssize_t>(length(events));
  // Example: 5 events and pass_start -2 give start 3 and stop 5, so events 3 and 4 are checked.
  // pass_start 8 gives start 5 and a count of 0.
  PySlice_AdjustIndices(total, &start, &stop, step);
  long completed = 0;
  for (Py_ssize_t i = start; i < stop; ++i)
    if (equal(get_item(at(events, i), "block"), block)) ++completed;
  return completed;
}

// Progress of an ordinary phase. Only the detail phase (round 4) needs kAbGoal comparisons in the
// current block; every other phase completes after one. A pass is complete only when its detail
// block is complete. The schedule is finished when that happens on a pass number at or beyond
// pass_goal.
py::dict normal_progress(const py::object& state) {
  const py::object events = get_item(state, "events");
  const py::object pass_start = get_item(state, "pass_start");
  const py::object block = get_item(state, "block");
  const PhaseInfo& info = phase_info(get_item(state, "phase"));
  const py::object pass_index = get_item(state, "pass_index");
  const py::object pass_goal = get_item(state, "pass_goal");

  const bool detail = info.round == 4;
  const long goal = detail ? kAbGoal : 1;
  const long completed = completed_in_block(events, pass_start, block);
  const bool complete = completed >= goal;
  const py::object number = pass_index + py::int_(1);
  const bool pass_complete = detail && complete;

  py::dict summary;
  summary["round"] = info.round;
  // completed is capped at the goal and remaining is floored at zero, so extra comparisons in a
  // block never show as negative.
  summary["completed"] = completed < goal ? completed : goal;
  summary["remaining"] = goal - completed > 0 ? goal - completed : 0;
  summary["goal"] = goal;
  summary["complete"] = complete;
  summary["unit"] = "comparisons";
  summary["passNumber"] = number;
  // passGoal never shows less than the current pass number: pass_index 4 with pass_goal 3 reports
  // pass 5 of 5.
  summary["passGoal"] = py_max(number, pass_goal);
  summary["passComplete"] = pass_complete;
  // Example: pass_index 2 and pass_goal 3 give number 3, so completing that pass's detail block
  // reports finished.
  summary["finished"] = pass_complete && truthy(compare(number, pass_goal, Py_GE));
  summary["label"] = info.label;
  return summary;
}

// Band(**band) for one stored band.
py::object band_from(const py::object& band) {
  // Reproduces Python's Band(**band). A dict is passed as keywords directly. Any other object with
  // a keys attribute is merged into a new dict. Anything else raises the same TypeError text
  // Python uses.
  py::object keywords = band;
  if (!PyDict_Check(band.ptr())) {
    if (!py::hasattr(band, "keys")) {
      PyErr_Format(PyExc_TypeError, "Band() argument after ** must be a mapping, not %.200s",
                   Py_TYPE(band.ptr())->tp_name);
      throw py::error_already_set();
    }
    keywords = py::dict();
    // Override flag 1 means a later key replaces an earlier one, as dict.update does.
    if (PyDict_Merge(keywords.ptr(), band.ptr(), 1) < 0) throw py::error_already_set();
  }
  const py::tuple none(0);
  // An empty positional tuple means every field comes from keywords. A bad key or value raises
  // whatever the Band class raises.
  return checked(PyObject_Call(band_class().ptr(), none.ptr(), keywords.ptr()));
}

// The check of one stored candidate: its filters, its identity and its envelope.
void check(const py::handle& c) {
  // Checks run in order: a dict; a bands list of at most kStoredBandLimit entries; every band
  // builds a Band; the stored id equals the first 20 characters of identity of its bands; the peak
  // over the envelope grid stays within kLimit plus 0.01. The first failure stops the check.
  if (!PyDict_Check(c.ptr())) throw py::value_error("Invalid candidate filters.");
  const py::object bands = get(c, "bands");
  if (!PyList_Check(bands.ptr()) || length(bands) > kStoredBandLimit)
    throw py::value_error("Invalid candidate filters.");

  py::list objects;
  for (py::handle band : bands) objects.append(band_from(py::reinterpret_borrow<py::object>(band)));

  // identity is applied to the stored bands value, not to the built Band objects.
  const std::string id =
      py::cast<std::string>(global("identity")(get_item(c, "bands"))).substr(0, 20);
  if (truthy(compare(get(c, "id"), py::str(id), Py_NE)))
    throw py::value_error("Candidate identity mismatch.");

  const double peak = response_peak(objects, envelope_grid());
  if (peak > kLimit + 0.01) throw py::value_error("Candidate exceeds exploration envelope.");
}

// Iterates candidates once, so any iterable of candidates works.
void check_all(const py::handle& candidates) {
  for (py::handle c : candidates) check(c);
}

// One stored question or event: its candidates, its heard ids and its winner.
void check_listening(const py::object& item) {
  // Every candidate of the item is checked first. Then every heard id must name one of the item's
  // candidates, and a truthy winner must appear in the stored heard list. A falsy winner such as
  // None skips the last test.
  const py::object candidates = get_item(item, "candidates");
  check_all(candidates);

  // set(heard) collapses repeated ids. An unhashable id raises TypeError.
  const py::object heard = checked(PySet_New(get_item(item, "heard").ptr()));
  const py::object ids = checked(PySet_New(nullptr));
  for (py::handle c : get_item(item, "candidates"))
    if (PySet_Add(ids.ptr(), get_item(c, "id").ptr()) < 0) throw py::error_already_set();
  for (py::handle id : heard) {
    const int known = PySet_Contains(ids.ptr(), id.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) throw py::value_error("Unknown auditioned candidate.");
  }

  const py::object winner = get(item, "winner");
  if (truthy(winner)) {
    // The winner is tested against the heard list itself, not against the candidate id set.
    const int r = PySequence_Contains(get_item(item, "heard").ptr(), winner.ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) throw py::value_error("Unheard preference winner.");
  }
}

// Same as dict(state): a new top-level dict that holds the state's own value objects. Keys can be
// replaced in it without writing the state.
py::dict shallow_copy(const py::object& state) {
  return py::reinterpret_borrow<py::dict>(
      checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), state.ptr())));
}

}  // namespace

// Migrates first so the pass fields exist. It then reports the refinement song's progress when
// focus_refinement is truthy, and the ordinary phase's progress otherwise.
py::dict legacy_progress(const py::object& state) {
  global("ensure_passes")(state);
  const py::object refinement = get(state, "focus_refinement");
  if (truthy(refinement)) return refinement_progress(state, refinement);
  return normal_progress(state);
}

// Summarises the current block. sources counts distinct context tracks of winner answers, and
// options counts distinct heard ids still in the bank. Exposure is recommended once options reach
// ceil(75% of the bank): a bank of 10 needs 8, and an empty bank needs 0, so it always qualifies.
py::dict legacy_coverage(const py::object& state) {
  const py::object block = get_item(state, "block");
  const py::object sources = checked(PySet_New(nullptr));
  const py::object heard = checked(PySet_New(nullptr));
  for (py::handle e : get_item(state, "events")) {
    if (!equal(get_item(e, "block"), block)) continue;
    if (equal(get_item(e, "response"), py::str("winner"))) {
      if (PySet_Add(sources.ptr(), get_item(get_item(e, "context"), "track").ptr()) < 0)
        throw py::error_already_set();
    }
    for (py::handle c : get_item(e, "heard_candidates"))
      if (PySet_Add(heard.ptr(), get_item(c, "id").ptr()) < 0) throw py::error_already_set();
  }
  const py::object bank = checked(PySet_New(nullptr));
  for (py::handle c : get_item(state, "bank"))
    if (PySet_Add(bank.ptr(), get_item(c, "id").ptr()) < 0) throw py::error_already_set();
  const std::size_t options = length(checked(PyNumber_And(heard.ptr(), bank.ptr())));
  const std::size_t total = length(bank);

  py::dict summary;
  summary["sources"] = length(sources);
  summary["options"] = options;
  summary["total"] = total;
  summary["recommended_exposure"] =
      static_cast<double>(options) >= std::ceil(static_cast<double>(total) * 0.75);
  // can_refine reuses the progress summary's complete flag.
  summary["can_refine"] = get_item(global("progress")(state), "complete");
  return summary;
}

// Starts a refinement of one region on a new block in the detail phase. A previous refinement is
// filed in refinement_history and any pending question is dropped. pass_start moves to the current
// event count, so refinement_progress counts only comparisons made from here.
py::object legacy_start_refinement(const py::object& state, const py::object& region) {
  // The region is checked before anything is read or written, so an unknown region leaves the
  // state untouched.
  if (!is_one_of(region, kRegions, std::size(kRegions)))
    throw py::value_error("Choose an area to refine.");

  const py::object previous = get(state, "focus_refinement");
  const py::int_ events(length(get_item(state, "events")));
  const py::object original = deep_copy(get_item(state, "selected"));
  const py::object block = get_item(state, "block") + py::int_(1);
  const py::object incumbent = deep_copy(get_item(state, "selected"));
  const py::object filed = truthy(previous) ? deep_copy(previous) : py::object();

  if (filed) append_to_list(state, "refinement_history", filed);
  py::dict refinement;
  refinement["region"] = region;
  refinement["song"] = 0;
  refinement["start"] = events;
  refinement["original"] = original;
  set_item(state, "focus_refinement", refinement);
  set_item(state, "block", block);
  set_item(state, "phase", py::str("detail"));
  set_item(state, "question", py::none());
  set_item(state, "pass_start", events);
  set_item(state, "pass_incumbent", incumbent);
  return py::none();
}

// Steps in order: migrate, refuse while a question is pending, require the block complete unless
// reopen is set, and return "finished" without writing when the schedule is done. An active
// refinement then moves to its next song. Otherwise reopen or a completed pass starts a new song
// from the opening bank, and anything else moves to the next phase of the same song.
py::str legacy_advance(const py::object& state, const py::object& reopen_value) {
  global("ensure_passes")(state);
  if (truthy(get(state, "question")))
    throw py::value_error("Finish the current question or change material before changing banks.");
  const py::object summary = global("progress")(state);
  const bool reopen = truthy(reopen_value);
  if (!reopen && !truthy(get_item(summary, "complete")))
    throw py::value_error("Finish the current choices, or review your result now.");
  if (!reopen && truthy(get_item(summary, "finished"))) return py::str("finished");

  const py::object refinement = get(state, "focus_refinement");
  if (!reopen && truthy(refinement)) {
    // Example: when song 0 is complete the refinement moves to song 1. Once song 1 completes,
    // progress reports finished and the check above returns "finished".
    const py::object song = get_item(refinement, "song") + py::int_(1);
    const py::object block = get_item(state, "block") + py::int_(1);
    const py::int_ events(length(get_item(state, "events")));
    const py::object incumbent = deep_copy(get_item(state, "selected"));
    set_item(refinement, "song", song);
    set_item(state, "block", block);
    set_item(state, "pass_start", events);
    set_item(state, "pass_incumbent", incumbent);
    return py::str("new_song");
  }

  // Everything the next block needs is built before the state is written, so a
  // failing bank builder leaves the state as it was.
  const py::object previous_version = get(state, "bank_version");
  // regenerate is true when the stored bank_version differs from kBankVersion, including when it
  // is absent.
  const bool regenerate = truthy(compare(previous_version, py::str(kBankVersion), Py_NE));
  const py::object count = global("narrowing_count")(state);
  const py::object block = get_item(state, "block") + py::int_(1);
  // reopen starts a new song even from an unfinished block.
  const bool new_song = reopen || truthy(get_item(summary, "passComplete"));

  // Records the bank version change in generator_history and stores the new version. It runs only
  // after any new bank has been built.
  const auto write_generator_check = [&] {
    if (!regenerate) return;
    py::dict change;
    change["after_events"] = length(get_item(state, "events"));
    change["previous"] = previous_version;
    change["next"] = kBankVersion;
    append_to_list(state, "generator_history", change);
    set_item(state, "bank_version", py::str(kBankVersion));
  };

  if (new_song) {
    const py::object pass_index = get_item(state, "pass_index") + py::int_(1);
    const py::int_ events(length(get_item(state, "events")));
    const py::object bank = global("opening_bank")(get_item(state, "selected"));
    const py::object incumbent = deep_copy(get_item(state, "selected"));
    // Reopening discards an active refinement. pop with a default does not raise when there is
    // none.
    if (reopen) state.attr("pop")("focus_refinement", py::none());
    write_generator_check();
    set_item(state, "block", block);
    set_item(state, "pass_index", pass_index);
    set_item(state, "pass_start", events);
    set_item(state, "phase", py::str("broad"));
    set_item(state, "bank", bank);
    set_item(state, "pass_incumbent", incumbent);
    return py::str("new_song");
  }

  // The next phase follows broad, focused, nuance, detail. From detail the pass is not yet
  // complete here, so next stays null: the block advances while phase and bank stay.
  const py::object phase = get_item(state, "phase");
  const char* next = nullptr;
  if (equal(phase, py::str("broad"))) {
    next = "focused";
  } else if (equal(phase, py::str("focused"))) {
    next = "nuance";
  } else if (equal(phase, py::str("nuance"))) {
    next = "detail";
  }
  py::object bank;
  // Entering detail builds no bank, so the stored bank stays as it was.
  if (next != nullptr && std::string(next) != "detail") {
    // The bank builder sees the block and phase it is built for.
    py::dict view = shallow_copy(state);
    // The view also carries the new bank version, so the builder sees the version that will be
    // recorded.
    if (regenerate) view["bank_version"] = kBankVersion;
    view["block"] = block;
    view["phase"] = next;
    bank = global("focused_bank")(view, count);
  }
  write_generator_check();
  set_item(state, "block", block);
  if (next != nullptr) set_item(state, "phase", py::str(next));
  if (bank) set_item(state, "bank", bank);
  return py::str("same_song");
}

// Checks a loaded state in place. It first checks the engine, phase, events and seed types, every
// stored candidate, every event and the pending question. Then it clears the model and migrates.
// Last it checks the song budget, menu size and incumbent of the migrated state, and returns the
// same dict.
py::object legacy_validate(const py::object& state) {
  if (!PyDict_Check(state.ptr()) || truthy(compare(get(state, "engine"), py::str(kEngine), Py_NE)))
    throw py::value_error("Unsupported expanded preference engine.");
  if (!is_one_of(get(state, "phase"), kPhaseNames, std::size(kPhaseNames)))
    throw py::value_error("Invalid preference phase.");
  if (!PyList_Check(get(state, "events").ptr()) || !PyLong_Check(get(state, "seed").ptr()))
    throw py::value_error("Invalid preference history.");

  py::list selected;
  selected.append(get_item(state, "selected"));
  // The checked list is bank + [selected] + alternatives, with alternatives an empty list when
  // absent. A bank that is not a list raises TypeError here.
  py::object stored = checked(PyNumber_Add(get_item(state, "bank").ptr(), selected.ptr()));
  stored = checked(PyNumber_Add(stored.ptr(), get(state, "alternatives", py::list()).ptr()));
  check_all(stored);

  for (py::handle event : get_item(state, "events"))
    check_listening(py::reinterpret_borrow<py::object>(event));
  const py::object pending = get(state, "question");
  if (truthy(pending)) check_listening(pending);

  set_item(state, "model", py::none());
  global("ensure_passes")(state);

  const py::object goal = get(state, "pass_goal");
  // The exact int type is required, so a bool or an int subclass is refused. The goal must lie
  // between kPassGoal and kLegacyPassGoal inclusive.
  if (Py_TYPE(goal.ptr()) != &PyLong_Type || py_less(goal, py::int_(kPassGoal)) ||
      py_less(py::int_(kLegacyPassGoal), goal))
    throw py::value_error("Invalid song budget.");
  state.attr("pop")("render_choices", py::none());
  // Measured after ensure_passes, which may have replaced the bank.
  const std::size_t menu = length(get_item(state, "bank"));
  if (menu < 2 || menu > kMaxMenu) throw py::value_error("Invalid preference menu size.");
  check(get_item(state, "pass_incumbent"));
  return state;
}

namespace {

void def_progress(py::module_& m) {
  m.def("progress", &legacy_progress, py::arg("state"),
        "Progress of the current phase and song.");
}
void def_coverage(py::module_& m) {
  m.def("coverage", &legacy_coverage, py::arg("state"),
        "Sources and options heard in the current block.");
}

void def_start_refinement(py::module_& m) {
  m.def("start_refinement", &legacy_start_refinement, py::arg("state"), py::arg("region"),
        "Starts a focused refinement of a region.");
}

void def_advance(py::module_& m) {
  // Binds legacy_advance as advance, with reopen defaulting to False.
  m.def("advance", &legacy_advance, py::arg("state"), py::arg("reopen") = false,
        "Moves to the next phase or song (same_song, new_song) or reports finished.");
}

void def_validate(py::module_& m) {
  m.def("validate", &legacy_validate, py::arg("state"),
        "The same stored state, checked and migrated; its model cleared.");
}

// One registration record per exposed function, pairing its Python name with the function that
// defines it on a module.
const Definition progress_def("progress", &def_progress);
const Definition coverage_def("coverage", &def_coverage);
const Definition start_refinement_def("start_refinement", &def_start_refinement);
const Definition advance_def("advance", &def_advance);
const Definition validate_def("validate", &def_validate);

}  // namespace

}  // namespace corvane::learner
