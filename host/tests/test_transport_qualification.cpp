// Transport qualification in simulated time on the system's FFmpeg libraries: the end
// rule, cancellation and time-out, the clock ratio and the derived values, the output
// buffer fit with its reopens, and a failure at each named step. On Windows only the
// clock ratio and the derived values run: the runs are in simulated time.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "graphkit/graph_writer.h"
#include "host/check_hresult.h"
#include "host/clock_resampler.h"
#include "host/transport_qualification.h"
#include "platform/windows/kernel.h"
#include "testsupport/failure_text.h"
#ifndef _WIN32
#include "testsupport/resampler_folder.h"
#include "testsupport/sim_endpoints.h"
#endif

using namespace corvane::host;
using corvane::testsupport::failure_text;
using namespace corvane::win;
namespace fs = std::filesystem;
namespace gk = corvane::graphkit;
namespace platform = corvane::platform;

#ifndef _WIN32
namespace sim = corvane::platform::sim;

namespace {

constexpr const wchar_t* kVirtual = L"{0.0.0.00000000}.{virtual}";
constexpr const wchar_t* kListening = L"{0.0.0.00000000}.{listening}";
constexpr const char* kTooLate =
    "The observed audio scheduling delay exceeds the supported transport buffer";

std::vector<std::uint8_t> graph_bytes(std::int32_t rate, std::int32_t inputs,
                                      std::int32_t outputs) {
  gk::GraphDescription d = gk::GraphDescription::simple(inputs, outputs);
  d.sample_rate = rate;
  return gk::serialize(d);
}

struct Scenario {
  std::uint32_t rate = 48000;
  std::uint32_t virtual_period = 480;
  std::uint32_t listening_period = 480;
  std::uint32_t listening_min_period = 0;  // 0: the same as the default period
  bool listening_client3 = true;           // false: the opening falls back and holds
  // The output as opened holds the room the fit wants (100 ms); 0: two periods.
  std::uint32_t listening_min_buffer = 4800;
  double virtual_ppm = 0.0;
  std::uint32_t timestamp_error_every = 0;
  std::vector<sim::FailureRule> rules;
  std::vector<sim::Burst> bursts;
  std::vector<sim::PacketMark> marks;
};

// A wake of the capture side that stalls for `ms` (the call waits in simulated time).
sim::FailureRule stall(std::uint32_t nth, std::uint32_t ms) {
  sim::FailureRule r;
  r.method = "IAudioCaptureClient::GetNextPacketSize";
  r.endpoint = kVirtual;
  r.nth = nth;
  r.result = S_OK;
  r.delay_ms = ms;
  return r;
}

class Qualification : public corvane::testsupport::SimulatedEndpoints {
 protected:
  fs::path dir_;
  std::wstring folder_;
  std::unique_ptr<HostEndpoints> e_;
  HANDLE stop_ = nullptr;
  HANDLE owner_ = nullptr;  // an event nobody signals stands in for a running owner
  std::vector<std::uint8_t> graph_;
  GraphShape shape_;
  int clock_callbacks_ = 0;
  std::size_t opened_trace_ = 0;  // trace entries of the opening

  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane-qualification-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    corvane::testsupport::link_resampler_libraries(dir_);
    folder_ = platform::from_utf8(dir_.string());
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    owner_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  // Ends one case of a table: the host's objects, then the system.
  void next_case() {
    e_.reset();
    SimulatedEndpoints::TearDown();
    clock_callbacks_ = 0;
  }
  void TearDown() override {
    e_.reset();
    CloseHandle(stop_);
    CloseHandle(owner_);
    SimulatedEndpoints::TearDown();
    fs::remove_all(dir_);
  }

  // Builds the endpoints and opens the host's streams on them.
  void open(const Scenario& s) {
    sim::EndpointSpec v;
    v.id = kVirtual;
    v.rate = s.rate;
    v.default_period = v.min_period = v.max_period = s.virtual_period;
    v.clock.ppm = s.virtual_ppm;
    v.timestamp_error_every = s.timestamp_error_every;
    sim::EndpointSpec l;
    l.id = kListening;
    l.rate = s.rate;
    l.default_period = l.max_period = s.listening_period;
    l.min_period = s.listening_min_period != 0 ? s.listening_min_period : s.listening_period;
    l.fundamental_period = std::min<std::uint32_t>(48, l.min_period);
    l.client3 = s.listening_client3;
    l.min_buffer = s.listening_min_buffer;
    sim::Builder b;
    b.endpoint(v).endpoint(l).trace(true).record_sink(true);
    for (const auto& r : s.rules) b.fail(r);
    for (const auto& x : s.bursts) b.burst(x);
    for (const auto& m : s.marks) b.mark_packets(m);
    build(b);

    shape_ = GraphShape{static_cast<std::int32_t>(s.rate), 2, 2};
    graph_ = graph_bytes(shape_.rate, 2, 2);
    e_ = std::make_unique<HostEndpoints>();
    OpenRequest r;
    r.virtual_input_id = kVirtual;
    r.listening_output_id = kListening;
    r.capture_format = make_stream_format(shape_.rate, 2, 3);
    r.render_format = make_stream_format(shape_.rate, 2, 3);
    r.graph_rate = shape_.rate;
    open_endpoints(*e_, r);
    read_stream_sizes(*e_, shape_.rate);
    opened_trace_ = system_->trace().size();
  }

