// The preference model: a linear utility over the feature map, fitted as a MAP
// estimate under a lapse-logit choice model, with a Fisher covariance.
#include "learner.h"
#include "model.h"

#include "common/vector_clones.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::learner {

namespace {

constexpr int kF = kFeatureCount;
// legacy_rank sums these leading features once and reuses that share for every context.
constexpr size_t kFirstPart = 48;  // features of the curve alone, the same in every context

py::object get_item(py::handle mapping, const char* key) {
  PyObject* value = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

bool equals(py::handle a, const char* text) { return equal(a, py::str(text)); }

// identity([event["context"], sorted ids of the heard candidates])
std::string repetition_key(py::handle event) {
  py::list ids;
  for (py::handle c : get_item(event, "heard_candidates")) ids.append(get_item(c, "id"));
  if (PyList_Sort(ids.ptr()) != 0) throw py::error_already_set();
  py::list key;
  key.append(get_item(event, "context"));
  key.append(ids);
  return identity(key);
}

// Converts any array-like to contiguous float64, so minimize's arrays and plain lists both pass.
// Anything not one-dimensional with kF entries is rejected.
py::array_t<double> as_vector(py::handle x) {
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(x);
  if (!a) throw py::error_already_set();
  if (a.ndim() != 1 || a.shape(0) != kF) {
    throw py::value_error("the weight vector must hold 112 numbers");
  }
  return a;
}

const char* const kNotFinished =
    "The EQ calculation did not finish. Your choices and previous result are saved.";
const char* const kAnotherAttempt =
    "The EQ calculation needs another attempt. Your choices and previous result are saved.";

}  // namespace

// ---- Objective ----------------------------------------------------------------------

double Objective::evaluate(const double* w, double* gradient) const {
  const std::vector<double> probabilities = choice_probabilities(w);
  double value = 0.0;
  for (int j = 0; j < kF; ++j) value += (0.5 * w[j]) * w[j];
  for (int j = 0; j < kF; ++j) gradient[j] = w[j];

  std::vector<double> u;
  std::vector<double> mean(kF);
  std::vector<double> centered;
  std::vector<double> acc(kF);
  for (const Comparison& row : rows) {
    const int m = row.options;
    const double* phi = row.phi.data();
    if (row.equal) {
      // An equal row penalises spread among the heard options: u_r = (phi_r - mean)·w, adding
      // weight * 0.125 * sum(u^2) / m. Its gradient is weight * 0.25 / m * sum(centered_r * u_r).
      std::fill(mean.begin(), mean.end(), 0.0);
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) mean[j] += phi[r * kF + j];
      for (int j = 0; j < kF; ++j) mean[j] /= m;
      centered.resize(static_cast<size_t>(m) * kF);
      u.assign(static_cast<size_t>(m), 0.0);
      for (int r = 0; r < m; ++r) {
        double v = 0.0;
        for (int j = 0; j < kF; ++j) {
          const double c = phi[r * kF + j] - mean[j];
          centered[static_cast<size_t>(r) * kF + j] = c;
          v += c * w[j];
        }
        u[r] = v;
      }
      double vv = 0.0;
      for (int r = 0; r < m; ++r) vv += u[r] * u[r];
      value += row.weight * 0.125 * vv / m;
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) acc[j] += centered[static_cast<size_t>(r) * kF + j] * u[r];
      const double scale = row.weight * 0.25;
      for (int j = 0; j < kF; ++j) gradient[j] += scale * acc[j] / m;
    } else {
      const double* prob = probabilities.data() + row.offset;
      const double chosen = prob[row.winner];
      // The lapse mixes the softmax with a uniform pick: observed = 0.9p + 0.1/m. For m = 2 and p
      // = 0, observed is 0.05, so the log stays finite. For p = 0.5, observed is 0.5 and factor is
      // 0.9.
      const double observed = 0.9 * chosen + 0.1 / m;
      const double factor = 0.9 * chosen / observed;
      value -= row.weight * std::log(observed);
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) acc[j] += phi[r * kF + j] * prob[r];
      const double scale = row.weight * factor;
      const double* win = phi + row.winner * kF;
      // -d log(observed)/dw = factor * (sum_r p_r phi_r - phi_winner), because dp/dw =
      // p(phi_winner - sum_r p_r phi_r).
      for (int j = 0; j < kF; ++j) gradient[j] += scale * (acc[j] - win[j]);
    }
  }
  return value;
}

void Objective::add(Comparison row) {
  // Only winner rows get a slice of the flat probability array. Winner rows with 3, 2 and 3
  // options at row indices 0, 1 and 2 get offsets 0, 3 and 5, choice_count_ becomes 8, and groups_
  // maps 2 to {1} and 3 to {0, 2}.
  if (!row.equal) {
    row.offset = choice_count_;
    choice_count_ += static_cast<size_t>(row.options);
    groups_[row.options].push_back(rows.size());
  }
  rows.push_back(std::move(row));
}

