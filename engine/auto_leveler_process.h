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

// The boost the levels ask for in mode 1 or 2, before the silence rule. Only
// a boost reads the slow level, so it is computed here alone.
inline __attribute__((always_inline)) double boost_target(const AutoLeveler& lev, int mode,
                                                         double fast_db, double lift,
                                                         double offset_db) {
  const auto warmup = static_cast<std::uint64_t>(2.0 * lev.sample_rate);
  if (!(fast_db >= -55.0 && lev.frames >= warmup)) return lev.gain_db;  // hold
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

  const double fast_db =
      10.0 * elementary::log10(larger(lev.power_fast, 1e-20)) + settings.level_offset_db;

  lev.silence_seconds = fast_db < -60.0 ? lev.silence_seconds + 1.0 / lev.sample_rate : 0.0;

  const double lift = clamp_to(settings.level_lift_db, 0.0, 12.0);
  const int mode = settings.level_mode;
  double target = 0.0;
  double rise = 0.1;
  double fall = larger(4.0 * lift, 1.0);
  if (mode == 1 || mode == 2) {
    rise = mode == 1 ? 0.1 : 0.15;
    if (lev.silence_seconds < 10.0) {
      fall = mode == 1 ? 0.2 : 0.25;
      target = boost_target(lev, mode, fast_db, lift, settings.level_offset_db);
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
