#pragma once
// The leveller's frame step, always inlined, so that the frame processor
// compiles it into each of its instruction-set variants; AutoLeveler::process,
// process_channels and linear_gain are these steps out of line. The
// logarithms and exponentials are engine/elementary.h's, so every target and
// level computes the same bits.
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/auto_leveler.h"
#include "engine/elementary.h"

namespace corvane {

namespace leveler_detail {

inline __attribute__((always_inline)) double clamp_to(double v, double lo, double hi) {
  return v > hi ? hi : (v > lo ? v : lo);
}

// std::fmax without a library call, for a b that is never NaN.
inline __attribute__((always_inline)) double larger(double a, double b) { return a > b ? a : b; }

// A power average below the smallest normal double reads as the 1e-20 floor
// either way; set to 0 so that long silence leaves no subnormal state.
inline __attribute__((always_inline)) double normal_or_zero(double v) {
  return v < std::numeric_limits<double>::min() ? 0.0 : v;
}

inline __attribute__((always_inline)) double finite_or_zero(float v) {
  return std::isfinite(v) ? static_cast<double>(v) : 0.0;
}

// The slow level in dB after frame n. The slow average starts from 0;
// dividing by its step response removes the start-up bias, so a steady level
// reads true from the first frame.
inline __attribute__((always_inline)) double slow_db(const AutoLeveler& lev, std::uint64_t n,
                                                    double offset_db) {
  const double c =
      larger(1.0 - elementary::exp(-static_cast<double>(n) / (10.0 * lev.sample_rate)), 1e-12);
  return 10.0 * elementary::log10(larger(lev.power_slow / c, 1e-20)) + offset_db;
}

// Which side of a threshold power v lies on: well below or well above it,
// or too near for the comparison of levels in dB to be told without them.
// The margin (4e-9 dB) is far beyond the rounding of the levels, so a power
// told below or above compares the same as its level would.
enum class Side { below, above, near };

inline __attribute__((always_inline)) Side side_of(double v, double threshold) {
  if (v < threshold * (1.0 - 1e-9)) return Side::below;
  if (v > threshold * (1.0 + 1e-9)) return Side::above;
  return Side::near;
}

constexpr double kThresholdDb[3] = {-60.0, -55.0, -23.0};

// True when the thresholds hold for `offset_db` (recomputed when it has
// changed); false for an offset too large for the margin, or not finite.
inline __attribute__((always_inline)) bool thresholds_for(AutoLeveler& lev, double offset_db) {
  if (!(std::fabs(offset_db) <= 1000.0)) return false;
  if (!(offset_db == lev.threshold_offset_db)) {
    for (int k = 0; k < 3; ++k)
      lev.threshold_power[k] = elementary::exp10((kThresholdDb[k] - offset_db) / 10.0);
    lev.threshold_offset_db = offset_db;
  }
  return true;
}

// The fast level in dB, its logarithm taken on first use.
struct FastLevel {
  double power;  // the fast power, at least 1e-20
  double offset_db;
  bool known = false;
  double db = 0.0;
  inline __attribute__((always_inline)) double value() {
    if (!known) {
      db = 10.0 * elementary::log10(power) + offset_db;
      known = true;
    }
    return db;
  }
};

// The boost the levels ask for in mode 1 or 2, before the silence rule. Only
// a boost reads the slow level, so it is computed here alone; a slow level
// well above -23 dB asks for none, whatever the fast level.
inline __attribute__((always_inline)) double boost_target(const AutoLeveler& lev, int mode,
                                                         FastLevel& fast, bool thresholds,
                                                         double lift, double offset_db) {
  const auto warmup = static_cast<std::uint64_t>(2.0 * lev.sample_rate);
  if (lev.frames < warmup) return lev.gain_db;  // hold
  const Side at55 = thresholds ? side_of(fast.power, lev.threshold_power[1]) : Side::near;
  if (at55 == Side::below || (at55 == Side::near && !(fast.value() >= -55.0)))
    return lev.gain_db;  // hold
  // power_slow / c is at least power_slow: above the threshold, the
  // shortfall is negative and its clamp 0, which makes the target 0.
  if (thresholds && side_of(lev.power_slow, lev.threshold_power[2]) == Side::above) return 0.0;
  const double fast_db = fast.value();
  const double k = mode == 1 ? 0.25 : 0.4;
  const double shortfall = -23.0 - slow_db(lev, lev.frames + 1, offset_db);
  return clamp_to((fast_db + 60.0) / 15.0, 0.0, 1.0) * clamp_to(shortfall * k, 0.0, lift);
}

}  // namespace leveler_detail

// 10^(gain_db / 20), computed again only when gain_db has changed.
inline __attribute__((always_inline)) double auto_leveler_linear_gain(AutoLeveler& lev) noexcept {
  if (!(lev.gain_db == lev.linear_gain_db)) {
    lev.linear_gain_value = elementary::exp10(lev.gain_db / 20.0);
    lev.linear_gain_db = lev.gain_db;
  }
  return lev.linear_gain_value;
}

// The level offset of an active match whose processed path has gain g,
// -20 log10(max(1e-6, g)), computed again only when g has changed.
inline __attribute__((always_inline)) double auto_leveler_match_offset_db(AutoLeveler& lev,
                                                                         double g) noexcept {
  if (!(g == lev.match_gain)) {
    lev.match_offset_db = -20.0 * elementary::log10(g > 1e-6 ? g : 1e-6);
    lev.match_gain = g;
  }
  return lev.match_offset_db;
}

inline __attribute__((always_inline)) void auto_leveler_process(
    AutoLeveler& lev, float a, float b, float& out_a, float& out_b,
    const AutoLevelerSettings& settings) noexcept {
  using namespace leveler_detail;
  const double x = finite_or_zero(a);
  const double y = finite_or_zero(b);

  const double p = larger(x * x, y * y);
  lev.power_slow = normal_or_zero(lev.power_slow + lev.coef_slow * (p - lev.power_slow));
  lev.power_fast = normal_or_zero(lev.power_fast + lev.coef_fast * (p - lev.power_fast));

  const double offset_db = settings.level_offset_db;
  FastLevel fast{larger(lev.power_fast, 1e-20), offset_db};
  const bool thresholds = thresholds_for(lev, offset_db);
  const Side at60 = thresholds ? side_of(fast.power, lev.threshold_power[0]) : Side::near;
  const bool silent = at60 == Side::near ? fast.value() < -60.0 : at60 == Side::below;
  lev.silence_seconds = silent ? lev.silence_seconds + 1.0 / lev.sample_rate : 0.0;

  const double lift = clamp_to(settings.level_lift_db, 0.0, 12.0);
  const int mode = settings.level_mode;
  double target = 0.0;
  double rise = 0.1;
  double fall = larger(4.0 * lift, 1.0);
  if (mode == 1 || mode == 2) {
    rise = mode == 1 ? 0.1 : 0.15;
    if (lev.silence_seconds < 10.0) {
      fall = mode == 1 ? 0.2 : 0.25;
      target = boost_target(lev, mode, fast, thresholds, lift, offset_db);
    } else {
      fall = 1.0;
    }
  }
  lev.gain_db += clamp_to(target - lev.gain_db, -fall / lev.sample_rate, rise / lev.sample_rate);

  const double g = auto_leveler_linear_gain(lev);
  out_a = static_cast<float>(g * x);
  out_b = static_cast<float>(g * y);
  lev.frames += 1;
}

inline __attribute__((always_inline)) void auto_leveler_process_channels(
    AutoLeveler& lev, const double* w, float* l, int count,
    const AutoLevelerSettings& settings) noexcept {
  if (count == 2) {
    auto_leveler_process(lev, static_cast<float>(w[0]), static_cast<float>(w[1]), l[0], l[1],
                         settings);
    return;
  }
  double peak = 0.0;
  // A NaN magnitude leaves the peak as it is, as std::fmax would.
  for (int o = 0; o < count; ++o) peak = leveler_detail::larger(std::fabs(w[o]), peak);
  const float fp = static_cast<float>(peak);
  float a = 0.0f, unused = 0.0f;
  auto_leveler_process(lev, fp, fp, a, unused, settings);
  const double g = peak > 1e-30 ? static_cast<double>(a) / peak : auto_leveler_linear_gain(lev);
  for (int o = 0; o < count; ++o) l[o] = static_cast<float>(w[o] * g);
}

}  // namespace corvane
