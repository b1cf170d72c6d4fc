#include "engine/auto_leveler.h"

#include <cmath>
#include <limits>

namespace corvane {

namespace {

inline double clamp_to(double v, double lo, double hi) { return v > hi ? hi : (v > lo ? v : lo); }

// A power average below the smallest normal double reads as the 1e-20 floor
// either way; set to 0 so that long silence leaves no subnormal state.
inline double normal_or_zero(double v) { return v < std::numeric_limits<double>::min() ? 0.0 : v; }

inline double finite_or_zero(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }

}  // namespace

void AutoLeveler::reset(double rate) noexcept {
  sample_rate = (std::isfinite(rate) && rate >= 8000.0 && rate <= 192000.0) ? rate : 48000.0;
  coef_slow = 1.0 - std::exp(-1.0 / (10.0 * sample_rate));
  coef_fast = 1.0 - std::exp(-1.0 / sample_rate);
  frames = 0;
  power_slow = 0.0;
  power_fast = 0.0;
  gain_db = 0.0;
  silence_seconds = 0.0;
  linear_gain_db = 0.0;
  linear_gain_value = 1.0;
}

double AutoLeveler::linear_gain() noexcept {
  if (!(gain_db == linear_gain_db)) {
    linear_gain_value = std::pow(10.0, gain_db / 20.0);
    linear_gain_db = gain_db;
  }
  return linear_gain_value;
}

void AutoLeveler::process(float a, float b, float& out_a, float& out_b,
                          const AutoLevelerSettings& settings) noexcept {
  const double x = finite_or_zero(a);
  const double y = finite_or_zero(b);

  const double p = std::fmax(x * x, y * y);
  power_slow = normal_or_zero(power_slow + coef_slow * (p - power_slow));
  power_fast = normal_or_zero(power_fast + coef_fast * (p - power_fast));

  // The slow average starts from 0; dividing by its step response removes the
  // start-up bias, so a steady level reads true from the first frame. Only a
  // boost target reads it, so it is computed there alone.
  const std::uint64_t n = frames + 1;
  const auto slow_db = [&] {
    const double c =
        std::fmax(1.0 - std::exp(-static_cast<double>(n) / (10.0 * sample_rate)), 1e-12);
    return 10.0 * std::log10(std::fmax(power_slow / c, 1e-20)) + settings.level_offset_db;
  };
  const double fast_db = 10.0 * std::log10(std::fmax(power_fast, 1e-20)) + settings.level_offset_db;

  silence_seconds = fast_db < -60.0 ? silence_seconds + 1.0 / sample_rate : 0.0;

  const double lift = clamp_to(settings.level_lift_db, 0.0, 12.0);
  const int mode = settings.level_mode;
  double target = 0.0;
  double rise = 0.1;
  double fall = std::fmax(4.0 * lift, 1.0);
  if (mode == 1 || mode == 2) {
    rise = mode == 1 ? 0.1 : 0.15;
    if (silence_seconds < 10.0) {
      fall = mode == 1 ? 0.2 : 0.25;
      const auto warmup = static_cast<std::uint64_t>(2.0 * sample_rate);
      if (fast_db >= -55.0 && frames >= warmup) {
        const double k = mode == 1 ? 0.25 : 0.4;
        target = clamp_to((fast_db + 60.0) / 15.0, 0.0, 1.0) *
                 clamp_to((-23.0 - slow_db()) * k, 0.0, lift);
      } else {
        target = gain_db;  // hold
      }
    } else {
      fall = 1.0;
    }
  }
  gain_db += clamp_to(target - gain_db, -fall / sample_rate, rise / sample_rate);

  const double g = linear_gain();
  out_a = static_cast<float>(g * x);
  out_b = static_cast<float>(g * y);
  frames = n;
}

void AutoLeveler::process_channels(const double* w, float* l, int count,
                                   const AutoLevelerSettings& settings) noexcept {
  if (count == 2) {
    process(static_cast<float>(w[0]), static_cast<float>(w[1]), l[0], l[1], settings);
    return;
  }
  double peak = 0.0;
  for (int o = 0; o < count; ++o) peak = std::fmax(peak, std::fabs(w[o]));
  const float fp = static_cast<float>(peak);
  float a = 0.0f, unused = 0.0f;
  process(fp, fp, a, unused, settings);
  const double g = peak > 1e-30 ? static_cast<double>(a) / peak : linear_gain();
  for (int o = 0; o < count; ++o) l[o] = static_cast<float>(w[o] * g);
}

}  // namespace corvane
