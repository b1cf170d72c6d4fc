// The preference state and one question's life: new states, migration onto the
// song schedule, the pending question, answers, undo and the refit of the result.
#include "state.h"

#include "deep_copy.h"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace corvane::learner {

namespace {

// Responses that answer accepts. Any other value raises ValueError before the state changes.
constexpr const char* kResponses[] = {"winner", "equal", "inaudible", "uncertain", "none"};

// The state keys a question's "before" snapshot holds, in order.
constexpr const char* kSnapshotKeys[] = {
    "selected",     "alternatives", "phase",      "block",          "bank",
    "pass_version", "pass_index",   "pass_start", "pass_incumbent", "focus_refinement",
};

py::object checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

bool is_response(const py::handle& response) {
  for (const char* r : kResponses)
    if (equal(response, py::str(r))) return true;
  return false;
}

// x in sequence (the sequence's own containment test).
bool contains(const py::handle& sequence, const py::handle& x) {
  // On a dict this tests keys, which is how ensure_passes and undo ask whether a key is present.
  const int r = PySequence_Contains(sequence.ptr(), x.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// State values a question saves for undo. Containers are deep copied so later changes to the state
// do not reach the snapshot; phase, block and pass numbers are stored as they are.
// focus_refinement is read with get, so a state without one stores the fallback.
py::dict snapshot(const py::object& state) {
  py::dict before;
  before["selected"] = deep_copy(get_item(state, "selected"));
  before["alternatives"] = deep_copy(get_item(state, "alternatives"));
  before["phase"] = get_item(state, "phase");
  before["block"] = get_item(state, "block");
  before["bank"] = deep_copy(get_item(state, "bank"));
  before["pass_version"] = get_item(state, "pass_version");
  before["pass_index"] = get_item(state, "pass_index");
  before["pass_start"] = get_item(state, "pass_start");
  before["pass_incumbent"] = deep_copy(get_item(state, "pass_incumbent"));
  before["focus_refinement"] = deep_copy(get(state, "focus_refinement"));
  return before;
}

// Imports corvane.eq_refinement on each call. When consolidated is missing it raises the same
// ImportError text as a failed from-import.
py::object consolidated_function() {
  py::module_ refinement = py::module_::import("corvane.eq_refinement");
  if (!py::hasattr(refinement, "consolidated")) {
    PyErr_SetString(PyExc_ImportError,
                    "cannot import name 'consolidated' from 'corvane.eq_refinement'");
    throw py::error_already_set();
  }
  return refinement.attr("consolidated");
}

}  // namespace

// ---- object helpers ----

bool py_less(const py::handle& a, const py::handle& b) {
  // True only when a < b compares true. A comparison that raises propagates its exception.
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::size_t length(const py::handle& value) {
  // A negative size means the object raised, for example one without a length.
  const Py_ssize_t n = PyObject_Size(value.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<std::size_t>(n);
}

py::object get_item(const py::handle& mapping, const char* key) {
  // A missing key raises the mapping's own KeyError.
  return checked(PyObject_GetItem(mapping.ptr(), py::str(key).ptr()));
}

void set_item(const py::handle& mapping, const char* key, const py::handle& value) {
  if (PyObject_SetItem(mapping.ptr(), py::str(key).ptr(), value.ptr()) < 0)
    throw py::error_already_set();
}

py::object get(const py::handle& mapping, const char* key, const py::handle& fallback) {
  // Calls the mapping's own get method, so a missing key yields fallback instead of raising.
  return mapping.attr("get")(py::str(key), fallback);
}

py::object at(const py::handle& sequence, py::ssize_t position) {
  // Uses Python indexing, so position -1 is the last item.
  return checked(PyObject_GetItem(sequence.ptr(), py::int_(position).ptr()));
}

void append_to_list(const py::handle& mapping, const char* key, const py::handle& value) {
  // setdefault creates an empty list under key on first use, then appends value.
  mapping.attr("setdefault")(py::str(key), py::list()).attr("append")(value);
}

// ---- the state ----

py::dict new_state(const py::object& adopted, const py::object& seed) {
  // A falsy adopted value starts from an empty band list.
  const py::object bands = truthy(adopted) ? adopted : py::object(py::list());
  const py::object selected = global("candidate")(bands, "previously adopted tone");
  // A non-int seed is converted as int() would: 3.9 becomes 3 and "5" becomes 5. Anything
  // unconvertible raises.
  const py::object number = PyLong_Check(seed.ptr()) ? seed : checked(PyNumber_Long(seed.ptr()));
  const py::object bank = global("opening_bank")(selected);

  py::dict state;
  state["engine"] = kEngine;
  state["bank_version"] = kBankVersion;
  state["seed"] = number;
  state["block"] = 0;
  state["phase"] = "broad";
  state["bank"] = bank;
  state["events"] = py::list();
  state["undo_log"] = py::list();
  state["question"] = py::none();
  state["selected"] = selected;
  state["alternatives"] = py::list();
  state["model"] = py::none();
  state["feature_version"] = kFeatureVersion;
  state["audibility"] = py::list();
  state["level_unknown"] = true;
  state["pass_version"] = kPassVersion;
  // New states get kPassGoal, while states migrated by ensure_passes get kLegacyPassGoal.
  state["pass_goal"] = kPassGoal;
  state["pass_index"] = 0;
  state["pass_start"] = 0;
  state["pass_incumbent"] = deep_copy(selected);
  return state;
}

// A state already on kPassVersion only gets a missing pass_goal filled with kLegacyPassGoal.
// Otherwise its block, phase, bank and pending question are archived in schedule_history. The
// state then restarts at pass 0 from the current event count, on the next block, in the broad
// phase, with an opening bank built from selected. The pending question is dropped and
// schedule_intro_pending is set.
py::object ensure_passes(const py::object& state) {
  if (equal(get(state, "pass_version"), py::int_(kPassVersion))) {
    if (!contains(state, py::str("pass_goal")))
      set_item(state, "pass_goal", py::int_(kLegacyPassGoal));
    return state;
  }

  py::dict history;
  history["block"] = deep_copy(get(state, "block"));
  history["phase"] = deep_copy(get(state, "phase"));
  history["bank"] = deep_copy(get(state, "bank"));
  history["question"] = deep_copy(get(state, "question"));
  append_to_list(state, "schedule_history", history);

  const py::int_ events(length(get_item(state, "events")));
  const py::object block = get_item(state, "block") + py::int_(1);
  const py::object bank = global("opening_bank")(get_item(state, "selected"));
  const py::object incumbent = deep_copy(get_item(state, "selected"));
  set_item(state, "pass_version", py::int_(kPassVersion));
  set_item(state, "pass_index", py::int_(0));
  set_item(state, "pass_start", events);
  set_item(state, "pass_goal", py::int_(kLegacyPassGoal));
  set_item(state, "block", block);
  set_item(state, "phase", py::str("broad"));
  set_item(state, "question", py::none());
  set_item(state, "bank", bank);
  set_item(state, "pass_incumbent", incumbent);

  set_item(state, "bank_version", py::str(kBankVersion));
  set_item(state, "schedule_intro_pending", py::bool_(true));
  return state;
}

// A pending question is returned unchanged whatever source is given. Otherwise candidates are
// chosen, ordered by a seeded permutation and stored as the new question, together with a snapshot
// for undo.
py::object legacy_question(const py::object& state, const py::object& source) {
  global("ensure_passes")(state);
  py::object pending = get_item(state, "question");
  if (truthy(pending)) return pending;

  py::object candidates;
  // Outside detail the whole bank is offered. In detail, detail_pair supplies the candidates for
  // this source's context.
  if (!equal(get_item(state, "phase"), py::str("detail"))) {
    candidates = get_item(state, "bank");
  } else {
    candidates = global("detail_pair")(state, global("context")(source));
  }

  const py::int_ events(length(get_item(state, "events")));
  // The seed depends only on the state's seed, block and event count, so the same state gives the
  // same order. Example: seed 819, block 2 and 5 events give 819 + 2018 + 39595 = 42432.
  const py::object seed =
      get_item(state, "seed") + py::int_(1009) * get_item(state, "block") + py::int_(7919) * events;
  const py::object order = global("numpy")
                               .attr("random")
                               .attr("default_rng")(seed)
                               .attr("permutation")(length(candidates))
                               .attr("tolist")();

  py::list key;
  key.append(seed);
  key.append(source);
  key.append(events);
  // The id is the first 24 characters of identity of [seed, source, event count].
  const std::string id = py::cast<std::string>(global("identity")(key)).substr(0, 24);

  py::dict q;
  q["id"] = id;
  q["seed"] = seed;
  q["phase"] = get_item(state, "phase");
  q["block"] = get_item(state, "block");
  q["pass_index"] = get_item(state, "pass_index");
  py::list offered;
  for (py::handle position : order)
    offered.append(deep_copy(checked(PyObject_GetItem(candidates.ptr(), position.ptr()))));
  q["candidates"] = offered;
  q["source"] = deep_copy(source);
  q["context"] = global("context")(source);
  q["heard"] = py::list();
  q["auditions"] = py::list();
  q["render"] = py::none();
  q["response"] = py::none();
  // The snapshot is taken before the question is stored, so undo restores the state as it was
  // before asking.
  q["before"] = snapshot(state);
  set_item(state, "question", q);
  return q;
}

py::object legacy_answer(const py::object& state, const py::object& response,
                         const py::object& winner, const py::object& infer) {
  // Every check below runs before anything is written, so a refused answer leaves the state and
  // its pending question as they were.
  const py::object q = get(state, "question");
  if (!truthy(q)) throw py::value_error("Prepare a listening question first.");
  if (!is_response(response)) throw py::value_error("Unknown preference response.");

  const py::object candidates = get_item(q, "candidates");
  const py::object heard_ids = get_item(q, "heard");
  py::list heard;
  py::list candidate_ids;
  // heard keeps the candidates' own order and holds each candidate whose id is among the heard
  // ids. A repeated heard id still gives one entry per candidate.
  for (py::handle c : candidates) {
    const py::object id = get_item(c, "id");
    candidate_ids.append(id);
    if (contains(heard_ids, id)) heard.append(c);
  }
  // Two distinct heard candidates are required, so hearing one option twice is not enough.
  if (length(heard) < 2) throw py::value_error("Listen to at least two options before answering.");
  const bool chosen = equal(response, py::str("winner"));
  if (chosen && !contains(heard_ids, winner))
    throw py::value_error("Listen to the chosen option first.");
  // A heard id that names none of the candidates would make the stored history
  // unloadable; refuse it while nothing is written.
  for (py::handle id : heard_ids)
    if (!contains(candidate_ids, id)) throw py::value_error("Unknown auditioned candidate.");

  py::object event = deep_copy(q);
  set_item(event, "response", response);
  // A winner is stored only for the response "winner". Other responses store None, whatever winner
  // was passed.
  set_item(event, "winner", chosen ? winner : py::none());
  set_item(event, "heard_candidates", heard);

  get_item(state, "events").attr("append")(event);
  set_item(state, "question", py::none());
  if (chosen) {
    for (py::handle c : heard) {
      // The first heard candidate with the winning id becomes the pass incumbent.
      if (equal(get_item(c, "id"), winner)) {
        set_item(state, "pass_incumbent", deep_copy(c));
        break;
      }
    }
  }
  // Inaudible answers are logged in audibility under the question id. undo removes entries by that
  // id.
  if (equal(response, py::str("inaudible"))) {
    py::dict entry;
    entry["question"] = get_item(event, "id");
    entry["context"] = get_item(event, "context");
    py::list ids;
    for (py::handle c : heard) ids.append(get_item(c, "id"));
    entry["candidates"] = ids;
    get_item(state, "audibility").attr("append")(entry);
  }
  // The model is cleared so no fit outlives the new event. With infer false it stays None until
  // update_result runs.
  set_item(state, "model", py::none());
  if (truthy(infer)) global("update_result")(state);
  return event;
}

// Refits and stores the model. selected and alternatives change only when some event has a winner
// and the last event's response is winner or equal. Otherwise only model and feature_version are
// written.
py::object legacy_update_result(const py::object& state) {
  const FeatureMemo memo;  // the refit and the ranking share their curve sums
  const py::object model = global("fit")(state);
  set_item(state, "feature_version", py::str(kFeatureVersion));

  const py::object events = get_item(state, "events");
  bool any_winner = false;
  for (py::handle e : events) {
    if (equal(get_item(e, "response"), py::str("winner"))) {
      any_winner = true;
      break;
    }
  }
  if (!any_winner) {
    set_item(state, "model", model);
    return state;
  }
  // events is non-empty here, because a winner was found.
  const py::object last = get_item(at(events, -1), "response");
  if (!equal(last, py::str("winner")) && !equal(last, py::str("equal"))) {
    set_item(state, "model", model);
    return state;
  }

  const py::object candidates = global("pool")(state);
  const py::object scores = at(global("rank")(state, candidates, model), 0);
  const py::object numpy = global("numpy");
  // A stable argsort of negated scores ranks the highest first, and ties keep pool order. Example:
  // scores [0.2, 0.9, 0.9] give order [1, 2, 0], so pool[1] is selected and pool[2] and pool[0]
  // follow.
  const py::object order =
      numpy
          .attr("argsort")(checked(PyNumber_Negative(numpy.attr("asarray")(scores).ptr())),
                           py::arg("kind") = "stable")
          .attr("tolist")();

  const std::size_t n = length(order);
  const py::object selected =
      deep_copy(checked(PyObject_GetItem(candidates.ptr(), at(order, 0).ptr())));
  py::list alternatives;
  // Indices 1 to 4 give at most four alternatives.
  for (std::size_t i = 1; i < n && i < 5; ++i)
    alternatives.append(deep_copy(
        checked(PyObject_GetItem(candidates.ptr(), at(order, static_cast<py::ssize_t>(i)).ptr()))));
  set_item(state, "selected", selected);
  set_item(state, "alternatives", alternatives);
  set_item(state, "model", model);

  const py::object consolidated = consolidated_function();
  py::dict choices;
  // Maps each chosen id to its consolidated bands. A repeated id keeps the later value.
  choices[get_item(selected, "id")] = consolidated(get_item(selected, "bands"));
  for (py::handle c : alternatives) choices[get_item(c, "id")] = consolidated(get_item(c, "bands"));
  set_item(state, "render_choices", choices);
  return state;
}

py::object legacy_undo(const py::object& state) {
  // With no events, undo returns None and writes nothing.
  if (!truthy(get_item(state, "events"))) return py::none();
  // The last event is removed and logged in undo_log. Its snapshot then restores the schedule, its
  // audibility entries are dropped, the model is refitted and its question is reopened with empty
  // listening fields.
  const py::object event = get_item(state, "events").attr("pop")();
  const py::object id = get_item(event, "id");

  py::dict logged;
  logged["event"] = id;
  // remaining is counted after the pop.
  logged["remaining"] = length(get_item(state, "events"));
  get_item(state, "undo_log").attr("append")(logged);

  // A snapshot of an older schedule may lack keys: the ones it has are written back.
  // Without "pass_version" it predates the song schedule, so the state loses its
  // version too (and migrates below); without "focus_refinement" there was none.
  const py::object before = deep_copy(get_item(event, "before"));
  for (const char* key : kSnapshotKeys) {
    const py::str name(key);
    if (contains(before, name)) {
      set_item(state, key, get_item(before, key));
    } else if (std::string(key) == "pass_version") {
      state.attr("pop")(name, py::none());
    } else if (std::string(key) == "focus_refinement") {
      set_item(state, key, py::none());
    }
  }

  py::list audibility;
  for (py::handle entry : get_item(state, "audibility"))
    if (!equal(get_item(entry, "question"), id)) audibility.append(entry);
  set_item(state, "audibility", audibility);

  // The model belongs to the removed event's history: clear it before the refit so
  // that a failed fit leaves no stale model behind.
  set_item(state, "model", py::none());
  set_item(state, "model", global("fit")(state));

  py::dict reopened;
  // The reopened question copies every event key except winner and heard_candidates, so its id and
  // before snapshot survive for a later undo.
  for (py::handle item : event.attr("items")()) {
    const py::object key = at(item, 0);
    if (equal(key, py::str("winner")) || equal(key, py::str("heard_candidates"))) continue;
    reopened[key] = deep_copy(at(item, 1));
  }
  reopened["heard"] = py::list();
  reopened["auditions"] = py::list();
  reopened["render"] = py::none();
  reopened["response"] = py::none();
  set_item(state, "question", reopened);

  // A snapshot from before the song schedule left no pass_version, so the restored state is
  // migrated again.
  if (!equal(get(state, "pass_version"), py::int_(kPassVersion))) {
    state.attr("pop")("pass_version", py::none());
    global("ensure_passes")(state);
  }
  // Returns a copy of the reopened question's source.
  return deep_copy(get_item(reopened, "source"));
}

namespace {

void def_ensure_passes(py::module_& m) {
  m.def("ensure_passes", &ensure_passes, py::arg("state"),
        "The same state, migrated to the song-pass schedule when needed.");
}

void def_new_state(py::module_& m) {
  // With seed defaulting to 819, states made without a seed all start with the same question
  // orders.
  m.def("new_state", &new_state, py::arg("adopted") = py::none(), py::arg("seed") = 819,
        "A new preference state with its opening bank.");
}

void def_update_result(py::module_& m) {
  m.def("update_result", &legacy_update_result, py::arg("state"),
        "The same state with its model refitted and its result and alternatives chosen.");
}

void def_question(py::module_& m) {
  m.def("question", &legacy_question, py::arg("state"), py::arg("source"),
        "The pending listening question for a source, made when there is none.");
}

void def_answer(py::module_& m) {
  m.def("answer", &legacy_answer, py::arg("state"), py::arg("response"),
        py::arg("winner") = py::none(), py::arg("infer") = true,
        "Records the answer to the pending question and returns its event.");
}

void def_undo(py::module_& m) {
  m.def("undo", &legacy_undo, py::arg("state"),
        "Reopens the last question: a copy of its source, or None when nothing is undone.");
}

// Registration records pairing each exposed name with the function that defines it on a module.
const Definition ensure_passes_def("ensure_passes", &def_ensure_passes);
const Definition new_state_def("new_state", &def_new_state);
const Definition update_result_def("update_result", &def_update_result);
const Definition question_def("question", &def_question);
const Definition answer_def("answer", &def_answer);
const Definition undo_def("undo", &def_undo);

}  // namespace

}  // namespace corvane::learner
