#include "generators.h"

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::learner {

namespace {

struct Axis {
  int frequency;
  const char* type;
  double q;
  const char* name;
};

constexpr std::array<Axis, 7> kAxes{{
    {55, "LS", 0.707, "deep bass"},
    {120, "PK", 0.85, "punch"},
    {140, "LS", 0.707, "broad bass"},
    {300, "PK", 0.75, "body"},
    {900, "PK", 0.7, "midrange"},
    {2600, "PK", 0.7, "presence"},
    {9000, "HS", 0.707, "air"},
}};

struct Term {
  std::size_t axis;
  int gain;
};

constexpr std::array<std::array<Term, 2>, 7> kInteractions{{
    {{{2, 2}, {6, 2}}},
    {{{2, 2}, {6, -2}}},
    {{{0, 2}, {3, -2}}},
    {{{1, 2}, {5, -2}}},
    {{{2, 2}, {5, 2}}},
    {{{3, 2}, {6, 2}}},
    {{{2, -2}, {6, 2}}},
}};

constexpr std::array<int, 8> kTiltFrequencies{63, 125, 250, 500, 1000, 2000, 4000, 8000};
constexpr std::size_t kExplorationSize = 24;

struct Move {
  const char* key;
  char op;        // '-': value - step, value + step; '/': value / factor, value * factor
  double factor;  // unused for '-'
  double low;
  double high;
};

constexpr std::array<Move, 3> kMoves{{
    {"gain", '-', 0.0, -6.0, 6.0},
    {"frequency", '/', 1.24, 20.0, 18000.0},
    {"q", '/', 0.8, 0.35, 4.0},
}};

constexpr std::array<int, 7> kNewBandFrequencies{55, 120, 300, 900, 2600, 6000, 9000};

struct Region {
  const char* name;
  int low;
  int high;
};

constexpr std::array<Region, 4> kRegions{{
    {"bass", 45, 160},
    {"body", 200, 900},
    {"presence", 1200, 5000},
    {"air", 6000, 14000},
}};

constexpr std::array<double, 3> kTargetedQ{0.9, 2.0, 3.5};
constexpr std::array<int, 2> kTrebleFrequencies{7000, 11000};
constexpr std::array<double, 3> kTrebleScales{1.0, 0.5, 0.25};

py::object band(py::object frequency, py::object gain, py::object q) {
  return band_class()(std::move(frequency), std::move(gain), std::move(q));
}

py::object band(py::object frequency, py::object gain, py::object q, const char* type) {
  return band_class()(std::move(frequency), std::move(gain), std::move(q), py::str(type));
}

py::list one(const py::object& item) {
  py::list l;
  l.append(item);
  return l;
}

// numpy.clip of one number followed by float().
double clip(double value, double low, double high) {
  if (std::isnan(value)) return value;
  return value < low ? low : (value > high ? high : value);
}

py::object plus(const py::object& v) {
  PyObject* r = PyNumber_Positive(v.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

std::vector<double> curve_of(const py::handle& c) {
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(curve(c));
  if (!a) throw py::error_already_set();
  return std::vector<double>(a.data(), a.data() + a.size());
}

// ---- shared helpers ----

py::list unique_by_id(const py::handle& values) {
  py::dict kept;
  for (py::handle v : values) kept[v["id"]] = v;
  py::list out;
  for (auto item : kept) out.append(item.second);
  return out;
}

namespace {

PyObject* g_deepcopy = nullptr;  // copy.deepcopy as bound at import (strong reference)

// copy.deepcopy of plain JSON-like data (exact dicts, lists, tuples, texts, ints,
// floats, booleans, None), natively: new dicts and lists at every level, shared
// sub-objects still shared (the memo), atomic values and unchanged tuples reused.
// Returns null for anything else, which the interpreter's deepcopy then copies.
class PlainCopy {
 public:
  PyObject* copy(PyObject* x, int depth) {
    if (x == Py_None || PyUnicode_CheckExact(x) || PyLong_CheckExact(x) || PyFloat_CheckExact(x) ||
        PyBool_Check(x)) {
      return Py_NewRef(x);
    }
    if (depth > 400) return nullptr;
    const auto found = memo_.find(x);
    if (found != memo_.end()) return Py_NewRef(found->second.ptr());
    if (PyDict_CheckExact(x)) {
      py::object y = py::reinterpret_steal<py::object>(PyDict_New());
      if (!y) throw py::error_already_set();
      memo_.emplace(x, y);
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(x, &pos, &key, &value)) {
        py::object k = py::reinterpret_steal<py::object>(copy(key, depth + 1));
        if (!k) return nullptr;
        py::object v = py::reinterpret_steal<py::object>(copy(value, depth + 1));
        if (!v) return nullptr;
        if (PyDict_SetItem(y.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
      }
      return y.release().ptr();
    }
    if (PyList_CheckExact(x)) {
      const Py_ssize_t n = PyList_GET_SIZE(x);
      py::object y = py::reinterpret_steal<py::object>(PyList_New(0));
      if (!y) throw py::error_already_set();
      memo_.emplace(x, y);
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x) && i < n; ++i) {
        py::object v = py::reinterpret_steal<py::object>(copy(PyList_GET_ITEM(x, i), depth + 1));
        if (!v) return nullptr;
        if (PyList_Append(y.ptr(), v.ptr()) != 0) throw py::error_already_set();
      }
      return y.release().ptr();
    }
    if (PyTuple_CheckExact(x)) {
      const Py_ssize_t n = PyTuple_GET_SIZE(x);
      std::vector<py::object> items;
      items.reserve(static_cast<size_t>(n));
      bool same = true;
      for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = py::reinterpret_steal<py::object>(copy(PyTuple_GET_ITEM(x, i), depth + 1));
        if (!v) return nullptr;
        same = same && v.ptr() == PyTuple_GET_ITEM(x, i);
        items.push_back(std::move(v));
      }
      const auto again = memo_.find(x);  // a tuple reached again through its items
      if (again != memo_.end()) return Py_NewRef(again->second.ptr());
      if (same) return Py_NewRef(x);
      py::tuple y(n);
      for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(y.ptr(), i, items[static_cast<size_t>(i)].release().ptr());
      memo_.emplace(x, y);
      return y.release().ptr();
    }
    return nullptr;
  }

 private:
  // Originals are kept alive by the value being copied; copies by the memo.
  std::unordered_map<PyObject*, py::object> memo_;
};

}  // namespace

void remember_deepcopy(py::handle deepcopy) {
  Py_XDECREF(g_deepcopy);
  g_deepcopy = Py_NewRef(deepcopy.ptr());
}

py::object deep_copy(const py::handle& value) {
  py::object deepcopy = module_global("deepcopy");
  if (deepcopy.ptr() == g_deepcopy) {
    PlainCopy plain;
    PyObject* made = plain.copy(value.ptr(), 0);
    if (made != nullptr) return py::reinterpret_steal<py::object>(made);
  }
  return deepcopy(value);
}

py::list deep_copies(const py::list& values, const std::vector<std::size_t>& positions) {
  py::list out;
  for (std::size_t p : positions) out.append(deep_copy(values[p]));
  return out;
}

std::size_t index_of(const py::list& ids, const py::handle& id) {
  return ids.attr("index")(id).cast<std::size_t>();
}

py::list ids_of(const py::list& candidates) {
  py::list ids;
  for (py::handle c : candidates) ids.append(c["id"]);
  return ids;
}

CurveRows curve_rows(const py::list& candidates) {
  CurveRows rows;
  rows.count = py::len(candidates);
  for (std::size_t i = 0; i < rows.count; ++i) {
    std::vector<double> v = curve_of(candidates[i]);
    if (i == 0) {
      rows.width = v.size();
      rows.data.reserve(rows.count * rows.width);
    } else if (v.size() != rows.width) {
      throw py::value_error("all input arrays must have the same shape");
    }
    rows.data.insert(rows.data.end(), v.begin(), v.end());
  }
  return rows;
}

double numpy_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return numpy_sum(a, n2) + numpy_sum(a + n2, n - n2);
}

double distance(const double* a, const double* b, std::size_t n) {
  std::vector<double> sq(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = a[i] - b[i];
    sq[i] = d * d;
  }
  return std::sqrt(0.0 + numpy_sum(sq.data(), n));
}

double norm(const double* a, std::size_t n) {
  std::vector<double> sq(n);
  for (std::size_t i = 0; i < n; ++i) sq[i] = a[i] * a[i];
  return std::sqrt(0.0 + numpy_sum(sq.data(), n));
}

double numpy_min(double a, double b) {
  if (std::isnan(a)) return a;
  if (std::isnan(b)) return b;
  return b < a ? b : a;
}

std::size_t numpy_argmax(const std::vector<double>& values) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) return i;
    if (values[i] > values[best]) best = i;
  }
  return best;
}

