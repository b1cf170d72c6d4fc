/*
 * Holds AutoLeveler's out-of-line members: reset picks the sample rate, derives both smoothing
 * coefficients from it and clears all running state, while linear_gain, process and
 * process_channels forward to the always-inlined steps of auto_leveler_process.h. reset must run
 * before processing, since both coefficients default to 0 and leave the power averages stuck at 0.
 */
#include "engine/auto_leveler.h"

#include <cmath>
#include <limits>

#include "engine/auto_leveler_process.h"
#include "engine/elementary.h"

namespace corvane {

void AutoLeveler::reset(double rate) noexcept {
  sample_rate = (std::isfinite(rate) && rate >= 8000.0 && rate <= 192000.0) ? rate : 48000.0;
  // Time constants of 10 s and 1 s, in frames; at 48000 the fast coefficient is 1 - exp(-1/48000),
  // about 2.08e-5.
  coef_slow = 1.0 - elementary::exp(-1.0 / (10.0 * sample_rate));
  coef_fast = 1.0 - elementary::exp(-1.0 / sample_rate);
  frames = 0;
  power_slow = 0.0;
  power_fast = 0.0;
  gain_db = 0.0;
  silence_seconds = 0.0;
  linear_gain_db = 0.0;
  linear_gain_value = 1.0;
  // NaN compares unequal to every gain and offset, so the first lookup of each cache always
  // computes.
  match_gain = std::numeric_limits<double>::quiet_NaN();
  match_offset_db = 0.0;
  threshold_offset_db = std::numeric_limits<double>::quiet_NaN();
  for (double& t : threshold_power) t = 0.0;
}

double AutoLeveler::linear_gain() noexcept { return auto_leveler_linear_gain(*this); }

void AutoLeveler::process(float a, float b, float& out_a, float& out_b,
                          const AutoLevelerSettings& settings) noexcept {
  auto_leveler_process(*this, a, b, out_a, out_b, settings);
}

void AutoLeveler::process_channels(const double* w, float* l, int count,
                                   const AutoLevelerSettings& settings) noexcept {
  auto_leveler_process_channels(*this, w, l, count, settings);
}

}  // namespace corvane
