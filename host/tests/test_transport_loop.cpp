// The transport loop in simulated time: the real FFmpeg resampler (linked into a temporary
// folder), endpoints opened as the host opens them, graphs from the description writer.
// Phases, readiness, the failure texts, revisions, probes and what the listener hears.
// On Windows only the revision ring runs: the loop's runs are in simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/live_runtime.h"
#include "graphkit/graph_writer.h"
#include "host/check_hresult.h"
#include "host/clock_resampler.h"
#include "host/drift_control.h"
#include "host/endpoint_streams.h"
#include "host/transport_loop.h"
#include "host/transport_qualification.h"
#include "platform/windows/kernel.h"
#ifndef _WIN32
#include "testsupport/alloc_guard.h"
#include "testsupport/simulated_host.h"
#endif

using namespace corvane::host;
using namespace corvane::win;
namespace fs = std::filesystem;
namespace platform = corvane::platform;
using corvane::LiveControlMode;
using corvane::LiveGraphRuntime;
using corvane::graphkit::GraphDescription;

#ifndef _WIN32
namespace sim = corvane::platform::sim;

namespace {

constexpr const wchar_t* kVirtual = corvane::testsupport::SimulatedHost::kVirtual;
constexpr const wchar_t* kListening = corvane::testsupport::SimulatedHost::kListening;
constexpr std::int32_t kRate = 48000;

std::string read_text(const fs::path& path) {
  std::vector<std::uint8_t> bytes;
  if (!platform::read_file(path.string(), 1024, bytes)) return "<missing>";
  return std::string(bytes.begin(), bytes.end());
}

struct Rig {
  sim::EndpointSpec virtual_input;
  sim::EndpointSpec listening;
  std::vector<sim::FailureRule> rules;
  std::vector<sim::Stall> stalls;
  std::vector<sim::Burst> bursts;
  std::vector<sim::PacketMark> marks;
  GraphDescription graph = GraphDescription::simple(2, 2);
  bool measured = false;
  double seed = 1.0;
  std::uint64_t queue_target = 960;
  bool start_capture = true;
  bool quiet = false;  // no trace and no sink: the simulator allocates only its packets
  std::int32_t guard = 480;            // the qualified scheduling guard
  std::uint32_t output_buffer = 0;     // frames; 0: the output as opened (80 ms of room)
  double phase_delay = 0.0;            // measured: the delay phase mode holds (0: none)

  Rig() {
    virtual_input.id = kVirtual;
    listening.id = kListening;
    listening.client3 = false;
  }
};

// Rebuilds a record of atomics in place (tables of cases reuse one fixture).
template <class T>
void renew(T& record) {
  record.~T();
  new (&record) T();
}

class Loop : public corvane::testsupport::SimulatedHost {
 public:
  TransportQualification& q_ = core_->fitted.record;
  TransportDerived& d_ = core_->fitted.derived;
  DriftControl& drift_ = core_->drift;
  TransportCounters& c_ = core_->counters;
  ObserverReport observer_;
  HANDLE owner_ = nullptr;
  std::unique_ptr<TransportLoop> loop_;
  std::int32_t settled_delay_ = 0;
  std::int64_t ended_at_ = 0;  // when run_for's loop returned or failed
  std::int64_t built_at_ = 0;  // when the system was built (failure rules count from it)

  void SetUp() override {
    SimulatedHost::SetUp();
    renew(c_);
    renew(drift_);
    renew(observer_);
    owner_ = alive_;
  }
  void TearDown() override {
    loop_.reset();
    SimulatedHost::TearDown();
  }

  // Builds the system and brings everything to where qualification leaves it: the
  // virtual input's clock stream and the capture running, the output initialised and stopped.
  void open(const Rig& s) {
    sim::Builder b;
    b.endpoint(s.virtual_input).endpoint(s.listening);
    if (!s.quiet) b.trace(true).record_sink(true);
    for (const auto& r : s.rules) b.fail(r);
    for (const auto& x : s.stalls) b.stall(x);
    for (const auto& x : s.bursts) b.burst(x);
    for (const auto& m : s.marks) b.mark_packets(m);
    build(b);
    built_at_ = time_.now();
    open_host(corvane::graphkit::serialize(s.graph));
    if (s.output_buffer > 0) reopen_output(s.output_buffer);
    settled_delay_ = rs_.delay();
    ASSERT_EQ(e_.clock_stream->Start(), S_OK);
    if (s.start_capture) {
      ASSERT_EQ(e_.capture_stream->Start(), S_OK);
    }
    Sleep(15);  // packets are waiting when the loop begins

    q_.rate = kRate;
    q_.render_period = 480;
    q_.capture_period = 480;
    q_.capture_transfer = 480;
    d_.scheduling_guard = s.guard;
    d_.render_target = 480 + s.guard;
    d_.clock_measured = s.measured;
    d_.clock_ratio_seed = s.seed;
    d_.queue_target = s.queue_target;
    d_.phase_delay = s.phase_delay;
    core_->prepare_transport();
    loop_.reset(new TransportLoop(core_->loop(stop_, owner_, ready_, &observer_)));
  }

  // Opens the listening output again with a buffer of `frames`, as the output fit does.
  void reopen_output(std::uint32_t frames) {
    e_.playback_clock.reset();
    e_.render_client.reset();
    e_.output_stream.reset();
    ASSERT_EQ(e_.listening_device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                            e_.output_stream.put_void()),
              S_OK);
    const auto duration = static_cast<REFERENCE_TIME>((frames * 10'000'000ull + kRate - 1) / kRate);
    ASSERT_EQ(e_.output_stream->Initialize(AUDCLNT_SHAREMODE_SHARED, kOutputFallbackFlags, duration,
                                           0, &core_->render_format.Format, nullptr),
              S_OK);
    ASSERT_EQ(e_.output_stream->SetEventHandle(e_.render_event), S_OK);
    UINT32 buffer = 0;
    ASSERT_EQ(e_.output_stream->GetBufferSize(&buffer), S_OK);
    e_.render_buffer_frames = buffer;
    open_output_services(e_, OutputServiceSteps{"render", "clock", "frequency"});
  }

