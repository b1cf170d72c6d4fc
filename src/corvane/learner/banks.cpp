/*
 * Builds the preference learner's model-driven questions from a state mapping. focused_bank
 * gathers variations of the incumbent, the selection and the first two alternatives, ranks them
 * with the model, fixes a few picks and then fills the bank greedily with promising candidates
 * kept apart from one another. narrowing_count sizes the next bank by whether the last winner led
 * every other heard candidate by at least one standard deviation under the model. detail_pair
 * pairs the incumbent with one scored challenger. Each public function holds a FeatureMemo for its
 * whole call, and each Definition at the end pairs an exported name with the function that
 * registers it.
 */
#include "banks.h"

#include "deep_copy.h"
#include "generators.h"
#include "numpy_exact.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::learner {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// PyObject_RichCompareBool gives -1 on error, and the pending Python exception is rethrown.
bool compare(const py::handle& a, const py::handle& b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool at_least(const py::handle& count, long bound) {
  return compare(count, py::int_(bound), Py_GE);
}

// Appends each item of any iterable; callers move the growing list back in and keep the result.
py::list concat(py::list out, const py::handle& items) {
  for (py::handle item : items) out.append(item);
  return out;
}

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Converts any array-like to a contiguous float64 copy; a result that is not 1-D or has a
// different length raises ValueError naming `what`, before any indexing by candidate position.
std::vector<double> to_vector(const py::handle& values, std::size_t expected, const char* what) {
  Vector a = Vector::ensure(values);
  if (!a) throw py::error_already_set();
  if (a.ndim() != 1 || static_cast<std::size_t>(a.size()) != expected) {
    throw py::value_error(std::string(what) + " must hold one value per candidate");
  }
  return std::vector<double>(a.data(), a.data() + a.size());
}

// Per-candidate mean score and uncertainty (used through its square root), indexed like the list
// given to rank.
struct Scores {
  std::vector<double> score;
  std::vector<double> var;
};

// rank(state, candidates, model) through the module's dispatcher.
Scores ranked(const py::object& state, const py::list& candidates, const py::object& model) {
  // rank must return a two-item sequence, and each item must hold one value per candidate.
  const py::object result = rank(state, candidates, model);
  const py::sequence pair = py::reinterpret_borrow<py::sequence>(result);
  if (py::len(pair) != 2) throw py::value_error("rank must give a score and an uncertainty");
  const std::size_t n = py::len(candidates);
  return {to_vector(pair[0], n, "score"), to_vector(pair[1], n, "uncertainty")};
}

// A falsy stored model (None, empty) is replaced by fit(state) for this call only; nothing is
// written back into state.
py::object model_of(const py::object& state) {
  py::object model = state["model"];
  if (!truthy(model)) model = fit(state);
  return model;
}

// dict.get returns pass_incumbent whenever the key is present, even if its value is None; selected
// is used only when the key is absent.
py::object incumbent_of(const py::object& state) {
  const py::object selected = state["selected"];
  return state.attr("get")("pass_incumbent", selected);
}

// Drops repeats by a linear scan and keeps first-seen order.
void add_unique(std::vector<std::size_t>& chosen, std::size_t position) {
  for (std::size_t c : chosen)
    if (c == position) return;
  chosen.push_back(position);
}

// Context used when the caller gives none, with the same keys context() builds: track, level and
// three zero audio features.
py::dict default_context() {
  py::dict ctx;
  ctx["track"] = "unknown";
  ctx["level"] = "comfortable";
  py::list audio;
  for (int i = 0; i < 3; ++i) audio.append(0);
  ctx["audio"] = audio;
  return ctx;
}

}  // namespace

