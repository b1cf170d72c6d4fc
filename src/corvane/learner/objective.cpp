// The objective of the preference model: negative log posterior over the comparison
// rows, its gradient, and its Fisher information.
#include "model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvane::learner {

// The value starts as 0.5·|w|², with gradient w, and each row then adds its term. Probabilities
// for all winner rows come from one choice_probabilities call on w; gradient must hold kF doubles
// and is overwritten.
double Objective::evaluate(const double* w, double* gradient) const {
  const std::vector<double> probabilities = choice_probabilities(w);
  double value = 0.0;
  for (int j = 0; j < kF; ++j) value += (0.5 * w[j]) * w[j];
  for (int j = 0; j < kF; ++j) gradient[j] = w[j];

  std::vector<double> u;
  std::vector<double> mean(kF);
  std::vector<double> centered;
  std::vector<double> acc(kF);
  for (const Comparison& row : rows) {
    const int m = row.options;
    const double* phi = row.phi.data();
    // For an equal row, the term is weight·(1/8)·Σu_r²/m, with u_r = (phi_r − mean phi)·w, pulling
    // the options' utilities together. Its gradient, weight·(1/4)·Σ c_r·u_r/m, is the derivative
    // of that term.
    if (row.equal) {
      std::fill(mean.begin(), mean.end(), 0.0);
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) mean[j] += phi[r * kF + j];
      for (int j = 0; j < kF; ++j) mean[j] /= m;
      centered.resize(static_cast<size_t>(m) * kF);
      u.assign(static_cast<size_t>(m), 0.0);
      for (int r = 0; r < m; ++r) {
        double v = 0.0;
        for (int j = 0; j < kF; ++j) {
          const double c = phi[r * kF + j] - mean[j];
          centered[static_cast<size_t>(r) * kF + j] = c;
          v += c * w[j];
        }
        u[r] = v;
      }
      double vv = 0.0;
      for (int r = 0; r < m; ++r) vv += u[r] * u[r];
      value += row.weight * 0.125 * vv / m;
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) acc[j] += centered[static_cast<size_t>(r) * kF + j] * u[r];
      const double scale = row.weight * 0.25;
      for (int j = 0; j < kF; ++j) gradient[j] += scale * acc[j] / m;
    } else {
      const double* prob = probabilities.data() + row.offset;
      const double chosen = prob[row.winner];
      // Mixes the softmax probability with a uniform 1/m at weight 0.1, so the log never sees
      // zero. For example, m=2 and chosen=0.8 give observed 0.72+0.05=0.77 and factor
      // 0.72/0.77≈0.935.
      const double observed = 0.9 * chosen + 0.1 / m;
      const double factor = 0.9 * chosen / observed;
      value -= row.weight * std::log(observed);
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) acc[j] += phi[r * kF + j] * prob[r];
      const double scale = row.weight * factor;
      const double* win = phi + row.winner * kF;
      // The gradient of −weight·log(observed) is weight·factor·(Σ p_r·phi_r − phi_winner).
      for (int j = 0; j < kF; ++j) gradient[j] += scale * (acc[j] - win[j]);
    }
  }
  return value;
}

// Only winner rows get an offset into the flat probability vector, taken before the count grows so
// offsets are contiguous, and join the group for their option count. Equal rows keep whatever
// offset they carried.
void Objective::add(Comparison row) {
  if (!row.equal) {
    row.offset = choice_count_;
    choice_count_ += static_cast<size_t>(row.options);
    groups_[row.options].push_back(rows.size());
  }
  rows.push_back(std::move(row));
}