  FitRequest request() {
    FitRequest r;
    r.graph = graph_;
    r.resampler_dir = folder_.c_str();
    r.listening_output_id = kListening;
    r.render_format = make_stream_format(shape_.rate, 2, 3);
    r.initial_graph = shape_;
    r.stop_event = stop_;
    r.owner_process = owner_;
    r.on_playback_clock = [this] { ++clock_callbacks_; };
    return r;
  }

  std::string fit_failure() {
    return failure_text([&] { qualify_and_fit(*e_, request()); });
  }

  // One run straight on the host's objects.
  TransportQualification qualify(bool restart, std::span<const std::uint8_t> graph) {
    TransportQualification q;
    FitRequest r = request();
    r.graph = graph;
    qualify_transport(q, *e_, r, restart);
    return q;
  }

  // Calls of `method` on the endpoint since the opening.
  std::size_t calls_since_open(const wchar_t* id, const std::string& method) const {
    const auto trace = system_->trace();
    std::size_t n = 0;
    for (std::size_t i = opened_trace_; i < trace.size(); ++i)
      n += trace[i].endpoint == id && trace[i].method == method;
    return n;
  }
};

}  // namespace

// Render wakes and packets must both reach their counts; whichever comes last ends the run
// at exactly its count.
TEST_F(Qualification, TheRunEndsWhenBothCountsAreReached) {
  struct Case {
    std::uint32_t virtual_period, listening_period;
    std::size_t packets, render_ticks;  // 0: more than the minimum
  };
  for (const Case& c : {Case{1200, 480, 64, 0}, Case{480, 600, 0, 128}}) {
    SCOPED_TRACE(c.virtual_period);
    Scenario s;
    s.virtual_period = c.virtual_period;
    s.listening_period = c.listening_period;
    open(s);
    const FittedTransport fit = qualify_and_fit(*e_, request());
    const std::size_t packets = calls_since_open(kVirtual, "IAudioCaptureClient::ReleaseBuffer");
    const std::size_t ticks = system_->sink_ticks(kListening).size();
    if (c.packets != 0) {
      EXPECT_EQ(packets, c.packets);
      EXPECT_GT(ticks, 128u);
    } else {
      EXPECT_GT(packets, 64u);
      EXPECT_EQ(ticks, c.render_ticks);
    }
    const TransportQualification& q = fit.record;
    EXPECT_EQ(fit.reopens, 0);
    EXPECT_EQ(q.rate, 48000);
    EXPECT_EQ(q.render_period, static_cast<std::int32_t>(c.listening_period));
    EXPECT_EQ(q.capture_period, static_cast<std::int32_t>(c.virtual_period));
    EXPECT_EQ(q.capture_transfer, c.virtual_period);
    EXPECT_EQ(q.capture_batch, c.virtual_period);
    EXPECT_EQ(q.output_clock_frequency, 48000u * 8);
    EXPECT_LT(q.capture_position_first, q.capture_position_last);
    EXPECT_LT(q.output_position_first, q.output_position_last);
    EXPECT_TRUE(fit.derived.clock_measured);
    EXPECT_NEAR(fit.derived.clock_ratio_seed, 1.0, 1e-4);
    // One and a half capture periods: the second packet primes.
    EXPECT_EQ(fit.derived.queue_target, c.virtual_period + c.virtual_period / 2);
    // The output is stopped and reset for the live start; the virtual streams keep running.
    EXPECT_FALSE(system_->engine_running(kListening));
    EXPECT_TRUE(system_->engine_running(kVirtual));
    next_case();
  }
}

TEST_F(Qualification, CaptureThatNeverArrivesTimesOutAfterTwoSeconds) {
  open(Scenario{});
  // A restart run leaves the virtual streams as they are: here never started, so silent.
  // Two seconds of the counter at its own frequency, not of 10 MHz counts.
  std::int64_t t0 = 0, t1 = 0, frequency = 0;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&t0);
  EXPECT_EQ(failure_text([&] { qualify(true, graph_); }),
            "The audio endpoint did not deliver a stable clock during connection");
  QueryPerformanceCounter(&t1);
  const double seconds = static_cast<double>(t1 - t0) / static_cast<double>(frequency);
  EXPECT_GE(seconds, 2.0);
  EXPECT_LE(seconds, 2.06);
}

