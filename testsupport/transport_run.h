#pragma once
// A whole transport run over two simulated endpoints in simulated time, strung together as
// the host strings it: the runtime, the endpoints, the resampler and stream sizes,
// qualification with the output fit, the derived values, the initial compensation, the
// buffers, the slack and the loop, which ends after the run length. What the listener gets
// is judged from the simulator's own records: glitches on the listening output after it
// started, and (with markers) the time from an impulse playing on the virtual input to it
// playing on the listening output. Shared by the long drift runs and the latency benchmark.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/transport_types.h"
#include "platform/sim/sim_audio.h"

namespace corvane::testsupport {

struct TransportScenario {
  std::string name;
  std::uint32_t rate = 48000;
  std::uint32_t render_period = 480;   // listening output's engine period
  std::uint32_t capture_period = 480;  // virtual input's engine period
  double ppm = 0.0;                    // virtual input's clock against the listening output's
  double tick_jitter_us = platform::sim::kRealisticTickJitterUs;
  double timestamp_jitter_us = platform::sim::kRealisticTimestampJitterUs;
  bool timestamps = true;  // false: every capture packet has a timestamp error
  double seconds = 600.0;  // of the loop
  // Impulses every interval frames on the virtual input (else a sine); the sinks are
  // recorded and read piece by piece for the marker latency.
  std::uint64_t marker_interval = 0;
  // Without markers: the sine's frequency, and from this long after the output started the
  // pitch the listening output plays is measured over each whole second.
  double tone_hz = 440.0;
  double pitch_after_s = -1.0;  // -1: not measured
  std::uint64_t seed = 0;  // 0: one derived from the scenario
  double settle_s = 120.0;  // start of the settled part of the run
  // After the first empty output or discontinuity, the delay and the correction are judged
  // from this long after it.
  double after_dry_s = 0.5;
  // Last word on the two endpoints and the rest of the system (stalls, bursts, marks).
  std::function<void(platform::sim::EndpointSpec& virtual_input,
                     platform::sim::EndpointSpec& listening_output, platform::sim::Builder&)>
      customize;
};

// A scenario of the given shape with a marker every 200 ms on the virtual input (five a
// second, each run's marker count follows from its length).
TransportScenario marked_scenario(std::string name, std::uint32_t rate, std::uint32_t render_period,
                                  std::uint32_t capture_period, double ppm);
inline constexpr std::uint32_t kMarkersPerSecond = 5;

// Called on the loop's thread around the loop's own work (e.g. an allocation guard): started
// before the first pass and after each pause, paused while the run reads the simulator's
// records between passes and when the loop ends.
struct RunHooks {
  virtual ~RunHooks() = default;
  virtual void loop_started() {}
  virtual void loop_paused() {}
};

struct TransportRunResult {
  std::string outcome = "stopped";  // or the failure text (a route release among them)
  bool phase_mode = false;
  host::TransportQualification record;
  host::TransportDerived derived;
  int reopens = 0;  // of the listening output by the fit
  // Counters at the end of the loop.
  std::uint64_t output_empty = 0;
  std::uint64_t discontinuities = 0;
  std::uint64_t queue_min = 0;
  std::uint64_t queue_max = 0;
  std::int32_t resampler_delay = 0;  // frames
  std::int32_t drift_ppm = 0;
  double phase_target = 0.0;  // frames
  // The listening output after it started: ticks with missing frames and those frames.
  std::uint64_t glitches = 0;
  std::uint64_t glitch_frames = 0;
  std::vector<double> glitch_s;  // each glitch's time, seconds since the system was built
  // Markers found on both sides (0 without markers) and their latency in ms, the graph's
  // own latency excluded: mean over the run, mean and largest over its settled part.
  std::uint64_t markers = 0;
  double marker_ms_mean = 0.0;
  double marker_ms_settled = 0.0;
  double marker_ms_max = 0.0;
  double reported_ms_settled = 0.0;  // the loop's latency probe averaged over the same part
  // The pitch the listening output played (on its own clock), lowest and highest over the
  // whole seconds from pitch_after_s after its start (0: not measured).
  double pitch_min_hz = 0.0;
  double pitch_max_hz = 0.0;
  // Drift control over the run.
  std::uint64_t updates = 0;
  double max_step_rate = 0.0;  // |delta r| per second of elapsed time
  double max_abs_r = 0.0;
  double mean_ppm_settled = 0.0;
  int max_ppm_error_settled = 0;   // |drift_ppm - ppm| over the settled updates
  // Seconds after the output started from which every update lay within 50 ppm of the
  // offset (-1: the last update lay outside).
  double ppm_within_50_s = -1.0;
  double max_phase_error = 0.0;    // frames, the probe against the target, settled
  double max_queue_error = 0.0;    // frames, the depth against the queue target, settled
  std::size_t packets = 0;         // capture periods captured during the loop
  // The start (phase mode): the first phase sample's time after the loop began, and from
  // 2 s after it to the first empty output or discontinuity the largest |drift_ppm - ppm|
  // and |delay - held delay| (ms).
  double first_phase_s = -1.0;
  int max_ppm_error_early = 0;
  double max_delay_error_ms_early = 0.0;
  // The first empty output's or discontinuity's time after the loop began (-1: none), and
  // from after_dry_s after it the largest |delay - held delay| (ms) and |drift_ppm - ppm|.
  double first_dry_s = -1.0;
  double max_delay_error_ms_after_dry = 0.0;
  int max_ppm_error_after_dry = 0;
  // Frames the loop dropped to hold the delay, and its resynchronisations after the start.
  std::uint64_t dropped = 0;
  std::uint64_t resyncs = 0;
  // The learning guard: its raises and lowerings, and where it ended (frames).
  std::uint64_t guard_raises = 0;
  std::uint64_t guard_lowerings = 0;
  std::int32_t guard_end = 0;
  // One capture packet, the render target and the resampler's delay: the least latency a
  // transport can have with packets that arrive whole (frames, and ms).
  double floor_frames() const;
  double floor_ms() const;
};

// Endpoint shapes the drift runs and the latency benchmark share (for `customize`).
// Both engines stall from 4.0 to 5.5 s after the start at equal clocks: the virtual input's
// packets are held over the stall and come late and stale, and a later one carries the
// discontinuity flag. Whether the route survives depends on which engine resumes first.
void both_engines_stall(platform::sim::EndpointSpec& virtual_input,
                        platform::sim::EndpointSpec& listening_output,
                        platform::sim::Builder& builder);
// A virtual input with 20 ms packets but a 10 ms device period, and a listening output
// that the fit reopens with a larger buffer for them.
void twenty_ms_packets(platform::sim::EndpointSpec& virtual_input,
                       platform::sim::EndpointSpec& listening_output, platform::sim::Builder&);

// A listening output whose first open holds two periods: the fit reopens it with room.
void two_period_output(platform::sim::EndpointSpec& virtual_input,
                       platform::sim::EndpointSpec& listening_output, platform::sim::Builder&);

// Runs one scenario; the set-up's failures (a missing resampler library) land in outcome.
TransportRunResult run_transport(const TransportScenario& scenario, RunHooks* hooks = nullptr);

// One line of figures for a log.
std::string describe(const TransportScenario& scenario, const TransportRunResult& result);

}  // namespace corvane::testsupport
