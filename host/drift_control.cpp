/*
 * Turns averaged delay or queue-depth samples into a small speed correction r, applied as the
 * resampler's compensation. start_drift_control picks the mode and seeds r. add_phase_sample or
 * add_queue_sample then gather samples, and forget_drift_samples drops them. update_drift_control
 * filters the error, moves r within its limits, re-applies the compensation and clears the sums,
 * at most once per kDriftUpdateIntervalMs.
 */
#include "host/drift_control.h"

#include <algorithm>
#include <cmath>

namespace corvane::host {

namespace {

// The correction stays within ±0.002 of unity, that is ±2000 ppm.
constexpr double kCorrectionLimit = 0.002;
constexpr double kIntegralLimit = 0.0015;
constexpr double kIntegralGain = 0.00001;
constexpr double kProportionalGain = 0.002;
constexpr double kSlewPerSecond = 0.001;    // largest change of the correction per second
constexpr double kErrorTimeConstant = 2.5;  // seconds

// The compensation is spread over ten seconds of samples.
std::int32_t compensation_distance(std::int32_t rate) { return 10 * rate; }

}  // namespace

std::int32_t compensation_delta(std::int32_t rate, double speed) {
  // At 48000 Hz and speed 1.0001: 480000 × -0.0001 = -48, so 48 samples are dropped over 480000.
  return static_cast<std::int32_t>(std::round(10.0 * rate * (1.0 - speed)));
}

void start_drift_control(DriftControl& drift, const TransportDerived& derived,
                         ClockResampler& resampler) {
  drift.mode = !derived.clock_measured  ? DriftMode::queue
               : derived.phase_delay > 0.0 ? DriftMode::held_phase
                                           : DriftMode::phase;
  // A seed ratio of 1.003 gives 0.003, clamped to 0.002.
  const double start = derived.clock_measured ? std::clamp(derived.clock_ratio_seed - 1.0,
                                                           -kCorrectionLimit, kCorrectionLimit)
                                              : 0.0;
  drift.correction = start;
  drift.integral = start;
  drift.error = 0.0;
  drift.sample_sum = 0.0;
  drift.sample_count = 0;
  drift.phase_target.store(0.0);
  drift.drift_ppm.store(0);
  const std::int32_t rate = resampler.rate;
  resampler.set_compensation(compensation_delta(rate, derived.clock_ratio_seed),
                             compensation_distance(rate));
}

void add_phase_sample(DriftControl& drift, double frames, double held_delay) {
  if (!drift.target()) {
    // Zero marks "not set", so only the first sample after a start or forget writes the target.
    drift.phase_target.store(held_delay > 0.0 ? held_delay : frames);
  }
  drift.sample_sum += frames;
  drift.sample_count += 1;
}

void add_queue_sample(DriftControl& drift, double depth) {
  drift.sample_sum += depth;
  drift.sample_count += 1;
}

void forget_drift_samples(DriftControl& drift) {
  drift.phase_target.store(0.0);
  drift.sample_count = 0;
  drift.sample_sum = 0.0;
}

bool update_drift_control(DriftControl& drift, const TransportQualification& qualification,
                          const TransportDerived& derived, ClockResampler& resampler,
                          std::uint64_t now_ms) {
  // The first test keeps the unsigned difference below from wrapping when the tick goes backwards.
  if (drift.sample_count == 0 || now_ms < drift.last_update_tick ||
      now_ms - drift.last_update_tick < kDriftUpdateIntervalMs) {
    return false;
  }
  const double average = drift.sample_sum / drift.sample_count;
  const double dt = static_cast<double>(now_ms - drift.last_update_tick) / 1000.0;
  double target = 0.0;
  double norm = 0.0;
  if (drift.phase_mode()) {
    target = drift.target().value_or(0.0);
    norm = std::max(static_cast<double>(qualification.capture_transfer),
                    static_cast<double>(qualification.render_period));
  } else {
    target = static_cast<double>(derived.queue_target);
    norm = static_cast<double>(derived.queue_target);
  }
  norm = std::max(norm, 1.0);

  double& e = drift.error;
  double& i = drift.integral;
  double& r = drift.correction;
  // A first-order filter. At dt 0.25 s the error moves 0.25 / 2.5 = 10% toward the new normalized
  // deviation, and the whole way once dt reaches 2.5 s.
  e += ((average - target) / norm - e) * std::min(dt / kErrorTimeConstant, 1.0);
  i = std::clamp(i + dt * e * kIntegralGain, -kIntegralLimit, kIntegralLimit);
  const double c = std::clamp(kProportionalGain * e + i, -kCorrectionLimit, kCorrectionLimit);
  // The slew limit: at dt 0.25 s, r moves at most 0.00025 per update.
  r += std::clamp(c - r, -kSlewPerSecond * dt, kSlewPerSecond * dt);

  const std::int32_t rate = resampler.rate;
  resampler.set_compensation(compensation_delta(rate, 1.0 + r), compensation_distance(rate));
  // For r = 0.0005 the stored value is 500 ppm; the cast truncates toward zero.
  drift.drift_ppm.store(static_cast<std::int32_t>(((1.0 + r) - 1.0) * 1'000'000.0));
  drift.sample_sum = 0.0;
  drift.sample_count = 0;
  drift.last_update_tick = now_ms;
  return true;
}

}  // namespace corvane::host