NearestChosen::NearestChosen(const CurveRows& rows)
    : rows_(rows), nearest_(rows.count, std::numeric_limits<double>::infinity()) {}

void NearestChosen::add(std::size_t chosen) {
  for (std::size_t i = 0; i < rows_.count; ++i)
    nearest_[i] = numpy_min(nearest_[i], distance(rows_.row(i), rows_.row(chosen), rows_.width));
}

// ---- generators ----

py::list exploration_pool() {
  py::list bank;
  bank.append(candidate(py::list(), py::str("fixed foundation")));
  for (int sign : {-1, 1}) {
    py::list bands;
    for (int f : kTiltFrequencies) {
      bands.append(band(py::int_(f), py::float_(sign * -0.3), py::float_(0.707), "LS"));
      bands.append(band(py::int_(f), py::float_(sign * 0.3), py::float_(0.707), "HS"));
    }
    bank.append(candidate(bands, py::str("broad tilt")));
  }
  for (const Axis& axis : kAxes) {
    for (int sign : {1, -1}) {
      py::list bands =
          one(band(py::int_(axis.frequency), py::int_(sign * 3), py::float_(axis.q), axis.type));
      bank.append(candidate(bands, py::str(axis.name)));
    }
  }
  for (const auto& interaction : kInteractions) {
    py::list bands;
    for (const Term& t : interaction) {
      const Axis& axis = kAxes[t.axis];
      bands.append(band(py::int_(axis.frequency), py::int_(t.gain), py::float_(axis.q), axis.type));
    }
    bank.append(candidate(bands, py::str("reasoned interaction")));
  }
  if (py::len(bank) != kExplorationSize) {
    PyErr_SetString(PyExc_AssertionError, "exploration pool must hold 24 candidates");
    throw py::error_already_set();
  }
  return bank;
}