// softmax(phi w) of every "winner" row, through scipy.special.softmax: one call per
// option count, the rows of that count stacked.
std::vector<double> Objective::choice_probabilities(const double* w) const {
  // Rows with the same option count are stacked into one (rows, m) matrix and softmaxed along axis
  // 1 in a single SciPy call. Each row's slice is then copied back to its offset.
  std::vector<double> out(choice_count_);
  // With no winner rows, this returns an empty vector without importing or calling SciPy.
  if (groups_.empty()) return out;
  py::object softmax = module_global("special").attr("softmax");
  for (const auto& [m, members] : groups_) {
    py::array_t<double> utilities(
        {static_cast<py::ssize_t>(members.size()), static_cast<py::ssize_t>(m)});
    double* u = utilities.mutable_data();
    for (size_t i = 0; i < members.size(); ++i) {
      const Comparison& row = rows[members[i]];
      for (int r = 0; r < m; ++r) {
        double v = 0.0;
        for (int j = 0; j < kF; ++j) v += row.phi[static_cast<size_t>(r) * kF + j] * w[j];
        u[i * static_cast<size_t>(m) + r] = v;
      }
    }
    auto prob = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        softmax(utilities, py::arg("axis") = 1));
    if (!prob) throw py::error_already_set();
    const double* p = prob.data();
    for (size_t i = 0; i < members.size(); ++i) {
      const Comparison& row = rows[members[i]];
      std::copy(p + i * static_cast<size_t>(m), p + (i + 1) * static_cast<size_t>(m),
                out.begin() + static_cast<std::ptrdiff_t>(row.offset));
    }
  }
  return out;
}

// The information starts from the identity, the prior's curvature, and adds scale * z^T diag(u) z
// for each row. For equal rows, u is all ones and z is centred on the plain mean. For winner rows,
// u holds the softmax probabilities and z is centred on their weighted mean, giving the softmax
// covariance scaled by the lapse factor.
std::vector<double> Objective::fisher(const double* w) const {
  const std::vector<double> probabilities = choice_probabilities(w);
  std::vector<double> h(static_cast<size_t>(kF) * kF, 0.0);
  for (int j = 0; j < kF; ++j) h[static_cast<size_t>(j) * kF + j] = 1.0;
  std::vector<double> u;
  std::vector<double> mean(kF);
  std::vector<double> z;
  for (const Comparison& row : rows) {
    const int m = row.options;
    const double* phi = row.phi.data();
    std::fill(mean.begin(), mean.end(), 0.0);
    z.resize(static_cast<size_t>(m) * kF);
    double scale = 0.0;
    u.assign(static_cast<size_t>(m), 0.0);
    if (row.equal) {
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) mean[j] += phi[r * kF + j];
      for (int j = 0; j < kF; ++j) mean[j] /= m;
      scale = row.weight * 0.25 / m;
      std::fill(u.begin(), u.end(), 1.0);
    } else {
      std::copy(probabilities.begin() + static_cast<std::ptrdiff_t>(row.offset),
                probabilities.begin() + static_cast<std::ptrdiff_t>(row.offset) + m, u.begin());
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) mean[j] += u[r] * phi[r * kF + j];
      const double chosen = u[row.winner];
      const double observed = 0.9 * chosen + 0.1 / m;
      scale = row.weight * (0.9 * chosen / observed);
    }
    for (int r = 0; r < m; ++r)
      for (int j = 0; j < kF; ++j) z[static_cast<size_t>(r) * kF + j] = phi[r * kF + j] - mean[j];
    // h += scale * z^T diag(u) z, lower triangle only: the Cholesky factor
    // reads nothing else
    for (int r = 0; r < m; ++r) {
      const double* zr = z.data() + static_cast<size_t>(r) * kF;
      for (int a = 0; a < kF; ++a) {
        const double left = scale * (zr[a] * u[r]);
        double* ha = h.data() + static_cast<size_t>(a) * kF;
        for (int b = 0; b <= a; ++b) ha[b] += left * zr[b];
      }
    }
  }
  return h;
}

// ---- Rows ---------------------------------------------------------------------------

