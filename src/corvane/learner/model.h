// The preference model's parts, one file each: the objective (objective.cpp) over the
// comparison rows of a state (comparison_rows.cpp), the Cholesky inverse (cholesky.cpp),
// the fit (fit.cpp), the prediction and information gain (prediction.cpp) and the
// ranking (rank.cpp).
#pragma once

#include "learner.h"

#include <cstddef>
#include <map>
#include <vector>

namespace corvane::learner {

inline constexpr int kF = kFeatureCount;

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

inline bool equals(py::handle a, const char* text) { return equal(a, py::str(text)); }

// One usable answer: the feature rows of its heard candidates and how it weighs.
struct Comparison {
  std::vector<double> phi;  // options x 112, row-major
  int options = 0;          // number of heard candidates
  int winner = 0;           // position of the chosen candidate (0 for "equal")
  bool equal = false;       // "equal" answer, else "winner"
  double weight = 1.0;      // 1 / sqrt(answers with the same repetition key)
  size_t offset = 0;        // first choice probability of a "winner" row
};

class Objective {
 public:
  std::vector<Comparison> rows;  // in the order of the events

  void add(Comparison row);

  // Negative log posterior at w (112 numbers); writes its gradient.
  double evaluate(const double* w, double* gradient) const;
  // Fisher information at w plus the prior's identity (112 x 112, row-major); only
  // the lower triangle (column <= row) is filled in.
  std::vector<double> fisher(const double* w) const;
  // softmax(phi w) of the "winner" rows, each at its row's offset.
  std::vector<double> choice_probabilities(const double* w) const;
  // Sum of the rows' weights.
  double data_weight() const;

 private:
  size_t choice_count_ = 0;                    // probabilities of all "winner" rows
  std::map<int, std::vector<size_t>> groups_;  // option count -> "winner" rows
};

Objective comparison_rows(py::handle state);

// The second acceptance test of a fit: value and gradient norm finite, and the norm
// at most kGradientTolerance times the larger of 1 and the answers' total weight.
// L-BFGS-B stops on a relative reduction of the objective, whose size grows with
// the number of answers, and so does the gradient it leaves: a fixed bound would
// turn down converged fits of long histories on every attempt.
inline constexpr double kGradientTolerance = 0.001;
bool acceptable_gradient(double value, double gradient_norm, double data_weight);

// cov = the inverse of the information h (112 x 112, lower triangle read) through its
// Cholesky factor; false when h is not positive definite in this arithmetic.
bool inverse_by_cholesky(const std::vector<double>& h, std::vector<double>& cov);

// ---- prediction (prediction.cpp), shared with the ranking ----

// True while the module global predict is the module's own.
bool builtin_predict();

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
ModelView model_view(py::handle model);

// For each row x (k rows of 112): dot += x_j w_j and u += x_j cov[j, :] for j in
// [begin, end), in ascending j. Every sum keeps its own order, so the split into
// ranges and the vector level leave the results unchanged.
void accumulate(const double* rows, std::size_t k, const double* w, const double* cov,
                std::size_t begin, std::size_t end, double* dots, double* us);
// variance = max(0, u . x) per row (NaN stays NaN), u = x cov.
void finish_quadratic(const double* rows, std::size_t k, const double* us, double* variance);
// expit(mean / sqrt(1 + pi variance / 8)), as scipy.special.expit computes it.
double probit_corrected(double mean, double variance);
// predict for feature rows already made.
py::tuple predict_rows(const py::object& phi_object, py::handle model);

}  // namespace corvane::learner