py::list focused_bank(const py::object& state, const py::object& count) {
  const FeatureMemo memo;  // a fit and the ranking share their curve sums
  const py::object incumbent = incumbent_of(state);
  const py::object model = model_of(state);
  py::list gathered = concat(py::list(), module_global("pool")(state));

  py::list fixed_seeds;
  fixed_seeds.append(incumbent);
  fixed_seeds.append(state["selected"]);
  // At most the first two alternatives join the seeds; slicing tolerates a shorter list.
  const py::object seeds = fixed_seeds + state["alternatives"][py::slice(0, 2, 1)];
  // Example: a count of 8 gives variation step 0.65 and treble step 1.2; a count of 12 or more
  // gives 1.2 for both; below 6 both are 0.65.
  const py::float_ variation_step(at_least(count, 12) ? 1.2 : 0.65);
  const py::float_ treble_step(at_least(count, 6) ? 1.2 : 0.65);
  for (py::handle seed : seeds) {
    const py::object s = py::reinterpret_borrow<py::object>(seed);
    gathered = concat(std::move(gathered), variations(s, variation_step));
    gathered = concat(std::move(gathered), upper_treble_variations(s, treble_step));
  }

  // n and every index below refer to this list.
  const py::list candidates = unique_by_id(gathered);
  const std::size_t n = py::len(candidates);
  Scores scores = ranked(state, candidates, model);
  const CurveRows rows = curve_rows(candidates);
  const py::list ids = ids_of(candidates);

  // Penalise distance from the incumbent, up to 8 units.
  const std::vector<double> anchor = curve_of(incumbent);
  // The incumbent's curve must have the same width as every candidate row.
  if (anchor.size() != rows.width) throw py::value_error("curve vectors must have the same shape");
  std::vector<double>& score = scores.score;
  for (std::size_t i = 0; i < n; ++i)
    score[i] = score[i] - 0.035 * numpy_min(distance(rows.row(i), anchor.data(), rows.width), 8.0);
  std::vector<double> promise(n);  // score + 0.045 sqrt(var)
  // Example: score 0.5 with var 0.04 gives 0.5 + 0.045 * 0.2 = 0.509.
  for (std::size_t i = 0; i < n; ++i) promise[i] = score[i] + 0.045 * std::sqrt(scores.var[i]);

  std::vector<std::size_t> chosen;
  // The first fixed picks, by position in ids: the candidate with no bands, then the incumbent.
  add_unique(chosen, index_of(ids, candidate(py::list())["id"]));
  add_unique(chosen, index_of(ids, incumbent["id"]));

  const py::list pool = exploration_pool();
  // Python's remainder with a positive divisor lies in 0..22 even for a negative block, so the
  // pool entry is one of 1..23 and moves by 7 per block. Example: block 5 gives 35 mod 23 = 12, so
  // entry 13 is used.
  const py::object block_term = py::reinterpret_steal<py::object>(
      PyNumber_Remainder((py::int_(7) * state["block"]).ptr(), py::int_(23).ptr()));
  if (!block_term) throw py::error_already_set();
  const py::object global_candidate = pool[py::int_(1) + block_term];
  if (at_least(count, 4)) add_unique(chosen, index_of(ids, global_candidate["id"]));

  // From a count of 6, each sign of the last band's gain adds the matching treble variation of the
  // incumbent with the highest promise, if it is among the candidates. A zero gain matches neither
  // sign. These are pushed without the uniqueness check, so repeats are removed right after.
  if (at_least(count, 6)) {
    const py::list air = upper_treble_variations(incumbent, py::float_(1.2));
    for (int direction : {-1, 1}) {
      std::vector<std::size_t> positions;
      std::vector<double> values;
      for (py::handle option : air) {
        const py::object last_gain = option["bands"][py::int_(-1)]["gain"];
        if (!compare(last_gain * py::int_(direction), py::int_(0), Py_GT)) continue;
        if (!ids.contains(option["id"])) continue;
        const std::size_t p = index_of(ids, option["id"]);
        positions.push_back(p);
        values.push_back(promise[p]);
      }
      if (!positions.empty()) chosen.push_back(positions[numpy_argmax(values)]);
    }
    std::vector<std::size_t> unique;
    for (std::size_t c : chosen) add_unique(unique, c);
    chosen = std::move(unique);
  }

  // Greedy fill: promising, uncertain and far from what is chosen; never a near-duplicate.
  NearestChosen nearest(rows);
  for (std::size_t c : chosen) nearest.add(c);
  // Stops at count picks, at n picks, or when no candidate is left with a finite acquisition.
  while (chosen.size() < n && compare(py::int_(chosen.size()), count, Py_LT)) {
    const std::vector<double>& d = nearest.nearest();
    std::vector<double> acquisition(n);
    // Example: promise 0.4 at distance 10 scores 0.4 + 0.015 * 4 = 0.46; the distance bonus is
    // capped at 4.
    for (std::size_t i = 0; i < n; ++i) acquisition[i] = promise[i] + 0.015 * numpy_min(d[i], 4.0);
    for (std::size_t c : chosen) acquisition[c] = kMinusInfinity;
    for (std::size_t i = 0; i < n; ++i)
      if (d[i] < 0.08) acquisition[i] = kMinusInfinity;
    bool any_finite = false;
    for (double a : acquisition) any_finite = any_finite || std::isfinite(a);
    // When every entry is -inf, argmax would return an excluded candidate, so the fill ends here.
    if (!any_finite) break;
    const std::size_t pick = numpy_argmax(acquisition);
    chosen.push_back(pick);
    nearest.add(pick);
  }
  // The chosen candidates, in the order they were picked.
  return deep_copies(candidates, chosen);
}

