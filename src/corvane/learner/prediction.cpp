// The prediction of the preference model (mean, variance and the probit-corrected
// probability of each candidate's utility) and the information gain of A/B options.
#include "model.h"

#include "common/vector_levels.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvane::learner {

namespace {

// Set by def_predict to the function it registered; builtin_predict compares it by identity with
// the module's current "predict".
PyObject* g_predict = nullptr;  // the module's own predict (strong reference)

// The fast path accepts only an exact list of exactly kF exact floats. Ints, subclasses or other
// lengths return false, possibly after writing part of out, and the caller then goes through
// numpy.asarray.
bool read_float_list(PyObject* list, double* out) {
  if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != kF) return false;
  for (Py_ssize_t i = 0; i < kF; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyFloat_CheckExact(item)) return false;
    out[i] = PyFloat_AS_DOUBLE(item);
  }
  return true;
}

// The same test for an exact list of kF such lists, stored row-major at out + r·kF.
bool read_float_rows(PyObject* rows, double* out) {
  if (!PyList_CheckExact(rows) || PyList_GET_SIZE(rows) != kF) return false;
  for (Py_ssize_t r = 0; r < kF; ++r)
    if (!read_float_list(PyList_GET_ITEM(rows, r), out + r * kF)) return false;
  return true;
}

// numpy.asarray(value), copied into out when it is a real array of the given shape.
bool read_array(const py::object& array, int ndim, double* out) {
  // Only float, signed, unsigned and bool dtypes are accepted. Other kinds, object and complex
  // included, or any dimension other than kF, return false with out untouched.
  py::array a = py::reinterpret_borrow<py::array>(array);
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') return false;
  if (a.ndim() != ndim) return false;
  for (int d = 0; d < ndim; ++d)
    if (a.shape(d) != kF) return false;
  Doubles values = Doubles::ensure(array);
  if (!values) throw py::error_already_set();
  std::copy(values.data(), values.data() + values.size(), out);
  return true;
}

// For each row x (k rows of 112): dot += x_j w_j and u += x_j cov[j, :] for j in
// [begin, end), in ascending j, four rows at a time. Every sum keeps its own order,
// so the split into ranges and the vector width leave the results unchanged.
CORVANE_VECTOR_BODY void accumulate_body(const double* rows, size_t k, const double* w,
                                         const double* cov, size_t begin, size_t end,
                                         double* dots, double* us) {
  // Adds into dots and us rather than overwriting them, so callers zero or preload both. Four rows
  // share each loaded covariance row.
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

// rows . w, and max(0, rows cov rows^T) per row.
void linear_and_quadratic(const double* rows, size_t k, const ModelView& m, double* mean,
                          double* variance) {
  // mean is zeroed because accumulate adds into it; the range 0..kF covers every feature in one
  // pass.
  std::vector<double> us(k * kF, 0.0);
  std::fill(mean, mean + k, 0.0);
  accumulate(rows, k, m.w.data(), m.cov.data(), 0, kF, mean, us.data());
  finish_quadratic(rows, k, us.data(), variance);
}

// The same formula as the scalar overload, applied through Python operators so NumPy broadcasting
// and rounding apply to arrays.
py::object probit_corrected(const py::object& mean, const py::object& variance) {
  const py::object pi = module_global("math").attr("pi");
  py::object spread =
      module_global("numpy").attr("sqrt")(py::int_(1) + pi * variance / py::int_(8));
  return module_global("special").attr("expit")(mean / spread);
}

// einsum gives x_i·cov·x_iᵀ for each row i. numpy.maximum clips negatives to 0 and lets NaN
// through.
py::object quadratic_forms(const py::object& rows, const py::object& cov) {
  py::object numpy = module_global("numpy");
  return numpy.attr("maximum")(0, numpy.attr("einsum")("ij,jk,ik->i", rows, cov, rows));
}

bool feature_shaped(const Doubles& phi) { return phi.ndim() == 2 && phi.shape(1) == kF; }

}  // namespace

CORVANE_VECTOR_VARIANTS(accumulate, accumulate_body,
                        (const double* rows, size_t k, const double* w, const double* cov,
                         size_t begin, size_t end, double* dots, double* us),
                        (rows, k, w, cov, begin, end, dots, us))

bool builtin_predict() {
  // False before def_predict has run, or once "predict" has been reassigned in the module.
  PyObject* current = PyDict_GetItemString(PyModule_GetDict(module().ptr()), "predict");
  return g_predict != nullptr && current == g_predict;
}

