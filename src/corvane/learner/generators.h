// Candidate generators of the preference learner: the fixed exploration pool,
// the opening bank, the pool of every candidate a state knows, and the local
// variations derived from one candidate. Also the small numeric helpers the
// model-driven banks share with them (curve rows, distances, picks).
#pragma once

#include "learner.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace corvane::learner {

namespace py = pybind11;

inline constexpr std::size_t kGeneratorBandLimit =
    24;                                      // generators never grow a candidate beyond this
inline constexpr std::size_t kMaxMenu = 16;  // largest bank

py::list exploration_pool();
py::list opening_bank(const py::object& adopted);
py::list legacy_pool(const py::object& state);
py::list variations(const py::object& c, const py::object& step);
py::list targeted_variations(const py::object& c, const py::object& region, const py::object& step);
py::list upper_treble_variations(const py::object& c, const py::object& step);

// ---- shared with banks.cpp ----

// One candidate per id: each id at the position of its first appearance, holding
// the object of its last appearance.
py::list unique_by_id(const py::handle& values);

py::object deep_copy(const py::handle& value);
py::list deep_copies(const py::list& values, const std::vector<std::size_t>& positions);

// Position of the first element of `ids` equal to `id` (list.index: ValueError when absent).
std::size_t index_of(const py::list& ids, const py::handle& id);
py::list ids_of(const py::list& candidates);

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