TEST_F(Qualification, StopEventEndedOwnerOrFailedWaitEndsTheRun) {
  open(Scenario{});
  platform::Thread stopper;
  stopper.start([this] {
    Sleep(300);
    SetEvent(stop_);
  });
  EXPECT_EQ(fit_failure(), "Audio connection cancelled during transport qualification");
  stopper.join();
  ResetEvent(stop_);
  next_case();
  open(Scenario{});

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  HANDLE owner = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(owner, nullptr);
  siginfo_t ended{};  // ended in real time before the simulated run starts; not yet reaped
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  std::swap(owner, owner_);
  EXPECT_EQ(failure_text([&] { qualify(true, graph_); }),
            "Audio connection cancelled during transport qualification");
  std::swap(owner, owner_);
  CloseHandle(owner);
  ::waitpid(child, nullptr, 0);

  next_case();
  open(Scenario{});
  const HANDLE running = owner_;
  owner_ = nullptr;  // the wait itself fails
  EXPECT_EQ(failure_text([&] { qualify(true, graph_); }), "Audio qualification event wait failed");
  owner_ = running;
}

// A qualification graph must load and match the running graph's rate and channel counts:
// capture packets carry the running graph's channels.
TEST_F(Qualification, AQualificationGraphThatDoesNotLoadOrDiffersIsRefused) {
  open(Scenario{});
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4};
  for (const auto& graph : {garbage, std::vector<std::uint8_t>{}, graph_bytes(44100, 2, 2),
                            graph_bytes(48000, 1, 2), graph_bytes(48000, 2, 6)}) {
    EXPECT_EQ(failure_text([&] { qualify(false, graph); }),
              "Invalid transport qualification graph");
  }
  // Refused before any stream is touched.
  EXPECT_EQ(calls_since_open(kListening, "IAudioClient::Start"), 0u);
  EXPECT_EQ(calls_since_open(kVirtual, "IAudioClient::Start"), 0u);
}

TEST_F(Qualification, ABufferThatHoldsTheTargetNeedsNoReopenAndNoHold) {
  open(Scenario{});
  ASSERT_EQ(e_->listening_hold, nullptr);
  const FittedTransport fit = qualify_and_fit(*e_, request());
  EXPECT_EQ(fit.reopens, 0);
  EXPECT_EQ(e_->listening_hold, nullptr);
  EXPECT_EQ(calls_since_open(kListening, "IMMDevice::Activate"), 0u);
  EXPECT_EQ(clock_callbacks_, 0);
  EXPECT_EQ(fit.derived.render_target, 480 + fit.derived.scheduling_guard);
  EXPECT_LE(output_buffer_with_room(fit.derived.render_target, 480, 48000),
            e_->render_buffer_frames);
}

// A minimum-period output of two periods holds the target but not the guard's room: one
// reopen for the room (80 ms here, more than the target and four periods), with a hold.
TEST_F(Qualification, ABufferWithoutRoomIsReopenedWithIt) {
  Scenario s;
  s.listening_min_buffer = 0;
  open(s);
  ASSERT_EQ(e_->render_buffer_frames, 960u);
  const FittedTransport fit = qualify_and_fit(*e_, request());
  EXPECT_EQ(fit.reopens, 1);
  EXPECT_NE(e_->listening_hold, nullptr);
  EXPECT_EQ(clock_callbacks_, 1);
  EXPECT_LT(fit.derived.render_target + 4 * 480, 3840);
  EXPECT_EQ(e_->render_buffer_frames, 3840u);
  EXPECT_EQ(e_->render_period, 480);
}

