// The ranking of candidates: their predicted preference over the listening contexts of
// a state's answers, penalised per track and mixed over tracks.
#include "model.h"

#include <memory>
#include <vector>

namespace corvane::learner {

namespace {

constexpr std::size_t kFirstPart = 48;  // features of the curve alone, the same in every context

}  // namespace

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
  py::list tracks = py::module_::import("builtins").attr("sorted")(track_set);

  // With the module's own predict and feature map, every candidate's curve and
  // context-free feature sums are made once for all contexts.
  const FeatureMemo memo;
  std::unique_ptr<FeatureRows> rows;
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
    if (!view) view = std::make_unique<ModelView>(model_view(model));
    if (!view->usable) return predict_rows(phi, model);
    const double* x = phi.data();
    if (first_us.empty()) {
      first_dots.assign(k, 0.0);
      first_us.assign(k * kF, 0.0);
      accumulate(x, k, view->w.data(), view->cov.data(), 0, kFirstPart, first_dots.data(),
                 first_us.data());
    }
    py::array_t<double> mean(static_cast<py::ssize_t>(k));
    py::array_t<double> variance(static_cast<py::ssize_t>(k));
    py::array_t<double> probability(static_cast<py::ssize_t>(k));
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

namespace {

void def_rank(py::module_& m) {
  m.def(
      "rank",
      [](py::handle state, py::handle candidates, py::handle model) {
        return legacy_rank(state, candidates, model);
      },
      py::arg("state"), py::arg("candidates"), py::arg("model"),
      "(score, uncertainty) of each candidate over the state's listening contexts.");
}

const Definition rank_def("rank", &def_rank);

}  // namespace

}  // namespace corvane::learner
