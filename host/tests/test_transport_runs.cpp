// Long transport runs in simulated time, strung together as the host strings them: the
// endpoints opened, the resampler, the stream sizes, qualification with the output fit,
// the derived values, the initial compensation, the buffers, the slack and the loop, which
// the stop event ends after the run length. Clocks apart and jittered; what the listener
// gets is judged from the simulator's own records (the output's glitches and markers), not
// the loop's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/live/control_file.h"
#include "engine/live/live_runtime.h"
#include "graphkit/graph_writer.h"
#include "host/check_hresult.h"
#include "host/clock_resampler.h"
#include "host/drift_control.h"
#include "host/endpoint_streams.h"
#include "host/transport_loop.h"
#include "host/transport_qualification.h"
#include "platform/windows/kernel.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/simulated_host.h"
#include "testsupport/transport_run.h"

using namespace corvane::host;
using namespace corvane::win;
namespace fs = std::filesystem;
namespace platform = corvane::platform;
namespace sim = corvane::platform::sim;
using corvane::LiveControlMode;
using corvane::LiveGraphRuntime;

namespace {

constexpr const wchar_t* kVirtual = corvane::testsupport::SimulatedHost::kVirtual;
constexpr const wchar_t* kListening = corvane::testsupport::SimulatedHost::kListening;

// Engine tick jitter and timestamp jitter of both endpoints: a loaded desktop, well inside
// the two-period guard qualification would tolerate.
constexpr double kTickJitterUs = 300.0;
constexpr double kTimestampJitterUs = 30.0;

struct RunSpec {
  const char* name;
  std::uint32_t rate;
  std::uint32_t render_period;   // listening output's engine period
  std::uint32_t capture_period;  // virtual input's engine period
  double ppm;                    // virtual input's clock against the listening output's
  bool timestamps = true;        // false: every capture packet has a timestamp error
  std::uint64_t impulse_interval = 0;  // markers instead of a sine, the sinks recorded
};

// The host's objects for a run the test drives pass by pass.
class Run : public corvane::testsupport::SimulatedHost {
 protected:
  static sim::EndpointSpec endpoint(const wchar_t* id, std::uint32_t rate, std::uint32_t period) {
    sim::EndpointSpec e;
    e.id = id;
    e.rate = rate;
    e.default_period = e.min_period = e.max_period = period;
    e.fundamental_period = period;
    e.clock.tick_jitter_us = kTickJitterUs;
    e.clock.timestamp_jitter_us = kTimestampJitterUs;
    return e;
  }

