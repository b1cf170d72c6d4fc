// The fit of the preference model: a MAP estimate under the lapse-logit choice model
// (L-BFGS-B), accepted on its gradient, with the Fisher covariance.
#include "model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace corvane::learner {

namespace {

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

// The tolerance grows with the total comparison weight but never falls below kGradientTolerance
// itself. data_weight 9 allows a norm of 9 * kGradientTolerance, and data_weight 0.5 allows 1 *
// kGradientTolerance. A NaN or infinite value or norm fails.
bool acceptable_gradient(double value, double gradient_norm, double data_weight) {
  if (!std::isfinite(value) || !std::isfinite(gradient_norm)) return false;
  return gradient_norm <= kGradientTolerance * std::max(1.0, data_weight);
}

// The memo lives through comparison_rows, so each track's embedding and each curve's sums are made
// once for all events. The objective is held by shared pointer inside the Python callable, so it
// stays alive for as long as that callable does.
py::dict legacy_fit(py::handle state) {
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

  if (!py::bool_(result.attr("success"))) throw py::value_error(kNotFinished);
  auto x = as_vector(result.attr("x"));
  for (py::ssize_t j = 0; j < kF; ++j) {
    if (!std::isfinite(x.data()[j])) throw py::value_error(kNotFinished);
  }

  // The value and gradient are recomputed at the returned point rather than read from the result.
  // The Euclidean norm of that gradient decides acceptance.
  py::array_t<double> gradient(kF);
  const double value = objective->evaluate(x.data(), gradient.mutable_data());
  const double gradient_norm = py::cast<double>(numpy.attr("linalg").attr("norm")(gradient));
  if (!acceptable_gradient(value, gradient_norm, objective->data_weight()))
    throw py::value_error(kAnotherAttempt);

  const std::vector<double> h = objective->fisher(x.data());
  std::vector<double> inverse;
  py::object covariance;
  // A failure means the native factorisation found a non-positive or NaN pivot, or a non-finite
  // inverse. The lower triangle that fisher fills is mirrored into a full symmetric matrix before
  // NumPy sees it.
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
    // Each PyList_SET_ITEM steals the new float's reference into a slot that the sized list
    // already holds. release() hands each row's reference to the outer list.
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
  // The digest covers the whole events list, including events that produced no comparison row.
  model["event_digest"] = identity(get_item(state, "events"));
  return model;
}

namespace {

void def_fit(py::module_& m) {
  m.def(
      "fit", [](py::handle state) { return legacy_fit(state); }, py::arg("state"),
      "The preference model fitted to the state's events.");
}

// This file-scope Definition hands def_fit to the module body, which calls it while the module is
// built.
const Definition fit_def("fit", &def_fit);

}  // namespace

}  // namespace corvane::learner
