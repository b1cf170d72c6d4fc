// Drift control: sets the clock resampler's compensation so that the captured stream
// follows the listening output's clock. Phase mode (the clock was measured) holds the
// end-to-end transport delay at the least value that holds the route; queue mode holds
// the capture queue at its target. Main thread only; phase_target and drift_ppm are
// stored atomically for the volume observer.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "host/clock_resampler.h"
#include "host/transport_types.h"

namespace corvane::host {

// What drift control holds, fixed for the run by qualification.
enum class DriftMode : std::uint8_t {
  queue,       // the clock was not measured: the capture queue's depth at its target
  phase,       // measured: the transport delay at its first phase sample
  held_phase,  // measured, with the least delay that holds the route known: that delay
};

// The main thread owns it; phase_target and drift_ppm are also read by the volume observer.
struct DriftControl {
  DriftMode mode = DriftMode::queue;
  double correction = 0.0;  // r: the resampler runs at 1 + r
  double integral = 0.0;
  double error = 0.0;
  double sample_sum = 0.0;
  std::uint32_t sample_count = 0;
  std::uint64_t last_update_tick = 0;     // ms
  std::atomic<double> phase_target{0.0};  // frames; 0: not yet set (as the status file shows it)
  std::atomic<std::int32_t> drift_ppm{0};

  bool phase_mode() const { return mode != DriftMode::queue; }
  bool holds_delay() const { return mode == DriftMode::held_phase; }
  // The phase target, when one is set.
  std::optional<double> target() const {
    const double t = phase_target.load(std::memory_order_relaxed);
    return t != 0.0 ? std::optional<double>(t) : std::nullopt;
  }
};

// Updates come at most this often.
inline constexpr std::uint64_t kDriftUpdateIntervalMs = 250;

// The sample delta that runs the resampler at `speed` over 10 x rate samples:
// the nearest integer to 10 x rate x (1 - speed), halves away from zero.
std::int32_t compensation_delta(std::int32_t rate, double speed);

// Sets the mode and the starting correction from the derived values and applies the
// initial compensation (the seed's delta; 0 when the clock was not measured). A measured
// clock with a positive phase delay holds that delay.
void start_drift_control(DriftControl& drift, const TransportDerived& derived,
                         ClockResampler& resampler);

// A transport delay without the graph's latency, in frames (phase mode). The first
// sample after a start or a forget sets the target: held_delay when it is positive (the
// least delay that holds the route; the controller moves the delay there), else the
// sample itself.
void add_phase_sample(DriftControl& drift, double frames, double held_delay = 0.0);
// The queue depth after a pass that rendered frames (queue mode).
void add_queue_sample(DriftControl& drift, double depth);
// Drops the phase target and the samples gathered since the last update.
void forget_drift_samples(DriftControl& drift);

// One update at tick now_ms: nothing without samples or before the update interval has
// passed; otherwise the filtered error moves the correction within its limits and the
// compensation is set again. True when an update ran.
bool update_drift_control(DriftControl& drift, const TransportQualification& qualification,
                          const TransportDerived& derived, ClockResampler& resampler,
                          std::uint64_t now_ms);

}  // namespace corvane::host
