/*
 * Runs one transport scenario end to end on a simulated endpoint system: a virtual capture
 * endpoint playing impulses or a sine and a listening render endpoint, the host's core opened and
 * qualified over them, and its transport loop driven pass by pass until a stopper thread sets the
 * stop event after the scenario's seconds. Between passes the drift control and transport counters
 * are sampled into maxima and means over windows (early, settled, after the first dry output).
 * Every simulated second both sinks are drained into a marker tracker, for latency from paired
 * impulses, and a pitch tracker, for the tone's frequency. run_transport wraps a run with a
 * temporary folder holding the resampler libraries and turns exceptions into the result's outcome,
 * and describe prints a result as one line.
 */
#include "testsupport/transport_run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "graphkit/graph_writer.h"
#include "host/check_hresult.h"
#include "host/host_core.h"
#include "platform/sim/sim_time.h"
#include "platform/windows/kernel.h"
#include "testsupport/system_libraries.h"

namespace corvane::testsupport {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using namespace corvane::host;
using namespace corvane::win;

namespace {

// The same endpoint ids as SimulatedHost uses.
constexpr const wchar_t* kVirtual = L"{0.0.0.00000000}.{virtual}";
constexpr const wchar_t* kListening = L"{0.0.0.00000000}.{listening}";
// Times are in 100 ns units: a difference in hns divided by 10,000 gives milliseconds, as the
// marker latency does.
constexpr double kHnsPerSecond = 1e7;
constexpr std::int64_t kSinkReadHns = 10'000'000;  // the sinks are read every second
constexpr std::int64_t kEarlyHns = 20'000'000;     // the start is judged from 2 s on
// Compared with the counters' capture age in microseconds.
constexpr std::int32_t kStaleUs = 100'000;         // a newest capture this old: a stall

// Finds the markers on both sides and pairs each one the listening output played with the
// latest one the virtual input played before it (the interval is longer than any latency).
// The loopback's timestamps say that a packet's frames played over the engine period
// before the tick that delivered them: a marker's time on the virtual input follows them.
class MarkerTracker {
 public:
  // The rate is kept as a double so that frame-to-time divisions are done in floating point.
  MarkerTracker(std::uint32_t rate, std::uint64_t interval, std::uint32_t channels)
      : rate_(rate), interval_(interval), channels_(channels) {}

  // Only called with a nonzero interval, so the division below is never by zero.
  void add_virtual(const sim::SinkRecord& r) {
    // The nominal period comes from the first tick's frames: 480 frames at 48 kHz give 100,000
    // hns.
    const double period_hns = static_cast<double>(r.ticks.empty() ? 0 : r.ticks[0].frames) *
                              kHnsPerSecond / rate_;
    for (const sim::SinkTick& t : r.ticks) {
      const double tick = static_cast<double>(t.time_hns);
      double start = tick - static_cast<double>(t.frames) * kHnsPerSecond / rate_;
      // A tick within two periods of the last one starts where the last ended; the first tick, or
      // one after a longer gap, gets its nominal length instead. With ticks at 900,000 and
      // 1,000,000 and a 100,000 period, the packet spans 900,000 to 1,000,000.
      if (last_virtual_tick_ > 0.0 && tick - last_virtual_tick_ < 2.0 * period_hns) {
        start = last_virtual_tick_;
      }
      last_virtual_tick_ = tick;
      // Rounds the packet's first device frame up to a multiple of the interval, taking markers to
      // sit on those multiples: frame 1000 with interval 480 gives 1440, and with 480 frames that
      // is placed 440/480 of the way through the span.
      std::uint64_t f = (t.device_frame + interval_ - 1) / interval_ * interval_;
      for (; f < t.device_frame + t.frames; f += interval_) {
        virtual_times_.push_back(start + static_cast<double>(f - t.device_frame) *
                                             (tick - start) / t.frames);
      }
    }
  }