Objective comparison_rows(py::handle state) {
  // Two passes over the events. The first counts how often each repetition key occurs among winner
  // and equal events; the second builds one row per such event with at least two heard candidates.
  py::object events = get_item(state, "events");
  std::unordered_map<std::string, int> counts;
  std::vector<std::string> keys;  // of the counted events, in order
  for (py::handle event : events) {
    py::object response = get_item(event, "response");
    if (equals(response, "winner") || equals(response, "equal")) {
      keys.push_back(repetition_key(event));
      ++counts[keys.back()];
    }
  }

  Objective objective;
  size_t counted = 0;
  for (py::handle event : events) {
    py::object response = get_item(event, "response");
    const bool winner = equals(response, "winner");
    if (!winner && !equals(response, "equal")) continue;
    // keys was filled in this same order, and the index advances before the size check. Events
    // with fewer than two heard candidates therefore still count toward their key without
    // producing a row.
    const std::string& key = keys.at(counted++);
    py::object heard = get_item(event, "heard_candidates");
    if (py::len(heard) < 2) continue;
    Comparison row;
    if (builtin_features()) {
      py::object ctx = get_item(event, "context");
      FeatureRows rows(heard);  // FEATURES(heard, context), without the round trip
      row.options = static_cast<int>(rows.size());
      row.phi.resize(rows.size() * static_cast<size_t>(kF));
      rows.rows(ctx, row.phi.data());
    } else {
      auto phi = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
          features(heard, get_item(event, "context")));
      row.options = static_cast<int>(phi.shape(0));
      row.phi.assign(phi.data(), phi.data() + phi.size());
    }
    row.equal = !winner;
    // When the event's winner id matches no heard candidate, or is absent, the first heard
    // candidate stands as the winner.
    row.winner = 0;
    if (winner) {
      py::object chosen = py::reinterpret_borrow<py::object>(event).attr("get")("winner");
      int position = 0;
      for (py::handle c : heard) {
        if (equal(get_item(c, "id"), chosen)) {
          row.winner = position;
          break;
        }
        ++position;
      }
    }
    // Repeats share their weight: a key seen 4 times gives each row 0.5, so together they weigh 2
    // rather than 4.
    row.weight = 1.0 / std::sqrt(static_cast<double>(counts[key]));
    objective.add(std::move(row));
  }
  return objective;
}

// ---- fit ----------------------------------------------------------------------------

double Objective::data_weight() const {
  // The sum of row weights, for example 4 x 0.5 + 1 x 1.0 = 3 for one key seen four times and one
  // seen once.
  double total = 0.0;
  for (const Comparison& row : rows) total += row.weight;
  return total;
}

bool acceptable_gradient(double value, double gradient_norm, double data_weight) {
  if (!std::isfinite(value) || !std::isfinite(gradient_norm)) return false;
  return gradient_norm <= kGradientTolerance * std::max(1.0, data_weight);
}

// cov = solve(L^T, solve(L, I)) with L the lower Cholesky factor of the (lower
// triangle of the) information h: forward then back substitution, natively, so
// that the small 112 x 112 algebra never waits on a threaded BLAS. False when a
// pivot is not positive (or NaN).
bool inverse_by_cholesky(const std::vector<double>& h, std::vector<double>& cov) {
  const auto n = static_cast<size_t>(kF);
  std::vector<double> l(n * n, 0.0);
  for (size_t j = 0; j < n; ++j) {
    double d = h[j * n + j];
    for (size_t k = 0; k < j; ++k) d -= l[j * n + k] * l[j * n + k];
    // Written as !(d > 0) so that a NaN pivot fails along with zero and negative ones.
    if (!(d > 0.0)) return false;
    const double pivot = std::sqrt(d);
    l[j * n + j] = pivot;
    // Fills column j below the diagonal, using only columns already finished to its left.
    for (size_t i = j + 1; i < n; ++i) {
      double v = h[i * n + j];
      for (size_t k = 0; k < j; ++k) v -= l[i * n + k] * l[j * n + k];
      l[i * n + j] = v / pivot;
    }
  }
  // y = L^-1: row by row, every column at once.
  std::vector<double> y(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    double* yi = y.data() + i * n;
    yi[i] = 1.0;
    for (size_t k = 0; k < i; ++k) {
      const double f = l[i * n + k];
      const double* yk = y.data() + k * n;
      // L^-1 is lower triangular, so only columns up to k can be non-zero in row k.
      for (size_t c = 0; c <= k; ++c) yi[c] -= f * yk[c];
    }
    const double pivot = l[i * n + i];
    for (size_t c = 0; c <= i; ++c) yi[c] /= pivot;
  }
  // cov = L^-T y: from the last row up.
  cov.assign(n * n, 0.0);
  // Walks upward because row i needs rows i+1 to n-1 of cov to be final already.
  for (size_t i = n; i-- > 0;) {
    double* ci = cov.data() + i * n;
    std::copy(y.begin() + static_cast<std::ptrdiff_t>(i * n),
              y.begin() + static_cast<std::ptrdiff_t>((i + 1) * n), ci);
    for (size_t k = i + 1; k < n; ++k) {
      const double f = l[k * n + i];
      const double* ck = cov.data() + k * n;
      for (size_t c = 0; c < n; ++c) ci[c] -= f * ck[c];
    }
    const double pivot = l[i * n + i];
    for (size_t c = 0; c < n; ++c) ci[c] /= pivot;
  }
  // Overflow in the substitutions can leave infinities even when every pivot was positive.
  for (double v : cov)
    if (!std::isfinite(v)) return false;
  return true;
}