// softmax(phi w) of every "winner" row, through scipy.special.softmax: one call per
// option count, the rows of that count stacked.
std::vector<double> Objective::choice_probabilities(const double* w) const {
  // One slot per option of each winner row; with no winner rows it stays empty and scipy is not
  // called.
  std::vector<double> out(choice_count_);
  if (groups_.empty()) return out;
  py::object softmax = module_global("special").attr("softmax");
  // For each option count, the utilities of its rows form a members × m matrix, softmaxed along
  // axis 1. Each row's m probabilities are then copied to its offset.
  for (const auto& [m, members] : groups_) {
    py::array_t<double> utilities(
        {static_cast<py::ssize_t>(members.size()), static_cast<py::ssize_t>(m)});
    double* u = utilities.mutable_data();
    for (size_t i = 0; i < members.size(); ++i) {
      const Comparison& row = rows[members[i]];
      for (int r = 0; r < m; ++r) {
        double v = 0.0;
        for (int j = 0; j < kF; ++j) v += row.phi[static_cast<size_t>(r) * kF + j] * w[j];
        u[i * static_cast<size_t>(m) + r] = v;
      }
    }
    auto prob = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        softmax(utilities, py::arg("axis") = 1));
    if (!prob) throw py::error_already_set();
    const double* p = prob.data();
    for (size_t i = 0; i < members.size(); ++i) {
      const Comparison& row = rows[members[i]];
      std::copy(p + i * static_cast<size_t>(m), p + (i + 1) * static_cast<size_t>(m),
                out.begin() + static_cast<std::ptrdiff_t>(row.offset));
    }
  }
  return out;
}

// Starts from the identity, the prior's part. Each row then adds scale·zᵀ·diag(u)·z. For equal
// rows u is all ones, the mean is the plain average and scale is weight/(4m). For winner rows u
// holds the probabilities, the mean is probability-weighted and scale is weight·factor. Entries
// above the diagonal stay zero.
std::vector<double> Objective::fisher(const double* w) const {
  const std::vector<double> probabilities = choice_probabilities(w);
  std::vector<double> h(static_cast<size_t>(kF) * kF, 0.0);
  for (int j = 0; j < kF; ++j) h[static_cast<size_t>(j) * kF + j] = 1.0;
  std::vector<double> u;
  std::vector<double> mean(kF);
  std::vector<double> z;
  for (const Comparison& row : rows) {
    const int m = row.options;
    const double* phi = row.phi.data();
    std::fill(mean.begin(), mean.end(), 0.0);
    z.resize(static_cast<size_t>(m) * kF);
    double scale = 0.0;
    u.assign(static_cast<size_t>(m), 0.0);
    if (row.equal) {
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) mean[j] += phi[r * kF + j];
      for (int j = 0; j < kF; ++j) mean[j] /= m;
      scale = row.weight * 0.25 / m;
      std::fill(u.begin(), u.end(), 1.0);
    } else {
      std::copy(probabilities.begin() + static_cast<std::ptrdiff_t>(row.offset),
                probabilities.begin() + static_cast<std::ptrdiff_t>(row.offset) + m, u.begin());
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < kF; ++j) mean[j] += u[r] * phi[r * kF + j];
      const double chosen = u[row.winner];
      const double observed = 0.9 * chosen + 0.1 / m;
      scale = row.weight * (0.9 * chosen / observed);
    }
    for (int r = 0; r < m; ++r)
      for (int j = 0; j < kF; ++j) z[static_cast<size_t>(r) * kF + j] = phi[r * kF + j] - mean[j];
    // h += scale * z^T diag(u) z, lower triangle only: the Cholesky factor
    // reads nothing else
    for (int r = 0; r < m; ++r) {
      const double* zr = z.data() + static_cast<size_t>(r) * kF;
      for (int a = 0; a < kF; ++a) {
        const double left = scale * (zr[a] * u[r]);
        double* ha = h.data() + static_cast<size_t>(a) * kF;
        for (int b = 0; b <= a; ++b) ha[b] += left * zr[b];
      }
    }
  }
  return h;
}

// Sums the weights of all rows, equal and winner alike; with no rows it returns 0.
double Objective::data_weight() const {
  double total = 0.0;
  for (const Comparison& row : rows) total += row.weight;
  return total;
}

}  // namespace corvane::learner
