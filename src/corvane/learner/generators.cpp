/*
 * Builds lists of EQ candidates, each made by candidate() from Band objects or band dicts. The
 * candidates come from four sources: a fixed 24-entry exploration pool; an opening bank grown from
 * that pool by repeatedly taking the argmax of NearestChosen's scores; a merged pool of every
 * candidate a state holds, one per id; and local variations of one candidate. Those variations
 * move each band's gain, frequency or q by one step, remove a band, or add new peaks or treble
 * shelves. Every public function is added to the module through a file-scope Definition.
 */
#include "generators.h"

#include "deep_copy.h"
#include "numpy_exact.h"

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::learner {

namespace {

// One single-band exploration direction: centre frequency in Hz, filter type text, q, and the
// reason text given to its candidates.
struct Axis {
  int frequency;
  const char* type;
  double q;
  const char* name;
};

// Each axis yields two pool candidates, one at +3 and one at -3 gain.
constexpr std::array<Axis, 7> kAxes{{
    {55, "LS", 0.707, "deep bass"},
    {120, "PK", 0.85, "punch"},
    {140, "LS", 0.707, "broad bass"},
    {300, "PK", 0.75, "body"},
    {900, "PK", 0.7, "midrange"},
    {2600, "PK", 0.7, "presence"},
    {9000, "HS", 0.707, "air"},
}};

// One band of an interaction: an index into kAxes and a gain taken from the table.
struct Term {
  std::size_t axis;
  int gain;
};

// Each interaction adds two kAxes bands at their own frequency, type and q. The first entry gives
// a broad bass shelf at 140 Hz with +2 and an air shelf at 9000 Hz with +2.
constexpr std::array<std::array<Term, 2>, 7> kInteractions{{
    {{{2, 2}, {6, 2}}},
    {{{2, 2}, {6, -2}}},
    {{{0, 2}, {3, -2}}},
    {{{1, 2}, {5, -2}}},
    {{{2, 2}, {5, 2}}},
    {{{3, 2}, {6, 2}}},
    {{{2, -2}, {6, 2}}},
}};

// Each tilt candidate puts an LS and an HS band at every one of these eight frequencies, giving 16
// bands.
constexpr std::array<int, 8> kTiltFrequencies{63, 125, 250, 500, 1000, 2000, 4000, 8000};
// 1 flat candidate + 2 tilts + 7 axes x 2 signs + 7 interactions = 24.
constexpr std::size_t kExplorationSize = 24;

struct Move {
  const char* key;
  // op picks the pair of moved values; low and high bound the clipped result.
  char op;        // '-': value - step, value + step; '/': value / factor, value * factor
  double factor;  // unused for '-'
  double low;
  double high;
};

// Gain moves by ±step within [-6, 6], frequency by /1.24 and x1.24 within [20, 18000], and q by
// /0.8 and x0.8 within [0.35, 4]. For example, q 0.707 becomes about 0.884 and 0.566.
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

// Frequency bounds in Hz for targeted_variations, addressed by name.
constexpr std::array<Region, 4> kRegions{{
    {"bass", 45, 160},
    {"body", 200, 900},
    {"presence", 1200, 5000},
    {"air", 6000, 14000},
}};

// Each targeted frequency is tried at all three q values.
constexpr std::array<double, 3> kTargetedQ{0.9, 2.0, 3.5};
constexpr std::array<int, 2> kTrebleFrequencies{7000, 11000};
// Tried from largest to smallest; the first scale that leaves the existing bands unchanged is
// kept.
constexpr std::array<double, 3> kTrebleScales{1.0, 0.5, 0.25};

// Without a type argument, the Band class chooses its own default type.
py::object band(py::object frequency, py::object gain, py::object q) {
  return band_class()(std::move(frequency), std::move(gain), std::move(q));
}

py::object band(py::object frequency, py::object gain, py::object q, const char* type) {
  return band_class()(std::move(frequency), std::move(gain), std::move(q), py::str(type));
}

// A one-item list, so that a single band or candidate can be joined to a list with Python's +.
py::list one(const py::object& item) {
  py::list l;
  l.append(item);
  return l;
}

// numpy.clip of one number followed by float().
double clip(double value, double low, double high) {
  // For example, clip(7.0, -6, 6) gives 6 and clip(-0.4, -6, 6) gives -0.4.
  if (std::isnan(value)) return value;
  return value < low ? low : (value > high ? high : value);
}

py::object plus(const py::object& v) {
  // Applies unary + through the Python number protocol, so the positive gain is made the same way
  // as -step.
  PyObject* r = PyNumber_Positive(v.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

// ---- shared helpers ----

py::list unique_by_id(const py::handle& values) {
  // Each value must be indexable by "id", and the ids must be hashable because they are dict keys.
  py::dict kept;
  for (py::handle v : values) kept[v["id"]] = v;
  py::list out;
  for (auto item : kept) out.append(item.second);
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

// ---- generators ----

py::list exploration_pool() {
  // The order is fixed: the flat candidate with no bands, then two tilts, then the axes, then the
  // interactions. opening_bank relies on positions 0 to 2.
  py::list bank;
  bank.append(candidate(py::list(), py::str("fixed foundation")));
  for (int sign : {-1, 1}) {
    py::list bands;
    for (int f : kTiltFrequencies) {
      // With sign -1, the LS bands get +0.3 and the HS bands -0.3; with sign +1, the reverse.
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
  // Any change to the tables above that alters the count raises AssertionError here.
  if (py::len(bank) != kExplorationSize) {
    PyErr_SetString(PyExc_AssertionError, "exploration pool must hold 24 candidates");
    throw py::error_already_set();
  }
  return bank;
}

// Positions 0, 1 and 2 (flat and both tilts) are always picked first. The adopted candidate comes
// next when its id falls elsewhere, and the remaining picks go greedily by nearest.nearest().
py::list opening_bank(const py::object& adopted) {
  py::list values = exploration_pool();
  if (!adopted.is_none()) values.append(adopted);
  // An adopted candidate that shares an id with a pool entry keeps that entry's position but
  // replaces its object.
  const py::list kept = unique_by_id(values);
  const py::list ids = ids_of(kept);
  const CurveRows rows = curve_rows(kept);

  std::vector<std::size_t> chosen{0, 1, 2};
  if (!adopted.is_none()) {
    // If the adopted id sits at position 0, 1 or 2, it is already chosen and is not added twice.
    const std::size_t p = index_of(ids, adopted["id"]);
    bool seen = false;
    for (std::size_t c : chosen) seen = seen || c == p;
    if (!seen) chosen.push_back(p);
  }

  NearestChosen nearest(rows);
  for (std::size_t c : chosen) nearest.add(c);
  // The bank stops at kMaxMenu, or sooner when fewer distinct candidates exist.
  const std::size_t target = std::min(kMaxMenu, rows.count);
  while (chosen.size() < target) {
    std::vector<double> d = nearest.nearest();
    // Already chosen positions are masked with -infinity so the argmax can never pick them again.
    for (std::size_t c : chosen) d[c] = -std::numeric_limits<double>::infinity();
    const std::size_t pick = numpy_argmax(d);
    chosen.push_back(pick);
    nearest.add(pick);
  }
  return deep_copies(kept, chosen);
}

py::list legacy_pool(const py::object& state) {
  // Python + joins the lists, so state["bank"] must be a list. The order is pool, bank, selected,
  // alternatives (empty when absent), then each event's heard candidates; unique_by_id keeps the
  // first position of each id.
  py::object values = py::object(exploration_pool()) + state["bank"];
  values = values + one(state["selected"]);
  values = values + state.attr("get")("alternatives", py::list());
  for (py::handle event : state["events"]) values.attr("extend")(event["heard_candidates"]);
  return unique_by_id(values);
}

// Each band gives 3 moves x 2 values plus one removal, 7 candidates in all. Below
// kGeneratorBandLimit, 7 frequencies x 2 gains are added as well, so 2 bands give 14 + 14 = 28
// candidates. Every change is made on a deep copy of the bands, so c is left as it was.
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
        // The moved value is converted to a Python float before clipping. The band therefore
        // stores a plain float even when the original was an int.
        const double written = clip(py::float_(v).cast<double>(), move.low, move.high);
        py::object clone = deep_copy(bands);
        clone[py::int_(i)][move.key] = py::float_(written);
        out.append(candidate(clone, py::str(reason)));
      }
    }
    // The bands list without band i; for a single band this is an empty list.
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
  // A candidate that is already full gets ordinary variations instead, which move or remove bands
  // but add none.
  if (py::len(bands) >= kGeneratorBandLimit) return variations(c, step);

  const py::object geomspace = module_global("numpy").attr("geomspace");
  py::list out;
  for (py::handle range : regions) {
    const py::object frequencies = geomspace(range[py::int_(0)], range[py::int_(1)], 4);
    for (py::handle f : frequencies) {
      // float(f): a Python float, not NumPy's float64 subclass
      const double value = PyFloat_AsDouble(f.ptr());
      // -1.0 is also a valid frequency value, so only a pending Python error marks a failed
      // conversion.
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

// Returns at most four candidates: one per treble frequency and sign, each at the first scale
// whose result keeps the existing bands. A pair for which no scale keeps them adds nothing.
py::list upper_treble_variations(const py::object& c, const py::object& step) {
  py::list out;
  const py::object bands = c["bands"];
  if (py::len(bands) >= kGeneratorBandLimit) return out;
  // The base bands are taken in the form candidate() gives them, so they compare like for like
  // with the bands of the made candidate.
  const py::list base = candidate(bands, py::str("generated"))["bands"];
  const auto base_len = static_cast<py::ssize_t>(py::len(base));
  for (int frequency : kTrebleFrequencies) {
    for (int sign : {-1, 1}) {
      for (double scale : kTrebleScales) {
        // With the default step of 0.65, the tried gains are ±0.65, ±0.325 and ±0.1625.
        const py::object gain = py::int_(sign) * step * py::float_(scale);
        const py::object added =
            base + one(band(py::int_(frequency), gain, py::float_(0.707), "HS").attr("to_dict")());
        py::dict made = candidate(added, py::str("independent upper treble challenge"));
        const py::object head = made["bands"][py::slice(0, base_len, 1)];
        // The added shelf counts only if the made candidate's leading bands still equal the base;
        // otherwise the next, smaller scale is tried.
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

// Each Definition hands its definer to the module body, which adds the public name.
const Definition exploration_pool_def("exploration_pool", &def_exploration_pool);
const Definition opening_bank_def("opening_bank", &def_opening_bank);
const Definition pool_def("pool", &def_pool);
const Definition variations_def("variations", &def_variations);
const Definition targeted_variations_def("targeted_variations", &def_targeted_variations);
const Definition upper_treble_variations_def("upper_treble_variations",
                                             &def_upper_treble_variations);

}  // namespace

}  // namespace corvane::learner
