#include "engine/level_match.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/graph_engine.h"

namespace corvane {

namespace {
constexpr double kReferenceFloor = 1e-7;
constexpr double kProcessedFloor = 1e-11;
constexpr double kGainFloor = 1e-6;

// Powers below the smallest normal double are far below both floors; set to 0
// so that long silence leaves no subnormal state.
inline double normal_or_zero(double v) { return v < std::numeric_limits<double>::min() ? 0.0 : v; }

std::uint64_t threshold_at(std::int32_t sample_rate) {
  const double t = static_cast<double>(sample_rate) * 0.4;
  return t > 0.0 ? static_cast<std::uint64_t>(t) : 0;
}
}  // namespace

std::uint64_t LevelMatch::threshold() const noexcept { return threshold_at(sample_rate); }

void LevelMatch::measure(const float* processed, const double* reference) noexcept {
  if (!active) return;
  const int n = channels < 0 ? 0 : (channels > kMaxChannels ? kMaxChannels : channels);
  double rsum = 0.0, psum = 0.0;
  for (int c = 0; c < n; ++c) {
    const std::size_t i = static_cast<std::size_t>(c);
    const double r1 = reference_filters[i][0].step(reference[c]);
    const double p1 = processed_filters[i][0].step(static_cast<double>(processed[c]));
    const double r2 = reference_filters[i][1].step(r1);
    const double p2 = processed_filters[i][1].step(p1);
    rsum += channel_weight[i] * (r2 * r2);
    psum += channel_weight[i] * (p2 * p2);
  }
  if (holdoff > 0) {
    --holdoff;
    return;
  }
  reference_power = normal_or_zero(reference_power + power_coef * (rsum - reference_power));
  processed_power = normal_or_zero(processed_power + power_coef * (psum - processed_power));
  if (reference_power > kReferenceFloor && processed_power > kProcessedFloor) ++measured_frames;
  processed_gain += gain_coef * (processed_gain_target - processed_gain);
  reference_gain += gain_coef * (reference_gain_target - reference_gain);
}

void LevelMatch::finish() noexcept {
  if (!active || measured_frames < threshold() || !(reference_power > kReferenceFloor) ||
      !(processed_power > kProcessedFloor)) {
    return;
  }
  const double level = std::sqrt(processed_power / reference_power);
  double g = 1.0;
  if (auto_gain == 1) {
    g = target / level;
    g = g < kGainFloor ? kGainFloor : std::fmin(g, max_gain);
  }
  processed_gain = g;
  processed_gain_target = g;
  double h = 1.0;
  if (reference_gain_enabled == 1) {
    h = level * g;
    h = h < kGainFloor ? kGainFloor : std::fmin(h, 1.0);
  }
  reference_gain = h;
  reference_gain_target = h;
  if (one_shot == 1) done = 1;
}

ComparisonMeter GraphEngine::comparison_meter() const noexcept {
  const LevelMatch& k = comparison;
  const bool powers = k.reference_power > kReferenceFloor && k.processed_power > kProcessedFloor;
  ComparisonMeter m;
  if (powers) {
    const double p = 10.0 * std::log10(k.processed_power / k.reference_power);
    const double a = k.reference_gain_enabled ? extra_attenuation : 1.0;
    const double r = 20.0 * std::log10(std::max(kGainFloor, a * k.reference_gain));
    m.delta_db = start_dry ? p - r : r - p;
  }
  m.measured = k.active == 1 && k.measured_frames >= threshold_at(sample_rate) && powers;
  return m;
}

}  // namespace corvane