py::list opening_bank(const py::object& adopted) {
  py::list values = exploration_pool();
  if (!adopted.is_none()) values.append(adopted);
  const py::list kept = unique_by_id(values);
  const py::list ids = ids_of(kept);
  const CurveRows rows = curve_rows(kept);

  std::vector<std::size_t> chosen{0, 1, 2};
  if (!adopted.is_none()) {
    const std::size_t p = index_of(ids, adopted["id"]);
    bool seen = false;
    for (std::size_t c : chosen) seen = seen || c == p;
    if (!seen) chosen.push_back(p);
  }

  NearestChosen nearest(rows);
  for (std::size_t c : chosen) nearest.add(c);
  const std::size_t target = std::min(kMaxMenu, rows.count);
  while (chosen.size() < target) {
    std::vector<double> d = nearest.nearest();
    for (std::size_t c : chosen) d[c] = -std::numeric_limits<double>::infinity();
    const std::size_t pick = numpy_argmax(d);
    chosen.push_back(pick);
    nearest.add(pick);
  }
  return deep_copies(kept, chosen);
}

py::list legacy_pool(const py::object& state) {
  py::object values = py::object(exploration_pool()) + state["bank"];
  values = values + one(state["selected"]);
  values = values + state.attr("get")("alternatives", py::list());
  for (py::handle event : state["events"]) values.attr("extend")(event["heard_candidates"]);
  return unique_by_id(values);
}

py::list variations(const py::object& c, const py::object& step) {
  py::list out;
  const py::object bands = c["bands"];
  const std::size_t n = py::len(bands);
  for (std::size_t i = 0; i < n; ++i) {
    const py::object b = bands[py::int_(i)];
    for (const Move& move : kMoves) {
      const py::object value = b[move.key];
      std::array<py::object, 2> moved;
      if (move.op == '-') {
        moved = {value - step, value + step};
      } else {
        moved = {value / py::float_(move.factor), value * py::float_(move.factor)};
      }
      const std::string reason = std::string("refine ") + move.key;
      for (const py::object& v : moved) {
        const double written = clip(py::float_(v).cast<double>(), move.low, move.high);
        py::object clone = deep_copy(bands);
        clone[py::int_(i)][move.key] = py::float_(written);
        out.append(candidate(clone, py::str(reason)));
      }
    }
    const py::object rest =
        bands[py::slice(0, static_cast<py::ssize_t>(i), 1)] +
        bands[py::slice(static_cast<py::ssize_t>(i + 1), static_cast<py::ssize_t>(n), 1)];
    out.append(candidate(rest, py::str("remove filter / reversal")));
  }
  if (n < kGeneratorBandLimit) {
    for (int f : kNewBandFrequencies) {
      for (const py::object& gain : {-step, plus(step)}) {
        const py::object added =
            bands + one(band(py::int_(f), gain, py::float_(0.8)).attr("to_dict")());
        out.append(candidate(added, py::str("new local band / interaction")));
      }
    }
  }
  return out;
}

