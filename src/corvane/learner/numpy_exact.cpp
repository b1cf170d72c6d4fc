// Curve rows and the arithmetic over them as NumPy gives it, bit for bit: sums, norms,
// distances, minimum and argmax, and the nearest-chosen distances of greedy picks.
#include "numpy_exact.h"

#include <cmath>
#include <limits>
#include <vector>

namespace corvane::learner {

// forcecast turns any numeric curve into contiguous float64; ensure returns null with a Python
// error set when conversion is impossible.
std::vector<double> curve_of(const py::handle& c) {
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(curve(c));
  if (!a) throw py::error_already_set();
  return std::vector<double>(a.data(), a.data() + a.size());
}

// The first curve fixes the width, and any later curve of another length raises numpy.stack's
// ValueError. An empty list gives count 0, width 0 and no data.
CurveRows curve_rows(const py::list& candidates) {
  CurveRows rows;
  rows.count = py::len(candidates);
  for (std::size_t i = 0; i < rows.count; ++i) {
    std::vector<double> v = curve_of(candidates[i]);
    if (i == 0) {
      rows.width = v.size();
      rows.data.reserve(rows.count * rows.width);
    } else if (v.size() != rows.width) {
      throw py::value_error("all input arrays must have the same shape");
    }
    rows.data.insert(rows.data.end(), v.begin(), v.end());
  }
  return rows;
}

// Follows NumPy's pairwise summation. Below 8 values it is a plain loop; up to 128 it uses eight
// lanes combined as a tree, then the tail; above 128 it splits at half rounded down to a multiple
// of 8. For example, n=300 splits into 144 and 156, then 144 into 72+72 and 156 into 72+84.
double numpy_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return numpy_sum(a, n2) + numpy_sum(a + n2, n - n2);
}

double distance(const double* a, const double* b, std::size_t n) {
  std::vector<double> sq(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = a[i] - b[i];
    sq[i] = d * d;
  }
  return std::sqrt(0.0 + numpy_sum(sq.data(), n));
}

double norm(const double* a, std::size_t n) {
  std::vector<double> sq(n);
  for (std::size_t i = 0; i < n; ++i) sq[i] = a[i] * a[i];
  return std::sqrt(0.0 + numpy_sum(sq.data(), n));
}

// A NaN in either argument wins, the first argument's when both are NaN; on equal values a is
// returned.
double numpy_min(double a, double b) {
  if (std::isnan(a)) return a;
  if (std::isnan(b)) return b;
  return b < a ? b : a;
}

// The strict > keeps the first of several equal maxima. An empty vector returns 0.
std::size_t numpy_argmax(const std::vector<double>& values) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) return i;
    if (values[i] > values[best]) best = i;
  }
  return best;
}

NearestChosen::NearestChosen(const CurveRows& rows)
    : rows_(rows), nearest_(rows.count, std::numeric_limits<double>::infinity()) {}

// Measures every row against the chosen one, the chosen row itself included at distance 0, so each
// call costs count × width and nearest() only ever decreases.
void NearestChosen::add(std::size_t chosen) {
  for (std::size_t i = 0; i < rows_.count; ++i)
    nearest_[i] = numpy_min(nearest_[i], distance(rows_.row(i), rows_.row(chosen), rows_.width));
}

}  // namespace corvane::learner