TEST(OutputRoom, TheTargetAndFourPeriodsAtLeastEightyMillisecondsInWholePeriods) {
  struct Case {
    std::int32_t target, period, rate;
    std::uint64_t frames;
  };
  for (const Case& c : {Case{960, 480, 48000, 3840}, Case{2000, 480, 48000, 4320},
                        Case{700, 441, 44100, 3528}, Case{100, 128, 48000, 3840},
                        Case{47000, 480, 48000, 48000}, Case{48500, 480, 48000, 48960}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(output_buffer_with_room(c.target, c.period, c.rate), c.frames);
  }
}

// A stalled wake raises the target above the buffer: the output is reopened with the
// smallest multiple of the period that holds it, a hold is added only when none is held,
// and the stall's values survive the restart run.
TEST_F(Qualification, AStallReopensTheOutputWithALargerBuffer) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    Scenario s;
    s.listening_client3 = !held;  // without the extension the opening already holds
    s.rules = {stall(80, 80)};
    open(s);
    PeriodHold* before = e_->listening_hold.get();
    EXPECT_EQ(before != nullptr, held);
    const IAudioClient* old_stream = e_->output_stream.get();
    const FittedTransport fit = qualify_and_fit(*e_, request());

    EXPECT_EQ(fit.reopens, 1);
    ASSERT_NE(e_->listening_hold, nullptr);
    if (held) {
      EXPECT_EQ(e_->listening_hold.get(), before);
    }
    EXPECT_NE(e_->output_stream.get(), old_stream);
    EXPECT_EQ(clock_callbacks_, 1);
    EXPECT_GT(fit.record.max_wake_interval, 0.0799);
    const auto target = static_cast<std::uint32_t>(fit.derived.render_target);
    EXPECT_GT(target, 960u);
    // The target and the guard's room: four periods more, in whole periods.
    EXPECT_GE(e_->render_buffer_frames, target + 4 * 480);
    EXPECT_LT(e_->render_buffer_frames, target + 5 * 480);
    EXPECT_EQ(e_->render_buffer_frames % 480, 0u);
    EXPECT_EQ(e_->clock_frequency, 48000u * 8);
    // The restart run left the virtual streams running and started only the output (a new
    // hold starts a stream of its own).
    EXPECT_EQ(calls_since_open(kVirtual, "IAudioClient::Start"), 2u);
    EXPECT_EQ(calls_since_open(kListening, "IAudioClient::Start"), held ? 2u : 3u);
    next_case();
  }
}

// Each reopen is followed by a run with a longer stall; the fit gives up after three.
TEST_F(Qualification, AtMostThreeReopens) {
  for (const int stalled_runs : {3, 4}) {
    SCOPED_TRACE(stalled_runs);
    Scenario s;
    s.listening_client3 = false;
    s.listening_min_buffer = 0;  // the fallback's 80 ms
    s.rules = {stall(80, 60)};   // beyond what the room holds
    open(s);
    FitRequest r = request();
    r.on_playback_clock = [&] {
      ++clock_callbacks_;
      if (clock_callbacks_ < stalled_runs) {
        system_->add_failure(stall(50, 30 * static_cast<std::uint32_t>(clock_callbacks_ + 2)));
      }
    };
    const std::string text = failure_text([&] {
      const FittedTransport fit = qualify_and_fit(*e_, r);
      EXPECT_EQ(fit.reopens, 3);
      EXPECT_GE(e_->render_buffer_frames, static_cast<std::uint32_t>(fit.derived.render_target));
    });
    EXPECT_EQ(text, stalled_runs == 3 ? "no failure" : kTooLate);
    EXPECT_EQ(clock_callbacks_, 3);
    EXPECT_EQ(calls_since_open(kListening, "IMMDevice::Activate"), 3u);
    next_case();
  }
}

TEST_F(Qualification, ATargetAboveOneSecondFailsWithoutAReopen) {
  Scenario s;
  s.listening_period = 240;
  s.rules = {stall(20, 1050)};
  open(s);
  EXPECT_EQ(fit_failure(), kTooLate);
  EXPECT_EQ(calls_since_open(kListening, "IMMDevice::Activate"), 0u);
  EXPECT_EQ(e_->listening_hold, nullptr);
}

// The reopened stream runs at the default period once the new hold fails: the render
// period is lost.
TEST_F(Qualification, AReopenThatLosesItsPeriodFails) {
  Scenario s;
  s.listening_period = 480;
  s.listening_min_period = 240;
  sim::FailureRule hold;
  hold.method = "IAudioClient3::InitializeSharedAudioStream";
  hold.endpoint = kListening;
  hold.nth = 2;
  s.rules = {stall(80, 80), hold};
  open(s);
  ASSERT_EQ(e_->render_period, 240);
  EXPECT_EQ(fit_failure(),
            "The output cannot retain its qualified audio period and scheduling buffer");
  ASSERT_NE(e_->listening_hold, nullptr);
  EXPECT_EQ(e_->listening_hold->status.load(), E_FAIL);
  EXPECT_EQ(e_->render_buffer_frames % 240, 0u);  // the reopen itself went through
  EXPECT_EQ(clock_callbacks_, 0);
}