py::dict legacy_fit(py::handle state) {
  // The memo spans comparison_rows, so repeated tracks and curves are featurised once.
  const FeatureMemo memo;
  auto objective = std::make_shared<const Objective>(comparison_rows(state));
  py::cpp_function function(
      [objective](py::handle x) {
        auto w = as_vector(x);
        py::array_t<double> gradient(kF);
        const double value = objective->evaluate(w.data(), gradient.mutable_data());
        return py::make_tuple(value, gradient);
      },
      py::arg("w"));

  py::object numpy = module_global("numpy");
  py::dict options;
  options["maxiter"] = 160;
  options["ftol"] = 1e-10;
  options["gtol"] = 1e-7;
  py::object result =
      module_global("optimize")
          .attr("minimize")(function, numpy.attr("zeros")(kF), py::arg("jac") = true,
                            py::arg("method") = "L-BFGS-B", py::arg("options") = options);

  // Both a reported failure and any non-finite weight give the same "did not finish" error.
  if (!py::bool_(result.attr("success"))) throw py::value_error(kNotFinished);
  auto x = as_vector(result.attr("x"));
  for (py::ssize_t j = 0; j < kF; ++j) {
    if (!std::isfinite(x.data()[j])) throw py::value_error(kNotFinished);
  }

  py::array_t<double> gradient(kF);
  // The value and gradient are recomputed at x rather than read from the result; acceptance rests
  // on this gradient's Euclidean norm.
  const double value = objective->evaluate(x.data(), gradient.mutable_data());
  const double gradient_norm = py::cast<double>(numpy.attr("linalg").attr("norm")(gradient));
  if (!acceptable_gradient(value, gradient_norm, objective->data_weight()))
    throw py::value_error(kAnotherAttempt);

  const std::vector<double> h = objective->fisher(x.data());
  std::vector<double> inverse;
  py::object covariance;
  // When the native factorisation fails, the lower triangle is mirrored into a full matrix,
  // because numpy.linalg.cholesky reads the whole array.
  if (!inverse_by_cholesky(h, inverse)) {
    // Not positive definite in this arithmetic: NumPy decides (and raises).
    py::array_t<double> information({static_cast<py::ssize_t>(kF), static_cast<py::ssize_t>(kF)});
    double* full = information.mutable_data();
    for (size_t r = 0; r < static_cast<size_t>(kF); ++r)
      for (size_t c = 0; c < static_cast<size_t>(kF); ++c)
        full[r * kF + c] = c <= r ? h[r * kF + c] : h[c * kF + r];
    py::object linalg = numpy.attr("linalg");
    py::object lower = linalg.attr("cholesky")(information);
    covariance =
        linalg
            .attr("solve")(lower.attr("T"), linalg.attr("solve")(lower, numpy.attr("identity")(kF)))
            .attr("tolist")();
  } else {
    // PyList_SET_ITEM steals each new reference into preallocated slots; release() moves each
    // row's reference into the outer list.
    py::list rows(kF);
    for (int r = 0; r < kF; ++r) {
      py::list row(kF);
      for (int c = 0; c < kF; ++c) {
        PyObject* v =
            PyFloat_FromDouble(inverse[static_cast<size_t>(r) * kF + static_cast<size_t>(c)]);
        if (v == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(row.ptr(), c, v);
      }
      PyList_SET_ITEM(rows.ptr(), r, row.release().ptr());
    }
    covariance = rows;
  }

  py::dict model;
  model["weights"] = x.attr("tolist")();
  model["covariance"] = covariance;
  model["events_used"] = objective->rows.size();
  model["convergence"] = true;
  model["iterations"] = py::int_(result.attr("nit"));
  model["objective"] = value;
  model["gradient_norm"] = gradient_norm;
  model["feature_version"] = kFeatureVersion;
  model["approximation"] = "fixed-rank contextual GP; lapse-logit MAP/Fisher covariance";
  model["event_digest"] = identity(get_item(state, "events"));
  return model;
}

// ---- predict, rank, information gain ------------------------------------------------

namespace {

// Set by def_predict. The strong reference keeps the object alive, so the pointer comparison in
// builtin_predict cannot match a different object at a reused address.
PyObject* g_predict = nullptr;  // the module's own predict (strong reference)

bool builtin_predict() {
  // A borrowed lookup in the module dict. It becomes false as soon as the module global "predict"
  // is rebound.
  PyObject* current = PyDict_GetItemString(PyModule_GetDict(module().ptr()), "predict");
  return g_predict != nullptr && current == g_predict;
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A model's weights and covariance, read in the order numpy.asarray reads them.
// Lists of floats are read directly; anything else goes through numpy.asarray and
// is used natively when it holds 112 (112 x 112) real numbers. Otherwise `usable`
// is false and the arrays are left for NumPy, which decides what they give.
struct ModelView {
  bool usable = false;
  std::vector<double> w;
  std::vector<double> cov;
  py::object w_array;
  py::object cov_array;
};

bool read_float_list(PyObject* list, double* out) {
  // Only an exact list of exactly kF exact floats is read here; an int entry or a subclass sends
  // the value to numpy.asarray instead.
  if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != kF) return false;
  for (Py_ssize_t i = 0; i < kF; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyFloat_CheckExact(item)) return false;
    out[i] = PyFloat_AS_DOUBLE(item);
  }
  return true;
}

bool read_float_rows(PyObject* rows, double* out) {
  if (!PyList_CheckExact(rows) || PyList_GET_SIZE(rows) != kF) return false;
  for (Py_ssize_t r = 0; r < kF; ++r)
    if (!read_float_list(PyList_GET_ITEM(rows, r), out + r * kF)) return false;
  return true;
}

// numpy.asarray(value), copied into out when it is a real array of the given shape.
bool read_array(const py::object& array, int ndim, double* out) {
  py::array a = py::reinterpret_borrow<py::array>(array);
  const char kind = a.dtype().kind();
  // Accepts float, signed, unsigned and boolean dtypes; complex, object and other kinds go to
  // NumPy.
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') return false;
  if (a.ndim() != ndim) return false;
  for (int d = 0; d < ndim; ++d)
    if (a.shape(d) != kF) return false;
  Doubles values = Doubles::ensure(array);
  if (!values) throw py::error_already_set();
  std::copy(values.data(), values.data() + values.size(), out);
  return true;
}

ModelView model_view(py::handle model) {
  // The weights are converted before the covariance is read, matching the order of the NumPy path.
  ModelView view;
  py::object asarray = module_global("numpy").attr("asarray");
  view.w.resize(kF);
  view.cov.resize(static_cast<size_t>(kF) * kF);
  py::object weights = get_item(model, "weights");
  const bool w_listed = read_float_list(weights.ptr(), view.w.data());
  if (!w_listed) view.w_array = asarray(weights);
  py::object covariance = get_item(model, "covariance");
  const bool cov_listed = read_float_rows(covariance.ptr(), view.cov.data());
  if (!cov_listed) view.cov_array = asarray(covariance);
  view.usable = (w_listed || read_array(view.w_array, 1, view.w.data())) &&
                (cov_listed || read_array(view.cov_array, 2, view.cov.data()));
  // If either part is unusable, both arrays are made, so the NumPy path receives a weights array
  // and a covariance array.
  if (!view.usable) {
    if (w_listed) view.w_array = asarray(weights);
    if (cov_listed) view.cov_array = asarray(covariance);
  }
  return view;
}

// For each row x (k rows of 112): dot += x_j w_j and u += x_j cov[j, :] for j in
// [begin, end), in ascending j, four rows at a time. Every sum keeps its own order,
// so the split into ranges and the vector width leave the results unchanged.
CORVANE_VECTOR_CLONES void accumulate(const double* rows, size_t k, const double* w,
                                      const double* cov, size_t begin, size_t end, double* dots,
                                      double* us) {
  const auto n = static_cast<size_t>(kF);
  size_t i = 0;
  for (; i + 4 <= k; i += 4) {
    const double* x0 = rows + i * n;
    const double* x1 = x0 + n;
    const double* x2 = x1 + n;
    const double* x3 = x2 + n;
    double* __restrict u0 = us + i * n;
    double* __restrict u1 = u0 + n;
    double* __restrict u2 = u1 + n;
    double* __restrict u3 = u2 + n;
    for (size_t j = begin; j < end; ++j) {
      const double a0 = x0[j], a1 = x1[j], a2 = x2[j], a3 = x3[j];
      dots[i] += a0 * w[j];
      dots[i + 1] += a1 * w[j];
      dots[i + 2] += a2 * w[j];
      dots[i + 3] += a3 * w[j];
      const double* __restrict c = cov + j * n;
#pragma GCC ivdep
      for (size_t col = 0; col < n; ++col) {
        const double v = c[col];
        u0[col] += a0 * v;
        u1[col] += a1 * v;
        u2[col] += a2 * v;
        u3[col] += a3 * v;
      }
    }
  }
  for (; i < k; ++i) {
    const double* x = rows + i * n;
    double* __restrict u = us + i * n;
    for (size_t j = begin; j < end; ++j) {
      const double a = x[j];
      dots[i] += a * w[j];
      const double* __restrict c = cov + j * n;
#pragma GCC ivdep
      for (size_t col = 0; col < n; ++col) u[col] += a * c[col];
    }
  }
}

// variance = max(0, u . x) per row (NaN stays NaN), u = x cov.
void finish_quadratic(const double* rows, size_t k, const double* us, double* variance) {
  const auto n = static_cast<size_t>(kF);
  for (size_t i = 0; i < k; ++i) {
    const double* x = rows + i * n;
    const double* u = us + i * n;
    double q = 0.0;
    for (size_t col = 0; col < n; ++col) q += u[col] * x[col];
    // Acts like numpy.maximum(0, q): a tiny negative value such as -1e-17 becomes 0, while NaN is
    // kept rather than clipped.
    variance[i] = std::isnan(q) ? q : (0.0 >= q ? 0.0 : q);
  }
}

// rows . w, and max(0, rows cov rows^T) per row.
void linear_and_quadratic(const double* rows, size_t k, const ModelView& m, double* mean,
                          double* variance) {
  std::vector<double> us(k * kF, 0.0);
  std::fill(mean, mean + k, 0.0);
  accumulate(rows, k, m.w.data(), m.cov.data(), 0, kF, mean, us.data());
  finish_quadratic(rows, k, us.data(), variance);
}

// expit(mean / sqrt(1 + pi variance / 8)), as scipy.special.expit computes it.
double probit_corrected(double mean, double variance) {
  // For mean 1 and variance 0 this gives about 0.731. For variance 8/pi the spread is sqrt 2,
  // giving about 0.670.
  const double spread = std::sqrt(1.0 + (3.141592653589793 * variance) / 8.0);  // math.pi
  return 1.0 / (1.0 + std::exp(-(mean / spread)));
}

py::object probit_corrected(const py::object& mean, const py::object& variance) {
  const py::object pi = module_global("math").attr("pi");
  py::object spread =
      module_global("numpy").attr("sqrt")(py::int_(1) + pi * variance / py::int_(8));
  return module_global("special").attr("expit")(mean / spread);
}

py::object quadratic_forms(const py::object& rows, const py::object& cov) {
  py::object numpy = module_global("numpy");
  // einsum gives the diagonal of rows cov rows^T without forming the full k x k matrix.
  return numpy.attr("maximum")(0, numpy.attr("einsum")("ij,jk,ik->i", rows, cov, rows));
}

bool feature_shaped(const Doubles& phi) { return phi.ndim() == 2 && phi.shape(1) == kF; }

// predict for feature rows already made.
py::tuple predict_rows(const py::object& phi_object, py::handle model) {
  const ModelView m = model_view(model);
  Doubles phi = Doubles::ensure(phi_object);
  if (!phi) throw py::error_already_set();
  // The native path needs both a usable model and a (k, 112) feature array; anything else is left
  // to NumPy's matmul and einsum.
  if (m.usable && feature_shaped(phi)) {
    const auto k = static_cast<size_t>(phi.shape(0));
    py::array_t<double> mean(static_cast<py::ssize_t>(k));
    py::array_t<double> variance(static_cast<py::ssize_t>(k));
    py::array_t<double> probability(static_cast<py::ssize_t>(k));
    linear_and_quadratic(phi.data(), k, m, mean.mutable_data(), variance.mutable_data());
    for (size_t i = 0; i < k; ++i)
      probability.mutable_data()[i] = probit_corrected(mean.data()[i], variance.data()[i]);
    return py::make_tuple(mean, variance, probability);
  }
  py::object numpy = module_global("numpy");
  py::object mean = numpy.attr("matmul")(phi_object, m.w_array);
  py::object variance = quadratic_forms(phi_object, m.cov_array);
  return py::make_tuple(mean, variance, probit_corrected(mean, variance));
}

}  // namespace

