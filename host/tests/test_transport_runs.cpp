// Long transport runs in simulated time, strung together as the host strings them: the
// endpoints opened, the resampler, the stream sizes, qualification with the output fit,
// the derived values, the initial compensation, the buffers, the slack and the loop, which
// the stop event ends after the run length. Clocks apart and jittered; what the listener
// gets is judged from the simulator's own logs (the output's glitches), not the loop's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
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
  std::int64_t seconds = 600;
  std::uint64_t impulse_interval = 0;  // markers instead of a sine, the sinks recorded
};

std::string run_name(const ::testing::TestParamInfo<RunSpec>& info) { return info.param.name; }

// What one run saw, pass by pass.
struct RunLog {
  std::string outcome = "stopped";
  bool phase_mode = false;
  std::int64_t loop_start_hns = 0;
  std::uint64_t glitches = 0;  // on the listening output after the loop began
  std::uint64_t missing = 0;
  double max_step_rate = 0.0;  // |delta r| / elapsed seconds over the updates
  double max_abs_r = 0.0;
  int max_ppm_error_late = 0;    // |drift_ppm - true| over the updates after settling
  double mean_ppm_late = 0.0;    // drift_ppm averaged over those updates
  double max_phase_error = 0.0;  // frames, from the latency probe, after settling
  double max_queue_error = 0.0;  // frames, the depth after each pass, after settling
  std::uint64_t updates = 0;
  std::size_t allocations = 0;  // on the loop's thread once it ran
  std::uint64_t packets = 0;    // capture packets in that time
};

class Run : public corvane::testsupport::SimulatedHost,
            public ::testing::WithParamInterface<RunSpec> {
 protected:
  FittedTransport fit_;
  DriftControl drift_;
  TransportCounters c_;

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
    const auto rate = static_cast<std::int32_t>(r.rate);
    const auto on_clock = [this] {
      rt_.output_clock.store(1);
      b_.ring.clear();
    };
    open_host(bytes, rate, 2, on_clock);
    if (HasFatalFailure()) return;
    const std::wstring folder = platform::from_utf8(resampler_dir().string());

    FitRequest fit;
    fit.graph = bytes;
    fit.resampler_dir = folder.c_str();
    fit.listening_output_id = kListening;
    fit.render_format = make_stream_format(rate, 2, 3);
    fit.initial_graph = GraphShape{rate, 2, 2};
    fit.stop_event = stop_;
    fit.owner_process = alive_;
    fit.on_playback_clock = on_clock;
    fit_ = qualify_and_fit(e_, fit);

    start_drift_control(drift_, fit_.derived, rs_);
    b_.allocate(rate, 2, 2, e_.render_buffer_frames);
  }

  // Runs the loop for the run length and watches every pass; settle_s excludes the
  // start from the settled bounds.
  RunLog run(const RunSpec& r, double settle_s) {
    RunLog log;
    log.phase_mode = drift_.phase_mode;
    TransportLoop loop{e_, rt_, rs_,     fit_.record, fit_.derived, drift_,
                       c_, b_,  nullptr, stop_,       alive_,       ready_};
    platform::Thread stopper;
    const HANDLE stop = stop_;
    const std::int64_t ms = r.seconds * 1000;
    stopper.start([stop, ms] {
      Sleep(static_cast<DWORD>(ms));
      SetEvent(stop);
    });
    const double rate = r.rate;
    std::uint64_t last_update = 0;
    double last_r = drift_.correction;
    double ppm_sum = 0.0;
    std::uint64_t ppm_count = 0;
    try {
      loop.prepare();
      log.loop_start_hns = time_.now();
      last_update = drift_.last_update_tick;
      const std::uint64_t captured = c_.captured.load();
      corvane::testsupport::AllocGuard guard;
      while (loop.pass()) {
        const double t = static_cast<double>(time_.now() - log.loop_start_hns) / 1e7;
        const bool settled = t > settle_s;
        if (drift_.last_update_tick != last_update) {
          const double dt = static_cast<double>(drift_.last_update_tick - last_update) / 1000.0;
          log.max_step_rate =
              std::max(log.max_step_rate, std::fabs(drift_.correction - last_r) / dt);
          log.max_abs_r = std::max(log.max_abs_r, std::fabs(drift_.correction));
          if (settled) {
            ppm_sum += drift_.drift_ppm.load();
            ++ppm_count;
            log.max_ppm_error_late =
                std::max(log.max_ppm_error_late,
                         std::abs(drift_.drift_ppm.load() - static_cast<int>(std::lround(r.ppm))));
          }
          last_update = drift_.last_update_tick;
          last_r = drift_.correction;
          ++log.updates;
        }
        if (!settled) continue;
        if (log.phase_mode) {
          const double target = drift_.phase_target.load();
          const double phase = c_.latency_us.load() * rate / 1e6 - rt_.latency_samples.load();
          if (target != 0.0)
            log.max_phase_error = std::max(log.max_phase_error, std::fabs(phase - target));
        } else {
          const double depth = static_cast<double>(b_.queue.queued);
          log.max_queue_error =
              std::max(log.max_queue_error,
                       std::fabs(depth - static_cast<double>(fit_.derived.queue_target)));
        }
      }
      log.allocations = guard.allocations();
      log.packets = (c_.captured.load() - captured) / r.capture_period;
    } catch (const HostError& e) {
      log.outcome = e.what();
    }
    if (ppm_count > 0) log.mean_ppm_late = ppm_sum / static_cast<double>(ppm_count);
    // A failed loop leaves the output running dry until the teardown: count up to the end.
    const std::int64_t end_hns = time_.now();
    SetEvent(stop_);
    stopper.join();
    for (const auto& g : system_->glitches(kListening)) {
      if (g.time_hns < log.loop_start_hns || g.time_hns > end_hns) continue;
      ++log.glitches;
      log.missing += g.missing_frames;
    }
    return log;
  }

  void report(const RunSpec& r, const RunLog& log) const {
    const TransportDerived& d = fit_.derived;
    std::printf(
        "%s: %s; mode=%s seed=%.6f guard=%d render_target=%d queue_target=%llu "
        "output_empty=%llu glitches=%llu missing=%llu drift_ppm=%d mean_ppm=%.1f "
        "max_ppm_err=%d phase_err=%.1f queue_err=%.0f queue=%llu..%llu r_rate=%.6f |r|=%.6f "
        "allocations=%zu packets=%llu\n",
        r.name, log.outcome.c_str(), log.phase_mode ? "phase" : "queue", d.clock_ratio_seed,
        d.scheduling_guard, d.render_target, static_cast<unsigned long long>(d.queue_target),
        static_cast<unsigned long long>(c_.output_empty.load()),
        static_cast<unsigned long long>(log.glitches), static_cast<unsigned long long>(log.missing),
        drift_.drift_ppm.load(), log.mean_ppm_late, log.max_ppm_error_late, log.max_phase_error,
        log.max_queue_error, static_cast<unsigned long long>(c_.queue_min.load()),
        static_cast<unsigned long long>(c_.queue_max.load()), log.max_step_rate, log.max_abs_r,
        log.allocations, static_cast<unsigned long long>(log.packets));
  }
};