  // Appends the listening output's frames (channel 0) and finds the peaks in them; a peak
  // near the end waits for the next piece.
  void add_output(const sim::SinkRecord& r, double graph_latency_frames,
                  const std::function<void(double at_hns, double ms)>& found) {
    // Counts frames across ticks into the interleaved samples, of which only channel 0 is kept.
    std::size_t offset = 0;
    for (const sim::SinkTick& t : r.ticks) {
      for (std::uint32_t j = 0; j < t.frames; ++j) {
        samples_.push_back(r.samples[(offset + j) * channels_]);
        // Here the tick time is taken as the first frame's time, each later frame one frame period
        // on.
        times_.push_back(static_cast<double>(t.time_hns) + j * kHnsPerSecond / rate_);
      }
      offset += t.frames;
    }
    // A peak must have the largest magnitude within 8 frames each side; among equal magnitudes
    // only the earliest passes, since an equal sample before it fails the test and one after it
    // does not.
    constexpr std::size_t kWing = 8;
    const std::size_t n = samples_.size();
    std::size_t i = kWing;
    // Centres stop 8 frames short of the end, so those frames are judged once the next piece gives
    // them their right wing.
    for (; i + kWing < n; ++i) {
      const float v = std::fabs(samples_[i]);
      // Magnitudes under 0.1 are never taken as markers.
      if (v < 0.1f) continue;
      bool peak = true;
      for (std::size_t k = i - kWing; k <= i + kWing && peak; ++k) {
        const float w = std::fabs(samples_[k]);
        peak = k == i || w < v || (w == v && k > i);
      }
      if (!peak) continue;
      // An energy-weighted centroid over 4 frames each side gives a sub-frame offset: a symmetric
      // pulse gives 0. The indices stay in range because i is at least 8.
      double sum = 0.0;
      double moment = 0.0;
      for (std::size_t k = i - 4; k <= i + 4; ++k) {
        const double e = static_cast<double>(samples_[k]) * samples_[k];
        sum += e;
        moment += e * (static_cast<double>(k) - static_cast<double>(i));
      }
      // Moves the peak back by the graph's latency: 96 frames at 48 kHz move it 20,000 hns (2 ms)
      // earlier.
      const double at = times_[i] + (moment / sum - graph_latency_frames) * kHnsPerSecond / rate_;
      while (virtual_times_.size() > 1 && virtual_times_[1] <= at) virtual_times_.pop_front();
      // An output peak with no earlier virtual marker is left unpaired; a paired virtual marker is
      // removed so that it pairs at most once.
      if (!virtual_times_.empty() && virtual_times_.front() <= at) {
        found(at, (at - virtual_times_.front()) / 10'000.0);
        virtual_times_.pop_front();
      }
      // Skips the peak's right wing.
      i += kWing;
    }
    // Keeps the last 16 frames, fewer when there are fewer: the next call resumes centres at index
    // 8, just after the last centre examined here, with its left wing intact.
    const std::size_t keep = std::min(n, 2 * kWing);
    samples_.erase(samples_.begin(), samples_.end() - static_cast<std::ptrdiff_t>(keep));
    times_.erase(times_.begin(), times_.end() - static_cast<std::ptrdiff_t>(keep));
  }

 private:
  double rate_;
  std::uint64_t interval_;
  std::uint32_t channels_;
  // Zero until the first virtual tick.
  double last_virtual_tick_ = 0.0;
  // Virtual marker times in hns, oldest first, waiting to be paired.
  std::deque<double> virtual_times_;
  std::vector<float> samples_;
  std::vector<double> times_;
};

// The pitch of a tone from its rising zero crossings (interpolated between frames), over
// each whole second of frames from the first crossing on.
class PitchTracker {
 public:
  explicit PitchTracker(std::uint32_t rate) : rate_(rate) {}

  void add(std::uint64_t frame, float v) {
    // A gap in device frames restarts the window at the next crossing.
    if (known_ && frame != last_frame_ + 1) first_ = -1.0;  // the timeline jumped
    if (known_ && frame == last_frame_ + 1 && last_ < 0.0f && v >= 0.0f) {
      // Linear interpolation: -0.2 then 0.3 put the crossing 0.4 of a frame after the earlier one.
      crossing(static_cast<double>(last_frame_) + last_ / (last_ - v));
    }
    known_ = true;
    last_ = v;
    last_frame_ = frame;
  }
  double min_hz() const { return min_hz_; }
  double max_hz() const { return max_hz_; }