py::tuple predict(py::handle model, py::handle candidates, py::handle ctx) {
  return predict_rows(features(candidates, ctx), model);
}

// Contexts are taken from winner events, one per identity in first-seen order; with none, a single
// "unknown" context is used. Per track, p is the mean probability over its contexts, and a
// shortfall below 0.5 is penalised: p = 0.4 scores 0.4 - 0.6 x 0.1 = 0.34, while p = 0.7 scores
// 0.7. The final score is 0.7 x mean + 0.3 x min over tracks.
py::tuple legacy_rank(py::handle state, py::handle candidates, py::handle model) {
  py::object numpy = module_global("numpy");
  py::dict contexts;
  for (py::handle event : get_item(state, "events")) {
    if (!equals(get_item(event, "response"), "winner")) continue;
    py::object ctx = get_item(event, "context");
    py::str key(identity(ctx));
    if (!contexts.contains(key)) contexts[key] = ctx;
  }
  if (py::len(contexts) == 0) {
    py::dict unknown;
    unknown["track"] = "unknown";
    unknown["level"] = "comfortable";
    unknown["audio"] = py::list(py::make_tuple(0, 0, 0));
    contexts["unknown"] = unknown;
  }
  py::set track_set;
  for (auto item : contexts) track_set.add(get_item(item.second, "track"));
  // The tracks must be mutually orderable for sorted to succeed.
  py::list tracks = py::module_::import("builtins").attr("sorted")(track_set);

  // With the module's own predict and feature map, every candidate's curve and
  // context-free feature sums are made once for all contexts.
  const FeatureMemo memo;
  std::unique_ptr<FeatureRows> rows;
  // The shared-rows path runs only while both predict and FEATURES are the module's own. Otherwise
  // each context goes through the module global predict.
  if (builtin_predict() && builtin_features()) rows = std::make_unique<FeatureRows>(candidates);
  py::object predict_global = rows ? py::object() : module_global("predict");
  // The first 48 features do not depend on the context: their share of every
  // row's sums is made once (the sums run in feature order, so this is exact).
  std::unique_ptr<ModelView> view;
  std::vector<double> first_dots;
  std::vector<double> first_us;
  auto prediction_in = [&](py::handle ctx) -> py::tuple {
    if (!rows) return predict_global(model, candidates, ctx);
    const size_t k = rows->size();
    py::array_t<double> phi({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(kF)});
    rows->rows(ctx, phi.mutable_data());
    // The model view is read on the first context and reused for the others.
    if (!view) view = std::make_unique<ModelView>(model_view(model));
    if (!view->usable) return predict_rows(phi, model);
    const double* x = phi.data();
    // The share of the first kFirstPart features is computed on the first context only and then
    // reused, since those features are the same in every context.
    if (first_us.empty()) {
      first_dots.assign(k, 0.0);
      first_us.assign(k * kF, 0.0);
      accumulate(x, k, view->w.data(), view->cov.data(), 0, kFirstPart, first_dots.data(),
                 first_us.data());
    }
    py::array_t<double> mean(static_cast<py::ssize_t>(k));
    py::array_t<double> variance(static_cast<py::ssize_t>(k));
    py::array_t<double> probability(static_cast<py::ssize_t>(k));
    // The shared sums are copied because the remaining features are added into them for this
    // context only.
    std::vector<double> us(first_us);
    double* dots = mean.mutable_data();
    std::copy(first_dots.begin(), first_dots.end(), dots);
    accumulate(x, k, view->w.data(), view->cov.data(), kFirstPart, kF, dots, us.data());
    finish_quadratic(x, k, us.data(), variance.mutable_data());
    for (size_t i = 0; i < k; ++i)
      probability.mutable_data()[i] = probit_corrected(mean.data()[i], variance.data()[i]);
    return py::make_tuple(mean, variance, probability);
  };

  py::list track_scores;
  py::list track_uncertainties;
  for (py::handle track : tracks) {
    py::list probabilities;
    py::list variances;
    for (auto item : contexts) {
      if (!equal(get_item(item.second, "track"), track)) continue;
      py::tuple prediction = prediction_in(item.second);
      variances.append(prediction[1]);
      probabilities.append(prediction[2]);
    }
    py::object p = numpy.attr("mean")(probabilities, py::arg("axis") = 0);
    py::object penalty = numpy.attr("maximum")(0, py::float_(0.5) - p);
    track_scores.append(p - py::float_(0.6) * penalty);
    track_uncertainties.append(numpy.attr("mean")(variances, py::arg("axis") = 0));
  }
  py::object score = py::float_(0.7) * numpy.attr("mean")(track_scores, py::arg("axis") = 0) +
                     py::float_(0.3) * numpy.attr("min")(track_scores, py::arg("axis") = 0);
  py::object uncertainty = numpy.attr("mean")(track_uncertainties, py::arg("axis") = 0);
  return py::make_tuple(score, uncertainty);
}