// Each of weights and covariance tries the exact-list fast path, then numpy.asarray. The view is
// usable only when both reach shape (kF,) and (kF, kF) with a numeric dtype. If not, both arrays
// are filled so the NumPy fallback has each of them.
ModelView model_view(py::handle model) {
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
  if (!view.usable) {
    if (w_listed) view.w_array = asarray(weights);
    if (cov_listed) view.cov_array = asarray(covariance);
  }
  return view;
}

// q = Σ u_col·x_col, then clipped at 0 as numpy.maximum(0, q) would: NaN is kept, while negatives
// and −0.0 become 0.0.
void finish_quadratic(const double* rows, size_t k, const double* us, double* variance) {
  const auto n = static_cast<size_t>(kF);
  for (size_t i = 0; i < k; ++i) {
    const double* x = rows + i * n;
    const double* u = us + i * n;
    double q = 0.0;
    for (size_t col = 0; col < n; ++col) q += u[col] * x[col];
    variance[i] = std::isnan(q) ? q : (0.0 >= q ? 0.0 : q);
  }
}

// logistic(mean / sqrt(1 + π·variance/8)). For example, mean 1 with variance 0 gives about 0.731;
// the same mean with variance 24/π gives spread 2 and about 0.622.
double probit_corrected(double mean, double variance) {
  const double spread = std::sqrt(1.0 + (3.141592653589793 * variance) / 8.0);  // math.pi
  return 1.0 / (1.0 + std::exp(-(mean / spread)));
}

// The native path needs a usable model and features of shape (k, kF). Anything else goes through
// numpy.matmul and einsum, which accept whatever shapes they can broadcast.
py::tuple predict_rows(const py::object& phi_object, py::handle model) {
  const ModelView m = model_view(model);
  Doubles phi = Doubles::ensure(phi_object);
  if (!phi) throw py::error_already_set();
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

// Builds the feature rows of the candidates in ctx, then predicts from them.
py::tuple predict(py::handle model, py::handle candidates, py::handle ctx) {
  return predict_rows(features(candidates, ctx), model);
}

// The incumbent is prepended, and each option's contrast is its feature row minus the incumbent's.
// The gain is 0.5·log1p(v·p·(1−p)); for example, v=1 and p=0.5 give 0.5·log1p(0.25)≈0.112. With no
// options, k is 0 and the result is empty.
py::array_t<double> information_gain(py::handle model, py::handle incumbent, py::handle options,
                                     py::handle ctx) {
  py::object numpy = module_global("numpy");
  py::list first;
  first.append(incumbent);
  py::object all = first + py::reinterpret_borrow<py::object>(options);
  py::object phi_object = features(all, ctx);
  Doubles phi = Doubles::ensure(phi_object);
  if (!phi) throw py::error_already_set();
  // The native path needs (k+1, kF) features and a usable model; otherwise the contrast is formed
  // by NumPy broadcasting as phi[1:] − phi[0].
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
    py::object contrast_object =
        phi_object[py::slice(py::int_(1), py::none(), py::none())] - phi_object[py::int_(0)];
    py::object variance = quadratic_forms(contrast_object, m.cov_array);
    py::object p = probit_corrected(numpy.attr("matmul")(contrast_object, m.w_array), variance);
    py::object gain = py::float_(0.5) * numpy.attr("log1p")(variance * p * (py::int_(1) - p));
    return gain.cast<py::array_t<double>>();
  }
  // When the features are not (n, kF), weights and covariance are read straight from the model
  // with numpy.asarray, bypassing model_view.
  py::object contrast =
      phi_object[py::slice(py::int_(1), py::none(), py::none())] - phi_object[py::int_(0)];
  py::object w = numpy.attr("asarray")(get_item(model, "weights"));
  py::object cov = numpy.attr("asarray")(get_item(model, "covariance"));
  py::object variance = quadratic_forms(contrast, cov);
  py::object p = probit_corrected(numpy.attr("matmul")(contrast, w), variance);
  py::object gain = py::float_(0.5) * numpy.attr("log1p")(variance * p * (py::int_(1) - p));
  return gain.cast<py::array_t<double>>();
}

namespace {

void def_predict(py::module_& m) {
  m.def(
      "predict",
      [](py::handle model, py::handle candidates, py::handle ctx) {
        return predict(model, candidates, ctx);
      },
      py::arg("model"), py::arg("candidates"), py::arg("ctx"),
      "(mean, variance, probability) of each candidate's utility in a context.");
  // Any reference kept from an earlier definition is released before the new function is stored.
  Py_XDECREF(g_predict);
  g_predict = py::object(m.attr("predict")).release().ptr();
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

const Definition predict_def("predict", &def_predict);
const Definition information_gain_def("information_gain", &def_information_gain);

}  // namespace

}  // namespace corvane::learner