  // Passes for ms of simulated time (the loop prepared).
  void pass_for(std::int64_t ms) {
    const std::int64_t end = time_.now() + ms * 10'000;
    while (time_.now() < end) ASSERT_TRUE(loop_->pass());
  }

  // Runs the loop (prepared) until the stop event is set after ms, or a failure.
  std::string run_for(std::uint32_t ms) {
    platform::Thread stopper;
    const HANDLE stop = stop_;
    stopper.start([stop, ms] {
      Sleep(ms);
      SetEvent(stop);
    });
    std::string text = "stopped";
    try {
      loop_->prepare();
      loop_->run();
    } catch (const HostError& e) {
      text = e.what();
    }
    ended_at_ = time_.now();
    SetEvent(stop_);
    stopper.join();
    return text;
  }
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const HostError& e) {
      return e.what();
    }
    return "no failure";
  }
  // A failure rule from now on (table cases arrange through it).
  void add_failure(const sim::FailureRule& rule) { system_->add_failure(rule); }
  // Passes until one renders (at most `limit`); the frames it rendered.
  std::uint64_t pass_until_render(int limit = 100) {
    const std::uint64_t before = c_.rendered.load();
    for (int i = 0; i < limit; ++i) {
      EXPECT_TRUE(loop_->pass());
      if (c_.rendered.load() != before) return c_.rendered.load() - before;
    }
    ADD_FAILURE() << "no render pass";
    return 0;
  }
};

// Frames of the first channel whose magnitude exceeds threshold, at least `gap` apart.
std::vector<std::uint64_t> markers(const std::vector<float>& interleaved, std::uint32_t channels,
                                   float threshold, std::uint64_t gap) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t f = 0; f * channels < interleaved.size(); ++f) {
    if (std::fabs(interleaved[f * channels]) > threshold && (out.empty() || f - out.back() > gap))
      out.push_back(f);
  }
  return out;
}

// The time of a device frame from the sink's tick log.
double frame_time_hns(const std::vector<sim::SinkTick>& ticks, std::uint64_t frame) {
  for (const auto& t : ticks) {
    if (frame >= t.device_frame && frame < t.device_frame + t.frames)
      return static_cast<double>(t.time_hns) +
             static_cast<double>(frame - t.device_frame) * 1e7 / kRate;
  }
  return -1.0;
}

// A rule on every call of `method` on the listening output (narrowed by the caller).
sim::FailureRule every_listening_call(const char* method) {
  sim::FailureRule r;
  r.method = method;
  r.endpoint = kListening;
  r.nth = 0;
  r.count = 0;
  return r;
}

