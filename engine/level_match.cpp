/*
 * Gives LevelMatch its measurement threshold, its out-of-line frame step and its finish, and reads
 * a graph's comparison block as a dB meter. measure forwards to the inlined step, which builds up
 * the powers and the measured frame count. finish turns those powers into gains once the threshold
 * is reached, and comparison_meter reports the same powers as a level difference.
 */
#include "engine/level_match.h"
#include "engine/level_match_measure.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/elementary.h"
#include "engine/graph_engine.h"

namespace corvane {

namespace {
using level_match_detail::kProcessedFloor;
using level_match_detail::kReferenceFloor;
constexpr double kGainFloor = 1e-6;

std::uint64_t threshold_at(std::int32_t sample_rate) {
  // 0.4 s of frames, e.g. 19200 at 48000 Hz; a zero or negative rate gives 0.
  const double t = static_cast<double>(sample_rate) * 0.4;
  return t > 0.0 ? static_cast<std::uint64_t>(t) : 0;
}
}  // namespace

std::uint64_t LevelMatch::threshold() const noexcept { return threshold_at(sample_rate); }

void LevelMatch::measure(const float* processed, const double* reference) noexcept {
  level_match_measure(*this, processed, reference);
}

void LevelMatch::finish() noexcept {
  if (!active || measured_frames < threshold() || !(reference_power > kReferenceFloor) ||
      !(processed_power > kProcessedFloor)) {
    return;
  }
  const double level = std::sqrt(processed_power / reference_power);
  double g = 1.0;
  if (auto_gain == 1) {
    // E.g. powers of 4e-4 and 1e-4 give level 2, so target 1 sets g = 0.5 and the reference gain h
    // = 1.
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
    const double p = 10.0 * elementary::log10(k.processed_power / k.reference_power);
    const double a = k.reference_gain_enabled ? extra_attenuation : 1.0;
    const double r = 20.0 * elementary::log10(std::max(kGainFloor, a * k.reference_gain));
    m.delta_db = start_dry ? p - r : r - p;
  }
  m.measured = k.active == 1 && k.measured_frames >= threshold_at(sample_rate) && powers;
  return m;
}

}  // namespace corvane