// Phase "broad" chooses between 6 and 8, any other phase between 3 and 4. The larger count is
// returned unless the latest event is a "winner" answer and the state holds a truthy model. In
// that case the winner's feature row is contrasted with every other heard row, giving a mean w·c
// and a spread sqrt(cᵀΣc), and the smaller count is returned only when each lead mean/spread is at
// least 1. Example: mean 0.3 and quad 0.04 give a spread of 0.2 and a lead of 1.5, which is clear.
py::object narrowing_count(const py::object& state) {
  const bool broad = equal(state["phase"], py::str("broad"));
  const long low = broad ? 6 : 3;
  const long high = broad ? 8 : 4;
  const py::object events = state["events"];
  const py::object recent =
      truthy(events) ? py::object(events[py::int_(-1)]) : py::object(py::none());
  if (!truthy(recent) || not_equal(recent["response"], py::str("winner")) ||
      !truthy(state.attr("get")("model"))) {
    return py::int_(high);
  }
  const py::object heard = recent["heard_candidates"];
  const Vector phi = Vector::ensure(features(heard, recent["context"]));
  if (!phi) throw py::error_already_set();

  const py::object winner_id = recent["winner"];
  std::size_t winner = 0;
  bool found = false;
  for (py::handle c : heard) {
    if (equal(c["id"], winner_id)) {
      found = true;
      break;
    }
    ++winner;
  }
  // A winner id that matches no heard candidate raises StopIteration.
  if (!found) throw py::stop_iteration();

  const py::object model = state["model"];
  const Vector w = Vector::ensure(model["weights"]);
  const Vector cov = Vector::ensure(model["covariance"]);
  if (!w || !cov) throw py::error_already_set();
  const auto rows = static_cast<std::size_t>(phi.shape(0));
  // A 1-D feature result gives width 0, which only an empty weight vector and a 0x0 covariance
  // match.
  const auto width = static_cast<std::size_t>(phi.ndim() == 2 ? phi.shape(1) : 0);
  if (w.ndim() != 1 || static_cast<std::size_t>(w.size()) != width || cov.ndim() != 2 ||
      static_cast<std::size_t>(cov.shape(0)) != width ||
      static_cast<std::size_t>(cov.shape(1)) != width) {
    throw py::value_error("model weights and covariance do not match the feature rows");
  }

  bool any = false;
  bool clear = true;
  std::vector<double> contrast(width);
  for (std::size_t r = 0; r < rows; ++r) {
    // When the winner is the only heard row, `any` stays false and the larger count is returned.
    if (r == winner) continue;
    any = true;
    for (std::size_t k = 0; k < width; ++k) contrast[k] = phi.at(winner, k) - phi.at(r, k);
    double mean = 0.0;
    for (std::size_t k = 0; k < width; ++k) mean += contrast[k] * w.at(k);
    double quad = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
      double row = 0.0;
      for (std::size_t k = 0; k < width; ++k) row += cov.at(j, k) * contrast[k];
      quad += contrast[j] * row;
    }
    // quad is floored at 1e-12, so a zero contrast gives a spread of 1e-6 and not a division by
    // zero; a NaN quad passes through and makes the lead NaN.
    const double spread = std::sqrt(std::isnan(quad) ? quad : std::max(quad, 1e-12));
    const double lead = mean / spread;
    if (!(lead >= 1.0)) clear = false;  // a NaN lead is no clear win
  }
  return py::int_(any && clear ? low : high);
}