TEST_F(Qualification, ClockRatioFromTheRunDecidesSeedAndQueueTarget) {
  struct Case {
    double ppm;
    std::uint32_t timestamp_error_every;
    bool measured;
  };
  for (const Case& c : {Case{1000, 0, true}, Case{-1000, 0, true}, Case{2500, 0, false},
                        Case{-2500, 0, false}, Case{0, 1, false}}) {
    SCOPED_TRACE(c.ppm);
    Scenario s;
    s.rate = 44100;
    s.virtual_period = s.listening_period = 441;
    s.virtual_ppm = c.ppm;
    s.timestamp_error_every = c.timestamp_error_every;
    open(s);
    const FittedTransport fit = qualify_and_fit(*e_, request());
    const TransportDerived& d = fit.derived;
    EXPECT_EQ(d.clock_measured, c.measured);
    if (c.timestamp_error_every == 0) {
      EXPECT_NEAR(fit.record.observed_clock_ratio(), 1.0 + c.ppm * 1e-6, 1e-4);
    } else {
      EXPECT_EQ(fit.record.capture_qpc_first, 0u);  // no packet had a usable time
      EXPECT_EQ(fit.record.observed_clock_ratio(), 1.0);
    }
    if (c.measured) {
      EXPECT_NEAR(d.clock_ratio_seed, 1.0 + c.ppm * 1e-6, 1e-4);
      EXPECT_EQ(d.queue_target, 441u + 220u);
    } else {
      EXPECT_EQ(d.clock_ratio_seed, 1.0);
      EXPECT_EQ(d.queue_target, 221u + static_cast<std::uint64_t>(d.scheduling_guard));
    }
    next_case();
  }
}

#endif

TEST(ClockRatio, SamplesMustSpanMoreThanATenthOfASecondAndRatioLieInTheWindow) {
  const auto record = [](std::uint64_t capture_span_qpc, std::uint64_t capture_frames,
                         std::uint64_t output_units, std::uint64_t frequency) {
    TransportQualification q;
    q.rate = 48000;
    q.capture_position_first = 1000;
    q.capture_position_last = 1000 + capture_frames;
    q.capture_qpc_first = 5'000'000;
    q.capture_qpc_last = 5'000'000 + capture_span_qpc;
    q.output_position_first = 64;
    q.output_position_last = 64 + output_units;
    q.output_qpc_first = 7'000'000;
    q.output_qpc_last = 7'000'000 + 10'000'000;  // one second
    q.output_clock_frequency = frequency;
    return q;
  };
  struct Case {
    TransportQualification q;
    double ratio, observed;
    bool measured;
  };
  for (const Case& c : {
           // One second each, capture 0.1 % fast.
           Case{record(10'000'000, 48048, 384000, 384000), 1.001, 1.001, true},
           // Capture spanning exactly 0.1 s is too short; just over it counts.
           Case{record(1'000'000, 4800, 384000, 384000), 1.0, 1.0, false},
           Case{record(1'000'001, 4800, 384000, 384000), 4800e7 / 48000 / 1'000'001, 0.999999,
                true},
           // No movement on either clock.
           Case{record(10'000'000, 0, 384000, 384000), 1.0, 1.0, false},
           Case{record(10'000'000, 48000, 0, 384000), 1.0, 1.0, false},
           // 0.25 % apart: observed, not accepted.
           Case{record(10'000'000, 48120, 384000, 384000), 1.0, 1.0025, false},
           // No output frequency: the output speed is infinite, the ratio 0.
           Case{record(10'000'000, 48000, 384000, 0), 1.0, 0.0, false},
       }) {
    SCOPED_TRACE(c.observed);
    EXPECT_NEAR(c.q.clock_ratio(), c.ratio, 1e-9);
    EXPECT_NEAR(c.q.observed_clock_ratio(), c.observed, 1e-6);
    EXPECT_EQ(clock_ratio_measured(c.q), c.measured);
    EXPECT_EQ(derive_transport(c.q).clock_measured, c.measured);
  }
}

// A measured clock primes on the second capture packet (one and a half periods, the packet
// size when no period is known), whatever the guard, and holds a delay of one packet, the
// render target and what the seed's error can cost: twice the jitter over the samples'
// one-second span, through the proportional gain, in norms, at most one. An unmeasured one
// primes on the drift window and the guard.
TEST(DerivedValues, TheQueueKeepsACushionForWholeCapturePackets) {
  struct Case {
    const char* name;
    std::int32_t render_period, capture_period;
    std::uint32_t transfer;
    bool measured;
    std::uint64_t queue_target;
    double late = 0.0;         // seconds the longest wake came beyond one period
    double phase_delay = 0.0;  // frames
  };
  for (const Case& c : {
           Case{"measured", 480, 480, 480, true, 480 + 240, 0.0, 480 + 481},
           Case{"measured, small period", 480, 128, 128, true, 128 + 64, 0.0, 128 + 481},
           Case{"measured, no period", 480, 0, 441, true, 441 + 220, 0.0, 441 + 481},
           // 0.6 ms: a seed error up to 0.0012, 0.6 of the 480-frame norm.
           Case{"measured, jitter", 480, 480, 480, true, 480 + 240, 0.0006, 480 + 510 + 288},
           // 2 ms: beyond the correction's range, so the margin is the whole norm.
           Case{"measured, large jitter", 480, 480, 480, true, 480 + 240, 0.002, 480 + 577 + 480},
           Case{"unmeasured", 480, 480, 480, false, 240 + 1},
           Case{"unmeasured, short render period", 128, 480, 480, false, 240 + 1 + (480 - 128)},
           Case{"unmeasured, short capture period", 480, 128, 128, false, 240 + 1},
       }) {
    SCOPED_TRACE(c.name);
    TransportQualification q;
    q.rate = 48000;
    q.render_period = c.render_period;
    q.capture_period = c.capture_period;
    q.capture_transfer = c.transfer;
    q.capture_batch = c.transfer;
    if (c.late > 0.0) q.max_wake_interval = c.render_period / 48000.0 + c.late;
    if (c.measured) {
      q.capture_position_first = 1000;
      q.capture_position_last = 1000 + 48000;
      q.capture_qpc_first = q.output_qpc_first = 5'000'000;
      q.capture_qpc_last = q.output_qpc_last = 15'000'000;
      q.output_position_first = 8;
      q.output_position_last = 8 + 384000;
      q.output_clock_frequency = 384000;
    }
    const TransportDerived d = derive_transport(q);
    EXPECT_EQ(d.clock_measured, c.measured);
    if (c.late == 0.0) {
      EXPECT_EQ(d.scheduling_guard, 1);  // nothing late: the guard's one frame
    }
    EXPECT_EQ(d.queue_target, c.queue_target);
    EXPECT_NEAR(d.phase_delay, c.phase_delay, 1e-6);
  }
}

