// The preference model's objective over the comparison rows of a state.
#pragma once

#include "learner.h"

#include <map>
#include <vector>

namespace corvane::learner {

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

}  // namespace corvane::learner
