// Profile gating (route binding, compatibility, enablement, render settings)
// and the renderer's kernel set for a route's channels.
#include "bindings.h"
#include "py_values.h"
#include "room_model.h"

#include <cmath>
#include <string>

namespace corvane::listener_space {
namespace {

constexpr const char* kDefaultKey = "D1:1.000:1.000";
// The gain is applied only to the rows of channels labelled "LFE".
constexpr double kLfeGain = 0.31622776601683794;  // 10 ** -0.5, -10 dB

py::object get(py::handle mapping, const char* key, py::handle fallback = py::none()) {
  return mapping.attr("get")(key, fallback);
}

// Uses the `in` operator's semantics, so for a dict it tests the keys.
bool has_key(py::handle mapping, const char* key) {
  const int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// `from <module> import <name>` run by the interpreter, so a missing name fails
// with its ImportError. Each statement is compiled once and kept for the process.
py::object import_from(PyObject*& code, const char* statement, const char* name) {
  // The compiled code object is kept in the caller's slot and never released. Each call runs it in
  // a fresh scope that holds only builtins.
  if (code == nullptr) {
    code = Py_CompileString(statement, "<listener_space>", Py_file_input);
    if (code == nullptr) throw py::error_already_set();
  }
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  PyObject* done = PyEval_EvalCode(code, scope.ptr(), scope.ptr());
  if (done == nullptr) throw py::error_already_set();
  Py_DECREF(done);
  // The name bound by the import statement in that scope.
  return scope[name];
}

PyObject* g_import_identity = nullptr;
PyObject* g_import_directions = nullptr;

// str(value).strip(), cut to its first 120 characters.
py::object label_text(py::handle value) {
  py::object text = py::str(value).attr("strip")();
  // The slice is on interpreter text, so the cut counts code points; text already shorter than 120
  // is kept whole.
  return text[py::slice(0, 120, 1)];
}

}  // namespace

py::dict binding(py::handle route, py::handle headphones, py::handle wear) {
  py::object identity = import_from(
      g_import_identity, "from corvane.endpoint_selection import identity\n", "identity");
  // A route with no "device" gives an empty dict, and identity is called on that.
  py::object device = route.attr("get")("device", py::dict());
  py::object endpoint = identity(device);
  // When identity gives a falsy endpoint, the fallback is "name|api", with empty text for a
  // missing name or api.
  if (!truthy(endpoint)) {
    const py::str name(get(device, "name", py::str("")));
    const py::str api(get(device, "api", py::str("")));
    // Joined as Python text, so any text (lone surrogates included) passes.
    endpoint = name + py::str("|") + api;
  }
  py::dict result;
  result["endpoint"] = endpoint;
  result["headphones"] = label_text(headphones);
  result["wear"] = label_text(wear);
  return result;
}

bool compatible(py::handle personal, py::handle route) {
  // Falsy or unversioned profiles and any schema other than 1 never match. Reuse scope
  // "all_headphone_outputs" matches every route. Otherwise the stored binding endpoint must equal
  // the route's current one, and a missing stored binding reads as None.
  if (!truthy(personal)) return false;
  if (!equal(get(personal, "schema"), py::int_(1))) return false;
  if (equal(get(personal, "reuse_scope"), py::str("all_headphone_outputs"))) return true;
  py::object stored = get(get(personal, "binding", py::dict()), "endpoint");
  py::object current = global("binding")(route)[py::str("endpoint")];
  return equal(stored, current);
}

bool fit_enabled(py::handle personal) {
  if (!truthy(personal)) return false;
  // An explicit "enabled" key decides alone, so {"enabled": 0} disables even with good evidence.
  if (has_key(personal, "enabled")) return truthy(personal[py::str("enabled")]);
  py::object evidence = get(personal, "evidence");
  // A falsy evidence or accuracy value, such as None, is replaced by an empty dict so the next
  // get() works.
  if (!truthy(evidence)) evidence = py::dict();
  py::object accuracy = get(evidence, "accuracy");
  if (!truthy(accuracy)) accuracy = py::dict();
  // Only an explicit False in "acceptable", and only together with the default candidate key,
  // disables the fit. Values like None or 0 leave it enabled.
  if (get(accuracy, "acceptable").ptr() == Py_False &&
      equal(global("candidate_key")(get(personal, "candidate")), py::str(kDefaultKey)))
    return false;
  return true;
}

py::object render_settings(py::handle settings, py::handle route) {
  py::object personal = get(settings, "personal");
  // Both gates are called through global(), so a rebound compatible or fit_enabled takes effect
  // here.
  if (!truthy(global("compatible")(personal, route))) return py::none();
  if (!truthy(global("fit_enabled")(personal))) return py::none();
  py::object candidate = personal[py::str("candidate")];
  // render_candidate overrides candidate when present, and the chosen one is validated;
  // validate_candidate raises on a bad candidate.
  if (has_key(personal, "render_candidate")) candidate = personal[py::str("render_candidate")];
  global("validate_candidate")(candidate);
  py::object room =
      global("room_values")(get(personal, "room"), get(personal, "mode", py::str("main")));
  return py::make_tuple(candidate, room);
}

py::tuple kernels(py::handle settings, py::handle route, py::handle labels, py::handle routing_db) {
  py::object directions =
      import_from(g_import_directions, "from corvane.spatial import DIRECTIONS\n", "DIRECTIONS");
  py::object chosen = global("render_settings")(settings, route);
  // The message matches what unpacking None into two names raises.
  if (chosen.is_none()) throw py::type_error("cannot unpack non-iterable NoneType object");
  const auto pair = py::reinterpret_borrow<py::tuple>(chosen);
  py::object candidate = pair[0];
  py::object room = pair[1];

  // Read once: a one-shot iterable gives the same kernel set as a list.
  PyObject* listed = PySequence_List(labels.ptr());
  if (listed == nullptr) throw py::error_already_set();
  const auto names = py::reinterpret_steal<py::list>(listed);

  py::object source_ir = global("source_ir");
  py::list responses;
  for (py::handle label : names) {
    // An unknown channel label fails here with KeyError from the DIRECTIONS mapping.
    const auto angles = py::reinterpret_borrow<py::object>(directions[label]);
    PyObject* two = PySequence_Tuple(angles.ptr());
    if (two == nullptr) throw py::error_already_set();
    const auto azel = py::reinterpret_steal<py::tuple>(two);
    if (azel.size() != 2)
      throw py::value_error("A channel direction must be (azimuth, elevation).");
    // The route rate is truncated with int(), and each label's response comes through source_ir
    // and so from the _room_ir cache.
    responses.append(source_ir(candidate, azel[0], azel[1], to_int(route[py::str("rate")]), room));
  }

  // Each response is (2, taps), so stacking on axis 1 gives (2, channels, taps). numpy.stack
  // raises if the tap counts differ.
  py::array_t<double> filters =
      as_doubles(py::module_::import("numpy").attr("stack")(responses, py::arg("axis") = 1));
  if (filters.ndim() != 3 || filters.shape(0) != 2)
    throw py::value_error("A room response must hold two rows.");
  if (filters.shape(2) > kFilterBudget) throw py::value_error(kRoomBudget);

  // A real number (text is refused, as in arithmetic).
  const double db = PyFloat_AsDouble(routing_db.ptr());
  if (db == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  // The gain is 10^(dB/20), e.g. -6 dB gives about 0.501. A huge dB such as 400 overflows to
  // infinity and is refused next.
  const double gain = std::pow(10.0, db / 20.0);
  if (!std::isfinite(db) || !std::isfinite(gain)) throw py::value_error(kInvalidRouting);

  const py::ssize_t channels = filters.shape(1);
  const py::ssize_t taps = filters.shape(2);
  double* f = filters.mutable_data();
  const py::str lfe("LFE");
  for (py::ssize_t c = 0; c < channels; ++c) {
    if (!equal(names[static_cast<std::size_t>(c)], lfe)) continue;
    for (py::ssize_t ear = 0; ear < 2; ++ear) {
      // In C order, the row for ear and channel c starts at (ear·channels + c)·taps.
      double* row = f + (ear * channels + c) * taps;
      for (py::ssize_t k = 0; k < taps; ++k) row[k] *= kLfeGain;
    }
  }
  bool finite = true;
  // Every tap is scaled before the finiteness check fails, so a single non-finite tap rejects the
  // whole kernel set.
  for (py::ssize_t i = 0; i < filters.size(); ++i) {
    f[i] *= gain;
    finite = finite && std::isfinite(f[i]);
  }
  if (!finite) throw py::value_error(kInvalidRouting);

  // round(56 * rate / 48000) of the route's rate as given (not truncated).
  py::object latency = py::module_::import("builtins")
                           .attr("round")(py::int_(56) * route[py::str("rate")] / py::int_(48000));

  py::object personal = settings[py::str("personal")];
  py::object subject = candidate[py::str("id")];
  py::object digest;
  // The first manifest subject whose id matches supplies the digest. If none matches, digest stays
  // null and kUnknownFilter is raised.
  for (py::handle entry : global("manifest")()[py::str("subjects")]) {
    if (equal(entry[py::str("id")], subject)) {
      digest = entry[py::str("sha256")];
      break;
    }
  }
  if (!digest) throw py::value_error(kUnknownFilter);

  py::dict metadata;
  metadata["renderer"] = global("ENGINE");
  metadata["personalized"] = true;
  metadata["personalization"] = "listener-headphone perceptual fit";
  metadata["candidate"] = global("candidate_key")(candidate);
  metadata["room"] = room;
  metadata["mode"] = get(personal, "mode", py::str("main"));
  metadata["dataset_sha256"] = digest;
  return py::make_tuple(filters, latency, metadata);
}

}  // namespace corvane::listener_space