namespace {

// Answers of the A/B refinement so far; they pace its exploration and its step.
std::size_t detail_answers(const py::object& events) {
  std::size_t n = 0;
  // Events without a phase give None, which never equals "detail".
  for (py::handle e : events)
    if (equal(e.attr("get")("phase"), py::str("detail"))) ++n;
  return n;
}

// Every seventh refinement question outside a focused refinement leaves the
// model's neighbourhood: the incumbent against the next exploration-pool entry.
py::list exploration_pair(const py::object& incumbent, std::size_t n) {
  py::list options;
  const py::object incumbent_id = incumbent["id"];
  for (py::handle entry : exploration_pool())
    if (not_equal(entry["id"], incumbent_id)) options.append(entry);
  py::list pair;
  pair.append(incumbent);
  // Example: n = 6 takes option 0, n = 13 option 1, n = 20 option 2, wrapping around the options
  // list.
  pair.append(options[(n / 7) % py::len(options)]);
  return pair;
}

// "Inaudible" answers given for the same track at the same level as `ctx`: the
// differences the listener could not hear in this situation.
std::vector<py::object> inaudible_here(const py::object& events, const py::object& ctx,
                                       bool has_ctx) {
  std::vector<py::object> inaudible;
  for (py::handle e : events) {
    // Without a context nothing matches, so the list stays empty.
    if (!equal(e["response"], py::str("inaudible")) || !has_ctx) continue;
    const py::object heard_ctx = e["context"];
    if (!equal(heard_ctx["track"], ctx["track"])) continue;
    if (!equal(heard_ctx["level"], ctx["level"])) continue;
    inaudible.push_back(py::reinterpret_borrow<py::object>(e));
  }
  return inaudible;
}

// Variation size: shrinks as answers accumulate, never below 0.2, and at least
// 1 once a difference went unheard here, so that the next one can be heard.
double variation_step(std::size_t n, bool unheard_here) {
  // Example: n = 0 gives 0.65, n = 50 gives 0.325, and n = 150 gives 0.1625, which is raised to
  // 0.2.
  double step = 0.65 / (1.0 + static_cast<double>(n) / 50.0);
  if (!(step > 0.2)) step = 0.2;
  if (unheard_here && 1.0 > step) step = 1.0;
  return step;
}

// Variations of the incumbent (only in the focused region during a focused
// refinement), the incumbent itself left out.
py::list challengers(const py::object& incumbent, const py::object& focus, double step) {
  const py::float_ step_value(step);
  py::list generated;
  // A focus limits generation to targeted variations in its region; otherwise three generators are
  // joined, with the targeted one given no region.
  if (truthy(focus)) {
    generated = targeted_variations(incumbent, focus["region"], step_value);
  } else {
    generated = concat(std::move(generated), variations(incumbent, step_value));
    generated = concat(std::move(generated), upper_treble_variations(incumbent, step_value));
    generated =
        concat(std::move(generated), targeted_variations(incumbent, py::none(), step_value));
  }
  py::list options;
  const py::object incumbent_id = incumbent["id"];
  for (py::handle o : generated)
    if (not_equal(o["id"], incumbent_id)) options.append(o);
  return options;
}

// Ids heard in the last five answers.
py::set recently_heard(const py::object& events) {
  py::set recent;
  const std::size_t total = py::len(events);
  // With five events or fewer, every event is read.
  const std::size_t first = total > 5 ? total - 5 : 0;
  for (std::size_t i = first; i < total; ++i)
    for (py::handle c : events[py::int_(i)]["heard_candidates"]) recent.add(c["id"]);
  return recent;
}

// Model rank plus the information the answer would bring, less a little for
// what was just heard, so the refinement keeps moving.
std::vector<double> challenger_scores(const py::object& state, const py::object& events,
                                      const py::object& incumbent, const py::list& options,
                                      const py::object& ctx_in, bool has_ctx) {
  const py::object model = model_of(state);
  Scores scores = ranked(state, options, model);
  const std::size_t count = py::len(options);
  const py::set recent = recently_heard(events);
  // Example: score 0.3, gain 0.5 and a recent hearing give 0.3 + 0.11 - 0.08 = 0.33.
  const py::object ctx = has_ctx ? ctx_in : py::object(default_context());
  const std::vector<double> gain =
      to_vector(information_gain(model, incumbent, options, ctx), count, "information gain");
  std::vector<double>& score = scores.score;
  for (std::size_t i = 0; i < count; ++i) score[i] = score[i] + 0.22 * gain[i];
  for (std::size_t i = 0; i < count; ++i)
    if (recent.contains(options[i]["id"])) score[i] = score[i] - 0.08;
  return std::move(score);
}

// Lowers the score of every challenger whose difference from the incumbent runs
// along (and is no larger than 1.25 times) a contrast that one of the last
// eight inaudible answers could not hear: asking it again would waste a question.
void avoid_unheard_contrasts(const py::object& incumbent, const py::list& options,
                             const std::vector<py::object>& inaudible, std::vector<double>& score) {
  // Only the last eight inaudible answers count; with none, the scores are left as they are.
  const std::size_t tail = inaudible.size() > 8 ? inaudible.size() - 8 : 0;
  if (tail == inaudible.size()) return;
  const std::size_t count = py::len(options);
  const CurveRows rows = curve_rows(options);
  const std::vector<double> base = curve_of(incumbent);
  if (base.size() != rows.width) throw py::value_error("curve vectors must have the same shape");
  const std::size_t width = rows.width;
  std::vector<double> differences(count * width);
  std::vector<double> norms(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < width; ++k) differences[i * width + k] = rows.row(i)[k] - base[k];
    norms[i] = norm(&differences[i * width], width);
  }
  for (std::size_t e = tail; e < inaudible.size(); ++e) {
    const py::object heard = inaudible[e]["heard_candidates"];
    if (py::len(heard) != 2) continue;
    const std::vector<double> a = curve_of(heard[py::int_(0)]);
    const std::vector<double> b = curve_of(heard[py::int_(1)]);
    if (a.size() != width || b.size() != width)
      throw py::value_error("curve vectors must have the same shape");
    std::vector<double> contrast(width);
    for (std::size_t k = 0; k < width; ++k) contrast[k] = a[k] - b[k];
    const double length = norm(contrast.data(), width);
    // A near-zero contrast has no direction to compare against and is skipped.
    if (length < 1e-8) continue;
    for (std::size_t i = 0; i < count; ++i) {
      double dot = 0.0;
      for (std::size_t k = 0; k < width; ++k) dot += differences[i * width + k] * contrast[k];
      // Absolute cosine, so a difference running opposite to the contrast counts as well. Example:
      // for a contrast of length 1, a parallel difference of norm 1.2 loses 0.2, while one of norm
      // 1.3 is kept. Each matching answer subtracts again.
      const double similarity = std::fabs(dot) / (std::max(norms[i], 1e-8) * length);
      if (similarity > 0.85 && norms[i] <= 1.25 * length) score[i] = score[i] - 0.2;
    }
  }
}

}  // namespace