  // Everything the host does before its loop; the clock mode follows from qualification.
  void start_host(const RunSpec& r) {
    sim::EndpointSpec v = endpoint(kVirtual, r.rate, r.capture_period);
    v.clock.ppm = r.ppm;
    v.source.kind = sim::SourceKind::Sine;
    if (r.impulse_interval > 0) {
      v.source.kind = sim::SourceKind::Impulses;
      v.source.impulse_interval = r.impulse_interval;
      v.source.amplitude = 0.5;
    }
    v.timestamp_error_every = r.timestamps ? 0 : 1;
    sim::Builder b;
    b.seed(static_cast<std::uint64_t>(r.ppm + 10000) * 7919 + r.render_period)
        .endpoint(v)
        .endpoint(endpoint(kListening, r.rate, r.render_period))
        .trace(false)
        .record_sink(r.impulse_interval > 0);
    build(b);

    corvane::graphkit::GraphDescription graph = corvane::graphkit::GraphDescription::simple(2, 2);
    graph.sample_rate = static_cast<std::int32_t>(r.rate);
    const std::vector<std::uint8_t> bytes = corvane::graphkit::serialize(graph);
    open_host(bytes);
    const std::wstring folder = platform::from_utf8(resampler_dir().string());
    core_->qualify(bytes, folder.c_str(), kListening, stop_, alive_);
    core_->prepare_transport();
  }

};

// Drift runs: the host's whole chain over ten simulated minutes with realistic jitter on
// both endpoints and markers on the virtual input (testsupport/transport_run.h).
// drift_ppm is the virtual input's clock against the listening output's in ppm: positive
// when the captured clock runs fast (r > 0, the resampler drops samples), negative when it
// runs slow. Clocks inside the accepted window hold the route with no dropout, at a
// latency near the floor (one capture packet, the render target, the resampler's delay),
// and the correction settles on the offset. Bounds, after two minutes of settling:
// - phase mode: the seed's error e (measured over about a second of jittered ticks) is taken
//   up by the proportional term, which needs a phase error of e / 0.002 x norm frames
//   (norm the larger of the packet and the render period) and then gives it back to the
//   integral (time constant 0.002 / 0.00001 = 200 s); each sample adds its jitter.
// - queue mode: likewise with the queue target as norm and the full offset as e (seed 1.0),
//   plus one capture packet arriving whole and one render pass leaving whole.
struct MatrixCase {
  const char* name;
  std::uint32_t rate, render_period, capture_period;
  double ppm;
  bool timestamps = true;
  double max_floor_ratio = 0.0;  // marker latency over the floor (0: one norm over it)
  std::function<void(sim::EndpointSpec&, sim::EndpointSpec&, sim::Builder&)> customize = {};
  std::uint64_t seed = 0;
  std::uint64_t discontinuities = 0;
};

std::string case_name(const ::testing::TestParamInfo<MatrixCase>& info) { return info.param.name; }

corvane::testsupport::TransportScenario scenario_of(const MatrixCase& c) {
  corvane::testsupport::TransportScenario s = corvane::testsupport::marked_scenario(
      c.name, c.rate, c.render_period, c.capture_period, c.ppm);
  s.timestamps = c.timestamps;
  s.customize = c.customize;
  s.seed = c.seed;
  return s;
}

// Counts the loop thread's allocations while the loop runs.
struct LoopAllocations : corvane::testsupport::RunHooks {
  std::optional<corvane::testsupport::AllocGuard> guard;
  std::size_t allocations = 0;
  void loop_started() override { guard.emplace(); }
  void loop_paused() override {
    if (!guard) return;
    allocations += guard->allocations();
    guard.reset();
  }
};

class DriftMatrix : public ::testing::TestWithParam<MatrixCase> {};

// Jitter of one delay sample in frames: the capture time and the play time each carry a
// jittered tick and a jittered timestamp.
double jitter_frames(std::uint32_t rate) {
  return 2.0 * (sim::kRealisticTickJitterUs + sim::kRealisticTimestampJitterUs) * 1e-6 * rate;
}

}  // namespace