 private:
  void crossing(double at) {
    if (first_ < 0.0) {
      first_ = at;
      cycles_ = 0;
      return;
    }
    ++cycles_;
    // A window closes at the first crossing at least one second of frames after its start: 441
    // cycles over 48,100 frames at 48 kHz give 440.08 Hz.
    if (at - first_ < rate_) return;
    const double hz = static_cast<double>(cycles_) * rate_ / (at - first_);
    // Zero means no window has closed yet, and both stay 0 if none ever does.
    min_hz_ = min_hz_ == 0.0 ? hz : std::min(min_hz_, hz);
    max_hz_ = std::max(max_hz_, hz);
    // Windows chain, each one starting at the crossing that closed the previous one.
    first_ = at;
    cycles_ = 0;
  }

  double rate_;
  bool known_ = false;
  float last_ = 0.0f;
  std::uint64_t last_frame_ = 0;
  double first_ = -1.0;
  std::uint64_t cycles_ = 0;
  double min_hz_ = 0.0;
  double max_hz_ = 0.0;
};

// Default, minimum, maximum and fundamental periods are all equal, so the endpoint offers that one
// period only.
sim::EndpointSpec endpoint(const wchar_t* id, const TransportScenario& s, std::uint32_t period) {
  sim::EndpointSpec e;
  e.id = id;
  e.rate = s.rate;
  e.default_period = e.min_period = e.max_period = period;
  e.fundamental_period = period;
  e.clock.tick_jitter_us = s.tick_jitter_us;
  e.clock.timestamp_jitter_us = s.timestamp_jitter_us;
  return e;
}

// Builds and installs the system, opens the host over it, runs the loop and fills out; a HostError
// from the loop becomes the outcome, while other exceptions reach the caller.
void run_in(const fs::path& dir, const TransportScenario& s, RunHooks* hooks,
            TransportRunResult& out) {
  platform::SimulatedTime time;
  sim::EndpointSpec v = endpoint(kVirtual, s, s.capture_period);
  v.clock.ppm = s.ppm;
  v.timestamp_error_every = s.timestamps ? 0 : 1;
  if (s.marker_interval > 0) {
    v.source.kind = sim::SourceKind::Impulses;
    v.source.impulse_interval = s.marker_interval;
    v.source.amplitude = 0.5;
  } else {
    v.source.kind = sim::SourceKind::Sine;
    v.source.frequency_hz = s.tone_hz;
  }
  sim::EndpointSpec l = endpoint(kListening, s, s.render_period);
  // The output as opened holds the render target and the guard's room: no reopen.
  l.min_buffer = s.rate / 10;
  sim::Builder b;
  // Without a seed the run derives one from the drift and render period, so reruns repeat: ppm 100
  // with a 480 period gives 10,100 × 7919 + 480 = 79,982,380.
  const std::uint64_t seed =
      s.seed != 0 ? s.seed
                  : static_cast<std::uint64_t>(s.ppm + 10000) * 7919 + s.render_period;
  b.seed(seed).trace(false).record_sink(true);
  // Runs before the endpoints are added, so its changes to v, l and the builder take effect.
  if (s.customize) s.customize(v, l, b);
  b.endpoint(v).endpoint(l);
  const std::shared_ptr<sim::AudioSystem> system = b.build();
  // The reference for the glitch times reported in seconds.
  const std::int64_t built = time.now();
  system->install();
  // Declared before the host core, so the core is destroyed before the system is uninstalled, also
  // when an exception leaves.
  struct Uninstall {
    ~Uninstall() { sim::AudioSystem::uninstall(); }
  } uninstall;

  // The events outlive the host's objects, as the host's own do.
  const KernelHandle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const KernelHandle alive(CreateEventW(nullptr, TRUE, FALSE, nullptr));  // never ends
  HostCore h;
  graphkit::GraphDescription graph = graphkit::GraphDescription::simple(2, 2);
  graph.sample_rate = static_cast<std::int32_t>(s.rate);
  const std::vector<std::uint8_t> bytes = graphkit::serialize(graph);
  const std::wstring folder = platform::from_utf8((dir / "ffmpeg").string());
  h.start_runtime(bytes, (dir / "control").string(), LiveControlMode::manual);
  // 3 is the mask with bits 0 and 1 set, for two channels on each endpoint, as mask(2) gives.
  h.open(v.id.c_str(), l.id.c_str(), 3, 3, folder.c_str());
  // Qualification fills h.fitted, whose record, derived values and reopen count go into the
  // result.
  h.qualify(bytes, folder.c_str(), l.id.c_str(), stop_event.handle, alive.handle);
  out.record = h.fitted.record;
  out.derived = h.fitted.derived;
  out.reopens = h.fitted.reopens;

  DriftControl& drift = h.drift;
  TransportCounters& c = h.counters;
  h.prepare_transport();
  out.phase_mode = drift.phase_mode();
  const std::string ready = (dir / "ready").string();
  TransportLoop loop = h.loop(stop_event.handle, alive.handle, ready, nullptr);

  platform::Thread stopper;
  const HANDLE stop = stop_event.handle;
  const auto ms = static_cast<DWORD>(s.seconds * 1000.0);
  stopper.start([stop, ms] {
    Sleep(ms);
    SetEvent(stop);
  });
  // Declared after the host core, so the stopper is joined before the core is destroyed.
  struct Join {
    platform::Thread& t;
    HANDLE stop;
    ~Join() {
      SetEvent(stop);
      t.join();
    }
  } join{stopper, stop};

  MarkerTracker markers(s.rate, s.marker_interval, 2);
  PitchTracker pitch(s.rate);
  double marker_sum = 0.0;
  double settled_sum = 0.0;
  std::uint64_t settled_markers = 0;
  std::int64_t output_start = -1;
  std::int64_t first_phase = -1;
  std::int64_t disturbed = -1;
  std::int64_t dry = -1;
  std::int64_t loop_start = 0;
  std::int64_t next_read = 0;
  // True past settle_s seconds after the loop started.
  const auto settled_at = [&](double at_hns) {
    return at_hns - static_cast<double>(loop_start) > s.settle_s * kHnsPerSecond;
  };
  // Played samples are interleaved in two channels. Pitch is fed only for a tone, when
  // pitch_after_s is not negative and that many seconds have passed since the output started.
  const auto read_sinks = [&] {
    const sim::SinkRecord in = system->take_sink(v.id);
    const sim::SinkRecord played = system->take_sink(l.id);
    std::size_t offset = 0;
    for (const sim::SinkTick& t : played.ticks) {
      if (s.pitch_after_s >= 0.0 && s.marker_interval == 0 && output_start >= 0 &&
          t.time_hns >= output_start + static_cast<std::int64_t>(s.pitch_after_s * kHnsPerSecond)) {
        for (std::uint32_t j = 0; j < t.frames; ++j)
          pitch.add(t.device_frame + j, played.samples[(offset + j) * 2]);
      }
      offset += t.frames;
      // Glitches before the output started are not counted.
      if (output_start < 0 || t.time_hns < output_start || t.glitch_frames == 0) continue;
      ++out.glitches;
      out.glitch_frames += t.glitch_frames;
      out.glitch_s.push_back(static_cast<double>(t.time_hns - built) / kHnsPerSecond);
    }
    if (s.marker_interval == 0) return;
    markers.add_virtual(in);
    // The graph's latency is passed so that output peaks are compared at the time their input
    // would have played.
    markers.add_output(played, h.runtime.latency_samples.load(), [&](double at, double latency_ms) {
      ++out.markers;
      marker_sum += latency_ms;
      if (!settled_at(at)) return;
      ++settled_markers;
      settled_sum += latency_ms;
      out.marker_ms_max = std::max(out.marker_ms_max, latency_ms);
    });
  };

  std::uint64_t last_update = 0;
  double last_r = drift.correction;
  double last_outside_s = 0.0;  // after the output started
  bool last_within = false;
  double ppm_sum = 0.0;
  std::uint64_t ppm_count = 0;
  double reported_sum = 0.0;
  std::uint64_t reported_count = 0;
  const double frames_per_us = s.rate / 1e6;
  const auto after_dry_hns = static_cast<std::int64_t>(s.after_dry_s * kHnsPerSecond);
  // The inner handler reports the loop as paused to the hooks for any exception before rethrowing;
  // only a HostError is turned into the outcome here.
  try {
    loop.prepare();
    loop_start = time.now();
    next_read = loop_start + kSinkReadHns;
    last_update = drift.last_update_tick;
    const std::uint64_t captured = c.captured.load();
    // Hooks see the loop as running between these calls and paused around each sink read.
    if (hooks != nullptr) hooks->loop_started();
    try {
      while (loop.pass()) {
        const std::int64_t now = time.now();
        // The output's start is the first pass on which the loop state reports started.
        if (output_start < 0 && loop.state.started()) output_start = now;
        const bool settled = settled_at(static_cast<double>(now));
        if (first_phase < 0 && drift.phase_target.load() != 0.0) {
          first_phase = now;
          out.first_phase_s = static_cast<double>(now - loop_start) / kHnsPerSecond;
        }
        // The start is judged until the first disturbance: an empty output, a discontinuity or
        // a capture that stalled.
        if ((c.output_empty.load() + c.discontinuities.load() > 0 ||
             c.capture_age_us.load() > kStaleUs) &&
            disturbed < 0) {
          disturbed = now;
        }
        // The early window runs from 2 s after the first nonzero phase target until the first
        // disturbance.
        const bool early =
            first_phase >= 0 && now - first_phase >= kEarlyHns && disturbed < 0;
        // The measured latency in frames, minus the graph latency and the phase target, in ms:
        // 20,000 µs at 48 kHz is 960 frames, and with latency 96 and target 860 the error of 4
        // frames is 0.083 ms.
        const double delay_error_ms =
            std::fabs(c.latency_us.load() * frames_per_us - h.runtime.latency_samples.load() -
                      drift.phase_target.load()) *
            1000.0 / s.rate;
        if (early && out.phase_mode && drift.phase_target.load() != 0.0) {
          out.max_delay_error_ms_early = std::max(out.max_delay_error_ms_early, delay_error_ms);
        }
        // After the first empty output or discontinuity: the delay and the correction from
        // half a second on.
        if (c.output_empty.load() + c.discontinuities.load() > 0 && dry < 0) {
          dry = now;
          out.first_dry_s = static_cast<double>(now - loop_start) / kHnsPerSecond;
        }
        if (dry >= 0 && now - dry >= after_dry_hns && drift.phase_target.load() != 0.0) {
          out.max_delay_error_ms_after_dry =
              std::max(out.max_delay_error_ms_after_dry, delay_error_ms);
        }
        // Each change of the update tick is one drift update; dt is the tick difference over 1000,
        // nonzero because the ticks differ.
        if (drift.last_update_tick != last_update) {
          const double dt = static_cast<double>(drift.last_update_tick - last_update) / 1000.0;
          out.max_step_rate = std::max(out.max_step_rate, std::fabs(drift.correction - last_r) / dt);
          out.max_abs_r = std::max(out.max_abs_r, std::fabs(drift.correction));
          if (dry >= 0 && now - dry >= after_dry_hns) {
            out.max_ppm_error_after_dry =
                std::max(out.max_ppm_error_after_dry,
                         std::abs(drift.drift_ppm.load() - static_cast<int>(std::lround(s.ppm))));
          }
          if (early) {
            out.max_ppm_error_early =
                std::max(out.max_ppm_error_early,
                         std::abs(drift.drift_ppm.load() - static_cast<int>(std::lround(s.ppm))));
          }
          if (output_start >= 0) {
            // Records the time of the last update outside 50 ppm of the scenario's drift; it stays
            // 0 if none was outside.
            last_within = std::abs(drift.drift_ppm.load() - s.ppm) <= 50.0;
            if (!last_within)
              last_outside_s = static_cast<double>(now - output_start) / kHnsPerSecond;
          }
          if (settled) {
            ppm_sum += drift.drift_ppm.load();
            ++ppm_count;
            out.max_ppm_error_settled =
                std::max(out.max_ppm_error_settled,
                         std::abs(drift.drift_ppm.load() - static_cast<int>(std::lround(s.ppm))));
          }
          last_update = drift.last_update_tick;
          last_r = drift.correction;
          ++out.updates;
        }
        // Sinks are read once per simulated second of the loop.
        if (now >= next_read) {
          if (hooks != nullptr) hooks->loop_paused();
          read_sinks();
          next_read = now + kSinkReadHns;
          if (hooks != nullptr) hooks->loop_started();
        }
        // The remaining measures cover only passes that are settled with the output started.
        if (!settled || !loop.state.started()) continue;
        reported_sum += c.latency_us.load() / 1000.0;
        ++reported_count;
        if (out.phase_mode) {
          const double target = drift.phase_target.load();
          // In phase mode the measured latency is compared with the phase target; otherwise the
          // queue is compared with its derived target.
          const double phase = c.latency_us.load() * frames_per_us - h.runtime.latency_samples.load();
          if (target != 0.0) out.max_phase_error = std::max(out.max_phase_error, std::fabs(phase - target));
        } else {
          out.max_queue_error = std::max(
              out.max_queue_error, std::fabs(static_cast<double>(h.storage.buffers.queue.queued) -
                                             static_cast<double>(h.fitted.derived.queue_target)));
        }
      }
    } catch (...) {
      if (hooks != nullptr) hooks->loop_paused();
      throw;
    }
    if (hooks != nullptr) hooks->loop_paused();
    // Counts whole capture periods captured during the loop.
    out.packets = (c.captured.load() - captured) / s.capture_period;
  } catch (const HostError& e) {
    out.outcome = e.what();
  }
  // A failed loop leaves the output running dry until the teardown: count up to the end.
  read_sinks();
  out.output_empty = c.output_empty.load();
  out.dropped = loop.state.dropped;
  out.resyncs = loop.state.resyncs;
  out.guard_raises = loop.state.guard.raises();
  out.guard_lowerings = loop.state.guard.lowerings();
  out.guard_end = loop.state.live.scheduling_guard;
  out.discontinuities = c.discontinuities.load();
  out.queue_min = c.queue_min.load();
  out.queue_max = c.queue_max.load();
  out.resampler_delay = c.resampler_delay_frames.load();
  out.drift_ppm = drift.drift_ppm.load();
  out.phase_target = drift.phase_target.load();
  if (out.markers > 0) out.marker_ms_mean = marker_sum / static_cast<double>(out.markers);
  if (settled_markers > 0) out.marker_ms_settled = settled_sum / static_cast<double>(settled_markers);
  if (reported_count > 0) out.reported_ms_settled = reported_sum / static_cast<double>(reported_count);
  if (ppm_count > 0) out.mean_ppm_settled = ppm_sum / static_cast<double>(ppm_count);
  // The time of the last update outside 50 ppm when the final one was within; -1 when the final
  // one was outside.
  out.ppm_within_50_s = last_within ? last_outside_s : -1.0;
  out.pitch_min_hz = pitch.min_hz();
  out.pitch_max_hz = pitch.max_hz();
}

}  // namespace

// The sum of the capture transfer, the render target and the resampler delay: 480 + 960 + 32 =
// 1472 frames, which floor_ms turns into 30.67 ms at 48 kHz.
double TransportRunResult::floor_frames() const {
  return static_cast<double>(record.capture_transfer) + derived.render_target + resampler_delay;
}

double TransportRunResult::floor_ms() const {
  // A record with rate 0 gives 0 rather than dividing by it.
  return record.rate > 0 ? floor_frames() * 1000.0 / record.rate : 0.0;
}

TransportScenario marked_scenario(std::string name, std::uint32_t rate, std::uint32_t render_period,
                                  std::uint32_t capture_period, double ppm) {
  TransportScenario s;
  s.name = std::move(name);
  s.rate = rate;
  s.render_period = render_period;
  s.capture_period = capture_period;
  s.ppm = ppm;
  // Integer division by the markers per second gives the frames between markers.
  s.marker_interval = rate / kMarkersPerSecond;
  return s;
}

void both_engines_stall(sim::EndpointSpec& v, sim::EndpointSpec& l, sim::Builder& b) {
  // Stalls the virtual endpoint's loopback and the listening endpoint's engine over the same span.
  b.stall(sim::Stall{v.id, sim::StallKind::Loopback, 4000, 5500});
  b.stall(sim::Stall{l.id, sim::StallKind::Engine, 4000, 5500});
}

void twenty_ms_packets(sim::EndpointSpec& v, sim::EndpointSpec& l, sim::Builder& b) {
  // 960 frames are 20 ms at 48 kHz, and the device period of 100,000 hns is 10 ms.
  v.default_period = v.min_period = v.max_period = 960;
  v.fundamental_period = 48;
  v.client3 = false;
  v.device_period_hns = 100000;
  l.default_period = l.min_period = 480;
  l.max_period = 960;
  l.fundamental_period = 48;
  two_period_output(v, l, b);
}

void two_period_output(sim::EndpointSpec&, sim::EndpointSpec& l, sim::Builder&) {
  // Undoes the minimum buffer that run_in gives the listening endpoint.
  l.min_buffer = 0;
}

TransportRunResult run_transport(const TransportScenario& scenario, RunHooks* hooks) {
  TransportRunResult out;
  // The folder is named by process id and scenario name, removed before and after the run; errors
  // in the final removal are ignored.
  const fs::path dir = fs::temp_directory_path() /
                       ("corvane-run-" + std::to_string(::getpid()) + "-" + scenario.name);
  fs::remove_all(dir);
  try {
    if (!link_resampler_libraries_into(dir / "ffmpeg").empty()) {
      out.outcome = "the resampler libraries are not installed";
    } else {
      run_in(dir, scenario, hooks, out);
    }
  } catch (const std::exception& e) {
    out.outcome = e.what();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

std::string describe(const TransportScenario& s, const TransportRunResult& r) {
  // Output longer than the buffer is truncated by snprintf. The ratio is the settled marker
  // latency over the floor, or 0 when the floor is 0.
  char line[1400];
  std::snprintf(
      line, sizeof line,
      "%s: %s; mode=%s seed=%.6f guard=%d render_target=%d queue_target=%llu "
      "phase_target=%.0f marker_ms=%.2f/%.2f (max %.2f, %llu markers) reported_ms=%.2f "
      "floor_ms=%.2f ratio=%.3f output_empty=%llu glitches=%llu (%llu frames) drift_ppm=%d "
      "mean_ppm=%.1f max_ppm_err=%d phase_err=%.1f queue_err=%.0f queue=%llu..%llu "
      "r_rate=%.6f |r|=%.6f packets=%zu first_phase_s=%.2f early_ppm_err=%d "
      "early_delay_err_ms=%.2f first_dry_s=%.2f dry_delay_err_ms=%.2f dry_ppm_err=%d "
      "dropped=%llu resyncs=%llu guard_raises=%llu guard_lowerings=%llu guard_end=%d "
      "ppm_within_50_s=%.2f pitch_hz=%.4f..%.4f reopens=%d",
      s.name.c_str(), r.outcome.c_str(), r.phase_mode ? "phase" : "queue",
      r.derived.clock_ratio_seed, r.derived.scheduling_guard, r.derived.render_target,
      static_cast<unsigned long long>(r.derived.queue_target), r.phase_target, r.marker_ms_mean,
      r.marker_ms_settled, r.marker_ms_max, static_cast<unsigned long long>(r.markers),
      r.reported_ms_settled, r.floor_ms(),
      r.floor_ms() > 0 ? r.marker_ms_settled / r.floor_ms() : 0.0,
      static_cast<unsigned long long>(r.output_empty), static_cast<unsigned long long>(r.glitches),
      static_cast<unsigned long long>(r.glitch_frames), r.drift_ppm, r.mean_ppm_settled,
      r.max_ppm_error_settled, r.max_phase_error, r.max_queue_error,
      static_cast<unsigned long long>(r.queue_min), static_cast<unsigned long long>(r.queue_max),
      r.max_step_rate, r.max_abs_r, r.packets, r.first_phase_s, r.max_ppm_error_early,
      r.max_delay_error_ms_early, r.first_dry_s, r.max_delay_error_ms_after_dry,
      r.max_ppm_error_after_dry, static_cast<unsigned long long>(r.dropped),
      static_cast<unsigned long long>(r.resyncs), static_cast<unsigned long long>(r.guard_raises),
      static_cast<unsigned long long>(r.guard_lowerings), r.guard_end, r.ppm_within_50_s,
      r.pitch_min_hz, r.pitch_max_hz, r.reopens);
  return line;
}

}  // namespace corvane::testsupport
