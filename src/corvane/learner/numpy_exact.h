// Curve rows of candidates and the NumPy-exact arithmetic over them, shared by the
// generators and the model-driven banks.
#pragma once

#include "learner.h"

#include <cstddef>
#include <vector>

namespace corvane::learner {

// Curve vectors of candidates stacked as rows.
struct CurveRows {
  std::size_t count = 0;
  std::size_t width = 0;
  std::vector<double> data;
  const double* row(std::size_t i) const { return data.data() + i * width; }
};
CurveRows curve_rows(const py::list& candidates);
std::vector<double> curve_of(const py::handle& c);

// NumPy's sum along a contiguous axis (pairwise with eight accumulators), and the
// Euclidean norm of a - b as numpy.linalg.norm(..., axis=-1) gives it, bit for bit.
double numpy_sum(const double* a, std::size_t n);
double distance(const double* a, const double* b, std::size_t n);
double norm(const double* a, std::size_t n);

// numpy.minimum of two values (NaN propagates).
double numpy_min(double a, double b);
// numpy.argmax: the first NaN if there is one, else the lowest index among equal maxima.
std::size_t numpy_argmax(const std::vector<double>& values);

// Tracks, for every row, the distance to the nearest chosen row.
class NearestChosen {
 public:
  explicit NearestChosen(const CurveRows& rows);
  void add(std::size_t chosen);
  const std::vector<double>& nearest() const { return nearest_; }

 private:
  const CurveRows& rows_;
  std::vector<double> nearest_;
};

}  // namespace corvane::learner