py::list targeted_variations(const py::object& c, const py::object& region,
                             const py::object& step) {
  py::dict ranges;
  for (const Region& r : kRegions) ranges[py::str(r.name)] = py::make_tuple(r.low, r.high);
  py::list regions;
  if (ranges.contains(region)) {
    regions.append(ranges[region]);
  } else {
    for (auto item : ranges) regions.append(item.second);
  }
  const py::object bands = c["bands"];
  if (py::len(bands) >= kGeneratorBandLimit) return variations(c, step);

  const py::object geomspace = module_global("numpy").attr("geomspace");
  py::list out;
  for (py::handle range : regions) {
    const py::object frequencies = geomspace(range[py::int_(0)], range[py::int_(1)], 4);
    for (py::handle f : frequencies) {
      // float(f): a Python float, not NumPy's float64 subclass
      const double value = PyFloat_AsDouble(f.ptr());
      if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      const py::float_ frequency(value);
      for (double q : kTargetedQ) {
        for (const py::object& gain : {-step, plus(step)}) {
          const py::object added =
              bands + one(band(frequency, gain, py::float_(q)).attr("to_dict")());
          out.append(candidate(added, py::str("targeted frequency and bandwidth")));
        }
      }
    }
  }
  return out;
}

py::list upper_treble_variations(const py::object& c, const py::object& step) {
  py::list out;
  const py::object bands = c["bands"];
  if (py::len(bands) >= kGeneratorBandLimit) return out;
  const py::list base = candidate(bands, py::str("generated"))["bands"];
  const auto base_len = static_cast<py::ssize_t>(py::len(base));
  for (int frequency : kTrebleFrequencies) {
    for (int sign : {-1, 1}) {
      for (double scale : kTrebleScales) {
        const py::object gain = py::int_(sign) * step * py::float_(scale);
        const py::object added =
            base + one(band(py::int_(frequency), gain, py::float_(0.707), "HS").attr("to_dict")());
        py::dict made = candidate(added, py::str("independent upper treble challenge"));
        const py::object head = made["bands"][py::slice(0, base_len, 1)];
        if (equal(head, base)) {
          out.append(made);
          break;
        }
      }
    }
  }
  return out;
}

// ---- registration ----

namespace {

void def_exploration_pool(py::module_& m) {
  m.def("exploration_pool", &exploration_pool,
        "The 24 candidates of the exploration pool, built afresh.");
}

void def_opening_bank(py::module_& m) {
  m.def("opening_bank", &opening_bank, py::arg("adopted") = py::none(),
        "The opening bank of a song: flat, tilts, the adopted tone and spread picks.");
}

void def_pool(py::module_& m) {
  m.def("pool", &legacy_pool, py::arg("state"),
        "Every distinct candidate of the state and of the exploration pool.");
}

void def_variations(py::module_& m) {
  m.def("variations", &variations, py::arg("c"), py::arg("step") = 1.0,
        "Candidates one step from c: each band moved, and new bands.");
}

void def_targeted_variations(py::module_& m) {
  m.def("targeted_variations", &targeted_variations, py::arg("c"), py::arg("region") = py::none(),
        py::arg("step") = 0.6,
        "Candidates one step from c within a refinement region (all four when None).");
}

void def_upper_treble_variations(py::module_& m) {
  m.def("upper_treble_variations", &upper_treble_variations, py::arg("c"), py::arg("step") = 0.65,
        "Up to four candidates that move the upper treble of c.");
}

const Definition exploration_pool_def("exploration_pool", &def_exploration_pool);
const Definition opening_bank_def("opening_bank", &def_opening_bank);
const Definition pool_def("pool", &def_pool);
const Definition variations_def("variations", &def_variations);
const Definition targeted_variations_def("targeted_variations", &def_targeted_variations);
const Definition upper_treble_variations_def("upper_treble_variations",
                                             &def_upper_treble_variations);

}  // namespace

}  // namespace corvane::learner