TEST(DerivedValues, GuardsJitterTargetAndQueueTarget) {
  struct Case {
    const char* name;
    std::int32_t rate, render_period, capture_period;
    std::uint32_t transfer, batch;
    double work, lateness, wake;
    std::uint32_t delivery;
    double jitter;
    std::int32_t guard;
  };
  for (const Case& c : {
           // A batch beyond one packet.
           Case{"batch", 48000, 480, 480, 480, 1000, 1e-7, 0.0, 0.0105, 520, 0.0005, 526},
           // A packet above the capture period counts whole.
           Case{"large packet", 44100, 441, 441, 882, 882, 1e-7, 0.0, 0.0, 882, 0.0, 887},
           // Without a capture period it does not.
           Case{"no capture period", 44100, 441, 0, 882, 882, 1e-7, 0.0, 0.0, 0, 0.0, 5},
           // A batch below the packet size gives no negative guard.
           Case{"small batch", 48000, 480, 480, 480, 240, 0.0, 0.0021, 0.0, 0, 0.0021, 102},
           // m is a packet smaller than the render period...
           Case{"small packet", 48000, 480, 240, 240, 240, 0.0, 0.0, 0.0201, 0, 0.0151, 726},
           // ... else the render period, also when no packet was seen.
           Case{"no packet", 48000, 480, 480, 0, 0, 0.0, 0.0, 0.0201, 0, 0.0101, 486},
           // The lateness wins over a shorter wake excess.
           Case{"late", 48000, 480, 480, 480, 480, 0.0, 0.0301, 0.0201, 0, 0.0301, 1446},
       }) {
    SCOPED_TRACE(c.name);
    TransportQualification q;
    q.rate = c.rate;
    q.render_period = c.render_period;
    q.capture_period = c.capture_period;
    q.capture_transfer = c.transfer;
    q.capture_batch = c.batch;
    q.work_per_frame = c.work;
    q.capture_lateness = c.lateness;
    q.max_wake_interval = c.wake;
    EXPECT_EQ(packet_delivery_guard(q), c.delivery);
    EXPECT_NEAR(observed_jitter(q), c.jitter, 1e-12);
    EXPECT_EQ(scheduling_guard(q), c.guard);
    const TransportDerived d = derive_transport(q);
    EXPECT_EQ(d.packet_delivery_guard, c.delivery);
    EXPECT_EQ(d.scheduling_guard, c.guard);
    EXPECT_EQ(d.render_target, c.render_period + c.guard);
    EXPECT_FALSE(d.clock_measured);  // no position samples
    EXPECT_EQ(d.clock_ratio_seed, 1.0);
    const std::uint64_t base = c.rate == 48000 ? 240 : 221;
    EXPECT_EQ(d.queue_target, base + static_cast<std::uint64_t>(c.guard));
  }
}

