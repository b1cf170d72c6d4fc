// Internal interface of the corvane.learner extension module: the functions that
// one source file of the module calls in another, and how each file adds its
// public functions to the module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/py_semantics.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::learner {

namespace py = pybind11;

using common::equal;
using common::not_equal;
using common::truthy;

inline constexpr double kLimit = 4.5;       // LIMIT: largest absolute response in dB
inline constexpr int kFrequencyCount = 96;  // len(FREQUENCIES)
inline constexpr int kFeatureCount = 112;   // 48 + 32 + 32 features per candidate
inline constexpr const char* kFeatureVersion = "anchored-rff-v2-96";
inline constexpr const char* kEngine = "corvane-contextual-preferences-0.5.0";
inline constexpr const char* kCurrentEngine = "sorvel-stable-preferences-1";

// ---- Registration -------------------------------------------------------------
// A source file adds its public functions with a file-scope Definition:
//     static const Definition opening_bank_def("opening_bank", &def_opening_bank);
// The module body calls each definer once, in the module's order of definition
// (module.cpp holds that order). A definer of a dispatched name ("pool", "fit", ...)
// defines the module's own function under the public name; after the body, the
// module keeps it as "_legacy_<name>" and puts the dispatcher in its place.
using Definer = void (*)(py::module_&);
struct Definition {
  Definition(const char* name, Definer define);
};

// The module object once its body has started; module globals are looked up at
// call time, so calls of a dispatched name go through its dispatcher.
py::module_ module();
py::object module_global(const char* name);

// mapping[key]; the mapping's errors (KeyError, ...) pass through as raised.
py::object get_item(const py::handle& mapping, const char* key);

// Module constants and the names bound at import.
py::object frequencies();        // FREQUENCIES (96-point float64 array)
py::object band_class();         // corvane.dsp Band (module global "Band")
py::object response_function();  // corvane.dsp response (module global "response")
py::object envelope_grid();      // a new numpy.geomspace(20, 20000, 512)
// Records copy.deepcopy as the module binds it, so that deep copies of plain data
// are made natively while the module global is still that function.
void remember_deepcopy(py::handle deepcopy);

// ---- Candidates, curves and features ---------------------------------------------
// json.dumps(value, sort_keys=True, allow_nan=allow_nan), written natively for plain
// dicts, lists, tuples, texts, ints, floats, booleans and None; anything else goes
// to the json module (which also raises its errors).
std::string canonical_json(py::handle value, bool allow_nan);
// identity(value): 64 hex digits of the SHA-256 of the canonical JSON text.
std::string identity(py::handle value);
// candidate(bands, reason): a new EqCandidate; bands are Band objects or mappings.
py::dict candidate(py::handle bands, py::handle reason);
py::dict candidate(py::handle bands);  // reason "generated"
// curve(c): the cached 96-value curve vector of c["bands"]; read it, never write it.
py::array_t<double> curve(py::handle c);
// context(source): a new ListeningContext.
py::dict context(py::handle source);
// The largest absolute value of response(bands, grid), as the envelope checks use it
// (NaN when the response holds a NaN). bands: a list of Band objects.
double response_peak(py::handle band_objects, py::handle grid);

// FEATURES(candidates, ctx): float64 array of shape (len(candidates), 112).
py::array_t<double> features(py::handle candidates, py::handle ctx);
// While one of these lives (the outermost on a thread counts), the feature map
// draws each track's embedding once and sums each curve vector's inputs once,
// keyed by the curve array itself (kept alive here): both are pure functions of
// what they are made from, so the rows stay bit for bit the same.
class FeatureMemo {
 public:
  struct Sums {
    py::object curve;           // the curve vector the sums belong to
    std::vector<double> sums;   // x W of the curve inputs, part by part (112)
    std::vector<double> first;  // the finished first part (48)
  };
  struct Store {
    std::unordered_map<std::string, std::vector<double>> embeddings;
    std::unordered_map<PyObject*, Sums> sums;
  };
  FeatureMemo();
  ~FeatureMemo();
  FeatureMemo(const FeatureMemo&) = delete;
  FeatureMemo& operator=(const FeatureMemo&) = delete;
  static Store* active();

 private:
  Store store_;
  bool owner_ = false;
};
// True while the module global FEATURES is the feature map made at import.
bool builtin_features();
// The rows that map gives a list of candidates in one context after another; each
// curve is looked up once (when the object is made) and its context-free sums are
// kept. The rows are FEATURES(candidates, ctx) bit for bit.
class FeatureRows {
 public:
  explicit FeatureRows(py::handle candidates);
  ~FeatureRows();
  FeatureRows(const FeatureRows&) = delete;
  FeatureRows& operator=(const FeatureRows&) = delete;
  std::size_t size() const;
  void rows(py::handle ctx, double* out);  // size() x 112, row-major
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Preference model (kept under "_legacy_fit" / "_legacy_rank") ----------------
py::dict legacy_fit(py::handle state);
py::tuple legacy_rank(py::handle state, py::handle candidates, py::handle model);
// Through the module globals (dispatchers): what other Parts call.
inline py::object fit(py::handle state) { return module_global("fit")(state); }
inline py::object rank(py::handle state, py::handle candidates, py::handle model) {
  return module_global("rank")(state, candidates, model);
}
// predict(model, candidates, ctx) -> (mean, variance, probability).
py::tuple predict(py::handle model, py::handle candidates, py::handle ctx);
// information_gain(model, incumbent, options, ctx): options must be a list.
py::array_t<double> information_gain(py::handle model, py::handle incumbent, py::handle options,
                                     py::handle ctx);

// ---- Engine dispatch ---------------------------------------------------------------
bool is_current(py::handle state);

}  // namespace corvane::learner
