#pragma once
// Slow, boost-only loudness leveller over the louder of two channels: raises
// quiet material towards -23 dB by at most a configured lift, releases the
// boost on loud material and lets it fall away during long silence. The
// frame step's body is engine/auto_leveler_process.h.
#include <cstdint>
#include <limits>

namespace corvane {

struct AutoLevelerSettings {
  std::int32_t level_mode = 0;   // 0 Off, 1 Smooth, 2 More; anything else acts as Off
  double level_lift_db = 0.0;    // largest boost, clamped to 0..12 on use
  double level_offset_db = 0.0;  // added to both measured levels
};

struct AutoLeveler {
  std::uint64_t frames = 0;  // frames processed since the last reset
  double sample_rate = 48000.0;
  double power_slow = 0.0;       // power of the louder sample, 10 s average
  double power_fast = 0.0;       // the same, 1 s average
  double gain_db = 0.0;          // never below 0
  double silence_seconds = 0.0;  // time the fast level has been below -60 dB
  double coef_slow = 0.0;
  double coef_fast = 0.0;
  // 10^(gain_db / 20) for the gain_db it was computed from: the gain holds
  // for long stretches, and the exponential is costly.
  double linear_gain_db = 0.0;
  double linear_gain_value = 1.0;
  // The frame processor's level offset for an active match, -20 log10(max(1e-6,
  // g)), for the match gain g it was computed from (NaN: none yet); g holds
  // for long stretches too.
  double match_gain = std::numeric_limits<double>::quiet_NaN();
  double match_offset_db = 0.0;
  // The powers at which the fast level reads -60 and -55 dB and the slow
  // level -23 dB, for the level offset they were computed from (NaN: none
  // yet): a power well away from them is told below or above without a
  // logarithm.
  double threshold_offset_db = std::numeric_limits<double>::quiet_NaN();
  double threshold_power[3] = {};

  // Fresh state for `rate` (48000 unless finite and within 8000..192000).
  void reset(double rate) noexcept;

  // One frame. Non-finite inputs count as 0.
  void process(float a, float b, float& out_a, float& out_b,
               const AutoLevelerSettings& settings) noexcept;

  // The frame processor's leveller step on `count` processed values w: two
  // channels go through process() directly; any other count runs process() on
  // the largest magnitude and applies the resulting ratio to every channel
  // (the current gain when that peak is at most 1e-30). Writes count floats to l.
  void process_channels(const double* w, float* l, int count,
                        const AutoLevelerSettings& settings) noexcept;

  // 10^(gain_db / 20).
  double linear_gain() noexcept;
};

}  // namespace corvane
