#pragma once
// The level match's frame step, always inlined, so that the frame processor
// compiles it into each of its instruction-set variants; LevelMatch::measure
// is this step out of line.
#include <cstddef>
#include <limits>

#include "engine/level_match.h"

namespace corvane {

namespace level_match_detail {
constexpr double kReferenceFloor = 1e-7;
constexpr double kProcessedFloor = 1e-11;

// Powers below the smallest normal double are far below both floors; set to 0
// so that long silence leaves no subnormal state.
inline double normal_or_zero(double v) { return v < std::numeric_limits<double>::min() ? 0.0 : v; }
}  // namespace level_match_detail

inline __attribute__((always_inline)) void level_match_measure(LevelMatch& m,
                                                               const float* processed,
                                                               const double* reference) noexcept {
  using level_match_detail::kProcessedFloor;
  using level_match_detail::kReferenceFloor;
  using level_match_detail::normal_or_zero;
  if (!m.active) return;
  constexpr int kMax = LevelMatch::kMaxChannels;
  const int n = m.channels < 0 ? 0 : (m.channels > kMax ? kMax : m.channels);
  double rsum = 0.0, psum = 0.0;
  for (int c = 0; c < n; ++c) {
    const std::size_t i = static_cast<std::size_t>(c);
    const double r1 = m.reference_filters[i][0].step(reference[c]);
    const double p1 = m.processed_filters[i][0].step(static_cast<double>(processed[c]));
    const double r2 = m.reference_filters[i][1].step(r1);
    const double p2 = m.processed_filters[i][1].step(p1);
    rsum += m.channel_weight[i] * (r2 * r2);
    psum += m.channel_weight[i] * (p2 * p2);
  }
  if (m.holdoff > 0) {
    --m.holdoff;
    return;
  }
  m.reference_power =
      normal_or_zero(m.reference_power + m.power_coef * (rsum - m.reference_power));
  m.processed_power =
      normal_or_zero(m.processed_power + m.power_coef * (psum - m.processed_power));
  if (m.reference_power > kReferenceFloor && m.processed_power > kProcessedFloor)
    ++m.measured_frames;
  m.processed_gain += m.gain_coef * (m.processed_gain_target - m.processed_gain);
  m.reference_gain += m.gain_coef * (m.reference_gain_target - m.reference_gain);
}

}  // namespace corvane
