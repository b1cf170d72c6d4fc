// The preference model's objective over the comparison rows of a state.
#pragma once

#include "learner.h"

#include <vector>

namespace corvane::learner {

// One usable answer: the feature rows of its heard candidates and how it weighs.
struct Comparison {
    std::vector<double> phi;  // options x 112, row-major
    int options = 0;          // number of heard candidates
    int winner = 0;           // position of the chosen candidate (0 for "equal")
    bool equal = false;       // "equal" answer, else "winner"
    double weight = 1.0;      // 1 / sqrt(answers with the same repetition key)
};

struct Objective {
    std::vector<Comparison> rows;

    // Negative log posterior at w (112 numbers); writes its gradient.
    double evaluate(const double* w, double* gradient) const;
    // Fisher information at w plus the prior's identity (112 x 112, row-major).
    std::vector<double> fisher(const double* w) const;
    // In place: exp(u - max u) / sum.
    static void softmax(std::vector<double>& u);
};

Objective comparison_rows(py::handle state);

// The second acceptance test of a fit.
bool acceptable_gradient(double value, double gradient_norm, bool optimiser_converged);

}  // namespace corvane::learner
