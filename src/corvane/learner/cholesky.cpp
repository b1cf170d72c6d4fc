// The covariance of a fit: the inverse of the information through its Cholesky factor.
#include "model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvane::learner {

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
    if (!(d > 0.0)) return false;
    const double pivot = std::sqrt(d);
    l[j * n + j] = pivot;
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
      for (size_t c = 0; c <= k; ++c) yi[c] -= f * yk[c];
    }
    const double pivot = l[i * n + i];
    for (size_t c = 0; c <= i; ++c) yi[c] /= pivot;
  }
  // cov = L^-T y: from the last row up.
  cov.assign(n * n, 0.0);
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
  for (double v : cov)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace corvane::learner