// Each option is contrasted with the incumbent (option features minus incumbent features), and the
// gain is 0.5 log1p(var p(1 - p)). For mean 0 and variance 1, p = 0.5, so the gain is 0.5 ln 1.25,
// about 0.112. Empty options give an empty array.
py::array_t<double> information_gain(py::handle model, py::handle incumbent, py::handle options,
                                     py::handle ctx) {
  py::object numpy = module_global("numpy");
  py::list first;
  first.append(incumbent);
  // Python + requires options to be a list.
  py::object all = first + py::reinterpret_borrow<py::object>(options);
  py::object phi_object = features(all, ctx);
  Doubles phi = Doubles::ensure(phi_object);
  if (!phi) throw py::error_already_set();
  if (feature_shaped(phi) && phi.shape(0) >= 1) {
    const auto k = static_cast<size_t>(phi.shape(0)) - 1;
    std::vector<double> contrast(k * kF);
    const double* base = phi.data();
    for (size_t i = 0; i < k; ++i)
      for (int j = 0; j < kF; ++j)
        contrast[i * kF + static_cast<size_t>(j)] =
            base[(i + 1) * kF + static_cast<size_t>(j)] - base[j];
    const ModelView m = model_view(model);
    if (m.usable) {
      std::vector<double> mean(k);
      std::vector<double> variance(k);
      linear_and_quadratic(contrast.data(), k, m, mean.data(), variance.data());
      py::array_t<double> spread(static_cast<py::ssize_t>(k));
      for (size_t i = 0; i < k; ++i) {
        const double p = probit_corrected(mean[i], variance[i]);
        spread.mutable_data()[i] = variance[i] * p * (1.0 - p);
      }
      // numpy.log1p, whose last bits differ from the C library's
      Doubles logged = Doubles::ensure(numpy.attr("log1p")(spread));
      if (!logged) throw py::error_already_set();
      py::array_t<double> gain(static_cast<py::ssize_t>(k));
      for (size_t i = 0; i < k; ++i) gain.mutable_data()[i] = 0.5 * logged.data()[i];
      return gain;
    }
    // The features have the right shape but the model did not read natively, so the view's NumPy
    // arrays are used.
    py::object contrast_object =
        phi_object[py::slice(py::int_(1), py::none(), py::none())] - phi_object[py::int_(0)];
    py::object variance = quadratic_forms(contrast_object, m.cov_array);
    py::object p = probit_corrected(numpy.attr("matmul")(contrast_object, m.w_array), variance);
    py::object gain = py::float_(0.5) * numpy.attr("log1p")(variance * p * (py::int_(1) - p));
    return gain.cast<py::array_t<double>>();
  }
  py::object contrast =
      phi_object[py::slice(py::int_(1), py::none(), py::none())] - phi_object[py::int_(0)];
  // When the feature rows are not (k, 112), the model is read directly with numpy.asarray.
  py::object w = numpy.attr("asarray")(get_item(model, "weights"));
  py::object cov = numpy.attr("asarray")(get_item(model, "covariance"));
  py::object variance = quadratic_forms(contrast, cov);
  py::object p = probit_corrected(numpy.attr("matmul")(contrast, w), variance);
  py::object gain = py::float_(0.5) * numpy.attr("log1p")(variance * p * (py::int_(1) - p));
  return gain.cast<py::array_t<double>>();
}

