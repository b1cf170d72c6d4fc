// Drift control: sets the clock resampler's compensation so that the captured stream
// follows the listening output's clock. Phase mode (the clock was measured) holds the
// end-to-end transport delay at the least value that holds the route; queue mode holds
// the capture queue at its target. Main thread only; phase_target and drift_ppm are
// stored atomically for the volume observer.
#pragma once

#include <cstdint>

#include "host/clock_resampler.h"
#include "host/transport_types.h"

namespace corvane::host {

// Updates come at most this often.
inline constexpr std::uint64_t kDriftUpdateIntervalMs = 250;

// The sample delta that runs the resampler at `speed` over 10 x rate samples:
// the nearest integer to 10 x rate x (1 - speed), halves away from zero.
std::int32_t compensation_delta(std::int32_t rate, double speed);

// Sets the mode and the starting correction from the derived values and applies the
// initial compensation (the seed's delta; 0 when the clock was not measured).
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