TEST_P(DriftMatrix, HoldTheRouteNearTheFloorAndSettleOnTheOffset) {
  const MatrixCase& c = GetParam();
  LoopAllocations hooks;
  const corvane::testsupport::TransportScenario s = scenario_of(c);
  const corvane::testsupport::TransportRunResult r = corvane::testsupport::run_transport(s, &hooks);
  std::printf("%s allocations=%zu\n", corvane::testsupport::describe(s, r).c_str(),
              hooks.allocations);
  ASSERT_EQ(r.outcome, "stopped");
  EXPECT_EQ(r.phase_mode, c.timestamps);
  EXPECT_EQ(r.output_empty, 0u);
  EXPECT_EQ(r.glitches, 0u);
  EXPECT_EQ(r.discontinuities, c.discontinuities);
  EXPECT_LE(r.max_step_rate, 0.001 + 1e-9);
  EXPECT_LE(r.max_abs_r, 0.002 + 1e-12);
  EXPECT_NEAR(r.mean_ppm_settled, c.ppm, 10.0);
  // The simulated engines tick on the loop's thread, but the guard leaves the simulator's
  // own allocations out: what remains would be the loop's (drift updates included).
  EXPECT_GT(r.packets, 50'000u * 480 / c.capture_period);
  EXPECT_EQ(hooks.allocations, 0u);
  // Every marker the virtual input played arrives, once (but for those a stall loses).
  EXPECT_NEAR(static_cast<double>(r.markers), s.seconds * corvane::testsupport::kMarkersPerSecond,
              15.0);
  const double seed_error = std::fabs(r.derived.clock_ratio_seed - (1.0 + c.ppm * 1e-6));
  if (r.phase_mode) {
    const double norm =
        std::max<double>(r.record.capture_transfer, static_cast<double>(c.render_period));
    EXPECT_LE(r.max_phase_error, seed_error / 0.002 * norm + jitter_frames(c.rate) + 4.0);
    // What the host reports is what a listener would measure.
    EXPECT_NEAR(r.reported_ms_settled, r.marker_ms_settled, 0.5);
    const double bound = c.max_floor_ratio > 0.0
                             ? c.max_floor_ratio * r.floor_ms()
                             : r.floor_ms() + norm * 1000.0 / c.rate + 1.0;
    EXPECT_LE(r.marker_ms_settled, bound);
    EXPECT_LE(r.marker_ms_max, bound + 2.0 * jitter_frames(c.rate) * 1000.0 / c.rate);
    // No start transient: from 2 s after the first phase sample the delay sits at the held
    // delay and the correction on the offset, but for what the seed's own error makes the
    // proportional term hold (the bound above, with its overshoot) until the integral has
    // taken it over.
    const double seed_ppm = seed_error * 1e6;
    EXPECT_LE(r.max_ppm_error_early, 50.0 + seed_ppm);
    EXPECT_LE(r.max_delay_error_ms_early,
              2.0 + 1.5 * seed_error / 0.002 * norm * 1000.0 / c.rate);
  } else {
    const double norm = static_cast<double>(r.derived.queue_target);
    EXPECT_LE(r.max_queue_error, seed_error / 0.002 * norm + c.capture_period + c.render_period +
                                     r.derived.scheduling_guard);
  }
}

using corvane::testsupport::both_engines_stall;
using corvane::testsupport::twenty_ms_packets;

INSTANTIATE_TEST_SUITE_P(
    TenMinutes, DriftMatrix,
    ::testing::Values(
        MatrixCase{"still_48k_480", 48000, 480, 480, 0.0, true, 1.35},
        MatrixCase{"fast100_48k_480", 48000, 480, 480, 100.0, true, 1.35},
        MatrixCase{"slow100_48k_480", 48000, 480, 480, -100.0, true, 1.35},
        MatrixCase{"fast1000_48k_480", 48000, 480, 480, 1000.0, true, 1.35},
        MatrixCase{"slow1000_48k_480", 48000, 480, 480, -1000.0, true, 1.35},
        MatrixCase{"still_48k_128", 48000, 128, 480, 0.0},
        MatrixCase{"fast100_48k_128", 48000, 128, 480, 100.0},
        MatrixCase{"slow100_48k_128", 48000, 128, 480, -100.0},
        MatrixCase{"fast1000_48k_128", 48000, 128, 480, 1000.0},
        MatrixCase{"slow1000_48k_128", 48000, 128, 480, -1000.0},
        MatrixCase{"still_44k_441", 44100, 441, 441, 0.0, true, 1.35},
        MatrixCase{"fast100_44k_441", 44100, 441, 441, 100.0, true, 1.35},
        MatrixCase{"slow100_44k_441", 44100, 441, 441, -100.0, true, 1.35},
        MatrixCase{"fast1000_44k_441", 44100, 441, 441, 1000.0, true, 1.35},
        MatrixCase{"slow1000_44k_441", 44100, 441, 441, -1000.0, true, 1.35},
        // No usable capture timestamps: the clock counts as unmeasured.
        MatrixCase{"untimed_fast1000_48k_480", 48000, 480, 480, 1000.0, false},
        MatrixCase{"untimed_slow1000_48k_128", 48000, 128, 480, -1000.0, false},
        // A seed where the capture resumes before the output's first tick: the other way
        // round the output, holding less than a period when it stalled, runs dry at once
        // and the route is released.
        MatrixCase{"stall_48k_480", 48000, 480, 480, 0.0, true, 1.35, both_engines_stall, 1, 1},
        MatrixCase{"reopen_slow100_48k_960", 48000, 480, 960, -100.0, true, 0.0,
                   twenty_ms_packets},
        MatrixCase{"reopen_fast100_48k_960", 48000, 480, 960, 100.0, true, 0.0,
                   twenty_ms_packets},
        MatrixCase{"reopen_fast500_48k_960", 48000, 480, 960, 500.0, true, 0.0,
                   twenty_ms_packets},
        MatrixCase{"reopen_slow500_48k_960", 48000, 480, 960, -500.0, true, 0.0,
                   twenty_ms_packets}),
    case_name);

// A gap forced in simulated time, and the resynchronisation after it: the frames the gap
// made late beyond the held delay are dropped at once, so there is no second empty pass,
// and from settle_s after the gap the delay sits within 2 ms of the held delay and the
// correction on the offset (but for the seed's own error, as at the start).
// - late wake: one padding call of the listening output waits 15 ms, longer than the
//   output holds, so one pass finds it empty while the capture keeps coming. The guard
//   rises to 4/3 of the lateness in whole periods (three here, within the output's room),
//   and the held delay with it: the gap itself made part of the higher delay, and the pass
//   that found the output empty resumes at the new held delay with silence for the rest
//   (drift control alone, within 0.2 % of the clock, would take 30 s); the correction,
//   stirred by what the resumption missed, settles on the offset within 30 s;
// - stall: both engines stall for 1.5 s (the drift runs' stall); the capture resumes first,
//   the lost packets show as one discontinuity and the queue comes back above the held
//   delay; no wake was late, the guard stays.
struct GapCase {
  const char* name;
  std::function<void(sim::EndpointSpec&, sim::EndpointSpec&, sim::Builder&)> customize;
  std::uint64_t seed;
  std::uint64_t output_empty;
  std::uint64_t discontinuities;
  std::uint64_t guard_raises;
  double settle_s;  // after the gap
  double seconds;   // of the run
};

class AfterAGap : public ::testing::TestWithParam<GapCase> {};

std::string gap_name(const ::testing::TestParamInfo<GapCase>& gap) { return gap.param.name; }

TEST_P(AfterAGap, TheDelayIsBackAtTheHeldDelaySoonAfter) {
  const GapCase& c = GetParam();
  corvane::testsupport::TransportScenario s =
      corvane::testsupport::marked_scenario(c.name, 48000, 480, 480, 0.0);
  s.seconds = c.seconds;
  s.settle_s = 10.0;
  s.after_dry_s = c.settle_s;
  s.customize = c.customize;
  s.seed = c.seed;
  const corvane::testsupport::TransportRunResult r = corvane::testsupport::run_transport(s);
  std::printf("%s\n", corvane::testsupport::describe(s, r).c_str());
  ASSERT_EQ(r.outcome, "stopped");
  ASSERT_TRUE(r.phase_mode);
  EXPECT_EQ(r.output_empty, c.output_empty);
  EXPECT_EQ(r.discontinuities, c.discontinuities);
  EXPECT_EQ(r.resyncs, 1u);
  EXPECT_EQ(r.guard_raises, c.guard_raises);
  EXPECT_EQ(r.guard_lowerings, 0u);
  EXPECT_GT(r.first_dry_s, 2.0);
  EXPECT_LE(r.max_delay_error_ms_after_dry, 2.0);
  const double seed_ppm = std::fabs(r.derived.clock_ratio_seed - 1.0) * 1e6;
  EXPECT_LE(r.max_ppm_error_after_dry, 50.0 + seed_ppm);
}

void late_wake(sim::EndpointSpec&, sim::EndpointSpec& l, sim::Builder& b) {
  sim::FailureRule late;
  late.method = "IAudioClient::GetCurrentPadding";
  late.endpoint = l.id;
  late.nth = 0;
  late.count = 0;
  late.from_ms = 8000;
  late.to_ms = 8001;
  late.result = S_OK;
  late.delay_ms = 15;
  b.fail(late);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, AfterAGap,
    ::testing::Values(GapCase{"late_wake", late_wake, 0, 1, 0, 1, 30.0, 50.0},
                      GapCase{"stall", corvane::testsupport::both_engines_stall, 1, 0, 1, 0, 0.5, 20.0}),
    gap_name);

// Stalls of the main thread placed in each step of a pass, three times a minute apart, over
// the output as the fit leaves it (room for 80 ms): wherever the time went, the output's
// wait is learnt by the pass that finds it or the next one at the latest, so each stall
// length empties the output at most once, and the loop counts the dry output it caused
// (also one inside a pass, after its padding read, that the next padding read no longer
// sees). Judged from the listening output's own glitches.
struct StallCase {
  std::string name;
  const char* method;  // the call of that step the stall holds up
  bool listening;      // the call's endpoint: the listening output, else the virtual input
  std::uint32_t ms;
};

class StallInAStep : public ::testing::TestWithParam<StallCase> {};

std::vector<StallCase> stall_cases() {
  struct Step {
    const char* name;
    const char* method;
    bool listening;
  };
  const Step steps[] = {
      {"wait", "WaitForMultipleObjects", false},
      {"keep_alive", "IAudioClient::GetCurrentPadding", false},
      {"capture", "IAudioCaptureClient::GetNextPacketSize", false},
      {"padding", "IAudioClient::GetCurrentPadding", true},
      {"graph", "IAudioClock::GetPosition", true},  // the probe, right after the graph
      {"write", "IAudioRenderClient::GetBuffer", true},
  };
  std::vector<StallCase> out;
  for (const Step& step : steps) {
    for (const std::uint32_t ms : {20u, 40u, 60u}) {
      out.push_back(StallCase{std::string(step.name) + "_" + std::to_string(ms) + "ms",
                              step.method, step.listening, ms});
    }
  }
  return out;
}

std::string stall_name(const ::testing::TestParamInfo<StallCase>& info) {
  return info.param.name;
}

constexpr std::int64_t kStallsAtMs[] = {10'000, 70'000, 130'000};

TEST_P(StallInAStep, EachStallLengthEmptiesTheOutputAtMostOnce) {
  const StallCase& c = GetParam();
  corvane::testsupport::TransportScenario s =
      corvane::testsupport::marked_scenario(c.name, 48000, 480, 480, 0.0);
  s.seconds = 132.0;
  s.marker_interval = 0;
  s.settle_s = 0.0;
  s.customize = [c](sim::EndpointSpec& v, sim::EndpointSpec& l, sim::Builder& b) {
    for (const std::int64_t at : kStallsAtMs) {
      sim::FailureRule r;
      r.method = c.method;
      // The wait names no endpoint.
      if (c.method != std::string("WaitForMultipleObjects")) r.endpoint = c.listening ? l.id : v.id;
      r.nth = 0;
      r.count = 0;
      r.from_ms = at;
      r.to_ms = at + 1;
      r.result = S_OK;
      r.delay_ms = c.ms;
      b.fail(r);
    }
  };
  const corvane::testsupport::TransportRunResult r = corvane::testsupport::run_transport(s);
  std::printf("%s guard_end=%d\n", corvane::testsupport::describe(s, r).c_str(), r.guard_end);
  ASSERT_EQ(r.outcome, "stopped");
  ASSERT_TRUE(r.phase_mode);
  std::uint64_t dry_stalls = 0;
  std::size_t within = 0;
  for (const std::int64_t at : kStallsAtMs) {
    const double from = static_cast<double>(at) / 1000.0;
    const auto n = static_cast<std::size_t>(std::count_if(
        r.glitch_s.begin(), r.glitch_s.end(),
        [&](double t) { return t >= from && t < from + 0.5; }));
    dry_stalls += n > 0;
    within += n;
  }
  EXPECT_LE(dry_stalls, 1u);
  EXPECT_EQ(within, r.glitch_s.size()) << "a glitch away from the stalls";
  EXPECT_EQ(r.output_empty, dry_stalls);
}

INSTANTIATE_TEST_SUITE_P(ThreeMinutes, StallInAStep, ::testing::ValuesIn(stall_cases()),
                         stall_name);

namespace {

// Clocks 0.3 % apart lie outside the window qualification accepts (0.2 %) and beyond the
// correction's limit: queue mode, r pinned at the limit without passing it. A fast capture
// fills the queue by 0.1 % of the rate (48 frames a second, a full queue after about 17
// minutes); a slow one drains it within seconds and releases the route.
class BeyondTheCorrection : public ::testing::TestWithParam<MatrixCase> {};

}  // namespace

TEST_P(BeyondTheCorrection, PinTheCorrectionAtItsLimit) {
  const MatrixCase& c = GetParam();
  corvane::testsupport::TransportScenario s = scenario_of(c);
  s.tick_jitter_us = 300.0;
  s.timestamp_jitter_us = 30.0;
  s.marker_interval = 0;
  s.settle_s = 0.0;
  const corvane::testsupport::TransportRunResult r = corvane::testsupport::run_transport(s);
  std::printf("%s\n", corvane::testsupport::describe(s, r).c_str());
  EXPECT_FALSE(r.phase_mode);
  EXPECT_LE(r.max_step_rate, 0.001 + 1e-9);
  EXPECT_LE(r.max_abs_r, 0.002 + 1e-12);
  if (c.ppm > 0) {
    EXPECT_EQ(r.outcome, "stopped");
    EXPECT_EQ(r.drift_ppm, 2000);
    EXPECT_EQ(r.glitches, 0u);
    EXPECT_NEAR(static_cast<double>(r.queue_max), 0.001 * c.rate * s.seconds,
                0.001 * c.rate * 30);  // the ramp to the limit and the target
  } else {
    EXPECT_EQ(r.outcome.rfind("Audio transport underrun; route released; ", 0), 0u) << r.outcome;
  }
}

INSTANTIATE_TEST_SUITE_P(TenMinutes, BeyondTheCorrection,
                         ::testing::Values(MatrixCase{"fast3000_48k_480", 48000, 480, 480, 3000.0},
                                           MatrixCase{"slow3000_48k_480", 48000, 480, 480,
                                                      -3000.0}),
                         case_name);

// A listening output whose first open holds two periods, as a real device opened with its
// least buffer does, reopened for room by the fit, against one opened with room: after
// readiness drift control settles on the clocks' offset just the same, and the listening
// output plays the input's pitch (a 1000 Hz tone, raised or lowered by the input's clock).
struct ReopenCase {
  const char* name;
  std::uint32_t rate, period;
  double ppm;
  bool two_periods;
};

class AfterAReopenForRoom : public ::testing::TestWithParam<ReopenCase> {};

std::string reopen_name(const ::testing::TestParamInfo<ReopenCase>& c) { return c.param.name; }

TEST_P(AfterAReopenForRoom, DriftControlSettlesOnTheOffsetAndThePitchFollowsTheInput) {
  const ReopenCase& c = GetParam();
  corvane::testsupport::TransportScenario s;
  s.name = c.name;
  s.rate = c.rate;
  s.render_period = s.capture_period = c.period;
  s.ppm = c.ppm;
  s.seconds = 30.0;
  s.settle_s = 10.0;
  s.tone_hz = 1000.0;
  s.pitch_after_s = 10.0;
  if (c.two_periods) s.customize = corvane::testsupport::two_period_output;
  const corvane::testsupport::TransportRunResult r = corvane::testsupport::run_transport(s);
  std::printf("%s\n", corvane::testsupport::describe(s, r).c_str());
  ASSERT_EQ(r.outcome, "stopped");
  EXPECT_EQ(r.reopens, c.two_periods ? 1 : 0);
  EXPECT_TRUE(r.phase_mode);
  EXPECT_EQ(r.output_empty, 0u);
  EXPECT_EQ(r.glitches, 0u);
  EXPECT_GE(r.ppm_within_50_s, 0.0);
  EXPECT_LE(r.ppm_within_50_s, 10.0);
  const double input_hz = 1000.0 * (1.0 + c.ppm * 1e-6);
  EXPECT_NEAR(r.pitch_min_hz, input_hz, 0.05);
  EXPECT_NEAR(r.pitch_max_hz, input_hz, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    HalfAMinute, AfterAReopenForRoom,
    ::testing::Values(ReopenCase{"room_fast100_48k_480", 48000, 480, 100.0, false},
                      ReopenCase{"two_periods_fast100_48k_480", 48000, 480, 100.0, true},
                      ReopenCase{"two_periods_still_48k_480", 48000, 480, 0.0, true},
                      ReopenCase{"two_periods_slow100_48k_480", 48000, 480, -100.0, true},
                      ReopenCase{"room_fast100_44k_441", 44100, 441, 100.0, false},
                      ReopenCase{"two_periods_fast100_44k_441", 44100, 441, 100.0, true},
                      ReopenCase{"two_periods_still_44k_441", 44100, 441, 0.0, true},
                      ReopenCase{"two_periods_slow100_44k_441", 44100, 441, -100.0, true}),
    reopen_name);

// The revision the listener hears switches when the listening output actually starts
// playing the new graph's output: markers at half gain in the output's own sink.
TEST_F(Run, TheAudibleRevisionSwitchesWhenTheSinkPlaysTheNewGraph) {
  RunSpec r{"revision", 48000, 480, 480, 100.0};
  r.impulse_interval = 48;  // a marker every millisecond
  start_host(r);
  if (HasFatalFailure()) return;
  TransportLoop loop = core_->loop(stop_, alive_, ready_, nullptr);
  loop.prepare();
  const auto pass_for = [&](std::int64_t ms, const std::function<bool()>& until) {
    const std::int64_t end = time_.now() + ms * 10'000;
    while (time_.now() < end) {
      ASSERT_TRUE(loop.pass());
      if (until && until()) return;
    }
  };
  pass_for(1000, nullptr);
  ASSERT_TRUE(loop.state.started());
  EXPECT_EQ(rt_.audible_revision.load(), 0u);

  corvane::graphkit::GraphDescription half = corvane::graphkit::GraphDescription::simple(2, 2);
  half.input_gain = 0.5;
  const std::vector<std::uint8_t> envelope =
      corvane::make_envelope(5, 0, corvane::graphkit::serialize(half));
  ASSERT_TRUE(
      corvane::write_whole_file((dir_ / "control").string(), envelope.data(), envelope.size()));
  pass_for(2000, [&] {
    rt_.control()->pass();
    return rt_.audible_revision.load() == 5;
  });
  ASSERT_EQ(rt_.audible_revision.load(), 5u);
  const double switched = static_cast<double>(time_.now());
  pass_for(500, nullptr);

  // Markers pass the resampler smeared over a few frames: judge each marker interval by
  // its energy, a quarter of the old one (half the gain) once the new graph plays alone.
  const std::vector<float> sink = system_->sink(kListening);
  const std::vector<sim::SinkTick> ticks = system_->sink_ticks(kListening);
  const std::uint64_t frames = sink.size() / 2;
  std::vector<double> level;
  for (std::uint64_t b = 0; (b + 1) * 48 <= frames; ++b) {
    double sum = 0.0;
    for (std::uint64_t f = b * 48; f < (b + 1) * 48; ++f) sum += sink[f * 2] * sink[f * 2];
    level.push_back(sum);
  }
  ASSERT_GT(level.size(), 200u);
  // The sink begins with qualification's silence; the old graph's level is the top tenth.
  std::vector<double> sorted = level;
  std::sort(sorted.begin(), sorted.end());
  const double full = sorted[sorted.size() * 9 / 10];
  // The crossfade ramps the level for a while; its end is where the level stops moving.
  const double settled = level[level.size() - 2];
  EXPECT_NEAR(settled, full / 4, 0.05 * full);
  std::int64_t first_new = -1;
  for (std::size_t b = 0; b < level.size(); ++b) {
    if (level[b] < 0.05 * full) continue;  // qualification's silence
    if (std::fabs(level[b] - settled) < 0.001 * full) {
      if (first_new < 0) first_new = static_cast<std::int64_t>(b * 48);
    } else {
      first_new = -1;
    }
  }
  ASSERT_GE(first_new, 0);
  double heard = -1.0;
  for (const auto& t : ticks) {
    const auto f = static_cast<std::uint64_t>(first_new);
    if (f >= t.device_frame && f < t.device_frame + t.frames)
      heard =
          static_cast<double>(t.time_hns) + static_cast<double>(f - t.device_frame) * 1e7 / 48000;
  }
  ASSERT_GT(heard, 0.0);
  std::printf("audible switch %.2f ms after the sink played the new graph alone\n",
              (switched - heard) / 10'000);
  // Never before the sink plays it (to the marker spacing that brackets the crossfade's
  // end), and within one render period after.
  EXPECT_GE(switched, heard - 1.0 * 10'000);
  EXPECT_LE(switched, heard + 10.0 * 10'000);
}