namespace {

void def_fit(py::module_& m) {
  m.def(
      "fit", [](py::handle state) { return legacy_fit(state); }, py::arg("state"),
      "The preference model fitted to the state's events.");
}

void def_predict(py::module_& m) {
  m.def(
      "predict",
      [](py::handle model, py::handle candidates, py::handle ctx) {
        return predict(model, candidates, ctx);
      },
      py::arg("model"), py::arg("candidates"), py::arg("ctx"),
      "(mean, variance, probability) of each candidate's utility in a context.");
  // Drops the earlier reference if the definer runs again, then holds the newly defined function.
  Py_XDECREF(g_predict);
  g_predict = py::object(m.attr("predict")).release().ptr();
}

void def_rank(py::module_& m) {
  m.def(
      "rank",
      [](py::handle state, py::handle candidates, py::handle model) {
        return legacy_rank(state, candidates, model);
      },
      py::arg("state"), py::arg("candidates"), py::arg("model"),
      "(score, uncertainty) of each candidate over the state's listening contexts.");
}

void def_information_gain(py::module_& m) {
  m.def(
      "information_gain",
      [](py::handle model, py::handle incumbent, py::handle options, py::handle ctx) -> py::object {
        return information_gain(model, incumbent, options, ctx);
      },
      py::arg("model"), py::arg("incumbent"), py::arg("options"), py::arg("ctx"),
      "Expected information of each option compared with the incumbent.");
}

// Each Definition hands its definer to the module body, which calls it in the module's order of
// definition.
const Definition fit_def("fit", &def_fit);
const Definition predict_def("predict", &def_predict);
const Definition rank_def("rank", &def_rank);
const Definition information_gain_def("information_gain", &def_information_gain);

}  // namespace

}  // namespace corvane::learner