class DriftRuns : public Run {};
class BeyondTheCorrection : public Run {};

// Jitter of one delay sample in frames: the capture time and the play time each carry a
// jittered tick and a jittered timestamp.
double jitter_frames(std::uint32_t rate) {
  return 2.0 * (kTickJitterUs + kTimestampJitterUs) * 1e-6 * rate;
}

}  // namespace

// drift_ppm is the virtual input's clock against the listening output's in ppm: positive
// when the captured clock runs fast (r > 0, the resampler drops samples), negative when it
// runs slow. Clocks inside the accepted window hold the route with no dropout; the
// correction settles on the offset. Bounds, after two minutes of settling:
// - phase mode: the seed's error e (measured over about a second of jittered ticks) is taken
//   up by the proportional term, which needs a phase error of e / 0.002 x norm frames
//   (norm the larger of the packet and the render period) and then gives it back to the
//   integral (time constant 0.002 / 0.00001 = 200 s); each sample adds its jitter.
// - queue mode: likewise with the queue target as norm and the full offset as e (seed 1.0),
//   plus one capture packet arriving whole and one render pass leaving whole.
TEST_P(DriftRuns, HoldTheRouteWithoutDropoutsAndSettleOnTheOffset) {
  const RunSpec& r = GetParam();
  start_host(r);
  if (HasFatalFailure()) return;
  const TransportDerived& d = fit_.derived;
  const RunLog log = run(r, 120.0);
  report(r, log);
  EXPECT_EQ(log.outcome, "stopped");
  EXPECT_EQ(log.phase_mode, r.timestamps);
  EXPECT_EQ(c_.output_empty.load(), 0u);
  EXPECT_EQ(log.glitches, 0u);
  EXPECT_EQ(c_.discontinuities.load(), 0u);
  EXPECT_LE(log.max_step_rate, 0.001 + 1e-9);
  EXPECT_LE(log.max_abs_r, 0.002 + 1e-12);
  EXPECT_NEAR(log.mean_ppm_late, r.ppm, 10.0);
  // The simulated engines tick on the loop's thread, but the guard leaves the simulator's
  // own allocations out: what remains would be the loop's (drift updates included).
  EXPECT_GT(log.packets, 50'000u);
  EXPECT_EQ(log.allocations, 0u);
  const double seed_error = std::fabs(d.clock_ratio_seed - (1.0 + r.ppm * 1e-6));
  if (log.phase_mode) {
    const double norm = std::max<double>(fit_.record.capture_transfer, r.render_period);
    EXPECT_LE(log.max_phase_error, seed_error / 0.002 * norm + jitter_frames(r.rate) + 4.0);
  } else {
    const double norm = static_cast<double>(d.queue_target);
    EXPECT_LE(log.max_queue_error,
              seed_error / 0.002 * norm + r.capture_period + r.render_period + d.scheduling_guard);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TenMinutes, DriftRuns,
    ::testing::Values(RunSpec{"fast100_48k_480", 48000, 480, 480, 100.0},
                      RunSpec{"slow100_48k_480", 48000, 480, 480, -100.0},
                      RunSpec{"fast1000_48k_480", 48000, 480, 480, 1000.0},
                      RunSpec{"slow1000_48k_480", 48000, 480, 480, -1000.0},
                      RunSpec{"fast100_48k_128", 48000, 128, 480, 100.0},
                      RunSpec{"slow100_48k_128", 48000, 128, 480, -100.0},
                      RunSpec{"fast1000_48k_128", 48000, 128, 480, 1000.0},
                      RunSpec{"slow1000_48k_128", 48000, 128, 480, -1000.0},
                      RunSpec{"fast100_44k_441", 44100, 441, 441, 100.0},
                      RunSpec{"slow100_44k_441", 44100, 441, 441, -100.0},
                      RunSpec{"fast1000_44k_441", 44100, 441, 441, 1000.0},
                      RunSpec{"slow1000_44k_441", 44100, 441, 441, -1000.0},
                      // No usable capture timestamps: the clock counts as unmeasured.
                      RunSpec{"untimed_fast1000_48k_480", 48000, 480, 480, 1000.0, false},
                      RunSpec{"untimed_slow1000_48k_128", 48000, 128, 480, -1000.0, false}),
    run_name);

// Clocks 0.3 % apart lie outside the window qualification accepts (0.2 %) and beyond the
// correction's limit: queue mode, r pinned at the limit without passing it. A fast capture
// fills the queue by 0.1 % of the rate (48 frames a second, a full queue after about 17
// minutes); a slow one drains it within seconds and releases the route.
TEST_P(BeyondTheCorrection, PinTheCorrectionAtItsLimit) {
  const RunSpec& r = GetParam();
  start_host(r);
  if (HasFatalFailure()) return;
  const RunLog log = run(r, 0.0);
  report(r, log);
  EXPECT_FALSE(log.phase_mode);
  EXPECT_LE(log.max_step_rate, 0.001 + 1e-9);
  EXPECT_LE(log.max_abs_r, 0.002 + 1e-12);
  if (r.ppm > 0) {
    EXPECT_EQ(log.outcome, "stopped");
    EXPECT_EQ(drift_.drift_ppm.load(), 2000);
    EXPECT_EQ(log.glitches, 0u);
    EXPECT_NEAR(static_cast<double>(c_.queue_max.load()),
                0.001 * r.rate * static_cast<double>(r.seconds),
                0.001 * r.rate * 30);  // the ramp to the limit and the target
  } else {
    EXPECT_EQ(log.outcome.rfind("Audio transport underrun; route released; ", 0), 0u)
        << log.outcome;
  }
}

INSTANTIATE_TEST_SUITE_P(TenMinutes, BeyondTheCorrection,
                         ::testing::Values(RunSpec{"fast3000_48k_480", 48000, 480, 480, 3000.0},
                                           RunSpec{"slow3000_48k_480", 48000, 480, 480, -3000.0}),
                         run_name);

// The revision the listener hears switches when the listening output actually starts
// playing the new graph's output: markers at half gain in the output's own sink.
TEST_F(Run, TheAudibleRevisionSwitchesWhenTheSinkPlaysTheNewGraph) {
  RunSpec r{"revision", 48000, 480, 480, 100.0};
  r.impulse_interval = 48;  // a marker every millisecond
  start_host(r);
  if (HasFatalFailure()) return;
  TransportLoop loop{e_, rt_, rs_,     fit_.record, fit_.derived, drift_,
                     c_, b_,  nullptr, stop_,       alive_,       ready_};
  loop.prepare();
  const auto pass_for = [&](std::int64_t ms, const std::function<bool()>& until) {
    const std::int64_t end = time_.now() + ms * 10'000;
    while (time_.now() < end) {
      ASSERT_TRUE(loop.pass());
      if (until && until()) return;
    }
  };
  pass_for(1000, nullptr);
  ASSERT_TRUE(loop.state.started);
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