// A table of cases over the loop's fixture, each case a test of its own, named by its name.
template <class Case>
class LoopTable : public Loop, public ::testing::WithParamInterface<Case> {};

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (const char ch : std::string(info.param.name)) {
    const bool word = std::isalnum(static_cast<unsigned char>(ch)) != 0;
    if (word) {
      out += ch;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace
#endif

// Every phase against every event: a run goes filling, priming, resyncing, running; a gap
// once started goes back to resyncing; nothing goes back to filling or priming.
TEST(LoopPhases, EachEventMovesOnlyThePhaseItBelongsTo) {
  using P = LoopPhase;
  using E = PhaseEvent;
  const P phases[] = {P::filling, P::priming, P::resyncing, P::running};
  const E events[] = {E::queue_filled, E::output_started, E::gap, E::delay_held};
  // next[phase][event]
  const P next[4][4] = {{P::priming, P::filling, P::filling, P::filling},
                        {P::priming, P::resyncing, P::priming, P::priming},
                        {P::resyncing, P::resyncing, P::resyncing, P::running},
                        {P::running, P::running, P::resyncing, P::running}};
  for (int p = 0; p < 4; ++p) {
    for (int e = 0; e < 4; ++e) {
      SCOPED_TRACE(::testing::Message() << "phase " << p << " event " << e);
      EXPECT_EQ(next_phase(phases[p], events[e]), next[p][e]);
    }
    EXPECT_EQ(primed(phases[p]), p >= 1);
    EXPECT_EQ(started(phases[p]), p >= 2);
  }
}

TEST(RevisionRing, AFullRingDropsItsOldestAndThePlayPositionReleasesEntries) {
  RevisionRing ring;
  for (std::uint64_t r = 1; r <= 65; ++r) ring.push(r, r * 100);
  EXPECT_EQ(ring.count, 64u);
  EXPECT_EQ(ring.head, 1u);
  EXPECT_EQ(ring.entries[ring.head].revision, 2u);
  EXPECT_EQ(ring.advance(199), 0u);  // nothing played yet: still the initial 0
  EXPECT_EQ(ring.advance(200), 2u);
  EXPECT_EQ(ring.advance(1050), 10u);
  EXPECT_EQ(ring.count, 55u);
  EXPECT_EQ(ring.advance(100000), 65u);
  EXPECT_EQ(ring.count, 0u);
  EXPECT_EQ(ring.advance(200000), 65u);  // empty: the last audible stays
}

#ifndef _WIN32
TEST_F(Loop, FillsThenRendersItsFirstPassStartsTheOutputAndReportsReadyOnce) {
  Rig s;
  s.queue_target = 2400;
  open(s);
  loop_->prepare();
  EXPECT_EQ(loop_->state.output_written, 480u);  // the scheduling slack
  EXPECT_EQ(c_.queue_min.load(), 48000u);
  // Filling: capture only, the output not started, no readiness.
  std::uint64_t queued = 0;
  for (;;) {
    queued = b_.queue.queued;
    ASSERT_TRUE(loop_->pass());
    if (loop_->state.primed()) break;
    ASSERT_FALSE(system_->engine_running(kListening));
    ASSERT_EQ(c_.rendered.load(), 0u);
    ASSERT_EQ(read_text(ready_), "<missing>");
  }
  // The first pass with more than the target queued fills the room beside the slack.
  EXPECT_TRUE(loop_->state.started());
  EXPECT_TRUE(system_->engine_running(kListening));
  EXPECT_EQ(c_.rendered.load(), 480u);
  EXPECT_EQ(loop_->state.output_written, 960u);
  EXPECT_GT(b_.queue.queued + 480, 2400u);
  EXPECT_LE(queued, 2400u);
  EXPECT_EQ(read_text(ready_), "ready");
  fs::remove(ready_);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(loop_->pass());
  EXPECT_EQ(read_text(ready_), "<missing>");  // written once only
  EXPECT_GT(c_.rendered.load(), 480u);
  EXPECT_LE(c_.queue_min.load(), c_.queue_max.load());
}

TEST_F(Loop, MarkersComeOutAtTheGraphLatencyAndTheProbeAgrees) {
  Rig s;
  s.virtual_input.source.kind = sim::SourceKind::Impulses;
  s.virtual_input.source.impulse_interval = 4800;
  s.virtual_input.source.impulse_offset = 1000;
  s.virtual_input.source.amplitude = 0.5;
  s.graph.output_delay = {240, 240};
  open(s);
  EXPECT_EQ(run_for(3000), "stopped");
  EXPECT_EQ(rt_.latency_samples.load(), 240);
  // What was rendered is what the graph made of what was captured.
  EXPECT_EQ(c_.rendered.load(), rt_.frames.load());
  EXPECT_EQ(static_cast<std::int64_t>(c_.captured.load()),
            static_cast<std::int64_t>(c_.rendered.load() + b_.queue.queued) +
                (rs_.delay() - settled_delay_));

  const auto in = markers(system_->sink(kVirtual), 2, 0.25f, 100);
  const auto out = markers(system_->sink(kListening), 2, 0.25f, 100);
  ASSERT_GE(out.size(), 20u);
  for (std::size_t i = 1; i < out.size(); ++i)
    EXPECT_NEAR(static_cast<double>(out[i] - out[i - 1]), 4800.0, 1.0);
  // Pair the last output marker with its input marker by count from the end of capture.
  const auto in_ticks = system_->sink_ticks(kVirtual);
  const auto out_ticks = system_->sink_ticks(kListening);
  double measured = -1.0;
  for (std::uint64_t m : in) {
    const double t_in = frame_time_hns(in_ticks, m);
    const double t_out = frame_time_hns(out_ticks, out.back());
    if (t_out - t_in > 0 && t_out - t_in < 2e6) measured = (t_out - t_in) / 10.0;
  }
  ASSERT_GT(measured, 0.0);
  // Within one render period (10 ms) of the markers' delay, plus rounding.
  EXPECT_NEAR(c_.latency_us.load(), measured, 10000.0 + 100.0);
  EXPECT_GT(c_.latency_us.load(), 240 * 1e6 / kRate);
  EXPECT_GT(c_.output_lead_us.load(), 0);
  EXPECT_GE(c_.capture_age_us.load(), 0);
  EXPECT_LT(c_.capture_age_us.load(), 20000);
  EXPECT_EQ(c_.capture_packet_max.load(), 480u);
  // No gaps after the output started.
  EXPECT_TRUE(system_->glitches(kListening).empty());
}

// Probes need a capture time and a playback timestamp that is exactly success with a
// position: without them a whole run renders but never measures.
namespace {

sim::FailureRule every_clock_read(sim::Odd odd) {
  sim::FailureRule r = every_listening_call("IAudioClock::GetPosition");
  r.odd = odd;
  return r;
}

struct ProbeCase {
  const char* name;
  std::function<void(Rig&)> setup;
  bool probes;
};

class ProbesRun : public LoopTable<ProbeCase> {};

}  // namespace

TEST_P(ProbesRun, OnlyOnAUsableCaptureTimeAndPlaybackTimestamp) {
  const ProbeCase& c = GetParam();
  Rig s;
  c.setup(s);
  open(s);
  EXPECT_EQ(run_for(500), "stopped");
  EXPECT_GT(c_.rendered.load(), 0u);
  EXPECT_EQ(c_.latency_us.load() != 0, c.probes);
  EXPECT_EQ(c_.output_lead_us.load() != 0, c.probes);
}

INSTANTIATE_TEST_SUITE_P(
    Loop, ProbesRun,
    ::testing::Values(
        ProbeCase{"clean", [](Rig&) {}, true},
        ProbeCase{"every packet has a timestamp error",
                  [](Rig& s) { s.virtual_input.timestamp_error_every = 1; }, false},
        ProbeCase{"the playback timestamp is not exactly success",
                  [](Rig& s) { s.rules = {every_clock_read(sim::Odd::PositionNotOk)}; }, false},
        ProbeCase{"the playback position is 0",
                  [](Rig& s) { s.rules = {every_clock_read(sim::Odd::ZeroPosition)}; }, false}),
    case_name<ProbeCase>);

// Capture in pairs of packets per wake. A pass whose last packet has the timestamp-error
// flag leaves no capture time, so its render pass (and any before the next packet) reads
// the playback timestamp only for the audible revision; a marked packet followed by an
// unmarked one in the same pass does not.
TEST_F(Loop, ATimestampErrorLastInItsPassSkipsTheFollowingProbes) {
  const std::vector<std::uint64_t> marked = {40, 41, 60};
  Rig s;
  s.bursts = {sim::Burst{kVirtual, 2, 1, 0, 60'000}};
  s.marks = {sim::PacketMark{kVirtual, marked, AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR}};
  open(s);
  loop_->prepare();
  const auto is_marked = [&](std::uint64_t n) {
    return std::find(marked.begin(), marked.end(), n) != marked.end();
  };
  int skipped = 0, probed_after_marked = 0;
  while (c_.captured.load() / 480 < 70) {
    const std::uint64_t packets_before = c_.captured.load() / 480;
    const std::uint64_t rendered_before = c_.rendered.load();
    const bool started = loop_->state.started();
    system_->clear_trace();
    ASSERT_TRUE(loop_->pass());
    const std::uint64_t packets = c_.captured.load() / 480;
    if (packets_before >= 4) {
      ASSERT_TRUE(packets == packets_before || packets == packets_before + 2) << packets;
    }
    std::size_t clock_reads = 0;
    for (const auto& t : system_->trace()) clock_reads += t.method == "IAudioClock::GetPosition";
    if (!started || c_.rendered.load() == rendered_before || packets < 2) continue;
    const bool skip = is_marked(packets);
    SCOPED_TRACE(packets);
    EXPECT_EQ(clock_reads, skip ? 1u : 2u);
    skipped += skip;
    probed_after_marked += !skip && is_marked(packets - 1) && packets != packets_before;
  }
  EXPECT_GE(skipped, 2);
  EXPECT_GE(probed_after_marked, 1);
}

// A data discontinuity is counted and makes drift control forget its phase target; the
// next probe sets a new one. (The marked packet also has a timestamp error, so its own
// render pass leaves the target at 0 for a pass.)
TEST_F(Loop, ADiscontinuityIsCountedAndForgetsThePhaseTarget) {
  Rig s;
  s.measured = true;
  s.queue_target = 0;
  s.marks = {sim::PacketMark{
      kVirtual,
      {60},
      AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR}};
  open(s);
  loop_->prepare();
  while (drift_.phase_target.load() == 0.0) {
    ASSERT_TRUE(loop_->pass());
    ASSERT_LT(c_.captured.load() / 480, 50u) << "no phase target before the marked packet";
  }
  // A value no probe gives: it stays until the target is forgotten.
  const double kept = drift_.phase_target.load() + 0.25;
  drift_.phase_target.store(kept);
  while (c_.captured.load() / 480 < 60) {
    ASSERT_TRUE(loop_->pass());
    if (c_.captured.load() / 480 < 60) {
      ASSERT_EQ(drift_.phase_target.load(), kept);
      ASSERT_EQ(c_.discontinuities.load(), 0u);
    }
  }
  EXPECT_EQ(c_.discontinuities.load(), 1u);
  EXPECT_EQ(drift_.phase_target.load(), 0.0);
  for (int i = 0; i < 20 && drift_.phase_target.load() == 0.0; ++i) ASSERT_TRUE(loop_->pass());
  EXPECT_NE(drift_.phase_target.load(), 0.0);
  EXPECT_NE(drift_.phase_target.load(), kept);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(loop_->pass());
  EXPECT_EQ(c_.discontinuities.load(), 1u);
}

namespace {

struct EndCase {
  const char* name;
  bool by_owner;
};

class LoopEnd : public LoopTable<EndCase> {};

}  // namespace

TEST_P(LoopEnd, AStopEventOrAnEndedOwnerEndsTheLoop) {
  const bool by_owner = GetParam().by_owner;
  platform::Thread owner;
  owner.start([] { Sleep(400); });
  owner_ = owner.exit_handle();
  Rig s;
  open(s);
  std::string text = by_owner ? "no end" : run_for(400);
  if (by_owner) {
    try {
      loop_->prepare();
      loop_->run();
      text = "ended";
    } catch (const HostError& e) {
      text = e.what();
    }
  }
  EXPECT_EQ(text, by_owner ? "ended" : "stopped");
  EXPECT_GT(c_.rendered.load(), 0u);
  owner.join();
  loop_.reset();
}

INSTANTIATE_TEST_SUITE_P(Loop, LoopEnd,
                         ::testing::Values(EndCase{"stop event", false},
                                           EndCase{"ended owner", true}),
                         case_name<EndCase>);

namespace {

struct StarvedCase {
  const char* name;
  std::function<void(Rig&)> setup;
  std::function<void(Loop&)> during;  // after the output started
  std::string text;                   // prefix
  // When set: the run ends within [end_from_ms, end_to_ms) of the system's start, after
  // the output started.
  std::int64_t end_from_ms = 0, end_to_ms = 0;
};

class StarvedRun : public LoopTable<StarvedCase> {};

const std::vector<StarvedCase> kStarvedCases = {
    StarvedCase{"capture stops: underrun with its numbers",
                [](Rig& s) {
                  s.measured = true;
                  s.seed = 1.0012;
                  s.queue_target = 0;
                },
                [](Loop& t) { ASSERT_EQ(t.e_.capture_stream->Stop(), S_OK); },
                "Audio transport underrun; route released; captured="},
    StarvedCase{"never primed: the queue overflows",
                [](Rig& s) { s.queue_target = 48000; }, nullptr,
                "Audio capture queue overflowed; route released"},
    StarvedCase{"no capture: the clock stopped", [](Rig& s) { s.start_capture = false; }, nullptr,
                "Virtual audio clock stopped; route released"},
    // The output stalls too, so that it keeps its padding and does not run dry first.
    StarvedCase{"the virtual engine stalls mid-run: the clock stopped",
                [](Rig& s) {
                  s.stalls = {sim::Stall{kVirtual, sim::StallKind::Engine, 1000, 6000},
                              sim::Stall{kListening, sim::StallKind::Engine, 1000, 6000}};
                },
                nullptr, "Virtual audio clock stopped; route released", 2980, 3030},
    // The output takes nothing: a second of capture piles up in the queue.
    StarvedCase{"the output engine stalls mid-run: the queue overflows",
                [](Rig& s) {
                  s.stalls = {sim::Stall{kListening, sim::StallKind::Engine, 500, 6000}};
                },
                nullptr, "Audio capture queue overflowed; route released", 1400, 1600},
};

}  // namespace

TEST_P(StarvedRun, FailsWithItsText) {
  const StarvedCase& c = GetParam();
  Rig s;
  c.setup(s);
  const std::int64_t built = time_.now();
  open(s);
  std::string text;
  const std::int64_t begin = time_.now();
  if (c.during) {
    loop_->prepare();
    pass_until_render();
    c.during(*this);
    text = failure([&] { loop_->run(); });
  } else {
    text = run_for(10000);
  }
  ASSERT_EQ(text.substr(0, c.text.size()), c.text) << text;
  if (c.during) {
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "Audio transport underrun; route released; captured=%llu rendered=%llu "
                  "packet=480 guard=480 ratio=1.001200",
                  static_cast<unsigned long long>(c_.captured.load()),
                  static_cast<unsigned long long>(c_.rendered.load()));
    EXPECT_EQ(text, expected);
    // The guard in force when the output ran dry (the output's room would have let the
    // pass raise it): the status file shows the same.
    EXPECT_GT(e_.render_buffer_frames, 960u);
    EXPECT_EQ(c_.scheduling_guard.load(), 480);
  }
  if (c.end_to_ms != 0) {
    EXPECT_TRUE(loop_->state.started());
    EXPECT_GE(ended_at_ - built, c.end_from_ms * 10000);
    EXPECT_LT(ended_at_ - built, c.end_to_ms * 10000);
  }
  if (!s.start_capture) {
    EXPECT_GE(ended_at_ - begin, 2000 * 10000);
    EXPECT_LT(ended_at_ - begin, 2100 * 10000);
  }
  if (s.queue_target == 48000) {
    // The packet that did not fit was released before the failure.
    const auto trace = system_->trace();
    std::string last;
    for (const auto& t : trace)
      if (t.method.rfind("IAudioCaptureClient::", 0) == 0) last = t.method;
    EXPECT_EQ(last, "IAudioCaptureClient::ReleaseBuffer");
    EXPECT_EQ(c_.rendered.load(), 0u);
    EXPECT_FALSE(system_->engine_running(kListening));
  }
}

INSTANTIATE_TEST_SUITE_P(Loop, StarvedRun, ::testing::ValuesIn(kStarvedCases),
                         case_name<StarvedCase>);

TEST_F(Loop, AnOutputThatRunsDryWithFramesQueuedIsCountedNotFailed) {
  Rig s;
  sim::FailureRule late;
  late.method = "IAudioClient::GetCurrentPadding";
  late.endpoint = kListening;
  late.nth = 100;
  late.result = 0;
  late.delay_ms = 40;
  s.rules = {late};
  open(s);
  EXPECT_EQ(run_for(1500), "stopped");
  EXPECT_GE(c_.output_empty.load(), 1u);
  EXPECT_GT(c_.rendered.load(), 48000u);
  // The 40 ms stall also overran the capture buffer (two periods): the packet after the
  // lost one carries the discontinuity flag.
  EXPECT_EQ(c_.discontinuities.load(), 1u);
}

TEST_F(Loop, RevisionsEnterTheRingWhenTheirCrossfadeEndsInARenderedPass) {
  Rig s;
  open(s);
  loop_->prepare();
  pass_until_render();
  ASSERT_TRUE(loop_->state.started());
  EXPECT_EQ(rt_.audible_revision.load(), 0u);

  // Completed inside the next rendered pass, 5 frames in.
  rt_.revision.store(7);
  rt_.revision_frame.store(rt_.frames.load() + 5);
  const std::uint64_t written = loop_->state.output_written;
  pass_until_render();
  ASSERT_EQ(b_.ring.count, 1u);
  EXPECT_EQ(b_.ring.entries[b_.ring.head].revision, 7u);
  EXPECT_EQ(b_.ring.entries[b_.ring.head].frame, written + 5);
  EXPECT_EQ(rt_.audible_revision.load(), 0u);  // not played yet

  // Completed before this pass (in a pass that rendered nothing): never entered.
  rt_.revision.store(8);
  rt_.revision_frame.store(rt_.frames.load() - 1);
  pass_until_render();
  EXPECT_EQ(b_.ring.count, 1u);
  EXPECT_EQ(loop_->state.last_seen_revision, 8u);
  // The next revision is.
  rt_.revision.store(9);
  rt_.revision_frame.store(rt_.frames.load());
  pass_until_render();
  EXPECT_EQ(b_.ring.count, 2u);

  // Once the play position passes them both, the listener hears 9.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(loop_->pass());
  EXPECT_EQ(b_.ring.count, 0u);
  EXPECT_EQ(rt_.audible_revision.load(), 9u);
}

namespace {

struct StepFailure {
  const char* method;
  const wchar_t* endpoint;
  std::uint32_t nth;
  const char* text;  // also the case's name
};

class FailedStep : public LoopTable<StepFailure> {};

}  // namespace

TEST_P(FailedStep, CarriesItsStepName) {
  const StepFailure& c = GetParam();
  SCOPED_TRACE(std::string(c.method) + " " + c.text);
  Rig s;
  sim::FailureRule rule;
  rule.method = c.method;
  rule.endpoint = c.endpoint;
  rule.nth = c.nth;
  rule.from_ms = 0;
  s.rules = {rule};
  open(s);
  EXPECT_EQ(run_for(2000), std::string(c.text) + ": HRESULT 0x80004005");
}

INSTANTIATE_TEST_SUITE_P(
    Loop, FailedStep,
    ::testing::Values(
        StepFailure{"IAudioClient::GetCurrentPadding", kVirtual, 1, "Virtual keepalive padding"},
        StepFailure{"IAudioRenderClient::GetBuffer", kVirtual, 1, "Virtual keepalive buffer"},
        StepFailure{"IAudioRenderClient::ReleaseBuffer", kVirtual, 1, "Virtual keepalive release"},
        StepFailure{"IAudioRenderClient::GetBuffer", kListening, 1, "Prime scheduling slack"},
        StepFailure{"IAudioRenderClient::ReleaseBuffer", kListening, 1, "Release scheduling slack"},
        StepFailure{"IAudioCaptureClient::GetNextPacketSize", kVirtual, 1,
                    "Read capture packet size"},
        StepFailure{"IAudioCaptureClient::GetBuffer", kVirtual, 1, "Read virtual audio"},
        StepFailure{"IAudioCaptureClient::ReleaseBuffer", kVirtual, 1, "Release capture packet"},
        StepFailure{"IAudioCaptureClient::GetNextPacketSize", kVirtual, 2,
                    "Read next capture packet"},
        StepFailure{"IAudioClient::GetCurrentPadding", kListening, 1, "Output padding"},
        StepFailure{"IAudioRenderClient::GetBuffer", kListening, 2, "Get output buffer"},
        StepFailure{"IAudioRenderClient::ReleaseBuffer", kListening, 2, "Release output buffer"},
        StepFailure{"IAudioClient::Start", kListening, 1, "Start primed output"},
        StepFailure{"IAudioClock::GetPosition", kListening, 1, "Playback clock position"}),
    [](const ::testing::TestParamInfo<StepFailure>& step) {
      std::string out;
      for (const char ch : std::string(step.param.text)) {
        out += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
      }
      return out;
    });

// The probe reads the playback timestamp first in a render pass after the output started.
// A clean run finds which clock read that is; the same run again fails exactly that read.
TEST_F(Loop, AFailedPlaybackTimestampFailsTheProbe) {
  const auto clock_reads = [this] {
    std::uint32_t n = 0;
    for (const auto& t : system_->trace()) n += t.method == "IAudioClock::GetPosition";
    return n;
  };
  Rig s;
  open(s);
  loop_->prepare();
  pass_until_render();
  std::uint32_t nth = 0;
  for (int i = 0; i < 100 && nth == 0; ++i) {
    const std::uint32_t before = clock_reads();
    const std::uint64_t rendered = c_.rendered.load();
    ASSERT_TRUE(loop_->pass());
    if (c_.rendered.load() != rendered) nth = before + 1;
  }
  ASSERT_GT(nth, 1u);

  TearDown();
  SetUp();
  sim::FailureRule rule;
  rule.method = "IAudioClock::GetPosition";
  rule.endpoint = kListening;
  rule.nth = nth;
  s.rules = {rule};
  open(s);
  EXPECT_EQ(failure([&] {
              loop_->prepare();
              for (int i = 0; i < 200; ++i) loop_->pass();
            }),
            "Read playback timestamp: HRESULT 0x80004005");
}

// Also odd results of calls that succeed: paddings above their buffers, a capture packet
// larger than the capture buffer.
namespace {

std::function<void(Loop&)> odd(const char* method, const wchar_t* endpoint, sim::StreamKind stream,
                               sim::Odd result) {
  return [=](Loop& t) {
    sim::FailureRule r;
    r.method = method;
    r.endpoint = endpoint;
    r.nth = 40;  // after the output started
    r.stream = stream;
    r.odd = result;
    t.add_failure(r);
  };
}

struct OddCase {
  const char* name;
  std::function<void(Loop&)> arrange;
  const char* text;
  bool mid_run = false;  // fails after the output started
};

class OddRun : public LoopTable<OddCase> {};

const std::vector<OddCase> kOddCases = {
    OddCase{"a wait on a null owner", [](Loop& t) { t.loop_->owner = nullptr; },
            "Audio event wait failed"},
    OddCase{"a failed wait",
            [](Loop& t) {
              sim::FailureRule r;
              r.method = "WaitForMultipleObjects";
              r.nth = 40;
              r.result = E_FAIL;
              t.add_failure(r);
            },
            "Audio event wait failed", true},
    OddCase{"output padding above its buffer",
            odd("IAudioClient::GetCurrentPadding", kListening, sim::StreamKind::Render,
                sim::Odd::PaddingOverBuffer),
            "Invalid output padding", true},
    OddCase{"virtual clock padding above its buffer",
            odd("IAudioClient::GetCurrentPadding", kVirtual, sim::StreamKind::Render,
                sim::Odd::PaddingOverBuffer),
            "Invalid virtual buffer padding", true},
    OddCase{"an oversized capture packet",
            odd("IAudioCaptureClient::GetBuffer", kVirtual, sim::StreamKind::Capture,
                sim::Odd::OversizedPacket),
            "Oversized audio capture packet", true},
    OddCase{"capture packets that stay empty",  // each pass's drain ends; the queue runs dry
            [](Loop& t) {
              sim::FailureRule r;
              r.method = "IAudioCaptureClient::GetBuffer";
              r.endpoint = kVirtual;
              r.nth = 40;
              r.count = 0;
              r.stream = sim::StreamKind::Capture;
              r.odd = sim::Odd::EmptyPacket;
              t.add_failure(r);
            },
            "Audio transport underrun; route released; captured=18720 rendered=18720 packet=480 "
            "guard=480 ratio=1.000000",
            true},
    OddCase{"the observer failed",
            [](Loop& t) {
              t.observer_.text = "Read volume control owner: HRESULT 0x80004005";
              t.observer_.failed.store(true, std::memory_order_release);
            },
            "Read volume control owner: HRESULT 0x80004005"},
    OddCase{"a readiness folder that does not exist",
            [](Loop& t) { t.ready_ = (t.dir_ / "missing" / "ready").string(); },
            "Could not report host readiness"},
};

}  // namespace

TEST_P(OddRun, TheWaitTheObserverTheReadinessFileAndOddResultsFailWithTheirTexts) {
  const OddCase& c = GetParam();
  observer_.failed.store(false);
  Rig s;
  open(s);
  c.arrange(*this);
  EXPECT_EQ(run_for(2000), c.text);
  if (c.mid_run) {
    EXPECT_TRUE(loop_->state.started());
  }
}

INSTANTIATE_TEST_SUITE_P(Loop, OddRun, ::testing::ValuesIn(kOddCases), case_name<OddCase>);

// The simulated engines run their ticks on the waiting thread and allocate there; the guard
// leaves the simulator's own allocations out, so what it counts is the loop's.
TEST_F(Loop, ARunningLoopAllocatesNothingOfItsOwn) {
  Rig s;
  s.measured = true;
  s.seed = 1.0001;
  s.queue_target = 0;
  s.quiet = true;
  s.virtual_input.source.kind = sim::SourceKind::Noise;
  open(s);
  loop_->prepare();
  pass_until_render();
  platform::Thread stopper;
  const HANDLE stop = stop_;
  stopper.start([stop] {
    Sleep(2000);
    SetEvent(stop);
  });
  const std::uint64_t captured = c_.captured.load();
  std::size_t allocations = 0;
  std::size_t releases = 0;
  {
    corvane::testsupport::AllocGuard guard;
    loop_->run();
    allocations = guard.allocations();
    releases = guard.releases();
  }
  stopper.join();
  const std::uint64_t packets = (c_.captured.load() - captured) / 480;
  EXPECT_GT(packets, 190u);
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(releases, 0u);
  EXPECT_GT(c_.rendered.load(), 90000u);
}

// Ten minutes with the virtual clock 100 ppm fast, phase mode from a seed that knows it.
// Reports what a listener would notice; the route must hold.
TEST_F(Loop, TenMinutesOfAFastVirtualClockHoldTheRoute) {
  Rig s;
  s.quiet = true;
  s.measured = true;
  s.seed = 1.0001;
  s.queue_target = 0;
  s.virtual_input.clock.ppm = 100.0;
  s.virtual_input.source.kind = sim::SourceKind::Sine;
  open(s);
  const std::string text = run_for(600'000);
  // The output's engine runs only once the loop started it: every glitch is a dropout.
  std::uint64_t glitches = 0;
  std::uint64_t missing = 0;
  for (const auto& g : system_->glitches(kListening)) {
    ++glitches;
    missing += g.missing_frames;
  }
  std::printf(
      "ten minutes: %s; output_empty=%llu glitches=%llu missing=%llu drift_ppm=%d "
      "queue=%llu..%llu latency_us=%d phase_target=%.1f\n",
      text.c_str(), static_cast<unsigned long long>(c_.output_empty.load()),
      static_cast<unsigned long long>(glitches), static_cast<unsigned long long>(missing),
      drift_.drift_ppm.load(), static_cast<unsigned long long>(c_.queue_min.load()),
      static_cast<unsigned long long>(c_.queue_max.load()), c_.latency_us.load(),
      drift_.phase_target.load());
  EXPECT_EQ(text.find("route released"), std::string::npos) << text;
  EXPECT_GT(c_.rendered.load(), 600ull * kRate - kRate);
}
namespace {

// The main thread held up for ms in the listening output's padding read at at_ms (simulated
// time since the system was built): a wake that late.
sim::FailureRule late_wake(std::int64_t at_ms, std::uint32_t ms) {
  sim::FailureRule r = every_listening_call("IAudioClient::GetCurrentPadding");
  r.from_ms = at_ms;
  r.to_ms = at_ms + 1;
  r.result = S_OK;
  r.delay_ms = ms;
  return r;
}

// The glitches of the listening output from from_hns (simulated time) on.
std::size_t glitches_from(const sim::AudioSystem& system, std::int64_t from_hns) {
  std::size_t n = 0;
  for (const sim::Glitch& g : system.glitches(kListening)) n += g.time_hns >= from_hns;
  return n;
}

}  // namespace

// The learning guard, in queue mode over an output with room for four periods (the bound:
// three periods of guard). A qualified guard of 100 frames survives no missed tick.
TEST_F(Loop, AWakeThatEmptiedTheOutputRaisesTheGuardSoTheSameLatenessAgainEmptiesNothing) {
  Rig s;
  s.guard = 100;
  s.output_buffer = 1920;
  s.rules = {late_wake(1000, 20), late_wake(3000, 20), late_wake(5000, 20)};
  open(s);
  EXPECT_EQ(run_for(7000), "stopped");
  const TransportLoopState& st = loop_->state;
  EXPECT_EQ(c_.output_empty.load(), 1u);
  EXPECT_EQ(glitches_from(*system_, built_at_ + 2000 * 10'000), 0u);
  EXPECT_EQ(st.guard.raises(), 1u);
  // 20 ms late from a tick: at least two periods more, within the bound.
  EXPECT_GE(st.live.scheduling_guard, 960);
  EXPECT_LE(st.live.scheduling_guard, 1440);
  EXPECT_EQ(st.live.scheduling_guard % 480, 0);
  // The render target and queue mode's target follow; the status file's counters show them.
  EXPECT_EQ(st.live.render_target, 480 + st.live.scheduling_guard);
  EXPECT_EQ(st.live.queue_target, 960u + static_cast<std::uint64_t>(st.live.scheduling_guard - 100));
  EXPECT_EQ(c_.scheduling_guard.load(), st.live.scheduling_guard);
  EXPECT_EQ(c_.render_target.load(), st.live.render_target);
  EXPECT_EQ(c_.queue_target.load(), st.live.queue_target);
  EXPECT_EQ(st.guard.lowerings(), 0u);
}

// The output as the fit leaves it, with room for the guard to learn: a qualified guard of
// 10 ms meets a 50 ms stall of the main thread. The first stall may empty the output once;
// the guard learns it, and the same stall again empties nothing. The fill still follows
// the render target: the output never holds more than the learnt target.
TEST_F(Loop, WithRoomToLearnTheSameStallAgainEmptiesNothing) {
  Rig s;
  s.guard = 480;
  s.output_buffer = static_cast<std::uint32_t>(output_buffer_with_room(960, 480, kRate));
  s.rules = {late_wake(1000, 50), late_wake(61'000, 50), late_wake(121'000, 50)};
  open(s);
  ASSERT_GE(e_.render_buffer_frames, 3840u);  // 80 ms
  loop_->prepare();
  std::uint64_t fullest = 0;
  const auto pass_watching = [&](std::int64_t ms) {
    const std::int64_t end = time_.now() + ms * 10'000;
    while (time_.now() < end) {
      ASSERT_TRUE(loop_->pass());
      fullest = std::max(fullest, c_.padding_frames.load());
    }
  };
  pass_watching(2000);
  EXPECT_LE(c_.output_empty.load(), 1u);
  const std::uint64_t emptied = c_.output_empty.load();
  const TransportLoopState& st = loop_->state;
  EXPECT_GE(st.live.scheduling_guard, 2400);  // at least the stall, within the bound
  EXPECT_LE(st.live.scheduling_guard, static_cast<std::int32_t>(e_.render_buffer_frames) - 480);
  pass_watching(150'000);
  EXPECT_EQ(c_.output_empty.load(), emptied);
  EXPECT_EQ(glitches_from(*system_, built_at_ + 2000 * 10'000), 0u);
  EXPECT_LE(fullest, static_cast<std::uint64_t>(st.live.render_target));
}

// Late wakes that spend less than three quarters of the guard raise nothing, however often:
// 7 ms after a tick is 336 frames, the threshold of a 480-frame guard 360. One ms more is
// a near miss: one raise, to 4/3 of it in whole periods, and the same wakes again are not.
namespace {

struct LatenessCase {
  const char* name;
  std::uint32_t late_ms;
  std::uint64_t raises;
  std::int32_t guard;
};

class RepeatedLateness : public LoopTable<LatenessCase> {};

}  // namespace

TEST_P(RepeatedLateness, JustUnderTheThresholdRaisesNothing) {
  const LatenessCase& c = GetParam();
  Rig s;
  s.output_buffer = 1920;
  for (std::int64_t at = 500; at < 6000; at += 250) s.rules.push_back(late_wake(at, c.late_ms));
  open(s);
  EXPECT_EQ(run_for(6500), "stopped");
  EXPECT_EQ(c_.output_empty.load(), 0u);
  EXPECT_EQ(loop_->state.guard.raises(), c.raises);
  EXPECT_EQ(loop_->state.live.scheduling_guard, c.guard);
  EXPECT_EQ(c_.scheduling_guard.load(), c.guard);
}

INSTANTIATE_TEST_SUITE_P(Loop, RepeatedLateness,
                         ::testing::Values(LatenessCase{"7 ms", 7, 0, 480},
                                           LatenessCase{"8 ms", 8, 1, 960}),
                         case_name<LatenessCase>);

// However late the wake, the guard stays within what the output's buffer holds beyond a
// period (two periods of guard here); the same wakes again raise nothing more.
TEST_F(Loop, TheRaiseIsBoundedByTheOutputBuffer) {
  Rig s;
  s.guard = 100;
  s.output_buffer = 1440;
  s.rules = {late_wake(1000, 60), late_wake(2000, 60), late_wake(3000, 60)};
  open(s);
  EXPECT_EQ(run_for(4000), "stopped");
  const TransportLoopState& st = loop_->state;
  EXPECT_EQ(st.guard.raises(), 1u);
  EXPECT_EQ(st.live.scheduling_guard, 960);
  EXPECT_EQ(st.live.render_target, 1440);
  EXPECT_EQ(e_.render_buffer_frames, 1440u);
  // Beyond the bound the output still runs dry, once per wake; the route holds.
  EXPECT_EQ(c_.output_empty.load(), 3u);
}

// One stall, then calm: the guard stays up for the calm stretch (140 s after a single
// stall), then comes down in four steps five seconds apart to the qualified guard, with no
// empty pass on the way; the held delay in phase mode comes down with it.
TEST_F(Loop, AfterTheCalmStretchTheGuardComesBackToTheQualifiedOne) {
  Rig s;
  s.quiet = true;
  s.guard = 100;
  s.output_buffer = 1920;
  s.measured = true;
  s.seed = 1.0;
  s.queue_target = 0;
  s.phase_delay = 480.0 + 580 + 100.0;
  s.rules = {late_wake(1000, 20)};
  open(s);
  loop_->prepare();
  pass_for(2000);
  const TransportLoopState& st = loop_->state;
  ASSERT_EQ(st.guard.raises(), 1u);
  ASSERT_EQ(c_.output_empty.load(), 1u);
  const std::int32_t raised = st.live.scheduling_guard;
  EXPECT_GE(raised, 960);
  EXPECT_NEAR(st.live.phase_delay, d_.phase_delay + raised - 100, 1e-9);
  const double raised_target = drift_.phase_target.load();
  EXPECT_NEAR(raised_target, st.live.phase_delay + rs_.delay(), 1.0);

  pass_for(137'000);  // within the calm stretch of the stall
  EXPECT_EQ(st.live.scheduling_guard, raised);
  EXPECT_EQ(st.guard.lowerings(), 0u);

  pass_for(40'000);
  EXPECT_EQ(st.live.scheduling_guard, 100);
  EXPECT_EQ(st.live.render_target, 580);
  EXPECT_NEAR(st.live.phase_delay, d_.phase_delay, 1e-9);
  EXPECT_EQ(c_.scheduling_guard.load(), 100);
  EXPECT_EQ(st.guard.lowerings(), 4u);
  EXPECT_EQ(st.guard.raises(), 1u);
  EXPECT_EQ(c_.output_empty.load(), 1u);
  EXPECT_EQ(glitches_from(*system_, built_at_ + 2000 * 10'000), 0u);
  EXPECT_NEAR(drift_.phase_target.load(), raised_target - (raised - 100), 1.0);
}
#endif
#ifndef _WIN32
// Phase mode over the output as the fit leaves it (80 ms): a 40 ms stall of the main thread
// empties the output once. The pass that finds it dry raises the guard and resumes at once
// at the raised target, silence ahead of the queue (what the stall made late counts, and
// what the capture lost meanwhile is made up with silence too): the transport delay is the
// new held delay, and the passes fill the output to the new render target. The same stall
// again a second and a half later (drift control would have made up a tenth of the raise by
// then) empties nothing.
TEST_F(Loop, AfterADryOutputThePassResumesAtTheRaisedTarget) {
  Rig s;
  s.quiet = true;
  s.measured = true;
  s.queue_target = 720;
  s.phase_delay = 480.0 + 960 + 48;
  s.output_buffer = static_cast<std::uint32_t>(output_buffer_with_room(960, 480, kRate));
  s.rules = {late_wake(2000, 40), late_wake(3500, 40)};
  open(s);
  loop_->prepare();
  const TransportLoopState& st = loop_->state;
  while (c_.output_empty.load() == 0) {
    ASSERT_TRUE(loop_->pass());
    ASSERT_LT(time_.now() - built_at_, 3000 * 10'000ll) << "no dry output";
  }
  ASSERT_EQ(st.guard.raises(), 1u);
  const std::int32_t raised = st.live.scheduling_guard;
  EXPECT_GE(raised, 2400);
  EXPECT_GT(st.silenced, 0u);
  EXPECT_NEAR(st.live.phase_delay, s.phase_delay + raised - 480, 1e-9);
  // Once the output plays what those passes wrote, the delay is the new held delay.
  std::uint64_t fullest = 0;
  for (const std::int64_t end = time_.now() + 200 * 10'000; time_.now() < end;) {
    ASSERT_TRUE(loop_->pass());
    fullest = std::max(fullest, st.last_fill->holding);
  }
  EXPECT_EQ(fullest, static_cast<std::uint64_t>(st.live.render_target));
  const double delay = c_.latency_us.load() * (kRate / 1e6) - rt_.latency_samples.load();
  EXPECT_NEAR(delay, st.live.phase_delay + rs_.delay(), 48.0);
  EXPECT_EQ(st.phase, LoopPhase::running);
  pass_for(3000);
  EXPECT_EQ(c_.output_empty.load(), 1u);
  EXPECT_EQ(glitches_from(*system_, built_at_ + 2200 * 10'000), 0u);
  EXPECT_EQ(st.guard.raises(), 1u);
}
#endif
