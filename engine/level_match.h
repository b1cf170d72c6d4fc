#pragma once
// Level-match block: measures the weighted power of a processed signal and of
// its time-aligned reference, and turns a finished measurement into a gain for
// the processed path and one for the reference (dry) path.
#include <array>
#include <cstdint>

#include "engine/biquad.h"

namespace corvane {

struct LevelMatch {
  static constexpr int kMaxChannels = 32;

  std::uint8_t active = 0;                  // measures, and finish acts
  std::uint8_t auto_gain = 0;               // finish sets processed_gain
  std::uint8_t reference_gain_enabled = 0;  // finish sets reference_gain
  std::uint8_t one_shot = 0;                // a finish marks the block done
  std::uint8_t done = 0;
  double target = 1.0;  // wanted processed / reference level ratio
  double ratio = 1.0;   // expected ratio before any measurement
  double processed_gain = 1.0;
  double reference_gain = 1.0;
  double max_gain = 1.0;  // upper bound of processed_gain at finish
  double reference_power = 0.0;
  double processed_power = 0.0;
  double power_coef = 0.0;  // 1 - exp(-1 / sample_rate)
  double gain_coef = 0.0;   // 1 - exp(-1 / (0.15 sample_rate))
  double processed_gain_target = 1.0;
  double reference_gain_target = 1.0;
  std::array<double, kMaxChannels> channel_weight{};
  // Two weighting stages per output; identity sections until loaded.
  std::array<std::array<BiquadSection, 2>, kMaxChannels> reference_filters{};
  std::array<std::array<BiquadSection, 2>, kMaxChannels> processed_filters{};
  std::int32_t sample_rate = 48000;
  std::int32_t channels = 2;
  std::int32_t holdoff = 0;           // frames still to skip before powers and gains move
  std::uint64_t measured_frames = 0;  // frames with both powers above their floors

  // Frames a measurement needs before finish acts: 0.4 s, truncated.
  std::uint64_t threshold() const noexcept;

  // One frame: processed holds `channels` floats, reference `channels` doubles.
  // Does nothing unless active.
  void measure(const float* processed, const double* reference) noexcept;

  // Turns a finished measurement into gains (jumps, no smoothing).
  void finish() noexcept;

  // Graph hand-over; defined with the hand-over operations, not in level_match.cpp.
  void inherit(const LevelMatch& old);
};

// A reading of a graph's comparison meter (GraphEngine::comparison_meter).
struct ComparisonMeter {
  double delta_db = 0.0;  // 0 until both powers are above their floors
  bool measured = false;  // active, threshold reached, both powers above their floors
};

}  // namespace corvane