py::list detail_pair(const py::object& state, const py::object& ctx_in) {
  const FeatureMemo memo;  // the ranking and the information gain share their curve sums
  const py::object incumbent = incumbent_of(state);
  const py::object events = state["events"];
  const std::size_t n = detail_answers(events);
  const py::object focus = state.attr("get")("focus_refinement");
  // n counts earlier detail answers, so the 7th, 14th, … question takes the exploration pair and
  // skips scoring.
  if (n % 7 == 6 && !truthy(focus)) return exploration_pair(incumbent, n);

  const bool has_ctx = truthy(ctx_in);
  const std::vector<py::object> inaudible = inaudible_here(events, ctx_in, has_ctx);
  const py::list options = challengers(incumbent, focus, variation_step(n, !inaudible.empty()));
  std::vector<double> score = challenger_scores(state, events, incumbent, options, ctx_in, has_ctx);
  avoid_unheard_contrasts(incumbent, options, inaudible, score);

  py::list pair;
  pair.append(incumbent);
  pair.append(options[numpy_argmax(score)]);
  return pair;
}

namespace {

// Registers the Python-facing wrappers; the docstrings restate each function's result.
void def_focused_bank(py::module_& m) {
  m.def("focused_bank", &focused_bank, py::arg("state"), py::arg("count"),
        "A bank of about count candidates chosen by the model.");
}

void def_narrowing_count(py::module_& m) {
  m.def("narrowing_count", &narrowing_count, py::arg("state"),
        "The size of the next phase's bank (6 or 8 after broad, else 3 or 4).");
}

void def_detail_pair(py::module_& m) {
  m.def("detail_pair", &detail_pair, py::arg("state"), py::arg("ctx") = py::none(),
        "The A/B pair [incumbent, challenger] of a detail question.");
}

// Each Definition pairs an exported name with its registration function.
const Definition focused_bank_def("focused_bank", &def_focused_bank);
const Definition narrowing_count_def("narrowing_count", &def_narrowing_count);
const Definition detail_pair_def("detail_pair", &def_detail_pair);

}  // namespace

}  // namespace corvane::learner