#ifndef _WIN32
// Each named call of the run and of the reopen fails with its step and code; the engines,
// the resampler and the clock are released on the way out (the sanitizer tree checks).
TEST_F(Qualification, AFailureAtEachNamedStepShowsTheStepAndItsCode) {
  struct Case {
    const char* method;
    const wchar_t* endpoint;
    std::uint32_t nth;
    const char* step;
  };
  for (const Case& c : {
           Case{"IAudioClient::GetService", kListening, 1, "Qualification output clock"},
           Case{"IAudioClock::GetFrequency", kListening, 1, "Qualification clock frequency"},
           Case{"IAudioClient::Start", kVirtual, 1, "Start virtual period qualification"},
           Case{"IAudioClient::Start", kVirtual, 2, "Start capture qualification"},
           Case{"IAudioClient::Start", kListening, 1, "Start output qualification"},
           Case{"IAudioCaptureClient::GetNextPacketSize", kVirtual, 1,
                "Read qualification capture size"},
           Case{"IAudioCaptureClient::GetBuffer", kVirtual, 1, "Read qualification capture"},
           Case{"IAudioCaptureClient::ReleaseBuffer", kVirtual, 1, "Release qualification capture"},
           Case{"IAudioClient::Stop", kListening, 1, "Stop output qualification"},
           Case{"IAudioClient::Reset", kListening, 1, "Reset output before live start"},
           Case{"IMMDevice::Activate", kListening, 1, "Reopen qualified output buffer"},
           Case{"IAudioClient::Initialize", kListening, 1, "Open shared audio stream"},
           Case{"IAudioClient::SetEventHandle", kListening, 1, "Qualified render event"},
           Case{"IAudioClient::GetBufferSize", kListening, 1, "Qualified render buffer size"},
           Case{"IAudioClient::GetService", kListening, 2, "Qualified render service"},
           Case{"IAudioClient::GetService", kListening, 3, "Qualified playback clock"},
           Case{"IAudioClock::GetFrequency", kListening, 2, "Qualified playback frequency"},
       }) {
    SCOPED_TRACE(c.step);
    Scenario s;
    s.listening_client3 = false;  // the opening's hold is kept: no calls of a new one
    s.rules = {stall(80, 80)};
    open(s);
    sim::FailureRule rule;
    rule.method = c.method;
    rule.endpoint = c.endpoint;
    rule.nth = c.nth;
    rule.result = AUDCLNT_E_DEVICE_INVALIDATED;
    system_->add_failure(rule);
    EXPECT_EQ(fit_failure(), std::string(c.step) + ": HRESULT 0x88890004");
    next_case();
  }
}

// The call after the first packet's release reads the next size under its own step name.
TEST_F(Qualification, AFailedNextPacketSizeShowsItsOwnStep) {
  Scenario s;
  open(s);
  const FittedTransport fit = qualify_and_fit(*e_, request());
  ASSERT_EQ(fit.reopens, 0);
  // Which size read followed the first release in an undisturbed run.
  const auto trace = system_->trace();
  std::uint32_t reads = 0;
  bool released = false;
  for (std::size_t i = opened_trace_; i < trace.size() && !released; ++i) {
    if (trace[i].method == "IAudioCaptureClient::GetNextPacketSize") ++reads;
    if (trace[i].method == "IAudioCaptureClient::ReleaseBuffer") released = true;
  }
  ASSERT_TRUE(released);
  next_case();

  open(s);
  sim::FailureRule rule;
  rule.method = "IAudioCaptureClient::GetNextPacketSize";
  rule.endpoint = kVirtual;
  rule.nth = reads + 1;
  system_->add_failure(rule);
  EXPECT_EQ(fit_failure(), "Read next qualification capture: HRESULT 0x80004005");
}

// Capture delivered two ticks at a time every fifth wake (the capture buffer holds two
// periods): the batch is two packets, the delivery guard the one beyond the first.
TEST_F(Qualification, ABurstRaisesTheBatchAndTheDeliveryGuard) {
  Scenario s;
  s.bursts = {sim::Burst{kVirtual, 2, 5}};  // the default window: open-ended
  open(s);
  const FittedTransport fit = qualify_and_fit(*e_, request());
  EXPECT_EQ(fit.record.capture_transfer, 480u);
  EXPECT_EQ(fit.record.capture_batch, 960u);
  EXPECT_EQ(fit.derived.packet_delivery_guard, 480u);
  EXPECT_GT(fit.derived.scheduling_guard, 480);
  EXPECT_GE(e_->render_buffer_frames, static_cast<std::uint32_t>(fit.derived.render_target));
}

// Packets with the timestamp-error flag give no position sample: the first and last
// samples come from the unmarked packets around them and the ratio is still measured.
TEST_F(Qualification, MarkedPacketsLeaveThePositionSamplesToTheOthers) {
  open(Scenario{});
  const TransportQualification clean = qualify_and_fit(*e_, request()).record;
  const auto packets =
      static_cast<std::uint64_t>(calls_since_open(kVirtual, "IAudioCaptureClient::ReleaseBuffer"));
  ASSERT_GT(packets, 64u);
  next_case();

  Scenario s;
  sim::PacketMark mark{kVirtual, {}, AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR};
  for (std::uint64_t n = 1; n <= 30; ++n) mark.packets.push_back(n);
  mark.packets.push_back(packets - 1);
  mark.packets.push_back(packets);
  s.marks = {mark};
  open(s);
  const FittedTransport fit = qualify_and_fit(*e_, request());
  const TransportQualification& q = fit.record;
  ASSERT_EQ(calls_since_open(kVirtual, "IAudioCaptureClient::ReleaseBuffer"), packets);
  EXPECT_GT(q.capture_position_first, clean.capture_position_first);
  EXPECT_EQ((q.capture_position_first - clean.capture_position_first) % 480, 0u);
  EXPECT_EQ(q.capture_position_last, clean.capture_position_last - 960);
  // The times are those of the same packets: they span what the positions span.
  EXPECT_NEAR(static_cast<double>(q.capture_qpc_last - q.capture_qpc_first) * 48000 / 1e7,
              static_cast<double>(q.capture_position_last - q.capture_position_first), 1.0);
  EXPECT_TRUE(fit.derived.clock_measured);
  EXPECT_NEAR(fit.derived.clock_ratio_seed, 1.0, 1e-4);
}

// Odd results of calls that succeed: a padding above the buffer, an oversized packet, a
// zero clock frequency at the opening and at the reopen. A zero frequency during the run
// itself only leaves the output without position samples.
TEST_F(Qualification, OddResultsFailWithTheirTexts) {
  struct Case {
    const char* name;
    const char* method;
    const wchar_t* endpoint;
    sim::StreamKind stream;
    sim::Odd odd;
    std::uint32_t nth;  // counted from the opening's end; 0: from the system's start
    std::string text;
  };
  const std::vector<Case> cases = {
      {"virtual clock padding", "IAudioClient::GetCurrentPadding", kVirtual,
       sim::StreamKind::Render, sim::Odd::PaddingOverBuffer, 1, "Invalid virtual buffer padding"},
      {"output padding", "IAudioClient::GetCurrentPadding", kListening, sim::StreamKind::Render,
       sim::Odd::PaddingOverBuffer, 1, "Invalid virtual buffer padding"},
      {"padding mid-run", "IAudioClient::GetCurrentPadding", kVirtual, sim::StreamKind::Render,
       sim::Odd::PaddingOverBuffer, 40, "Invalid virtual buffer padding"},
      {"oversized packet", "IAudioCaptureClient::GetBuffer", kVirtual, sim::StreamKind::Capture,
       sim::Odd::OversizedPacket, 20, "Oversized audio capture packet"},
      {"opening frequency", "IAudioClock::GetFrequency", kListening, sim::StreamKind::Any,
       sim::Odd::ZeroFrequency, 0, "Invalid playback clock frequency"},
      {"reopened frequency", "IAudioClock::GetFrequency", kListening, sim::StreamKind::Any,
       sim::Odd::ZeroFrequency, 2,
       "The output cannot retain its qualified audio period and scheduling buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::FailureRule rule;
    rule.method = c.method;
    rule.endpoint = c.endpoint;
    rule.nth = c.nth == 0 ? 1 : c.nth;
    rule.odd = c.odd;
    rule.stream = c.stream;
    Scenario s;
    s.rules = {stall(80, 80)};  // the fit reopens the output once
    if (c.nth == 0) {
      s.rules.push_back(rule);
      std::string text;
      try {
        open(s);
      } catch (const HostError& e) {
        text = e.what();
      }
      EXPECT_EQ(text, c.text);
    } else {
      open(s);
      system_->add_failure(rule);
      EXPECT_EQ(fit_failure(), c.text);
    }
    next_case();
  }

  // Packets that stay empty end each wake's drain and count without frames.
  open(Scenario{});
  sim::FailureRule empty;
  empty.method = "IAudioCaptureClient::GetBuffer";
  empty.endpoint = kVirtual;
  empty.count = 0;
  empty.stream = sim::StreamKind::Capture;
  empty.odd = sim::Odd::EmptyPacket;
  system_->add_failure(empty);
  EXPECT_EQ(fit_failure(), "No capture cadence was observed during connection");
  next_case();

  // The run's own frequency read gives 0: no output sample, so no measured clock.
  open(Scenario{});
  sim::FailureRule zero;
  zero.method = "IAudioClock::GetFrequency";
  zero.endpoint = kListening;
  zero.odd = sim::Odd::ZeroFrequency;
  system_->add_failure(zero);
  const FittedTransport fit = qualify_and_fit(*e_, request());
  EXPECT_EQ(fit.record.output_clock_frequency, 0u);
  EXPECT_EQ(fit.record.output_qpc_first, 0u);
  EXPECT_GT(fit.record.capture_qpc_last, fit.record.capture_qpc_first);
  EXPECT_FALSE(fit.derived.clock_measured);
  EXPECT_EQ(fit.derived.clock_ratio_seed, 1.0);
}
#endif
