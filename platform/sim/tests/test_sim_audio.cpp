// The simulated endpoint system: the rules the host relies on, failure injection,
// scenario files and determinism.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "platform/windows/com.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_time.h"
#include "platform/sim/two_endpoint_run.h"
#include "testsupport/case_name.h"
#include "testsupport/sim_endpoints.h"

using namespace corvane::win;
namespace platform = corvane::platform;
namespace sim = corvane::platform::sim;

namespace {

// Block align is 4 × channels and byte rate rate × block align: 8 bytes per frame and 384000 bytes
// per second at 48 kHz stereo; cbSize 22 counts the extensible tail after the WAVEFORMATEX head.
WAVEFORMATEXTENSIBLE float_format(DWORD rate, WORD channels, DWORD mask) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.nBlockAlign = static_cast<WORD>(4 * channels);
  f.Format.nAvgBytesPerSec = rate * 4u * channels;
  f.Format.wBitsPerSample = 32;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = mask;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

// With impulses every 1000 frames from frame 7, a packet covering frames 0..479 holds one marker
// at frame 7 and the packet for 480..959 none.
sim::EndpointSpec virtual_input() {
  sim::EndpointSpec e;
  e.id = L"{virtual}";
  e.default_period = 480;
  e.fundamental_period = 32;
  e.min_period = 128;
  e.max_period = 480;
  e.source.kind = sim::SourceKind::Impulses;
  e.source.impulse_interval = 1000;
  e.source.impulse_offset = 7;
  e.source.amplitude = 0.5;
  return e;
}

// client3 = false makes IAudioClient3 unavailable on this endpoint, which
// EnginePeriodFollowsMinimumPeriodStreams checks.
sim::EndpointSpec speakers() {
  sim::EndpointSpec e;
  e.id = L"{speakers}";
  e.client3 = false;
  return e;
}

class SimAudio : public corvane::testsupport::SimulatedEndpoints {
 protected:
  using SimulatedEndpoints::build;
  // The two-endpoint system most tests use; tests that need other specs call the inherited build
  // with their own builder.
  void build() { build(sim::Builder().endpoint(virtual_input()).endpoint(speakers())); }

  // A started, event-driven shared render stream with its render client and event.
  struct Render {
    ComPtr<IAudioClient> client;
    ComPtr<IAudioRenderClient> render;
    HANDLE event = nullptr;
    UINT32 buffer = 0;
    // The services go before their client and both go before the event closes, so the stream is
    // released while the caller's handle is still open.
    ~Render() {
      render.reset();
      client.reset();
      if (event != nullptr) CloseHandle(event);
    }
  };
  // A buffer duration of 0 gives the endpoint's default buffer (two periods, 960 frames on
  // speakers); the ASSERTs return only from this helper, so a failure here leaves the caller
  // running unless it wraps the call.
  void open_render(Render& r, const wchar_t* id, DWORD extra_flags = 0) {
    r.client = client(id);
    const auto f = float_format(48000, 2, 3);
    ASSERT_EQ(r.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                   AUDCLNT_STREAMFLAGS_EVENTCALLBACK | extra_flags, 0, 0, &f.Format,
                                   nullptr),
              S_OK);
    // The event auto-resets, so each WaitForSingleObject consumes one tick's signal.
    r.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(r.client->SetEventHandle(r.event), S_OK);
    ASSERT_EQ(r.client->GetService(IID_IAudioRenderClient, r.render.put_void()), S_OK);
    ASSERT_EQ(r.client->GetBufferSize(&r.buffer), S_OK);
  }
  // A shared loopback capture stream, initialised but not started.
  struct Loopback {
    ComPtr<IAudioClient> client;
    ComPtr<IAudioCaptureClient> capture;
  };
  // No event is set: these loopback streams are polled with GetNextPacketSize and GetBuffer.
  void open_loopback(Loopback& lb, const wchar_t* id) {
    lb.client = client(id);
    const auto f = float_format(48000, 2, 3);
    ASSERT_EQ(lb.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                    &f.Format, nullptr),
              S_OK);
    ASSERT_EQ(lb.client->GetService(IID_IAudioCaptureClient, lb.capture.put_void()), S_OK);
  }
  // Writes frames × 2 floats, since every stream here is stereo.
  void write_frames(Render& r, UINT32 frames, float value) {
    BYTE* data = nullptr;
    ASSERT_EQ(r.render->GetBuffer(frames, &data), S_OK);
    auto* f = reinterpret_cast<float*>(data);
    for (UINT32 i = 0; i < frames * 2; ++i) f[i] = value;
    ASSERT_EQ(r.render->ReleaseBuffer(frames, 0), S_OK);
  }
  // The default render device's id as GetId reports it, "error" when there is none.
  std::wstring default_id() {
    ComPtr<IMMDeviceEnumerator> en;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, en.put_void()),
              S_OK);
    ComPtr<IMMDevice> d;
    if (en->GetDefaultAudioEndpoint(eRender, eConsole, d.put()) != S_OK) return L"error";
    LPWSTR id = nullptr;
    d->GetId(&id);
    std::wstring s = id;
    CoTaskMemFree(id);
    return s;
  }
  UINT32 padding(IAudioClient* c) {
    UINT32 p = 0;
    EXPECT_EQ(c->GetCurrentPadding(&p), S_OK);
    return p;
  }
};

}  // namespace

// Starting with a full 960-frame buffer, each 10 ms tick consumes 480: padding goes 960 → 480 → 0,
// and the third tick finds nothing and records one glitch of 480 frames.
TEST_F(SimAudio, RenderPaddingFallsByOnePeriodPerTickAndADryStreamGlitches) {
  build(sim::Builder().endpoint(virtual_input()).endpoint(speakers()).record_sink(true));
  Render r;
  open_render(r, L"{speakers}");
  ASSERT_EQ(r.buffer, 960u);  // two default periods
  write_frames(r, r.buffer, 0.25f);
  ASSERT_EQ(r.client->Start(), S_OK);
  const std::int64_t t0 = time_.now();
  ASSERT_EQ(WaitForSingleObject(r.event, 100), WAIT_OBJECT_0);
  EXPECT_EQ(time_.now() - t0, 100'000);  // one 10 ms period
  EXPECT_EQ(padding(r.client.get()), 480u);
  ASSERT_EQ(WaitForSingleObject(r.event, 100), WAIT_OBJECT_0);
  EXPECT_EQ(padding(r.client.get()), 0u);
  EXPECT_TRUE(system_->glitches(L"{speakers}").empty());
  ASSERT_EQ(WaitForSingleObject(r.event, 100), WAIT_OBJECT_0);
  const auto glitches = system_->glitches(L"{speakers}");
  ASSERT_EQ(glitches.size(), 1u);
  EXPECT_EQ(glitches[0].missing_frames, 480u);
  const auto sink = system_->sink(L"{speakers}");
  // Three ticks × 480 frames × 2 channels = 2880 sink samples; frames 0..959 carry the written
  // 0.25 and frame 960 on is the glitch's silence.
  ASSERT_EQ(sink.size(), 3u * 480 * 2);
  EXPECT_FLOAT_EQ(sink[0], 0.25f);
  EXPECT_FLOAT_EQ(sink[959 * 2 + 1], 0.25f);
  EXPECT_FLOAT_EQ(sink[960 * 2], 0.0f);
  const auto ticks = system_->sink_ticks(L"{speakers}");
  ASSERT_EQ(ticks.size(), 3u);
  // The second tick starts at device frame 480 and runs exactly one 10 ms period (100'000 units)
  // after the first.
  EXPECT_EQ(ticks[1].device_frame, 480u);
  EXPECT_EQ(ticks[1].time_hns - ticks[0].time_hns, 100'000);
}

// The engine holds its own handle of the stream's event, as the system's does: a caller
// may close its event before it releases a running stream. With release tracing, each
// object's last release shows in call order.
TEST_F(SimAudio, ARunningStreamOutlivesItsCallersEventAndReleasesAreTraced) {
  // release tracing puts each last Release in the trace under its interface method name.
  build(sim::Builder()
            .endpoint(virtual_input())
            .endpoint(speakers())
            .trace(true)
            .trace_releases(true)
            .record_sink(true));
  Render r;
  open_render(r, L"{speakers}");
  write_frames(r, r.buffer, 0.25f);
  ASSERT_EQ(r.client->Start(), S_OK);
  ASSERT_EQ(WaitForSingleObject(r.event, 100), WAIT_OBJECT_0);
  // Closing the caller's handle here must not stop the engine, which keeps signalling its own.
  CloseHandle(r.event);
  r.event = nullptr;
  Sleep(5000);  // five seconds of ticks that signal the engine's own handle
  EXPECT_GE(system_->sink_ticks(L"{speakers}").size(), 500u);
  // Cleared so the trace below holds only the two releases.
  system_->clear_trace();
  // The render service is released before its client, which is the order the expected trace lists.
  r.render.reset();
  r.client.reset();
  std::vector<std::string> calls;
  for (const auto& t : system_->trace()) calls.push_back(t.method);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"IAudioRenderClient::Release", "IAudioClient::Release"}));
}

// The trace and the sinks grow with every call and every tick, so they are kept only when
// asked for: through the builder, or by a scenario (its trace_file and sink_file ask for
// what they are written from). Glitches are recorded either way.
struct RecordCase {
  const char* name;
  std::string scenario;  // empty: a builder that asks for what the case expects
  bool trace, sink;
};

// Each scenario case begins with the speakers line so the same stream can be opened; "trace off"
// before a trace_file keeps the trace off, so the file's request does not override an explicit
// off.
std::vector<RecordCase> record_cases() {
  const std::string speakers_line = "endpoint id={speakers} client3=0\n";
  return {
    {"builder defaults", "", false, false},
    {"builder asking for both", "", true, true},
    {"scenario without records", speakers_line, false, false},
    {"trace on", "trace on\n" + speakers_line, true, false},
    {"trace releases", "trace releases\n" + speakers_line, true, false},
    {"trace file", speakers_line + "trace_file path=/dev/null\n", true, false},
    {"trace file, trace off", "trace off\n" + speakers_line + "trace_file path=/dev/null\n",
     false, false},
    {"sink file", speakers_line + "sink_file endpoint={speakers} path=/dev/null\n", false, true},
  };
}

class SimAudioRecords : public SimAudio, public ::testing::WithParamInterface<RecordCase> {};

// Empty scenario text selects the builder path; otherwise the records come only from what
// parse_scenario set on the builder.
TEST_P(SimAudioRecords, KeptOnlyWhenAskedFor) {
  const RecordCase& c = GetParam();
  sim::Builder b;
  if (c.scenario.empty()) {
    b.endpoint(speakers());
    if (c.trace) b.trace(true);
    if (c.sink) b.record_sink(true);
  } else {
    sim::ScenarioOutputs outputs;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(c.scenario, b, outputs, error)) << error;
  }
  build(b);
  {
    Render r;
    open_render(r, L"{speakers}");
    // 480 frames last one tick, so the remaining ticks of the 50 ms run dry and every case has
    // glitches to record.
    write_frames(r, 480, 0.25f);
    ASSERT_EQ(r.client->Start(), S_OK);
    Sleep(50);  // five ticks, the last ones dry
    ASSERT_EQ(r.client->Stop(), S_OK);
  }
  EXPECT_EQ(!system_->trace().empty(), c.trace);
  EXPECT_EQ(!system_->sink(L"{speakers}").empty(), c.sink);
  EXPECT_EQ(!system_->sink_ticks(L"{speakers}").empty(), c.sink);
  EXPECT_EQ(!system_->sink_takes(L"{speakers}").empty(), c.sink);
  EXPECT_EQ(!system_->tick_log(L"{speakers}").empty(), c.sink);
  EXPECT_FALSE(system_->glitches(L"{speakers}").empty());
}
INSTANTIATE_TEST_SUITE_P(SimAudio, SimAudioRecords, ::testing::ValuesIn(record_cases()),
                         corvane::testsupport::NamedCase());

// After the silent release of 100, the room is buffer − 100: asking buffer − 99 fails, buffer −
// 100 fills the buffer exactly, so padding equals the buffer size.
TEST_F(SimAudio, RenderBufferCallsKeepTheirOrder) {
  build();
  Render r;
  open_render(r, L"{speakers}");
  BYTE* data = nullptr;
  ASSERT_EQ(r.render->GetBuffer(100, &data), S_OK);
  EXPECT_EQ(r.render->GetBuffer(100, &data), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(r.render->ReleaseBuffer(101, 0), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(r.render->ReleaseBuffer(100, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  EXPECT_EQ(r.render->ReleaseBuffer(0, 0), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(r.render->GetBuffer(r.buffer - 99, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  EXPECT_EQ(r.render->GetBuffer(r.buffer - 100, &data), S_OK);
  EXPECT_EQ(r.render->ReleaseBuffer(r.buffer - 100, 0), S_OK);
  EXPECT_EQ(padding(r.client.get()), r.buffer);
}

// Stop on a stream never started gives S_FALSE rather than an error; Reset is refused while
// running and clears the padding once stopped.
TEST_F(SimAudio, StreamStateRules) {
  build();
  Render r;
  open_render(r, L"{speakers}");
  EXPECT_EQ(r.client->Stop(), S_FALSE);
  write_frames(r, 300, 0.1f);
  ASSERT_EQ(r.client->Start(), S_OK);
  EXPECT_EQ(r.client->Start(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(r.client->Reset(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(r.client->Stop(), S_OK);
  EXPECT_EQ(r.client->Reset(), S_OK);
  EXPECT_EQ(padding(r.client.get()), 0u);
  const auto f = float_format(48000, 2, 3);
  EXPECT_EQ(r.client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &f.Format, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);

  // A fresh client from the same endpoint is uninitialised, so the state checks start over on it.
  ComPtr<IAudioClient> fresh = client(L"{speakers}");
  UINT32 frames = 0;
  EXPECT_EQ(fresh->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(fresh->Start(), AUDCLNT_E_NOT_INITIALIZED);
  const auto other_rate = float_format(44100, 2, 3);
  // 44100 Hz differs from the endpoint's rate and is refused until AUTOCONVERTPCM is added below.
  EXPECT_EQ(fresh->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &other_rate.Format, nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  ASSERT_EQ(
      fresh->Initialize(AUDCLNT_SHAREMODE_SHARED,
                        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 0,
                        0, &other_rate.Format, nullptr),
      S_OK);
  // An event-driven stream without SetEventHandle cannot start.
  EXPECT_EQ(fresh->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  ComPtr<IAudioCaptureClient> capture;
  EXPECT_EQ(fresh->GetService(IID_IAudioCaptureClient, capture.put_void()),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
}

// 1000 ppm makes the device run at 48048 Hz, so one 480-frame period lasts 480 / 48048 s, about
// 99900 units, just under the nominal 10 ms.
TEST_F(SimAudio, PlaybackPositionInterpolatesBetweenTicksOnTheEndpointClock) {
  sim::EndpointSpec fast = speakers();
  fast.clock.ppm = 1000.0;  // the device clock runs 0.1 % fast
  build(sim::Builder().endpoint(fast));
  Render r;
  open_render(r, L"{speakers}");
  write_frames(r, r.buffer, 0.0f);
  ComPtr<IAudioClock> clock;
  ASSERT_EQ(r.client->GetService(IID_IAudioClock, clock.put_void()), S_OK);
  UINT64 frequency = 0;
  ASSERT_EQ(clock->GetFrequency(&frequency), S_OK);
  ASSERT_EQ(frequency, 48000u * 8);
  UINT64 position = 1, qpc = 0;
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, 0u);
  ASSERT_EQ(r.client->Start(), S_OK);
  ASSERT_EQ(WaitForSingleObject(r.event, 100), WAIT_OBJECT_0);
  const std::int64_t tick = time_.now();
  EXPECT_LT(tick - platform::SimulatedTime::kStartHns, 100'000);  // 480 frames at 48048 Hz
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  // Positions are bytes of 8-byte frames; at the first tick none has played yet.
  EXPECT_EQ(position / 8, 0u);
  EXPECT_EQ(static_cast<std::int64_t>(qpc), tick);
  Sleep(5);
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  // 9 ms after the tick the next read is 0.009 × 48048 = 432.4, truncated to 432.
  EXPECT_EQ(position / 8, 240u);  // 5 ms x 48048 Hz, truncated
  Sleep(4);
  UINT64 later = 0;
  ASSERT_EQ(clock->GetPosition(&later, &qpc), S_OK);
  EXPECT_EQ(later / 8, 432u);
  // About 14 ms after the first tick the second period (frames 480..959) is playing.
  Sleep(5);  // past the next tick: the second period is playing
  ASSERT_EQ(clock->GetPosition(&later, &qpc), S_OK);
  EXPECT_GT(later / 8, 480u);
  EXPECT_LT(later / 8, 960u);
  // Stopped, the position stays where it was and starts from there again.
  ASSERT_EQ(r.client->Stop(), S_OK);
  UINT64 stopped = 0;
  ASSERT_EQ(clock->GetPosition(&stopped, &qpc), S_OK);
  EXPECT_EQ(stopped, later);
  // Thirty stopped milliseconds leave the position where Stop froze it.
  Sleep(30);
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, stopped);
  // Refilling to a full buffer keeps the restarted stream from running dry while the position is
  // checked.
  write_frames(r, r.buffer - padding(r.client.get()), 0.0f);
  ResetEvent(r.event);  // the tick before the stop left it set
  ASSERT_EQ(r.client->Start(), S_OK);
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, stopped);
  ASSERT_EQ(WaitForSingleObject(r.event, 100), WAIT_OBJECT_0);
  Sleep(2);
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  EXPECT_GT(position, stopped);
  ASSERT_EQ(r.client->Stop(), S_OK);
  // Reset after Stop returns the position to zero.
  ASSERT_EQ(r.client->Reset(), S_OK);
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, 0u);
}

// Without a render stream the engine does not run, so the started loopback stream gets no packets
// for 100 ms.
TEST_F(SimAudio, LoopbackPacketsOnlyWhileTheEngineRunsAndCarryWhatWasPlayed) {
  build();
  Loopback lb;
  ASSERT_NO_FATAL_FAILURE(open_loopback(lb, L"{virtual}"));
  ASSERT_EQ(lb.client->Start(), S_OK);
  Sleep(100);
  UINT32 next = 1;
  ASSERT_EQ(lb.capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
  EXPECT_FALSE(system_->engine_running(L"{virtual}"));

  Render keepalive;
  // The keepalive stream starts the engine on {virtual}; what it plays is added to the source in
  // the loopback packets.
  open_render(keepalive, L"{virtual}");
  write_frames(keepalive, keepalive.buffer, 0.125f);  // played into the endpoint with the source
  ASSERT_EQ(keepalive.client->Start(), S_OK);
  Sleep(20);
  ASSERT_EQ(lb.capture->GetNextPacketSize(&next), S_OK);
  ASSERT_EQ(next, 480u);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 position = 9, qpc = 0;
  ASSERT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, &qpc), S_OK);
  EXPECT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, &qpc), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(frames, 480u);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(flags, 0u);
  // The loopback was started at kStartHns and the engine only after the first 100 ms sleep, so the
  // first frame's time is kStartHns + 1'000'000 (100 ms in 100-ns units).
  EXPECT_EQ(static_cast<std::int64_t>(qpc),
            platform::SimulatedTime::kStartHns + 1'000'000);  // first frame's time
  const auto* samples = reinterpret_cast<const float*>(data);
  EXPECT_FLOAT_EQ(samples[7 * 2], 0.625f);  // impulse marker at device frame 7 plus the render
  EXPECT_FLOAT_EQ(samples[8 * 2], 0.125f);
  // The release must be 0 or the packet's 480 frames; 3 is neither.
  EXPECT_EQ(lb.capture->ReleaseBuffer(3), AUDCLNT_E_INVALID_SIZE);
  ASSERT_EQ(lb.capture->ReleaseBuffer(frames), S_OK);
  ASSERT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, &qpc), S_OK);
  EXPECT_EQ(position, 480u);
  EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(data)[0], 0.125f);  // no marker in 480..959
  ASSERT_EQ(lb.capture->ReleaseBuffer(frames), S_OK);

  ASSERT_EQ(keepalive.client->Stop(), S_OK);
  Sleep(50);
  ASSERT_EQ(lb.capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
}

// The capture buffer holds two 480-frame packets; with ticks at 10, 20, 30 and 40 ms the packets
// of device frames 960 and 1440 are lost, and the tick at 50 ms brings frame 1920 (4 × 480) with
// the discontinuity flag.
TEST_F(SimAudio, SilentPacketsAreFlaggedAndAnOverflowMarksADiscontinuity) {
  sim::EndpointSpec quiet = virtual_input();
  quiet.source.kind = sim::SourceKind::Silence;
  build(sim::Builder().endpoint(quiet));
  Loopback lb;
  ASSERT_NO_FATAL_FAILURE(open_loopback(lb, L"{virtual}"));
  UINT32 capacity = 0;
  ASSERT_EQ(lb.client->GetBufferSize(&capacity), S_OK);
  ASSERT_EQ(capacity, 960u);
  ASSERT_EQ(lb.client->Start(), S_OK);
  Render keepalive;
  open_render(keepalive, L"{virtual}");
  ASSERT_EQ(keepalive.client->Start(), S_OK);
  // The keepalive stream wrote nothing, so with a silent source every packet carries the silent
  // flag.
  Sleep(45);  // four ticks: two packets fit, two are lost
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 position = 0, qpc = 0;
  std::vector<std::pair<UINT64, DWORD>> seen;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, &qpc), S_OK);
    seen.emplace_back(position, flags);
    lb.capture->ReleaseBuffer(frames);
  }
  EXPECT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, &qpc), AUDCLNT_S_BUFFER_EMPTY);
  Sleep(10);
  ASSERT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, &qpc), S_OK);
  seen.emplace_back(position, flags);
  lb.capture->ReleaseBuffer(frames);
  Sleep(10);
  ASSERT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, &qpc), S_OK);
  seen.emplace_back(position, flags);
  const std::vector<std::pair<UINT64, DWORD>> expected = {
      {0, AUDCLNT_BUFFERFLAGS_SILENT},
      {480, AUDCLNT_BUFFERFLAGS_SILENT},
      {4 * 480, AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY},
      {5 * 480, AUDCLNT_BUFFERFLAGS_SILENT}};
  EXPECT_EQ(seen, expected);
}

// Counting packets from 1, every third one (3 and 6) gets the timestamp error flag.
TEST_F(SimAudio, EveryNthPacketCarriesTheTimestampErrorFlag) {
  sim::EndpointSpec flaky = virtual_input();
  flaky.timestamp_error_every = 3;
  build(sim::Builder().endpoint(flaky));
  Loopback lb;
  ASSERT_NO_FATAL_FAILURE(open_loopback(lb, L"{virtual}"));
  ASSERT_EQ(lb.client->Start(), S_OK);
  Render keepalive;
  open_render(keepalive, L"{virtual}");
  ASSERT_EQ(keepalive.client->Start(), S_OK);
  std::vector<bool> errors;
  for (int i = 0; i < 6; ++i) {
    // Waiting on the keepalive's event paces the loop at one tick, so each GetBuffer takes exactly
    // the packet of that tick.
    ASSERT_EQ(WaitForSingleObject(keepalive.event, 100), WAIT_OBJECT_0);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    errors.push_back((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0);
    lb.capture->ReleaseBuffer(frames);
  }
  EXPECT_EQ(errors, (std::vector<bool>{false, false, true, false, false, true}));
}

TEST_F(SimAudio, EnginePeriodFollowsMinimumPeriodStreams) {
  build();
  ComPtr<IAudioClient> plain = client(L"{speakers}");
  ComPtr<IAudioClient3> none;
  // An endpoint without IAudioClient3 refuses it both through QueryInterface on a client and
  // through Activate.
  EXPECT_EQ(plain->QueryInterface(IID_IAudioClient3, none.put_void()), E_NOINTERFACE);
  EXPECT_EQ(
      device(L"{speakers}")->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, none.put_void()),
      E_NOINTERFACE);

  ComPtr<IAudioClient3> hold;
  ASSERT_EQ(device(L"{virtual}")->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, hold.put_void()),
            S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(hold->GetMixFormat(&mix), S_OK);
  UINT32 def = 0, fundamental = 0, min = 0, max = 0;
  ASSERT_EQ(hold->GetSharedModeEnginePeriod(mix, &def, &fundamental, &min, &max), S_OK);
  EXPECT_EQ(def, 480u);
  EXPECT_EQ(min, 128u);
  EXPECT_EQ(system_->engine_period(L"{virtual}"), 480u);
  // 130 frames is refused while the minimum of 128 is taken; the held stream then sets the engine
  // period for the whole endpoint.
  EXPECT_EQ(hold->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 130, mix, nullptr),
            E_INVALIDARG);
  ASSERT_EQ(hold->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, min, mix, nullptr),
            S_OK);
  EXPECT_EQ(system_->engine_period(L"{virtual}"), 128u);
  UINT32 current = 0;
  WAVEFORMATEX* current_format = nullptr;
  ASSERT_EQ(hold->GetCurrentSharedModeEnginePeriod(&current_format, &current), S_OK);
  EXPECT_EQ(current, 128u);
  CoTaskMemFree(current_format);

  ComPtr<IAudioClient3> other;
  ASSERT_EQ(
      device(L"{virtual}")->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, other.put_void()),
      S_OK);
  // While one stream holds the engine at 128 frames, another asking a different period is refused
  // with the periodicity locked.
  EXPECT_EQ(other->InitializeSharedAudioStream(0, 160, mix, nullptr),
            AUDCLNT_E_ENGINE_PERIODICITY_LOCKED);
  ComPtr<IAudioClient> legacy = client(L"{virtual}");
  ASSERT_EQ(legacy->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, mix, nullptr), S_OK);
  UINT32 legacy_buffer = 0;
  legacy->GetBufferSize(&legacy_buffer);
  // A plain IAudioClient stream gets two engine periods of the held period: 2 × 128 = 256 frames.
  EXPECT_EQ(legacy_buffer, 256u);  // two engine periods at the held period
  // Releasing the holding stream returns the engine to its default 480 frames.
  hold.reset();
  EXPECT_EQ(system_->engine_period(L"{virtual}"), 480u);
  CoTaskMemFree(mix);
}

// A driver's smallest shared buffer when it is more than two periods; a larger request
// still gets what it asks.
TEST_F(SimAudio, ASmallestBufferAboveTwoPeriodsIsGiven) {
  // 2400 frames is above the 960 two periods would give, so a default request gets 2400.
  sim::EndpointSpec roomy = speakers();
  roomy.min_buffer = 2400;
  build(sim::Builder().endpoint(virtual_input()).endpoint(roomy));
  Render r;
  open_render(r, L"{speakers}");
  EXPECT_EQ(r.buffer, 2400u);
  ComPtr<IAudioClient> asked = client(L"{speakers}");
  const auto f = float_format(48000, 2, 3);
  // A requested duration of 1'000'000 units (100 ms) is 4800 frames at 48 kHz, larger than the
  // minimum, so it is granted.
  ASSERT_EQ(asked->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1'000'000, 0, &f.Format, nullptr), S_OK);
  UINT32 frames = 0;
  ASSERT_EQ(asked->GetBufferSize(&frames), S_OK);
  EXPECT_EQ(frames, 4800u);
  // The virtual endpoint has no minimum set and keeps the two-period 960.
  ComPtr<IAudioClient> plain = client(L"{virtual}");
  ASSERT_EQ(plain->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &f.Format, nullptr), S_OK);
  ASSERT_EQ(plain->GetBufferSize(&frames), S_OK);
  EXPECT_EQ(frames, 960u);
}

TEST_F(SimAudio, FailureInjectionByCallCountAndWindowWithDelays) {
  // nth = 2 fails only the second Start on speakers; the third, after the failure, succeeds again.
  sim::FailureRule second_start;
  second_start.method = "IAudioClient::Start";
  second_start.endpoint = L"{speakers}";
  second_start.nth = 2;
  second_start.result = AUDCLNT_E_DEVICE_INVALIDATED;
  sim::FailureRule window;
  window.method = "IAudioClient::GetCurrentPadding";
  // nth = 0 with a window fails every GetCurrentPadding from 100 ms until 200 ms: calls at 100 ms
  // fail, the one at 200 ms succeeds.
  window.nth = 0;
  window.from_ms = 100;
  window.to_ms = 200;
  window.result = E_OUTOFMEMORY;
  sim::FailureRule slow;
  slow.method = "IMMDevice::Activate";
  slow.endpoint = L"{virtual}";
  slow.result = S_OK;
  // The delayed call still succeeds but costs 3500 simulated ms, which is 35'000'000 units, and
  // creates the mark file when it runs.
  slow.delay_ms = 3500;
  // The process id keeps concurrent runs of this program from sharing one mark file.
  const std::filesystem::path mark =
      std::filesystem::temp_directory_path() /
      ("corvane-sim-mark-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove(mark);
  slow.mark = mark.string();
  sim::FailureRule mmcss;
  mmcss.method = "AvSetMmThreadCharacteristicsW";
  // A Win32 error given as an HRESULT makes the call return null and leaves that error for
  // GetLastError.
  mmcss.result = hresult_from_win32(ERROR_INVALID_PARAMETER);
  build(sim::Builder()
            .endpoint(virtual_input())
            .endpoint(speakers())
            .fail(second_start)
            .fail(window)
            .fail(slow)
            .fail(mmcss)
            .trace(true));

  Render r;
  open_render(r, L"{speakers}");
  EXPECT_EQ(r.client->Start(), S_OK);
  EXPECT_EQ(r.client->Stop(), S_OK);
  EXPECT_EQ(r.client->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(r.client->Start(), S_OK);
  UINT32 p = 0;
  EXPECT_EQ(r.client->GetCurrentPadding(&p), S_OK);
  Sleep(100);
  EXPECT_EQ(r.client->GetCurrentPadding(&p), E_OUTOFMEMORY);
  EXPECT_EQ(r.client->GetCurrentPadding(&p), E_OUTOFMEMORY);
  Sleep(100);
  EXPECT_EQ(r.client->GetCurrentPadding(&p), S_OK);

  const std::int64_t before = time_.now();
  EXPECT_FALSE(std::filesystem::exists(mark));
  ComPtr<IAudioClient> late = client(L"{virtual}");
  EXPECT_TRUE(late);
  EXPECT_EQ(time_.now() - before, 35'000'000);
  EXPECT_TRUE(std::filesystem::exists(mark));
  std::filesystem::remove(mark);
  DWORD task = 0;
  EXPECT_EQ(AvSetMmThreadCharacteristicsW(L"Pro Audio", &task), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  std::vector<std::string> starts;
  for (const auto& t : system_->trace()) {
    if (t.method == "IAudioClient::Start") starts.push_back(t.to_string());
  }
  // All three Start calls are traced; the second shows the injected code, which is
  // AUDCLNT_E_DEVICE_INVALIDATED.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_NE(starts[1].find("{speakers} IAudioClient::Start -> 0x88890004"), std::string::npos);
}

// The default render device follows the schedule: {virtual} from 0 ms, {speakers} from 1000 ms and
// none from 2000 ms, where the empty id makes GetDefaultAudioEndpoint fail.
TEST_F(SimAudio, DefaultDeviceScheduleAndVolumeQuantisation) {
  sim::EndpointSpec out = speakers();
  out.volume_step = 0.02f;
  build(sim::Builder()
            .endpoint(virtual_input())
            .endpoint(out)
            .default_device(0, L"{virtual}")
            .default_device(1000, L"{speakers}")
            .default_device(2000, L""));
  ComPtr<IMMDeviceEnumerator> en;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             en.put_void()),
            S_OK);
  EXPECT_EQ(default_id(), L"{virtual}");
  Sleep(1000);
  EXPECT_EQ(default_id(), L"{speakers}");
  Sleep(1000);
  EXPECT_EQ(default_id(), L"error");
  ComPtr<IMMDevice> missing;
  EXPECT_EQ(en->GetDevice(L"{nowhere}", missing.put()), E_NOTFOUND);

  ComPtr<IAudioEndpointVolume> volume;
  ASSERT_EQ(device(L"{speakers}")
                ->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.put_void()),
            S_OK);
  // With steps of 0.02, 0.301 is 15.05 steps and comes back as 15 steps, 0.3.
  ASSERT_EQ(volume->SetMasterVolumeLevelScalar(0.301f, nullptr), S_OK);
  float level = 0;
  ASSERT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  EXPECT_FLOAT_EQ(level, 0.3f);
  EXPECT_EQ(volume->SetMasterVolumeLevelScalar(1.5f, nullptr), E_INVALIDARG);
  EXPECT_EQ(volume->SetMute(TRUE, nullptr), S_OK);
  // Muting an already muted endpoint reports S_FALSE, no change.
  EXPECT_EQ(volume->SetMute(TRUE, nullptr), S_FALSE);
  BOOL muted = FALSE;
  volume->GetMute(&muted);
  EXPECT_TRUE(muted);
  // A level set from the system side with muted false also clears the mute the client set.
  system_->set_volume(L"{speakers}", 0.5f, false);
  volume->GetMute(&muted);
  EXPECT_FALSE(muted);
}

// With no system built and no scenario in the environment the enumerator class does not exist; the
// variable must be unset because the child-process tests use it to install a scenario.
TEST(SimAudioFactory, WithoutASystemEnumerationFailsWithClassNotRegistered) {
  ASSERT_EQ(std::getenv("CORVANE_AUDIO_SCENARIO"), nullptr);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             &out),
            REGDB_E_CLASSNOTREG);
  // The out pointer is cleared on failure even though it held a non-null value before.
  EXPECT_EQ(out, nullptr);
}

TEST(SimAudioScenario, ParsesEveryDirectiveAndNamesABadLine) {
  const std::string text =
      "# two endpoints\n"
      "seed 9\n"
      "trace releases\n"
      "endpoint id=In rate=44100 channels=1 mask=4 extensible=0 min_period=96 client3=1 ppm=-20 "
      "source=sine\n"
      "endpoint id=Out volume=0.5 muted=1\n"
      "default at_ms=0 id=Out\n"
      "fail method=IAudioClient::Start endpoint=Out nth=1 hr=0x88890004\n"
      "trace_file path=/tmp/none\n"
      "sink_file endpoint=Out path=/tmp/none.f32\n";
  sim::Builder b;
  sim::ScenarioOutputs outputs;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario(text, b, outputs, error)) << error;
  // trace_file and sink_file lines go to the outputs, not the builder, so the caller writes the
  // files after the run.
  EXPECT_EQ(outputs.trace_file, "/tmp/none");
  ASSERT_EQ(outputs.sink_files.size(), 1u);
  EXPECT_EQ(outputs.sink_files[0].first, L"Out");
  auto system = b.build();
  EXPECT_FLOAT_EQ(system->volume(L"Out"), 0.5f);
  EXPECT_TRUE(system->muted(L"Out"));

  struct Bad {
    const char* text;
    const char* message;
  };
  for (const Bad& bad :
       {Bad{"seed x\n", "scenario line 1: seed needs one number"},
        Bad{"\nendpoint rate=48000\n", "scenario line 2: endpoint needs id="},
        Bad{"endpoint id=A rate=fast\n", "scenario line 1: bad value for rate"},
        Bad{"endpoint id=A source=pink\n", "scenario line 1: bad value for source"},
        Bad{"volume 3\n", "scenario line 1: unknown directive volume"}}) {
    sim::Builder nb;
    std::string e;
    EXPECT_FALSE(sim::parse_scenario(bad.text, nb, outputs, e));
    EXPECT_EQ(e, bad.message);
  }
}

// The clock line sets the stand-in kernel's counter frequency while the system is installed:
// QueryPerformanceCounter counts at it on the simulated clock, while the playback clock's
// counter timestamps stay in 100-ns units, as Windows gives them (the count at that time,
// converted). Uninstalled, 10 MHz again.
TEST_F(SimAudio, TheClockLineSetsTheCounterFrequencyAndCoreAudioKeepsItsUnits) {
  // Two counter rates, one below and one above the default 10 MHz, each checked on a freshly built
  // system.
  for (const std::int64_t hz : {std::int64_t{3'579'545}, std::int64_t{24'000'000}}) {
    SCOPED_TRACE(hz);
    sim::Builder b;
    sim::ScenarioOutputs outputs;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario("clock counter_hz=" + std::to_string(hz) +
                                        "\nendpoint id={speakers} client3=0\n",
                                    b, outputs, error))
        << error;
    build(b);
    std::int64_t frequency = 0, count = 0;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency, hz);
    Render r;
    open_render(r, L"{speakers}");
    write_frames(r, r.buffer, 0.0f);
    ComPtr<IAudioClock> clock;
    ASSERT_EQ(r.client->GetService(IID_IAudioClock, clock.put_void()), S_OK);
    ASSERT_EQ(r.client->Start(), S_OK);
    Sleep(25);
    UINT64 position = 0, qpc = 0;
    ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
    ASSERT_TRUE(QueryPerformanceCounter(&count));
    const std::int64_t now = time_.now();
    // The count is the exact product, truncated; the timestamp is in 100-ns units and is
    // what the count at the same time converts to.
    const double expected = static_cast<double>(now) * static_cast<double>(hz) / 1e7;
    EXPECT_LE(static_cast<double>(count), expected);
    // At 24 MHz and now = 10'000'250'000 the exact product is 24'000'600'000 counts, and the
    // returned count must lie within one count below it.
    EXPECT_GT(static_cast<double>(count), expected - 1.0);
    const std::int64_t back = platform::counts_to_hns(count, hz);
    EXPECT_EQ(static_cast<std::int64_t>(qpc), back);
    EXPECT_LE(back, now);
    // The converted timestamp is at most one counter period behind now: 10'000'000 / 3'579'545 is
    // 2 in integers, so at most 3 units back at that rate.
    EXPECT_GE(back, now - 10'000'000 / hz - 1);
    Sleep(1000);
    std::int64_t later = 0;
    ASSERT_TRUE(QueryPerformanceCounter(&later));
    // One simulated second advances the counter by hz counts, within one count of rounding.
    EXPECT_NEAR(static_cast<double>(later - count), static_cast<double>(hz), 1.0);
    // Uninstalling restores the 10 MHz counter, whose count then equals the simulated time in
    // 100-ns units.
    sim::AudioSystem::uninstall();
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency, 10'000'000);
    ASSERT_TRUE(QueryPerformanceCounter(&count));
    EXPECT_EQ(count, time_.now());
  }

  struct Bad {
    const char* text;
    const char* message;
  };
  // The accepted range is 1'000'000 to 10'000'000'000 Hz; a bare number, a missing key or any
  // other key on the line gets the same message.
  const char* needs = "scenario line 1: clock needs counter_hz= (1000000..10000000000)";
  for (const Bad& bad : {Bad{"clock counter_hz=999999\n", needs},
                         Bad{"clock counter_hz=10000000001\n", needs},
                         Bad{"clock counter_hz=fast\n", needs}, Bad{"clock 24000000\n", needs},
                         Bad{"clock\n", needs},
                         Bad{"clock counter_hz=24000000 ppm=3\n", needs}}) {
    SCOPED_TRACE(bad.text);
    sim::Builder nb;
    sim::ScenarioOutputs outputs;
    std::string e;
    EXPECT_FALSE(sim::parse_scenario(bad.text, nb, outputs, e));
    EXPECT_EQ(e, bad.message);
  }
}

namespace {
// In a child process: a render stream on a scenario endpoint, initialised.
void open_scenario_stream(const wchar_t* id, ComPtr<IAudioClient>& c) {
  ComPtr<IMMDeviceEnumerator> en;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             en.put_void()),
            S_OK);
  ComPtr<IMMDevice> d;
  ASSERT_EQ(en->GetDevice(id, d.put()), S_OK);
  ASSERT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, c.put_void()), S_OK);
  const auto f = float_format(48000, 2, 3);
  ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &f.Format, nullptr), S_OK);
}

// Runs one child test of this program on a scenario file; its wait status in status. The
// child tests are disabled, so that the program's own run neither runs nor skips them.
void run_child(const std::string& test, const std::string& scenario, int& status) {
  const std::string filter = "--gtest_filter=SimAudioScenarioProcess.DISABLED_" + test;
  const pid_t child = ::fork();
  // _exit(127) in the child after a failed execl ends the forked copy without running the parent's
  // exit handlers or tests.
  if (child == 0) {
    ::setenv("CORVANE_AUDIO_SCENARIO", scenario.c_str(), 1);
    ::execl("/proc/self/exe", "child", filter.c_str(), "--gtest_also_run_disabled_tests",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // waitpid's status lets the caller tell a clean exit from a signal.
  ASSERT_EQ(::waitpid(child, &status, 0), child) << std::strerror(errno);
}
}  // namespace

// Run in a child process with CORVANE_AUDIO_SCENARIO set (see the next test), only there.
TEST(SimAudioScenarioProcess, DISABLED_ChildFindsTheScenarioEndpoints) {
  ComPtr<IAudioClient> c;
  ASSERT_NO_FATAL_FAILURE(open_scenario_stream(L"ScenarioOut", c));
  // The Start failure comes from the fail line the parent test writes into the scenario.
  EXPECT_EQ(c->Start(), AUDCLNT_E_DEVICE_INVALIDATED);  // injected by the scenario
}

TEST(SimAudioScenarioProcess, AnotherProcessRunsOnTheScenarioFile) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("corvane-scenario-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string scenario = dir + "/run.scenario";
  const std::string trace = dir + "/run.trace";
  // The trace_file line makes the child write its trace when it ends, which is the only way its
  // calls reach the parent.
  const std::string text =
      "endpoint id=ScenarioOut\nfail method=IAudioClient::Start hr=0x88890004\ntrace_file path=" +
      trace + "\n";
  ASSERT_TRUE(platform::write_file_truncate(scenario, text.data(), text.size()));
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(run_child("ChildFindsTheScenarioEndpoints", scenario, status));
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::uint8_t> bytes;
  // The trace is read after the child exited, so all of it has been written.
  ASSERT_TRUE(platform::read_file(trace, 1 << 20, bytes));
  const std::string written(bytes.begin(), bytes.end());
  EXPECT_NE(written.find("ScenarioOut IAudioClient::Start -> 0x88890004"), std::string::npos)
      << written;
  std::filesystem::remove_all(dir);
}

// Two runs with seed 5 must match call for call and sample for sample; seed 6 must change the
// trace, showing the seed reaches the interleaving.
TEST(SimAudioDeterminism, AMinuteOfTwoEndpointsRunsTheSameForTheSameSeed) {
  const sim::TwoEndpointRun a = sim::run_two_endpoints(5, 60'000);
  const sim::TwoEndpointRun b = sim::run_two_endpoints(5, 60'000);
  const sim::TwoEndpointRun c = sim::run_two_endpoints(6, 60'000);
  // 60 s is 600'000'000 units; the run may end at most 100'000 units (one 10 ms period) later.
  EXPECT_GE(a.elapsed_hns, 600'000'000);
  EXPECT_LE(a.elapsed_hns, 600'100'000);
  EXPECT_EQ(a.glitches, 0u);
  EXPECT_GT(a.trace.size(), 50'000u);
  // About 60 s of frames at 48,080 Hz on the virtual input's clock.
  EXPECT_NEAR(static_cast<double>(a.sink.size()) / 2.0, 60.0 * 48000.0 * (1 + 80e-6), 960.0);
  EXPECT_EQ(a.trace, b.trace);
  EXPECT_EQ(a.sink, b.sink);
  EXPECT_NE(a.trace, c.trace);
}

namespace {

// A keepalive render stream plus a loopback stream on the impulse endpoint, the loopback
// with a buffer of `buffer_hns`.
class SimCapture : public SimAudio {
 protected:
  Render keep;
  Loopback lb;
  HANDLE lb_event = nullptr;
  void TearDown() override {
    if (lb_event != nullptr) CloseHandle(lb_event);
    SimAudio::TearDown();
  }
  // The keepalive stream writes nothing, so it runs dry each tick but keeps the engine running;
  // buffer_hns of 0 gives the loopback two periods.
  void start(sim::Builder b, REFERENCE_TIME buffer_hns = 0) {
    build(std::move(b));
    lb.client = client(L"{virtual}");
    const auto f = float_format(48000, 2, 3);
    ASSERT_EQ(
        lb.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                              AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                              buffer_hns, 0, &f.Format, nullptr),
        S_OK);
    lb_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(lb.client->SetEventHandle(lb_event), S_OK);
    ASSERT_EQ(lb.client->GetService(IID_IAudioCaptureClient, lb.capture.put_void()), S_OK);
    ASSERT_EQ(lb.client->Start(), S_OK);
    open_render(keep, L"{virtual}");
    ASSERT_EQ(keep.client->Start(), S_OK);
  }
  struct Got {
    UINT64 position;
    DWORD flags;
    bool operator==(const Got&) const = default;
  };
  // Every packet delivered so far.
  std::vector<Got> drain() {
    std::vector<Got> got;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0;
    while (lb.capture->GetBuffer(&data, &frames, &flags, &position, nullptr) == S_OK) {
      got.push_back(Got{position, flags});
      lb.capture->ReleaseBuffer(frames);
    }
    return got;
  }
};

// With a silent source every loopback packet is flagged silent, which the expected flags below
// include.
sim::EndpointSpec quiet_input() {
  sim::EndpointSpec e = virtual_input();
  e.source.kind = sim::SourceKind::Silence;
  return e;
}

}  // namespace

class SimAudioClockOffset : public SimAudio, public ::testing::WithParamInterface<double> {};

// The realistic clock adds wander and tick jitter to the offset, so device frames and tick spacing
// are checked against ranges rather than exact values.
TEST_P(SimAudioClockOffset, ToTheWindowEdgeAndBeyondRunsWithRealisticJitter) {
  const double ppm = GetParam();
  sim::EndpointSpec e = speakers();
  e.clock = sim::ClockSpec::realistic(ppm);
  build(sim::Builder().endpoint(e).record_sink(true));
  {
    Render r;
    open_render(r, L"{speakers}");
    ASSERT_EQ(r.client->Start(), S_OK);
    Sleep(10'000);
    // At 2000 ppm ten seconds are 480960 frames; one period of slack allows for where the last
    // tick falls.
    const double expected = 10.0 * 48000.0 * (1.0 + ppm * 1e-6);
    EXPECT_NEAR(static_cast<double>(system_->device_frames(L"{speakers}")), expected, 480.0);
    const auto ticks = system_->sink_ticks(L"{speakers}");
    // At 2000 ppm the nominal spacing is 480 × 1e7 / 48096 ≈ 99800 units; each measured gap is
    // compared with it.
    const double nominal = 480.0 * 1e7 / (48000.0 * (1.0 + ppm * 1e-6));
    double worst = 0.0;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      worst = std::max(
          worst,
          std::abs(static_cast<double>(ticks[i].time_hns - ticks[i - 1].time_hns) - nominal));
    }
    EXPECT_GT(worst, 1000.0);  // jitter is there: more than 100 us
    // A gap is the difference of two jittered tick times, so it can be off by twice the tick
    // jitter; × 10 turns microseconds into 100-ns units.
    EXPECT_LE(worst, 2.0 * sim::kRealisticTickJitterUs * 10.0 + 2.0);
    // The stream stops and leaves its scope before the fixture's system is torn down.
    ASSERT_EQ(r.client->Stop(), S_OK);
  }  // the stream goes before its system
}
INSTANTIATE_TEST_SUITE_P(SimAudio, SimAudioClockOffset,
                         ::testing::Values(2000.0, -2000.0, 2500.0, 5000.0, -5000.0),
                         [](const ::testing::TestParamInfo<double>& offset) {
                           const double ppm = offset.param;
                           // Names such as plus_2000_ppm and minus_5000_ppm, since a test name
                           // cannot hold a sign or a decimal point.
                           return (ppm < 0 ? "minus_" : "plus_") +
                                  std::to_string(static_cast<int>(std::abs(ppm))) + "_ppm";
                         });

TEST_F(SimCapture, AnEngineStallFreezesTheEndpointAndALoopbackStallOverflowsTheCapture) {
  sim::Stall engine{L"{virtual}", sim::StallKind::Engine, 30, 80};
  sim::Stall loopback{L"{virtual}", sim::StallKind::Loopback, 100, 150};
  ASSERT_NO_FATAL_FAILURE(
      start(sim::Builder().endpoint(quiet_input()).stall(engine).stall(loopback)));
  // A full render buffer makes the frozen padding a real queue that would shrink if any tick ran.
  write_frames(keep, keep.buffer - padding(keep.client.get()), 0.0f);
  Sleep(35);  // ticks at 10, 20; the one due at 30 waits for 80
  const std::uint64_t frozen = system_->device_frames(L"{virtual}");
  const UINT32 frozen_padding = padding(keep.client.get());
  // Ticks at 10 and 20 ms have played 2 × 480 frames; the one due at 30 waits until the stall ends
  // at 80.
  EXPECT_EQ(frozen, 2u * 480);
  Sleep(40);
  EXPECT_EQ(system_->device_frames(L"{virtual}"), frozen);
  EXPECT_EQ(padding(keep.client.get()), frozen_padding);
  EXPECT_EQ(drain().size(), 2u);
  Sleep(10);  // 85 ms: the tick at 80 ran
  EXPECT_EQ(system_->device_frames(L"{virtual}"), 3u * 480);
  // The packet of the tick at 80 ms carries device frames 960..1439.
  EXPECT_EQ(drain().size(), 1u);

  // Packets by tick: 10 → frame 0, 20 → 480, 80 → 960, 90 → 1440, 100 → 1920, 110 → 2400, 120..150
  // → 2880..4320, 160 → 4800.
  Sleep(20);  // 105 ms: ticks at 90, 100; the one at 100 is held
  drain();
  // Cleared so the zero-timeout wait below sees only signals from after the drain.
  ResetEvent(lb_event);
  const std::uint64_t before = system_->device_frames(L"{virtual}");
  Sleep(40);  // ticks at 110..140 run, nothing is delivered
  EXPECT_EQ(system_->device_frames(L"{virtual}"), before + 4 * 480);
  UINT32 next = 1;
  ASSERT_EQ(lb.capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(padding(lb.client.get()), 0u);
  EXPECT_EQ(WaitForSingleObject(lb_event, 0), WAIT_TIMEOUT);
  // Packets at 10, 20, 80, 90 were taken; the capture buffer (two periods) kept those of
  // 100 and 110, lost 120 to 150 (the buffer was still full at 150) and marks the next.
  ASSERT_EQ(WaitForSingleObject(lb_event, 20), WAIT_OBJECT_0);
  EXPECT_EQ(drain(), (std::vector<Got>{{4 * 480, AUDCLNT_BUFFERFLAGS_SILENT},
                                       {5 * 480, AUDCLNT_BUFFERFLAGS_SILENT}}));
  Sleep(10);
  // The next packet after the lost ones is that of the tick at 160 ms, frame 10 × 480 = 4800.
  EXPECT_EQ(drain(), (std::vector<Got>{{10 * 480, AUDCLNT_BUFFERFLAGS_SILENT |
                                                      AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY}}));
}

TEST_F(SimCapture, BurstsDeliverSeveralPeriodsInOneWake) {
  // Wakes 1 and 2 normal, then a burst of three ticks, repeating; from 100 ms on all normal.
  sim::Burst b{L"{virtual}", 3, 3, 0, 100};
  // A 2'000'000-unit buffer is 200 ms, 9600 frames, so a burst of three 480-frame packets fits
  // without overflow.
  ASSERT_NO_FATAL_FAILURE(start(sim::Builder().endpoint(quiet_input()).burst(b), 2'000'000));
  std::vector<std::size_t> per_wake;
  while (per_wake.size() < 8) {
    ASSERT_EQ(WaitForSingleObject(lb_event, 100), WAIT_OBJECT_0);
    per_wake.push_back(drain().size());
  }
  // Each wake delivers one packet except every third, which delivers three; eight wakes cover two
  // full cycles and the start of a third.
  EXPECT_EQ(per_wake, (std::vector<std::size_t>{1, 1, 3, 1, 1, 3, 1, 1}));
}

TEST_F(SimCapture, ChosenPacketsCarryTheirFlags) {
  // Packets are counted from 1: packet 2 and 4 get the timestamp error flag, packets 4 and 5 the
  // discontinuity, so packet 4 carries both.
  sim::PacketMark errors{L"{virtual}", {2, 4}, AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR};
  sim::PacketMark gap{L"{virtual}", {4, 5}, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY};
  ASSERT_NO_FATAL_FAILURE(
      start(sim::Builder().endpoint(quiet_input()).mark_packets(errors).mark_packets(gap)));
  std::vector<DWORD> flags;
  while (flags.size() < 6) {
    ASSERT_EQ(WaitForSingleObject(lb_event, 100), WAIT_OBJECT_0);
    // The silent flag is masked out since every packet of the quiet source has it.
    for (const Got& g : drain()) flags.push_back(g.flags & ~AUDCLNT_BUFFERFLAGS_SILENT);
  }
  EXPECT_EQ(flags, (std::vector<DWORD>{
                       0, AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 0,
                       AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY,
                       AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0}));
}

TEST_F(SimAudio, SourceSwitchesAtItsTimeAndTheTickLogShowsEveryTake) {
  sim::EndpointSpec out = speakers();
  sim::SourceSpec marks;
  marks.kind = sim::SourceKind::Impulses;
  marks.impulse_interval = 480;
  marks.amplitude = 0.5;
  // The source becomes impulses every 480 frames at 25 ms, so the first tick after that, at 30 ms,
  // starts with a marker at device frame 960.
  build(sim::Builder().endpoint(out).source_at(25, L"{speakers}", marks).record_sink(true));
  Render a, b;
  open_render(a, L"{speakers}");
  open_render(b, L"{speakers}");
  write_frames(a, 960, 0.0f);
  write_frames(b, 500, 0.0f);
  ASSERT_EQ(a.client->Start(), S_OK);
  ASSERT_EQ(b.client->Start(), S_OK);
  Sleep(35);
  const auto sink = system_->sink(L"{speakers}");
  ASSERT_EQ(sink.size(), 3u * 480 * 2);
  EXPECT_FLOAT_EQ(sink[2 * 480 * 2 - 2], 0.0f);  // the tick at 20 ms: silence
  EXPECT_FLOAT_EQ(sink[2 * 480 * 2], 0.5f);      // the tick at 30 ms: frame 960 is a marker
  EXPECT_FLOAT_EQ(sink[2 * 480 * 2 + 1], 0.5f);
  EXPECT_FLOAT_EQ(sink[(2 * 480 + 1) * 2], 0.0f);
  // Each line gives device frame, tick time, frames in the tick, missing frames and each stream's
  // take; the second tick misses 480 − 20 = 460 of stream 2, the third 2 × 480 = 960.
  EXPECT_EQ(system_->tick_log(L"{speakers}"),
            "0 10000100000 480 0 1:480 2:480\n"
            "480 10000200000 480 460 1:480 2:20\n"
            "960 10000300000 480 960 1:0 2:0\n");
}

// render_nth picks the render stream on the endpoint by opening order, 1 for hold and 2 for mine;
// nth 0 applies the rule to every matching call.
TEST_F(SimAudio, StreamRulesAndOddResults) {
  // Render streams on {virtual}: 1 a hold, 2 the stream under test; loopback is the capture.
  auto odd = [](const char* method, sim::StreamKind stream, std::uint32_t nth, sim::Odd o) {
    sim::FailureRule r;
    r.method = method;
    r.endpoint = L"{virtual}";
    r.stream = stream;
    r.render_nth = nth;
    r.nth = 0;
    r.odd = o;
    return r;
  };
  sim::FailureRule capture_fails;
  capture_fails.method = "IAudioClient::GetBufferSize";
  capture_fails.stream = sim::StreamKind::Capture;
  capture_fails.nth = 0;
  capture_fails.result = AUDCLNT_E_DEVICE_INVALIDATED;
  sim::FailureRule wait_fails;
  wait_fails.method = "WaitForMultipleObjects";
  wait_fails.nth = 2;
  wait_fails.result = hresult_from_win32(ERROR_INVALID_HANDLE);
  build(
      sim::Builder()
          .endpoint(virtual_input())
          .fail(odd("IAudioClient::GetCurrentPadding", sim::StreamKind::Render, 2,
                    sim::Odd::PaddingOverBuffer))
          .fail(
              odd("IAudioClock::GetFrequency", sim::StreamKind::Render, 2, sim::Odd::ZeroFrequency))
          .fail(
              odd("IAudioClock::GetPosition", sim::StreamKind::Render, 1, sim::Odd::PositionNotOk))
          .fail(odd("IAudioClock::GetPosition", sim::StreamKind::Render, 2, sim::Odd::ZeroPosition))
          .fail(odd("IAudioCaptureClient::GetNextPacketSize", sim::StreamKind::Capture, 0,
                    sim::Odd::OversizedPacket))
          .fail(capture_fails)
          .fail(wait_fails));
  Render hold, mine;
  open_render(hold, L"{virtual}");
  open_render(mine, L"{virtual}");
  Loopback lb;
  lb.client = client(L"{virtual}");
  const auto f = float_format(48000, 2, 3);
  ASSERT_EQ(lb.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                  &f.Format, nullptr),
            S_OK);
  ASSERT_EQ(lb.client->GetService(IID_IAudioCaptureClient, lb.capture.put_void()), S_OK);
  UINT32 size = 0;
  // The failure rule is limited to capture streams, so the same call on the render stream below
  // succeeds.
  EXPECT_EQ(lb.client->GetBufferSize(&size), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(mine.client->GetBufferSize(&size), S_OK);
  EXPECT_EQ(padding(hold.client.get()), 0u);
  // Odd::PaddingOverBuffer makes mine report one frame more than its buffer holds, while hold, the
  // first render stream, reports normally.
  EXPECT_EQ(padding(mine.client.get()), mine.buffer + 1);
  EXPECT_EQ(padding(lb.client.get()), 0u);

  ComPtr<IAudioClock> hold_clock, my_clock;
  ASSERT_EQ(hold.client->GetService(IID_IAudioClock, hold_clock.put_void()), S_OK);
  ASSERT_EQ(mine.client->GetService(IID_IAudioClock, my_clock.put_void()), S_OK);
  UINT64 frequency = 1;
  EXPECT_EQ(hold_clock->GetFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 48000u * 8);
  EXPECT_EQ(my_clock->GetFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 0u);
  write_frames(hold, hold.buffer, 0.0f);
  write_frames(mine, mine.buffer, 0.0f);
  ASSERT_EQ(hold.client->Start(), S_OK);
  ASSERT_EQ(mine.client->Start(), S_OK);
  ASSERT_EQ(lb.client->Start(), S_OK);
  Sleep(15);
  UINT64 position = 0, qpc = 0;
  // PositionNotOk still writes the true position, which is past zero after 15 ms of playback.
  EXPECT_EQ(hold_clock->GetPosition(&position, &qpc), S_FALSE);
  EXPECT_GT(position, 0u);
  EXPECT_EQ(my_clock->GetPosition(&position, &qpc), S_OK);
  // ZeroPosition leaves the position at zero but still fills in a timestamp.
  EXPECT_EQ(position, 0u);
  EXPECT_GT(qpc, 0u);

  UINT32 next = 0;
  ASSERT_EQ(lb.capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 960u + 480);  // more than the capture buffer holds

  // Only the second WaitForMultipleObjects fails; single waits are counted apart.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(1, &e, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(1, &e, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects(1, &e, FALSE, 0), WAIT_OBJECT_0);
  CloseHandle(e);
}

TEST_F(SimCapture, OversizedAndEmptyCapturePackets) {
  sim::FailureRule big;
  big.method = "IAudioCaptureClient::GetBuffer";
  // Both rules count calls of GetBuffer; the second rule's nth counts only calls the first let
  // through, so the first call is oversized and the second empty.
  big.nth = 1;
  big.odd = sim::Odd::OversizedPacket;
  sim::FailureRule empty = big;
  empty.nth = 1;  // counted among the calls the first rule let through
  empty.odd = sim::Odd::EmptyPacket;
  ASSERT_NO_FATAL_FAILURE(start(sim::Builder().endpoint(virtual_input()).fail(big).fail(empty)));
  // 25 ms gives ticks at 10 and 20 ms, two queued packets.
  Sleep(25);  // two packets
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 position = 9;
  ASSERT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
  ASSERT_EQ(frames, 960u + 480);
  const auto* samples = reinterpret_cast<const float*>(data);
  // The front packet holds the impulse marker at frame 7 at 0.5, as the keepalive wrote nothing to
  // add to it.
  EXPECT_FLOAT_EQ(samples[7 * 2], 0.5f);  // the front packet's data, then zeros
  EXPECT_FLOAT_EQ(samples[(frames - 1) * 2 + 1], 0.0f);
  EXPECT_EQ(lb.capture->ReleaseBuffer(480), AUDCLNT_E_INVALID_SIZE);
  // Releasing the oversized 1440 pops just the one 480-frame front packet, leaving the second at
  // position 480.
  ASSERT_EQ(lb.capture->ReleaseBuffer(frames), S_OK);
  UINT32 next = 0;
  ASSERT_EQ(lb.capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 480u);
  ASSERT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
  EXPECT_EQ(frames, 0u);
  // Releasing zero after the empty answer leaves the packet queued.
  ASSERT_EQ(lb.capture->ReleaseBuffer(0), S_OK);
  ASSERT_EQ(lb.capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
  EXPECT_EQ(frames, 480u);
  EXPECT_EQ(position, 480u);  // the empty answer left the packet in place
}

TEST_F(SimAudio, DefaultIdInAnotherCaseAndScheduledVolumeChanges) {
  sim::EndpointSpec out = speakers();
  out.volume_step = 0.02f;
  // The first schedule entry reports the id in upper case; the entry at 500 ms restores the id as
  // defined.
  build(sim::Builder()
            .endpoint(out)
            .default_device(0, L"{speakers}", sim::IdCase::Upper)
            .default_device(500, L"{speakers}")
            .volume_change({100, L"{speakers}", 0.301f, std::nullopt})
            .volume_change({200, L"{speakers}", std::nullopt, true}));
  EXPECT_EQ(default_id(), L"{SPEAKERS}");
  ComPtr<IAudioEndpointVolume> volume;
  ASSERT_EQ(device(L"{speakers}")
                ->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.put_void()),
            S_OK);
  float level = 0;
  BOOL muted = TRUE;
  // At 99 ms the change scheduled for 100 ms has not run, so the level is still 1.0.
  Sleep(99);
  ASSERT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  EXPECT_FLOAT_EQ(level, 1.0f);
  Sleep(1);
  ASSERT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  // The scheduled 0.301 is quantised to 0.3 by the 0.02 step, as a client-set level would be.
  EXPECT_FLOAT_EQ(level, 0.3f);
  volume->GetMute(&muted);
  EXPECT_FALSE(muted);
  // At 200 ms the mute change runs; it leaves the level at 0.3.
  Sleep(100);
  EXPECT_TRUE(system_->muted(L"{speakers}"));
  EXPECT_FLOAT_EQ(system_->volume(L"{speakers}"), 0.3f);
  // At 500 ms the default's id is back in its own case.
  Sleep(300);
  EXPECT_EQ(default_id(), L"{speakers}");
}

namespace {

// A scratch directory removed with the object.
struct ScratchDir {
  // The process id keeps parallel runs of this program from sharing or removing each other's
  // files.
  std::string path =
      std::filesystem::temp_directory_path() / ("corvane-sim-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string p = path + "/" + name;
    EXPECT_TRUE(platform::write_file_truncate(p, bytes.data(), bytes.size()));
    return p;
  }
};

// Little-endian bytes of v: le(16384, 2) gives 0x00, 0x40.
std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A WAV file: format tag, channels, bits and the sample bytes.
std::string wav(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits,
                const std::string& samples) {
  // Byte rate and block align follow from channels and bits: mono 16-bit gives 96000 bytes per
  // second and 2 per frame.
  const std::string fmt = le(tag, 2) + le(channels, 2) + le(48000, 4) +
                          le(48000u * channels * bits / 8, 4) + le(channels * bits / 8, 2) +
                          le(bits, 2);
  // A 3-byte LIST chunk with its pad byte sits between fmt and data, so every file written here
  // exercises the reader's skip of an odd-sized chunk.
  const std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "LIST" + le(3, 4) +
                           "abc" + std::string(1, '\0') + "data" +
                           le(static_cast<std::uint32_t>(samples.size()), 4) + samples;
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// The floats are copied in host byte order, which is what the reader's memcpy expects for both WAV
// float data and .f32 files.
std::string floats(std::initializer_list<float> values) {
  std::string s;
  for (float v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

}  // namespace

// Mono 16-bit PCM (the right channel stays silent), three channels of float (the third is
// dropped) and raw float32 in the endpoint's two channels.
struct FileCase {
  const char* name;
  const char* file;
  std::string bytes;
  std::vector<float> first_frames;  // interleaved, four frames
};

// Mono: 16384 reads as 0.5 and 0xC000 as -0.5, two frames looped; three: two frames of three
// channels with the third dropped; raw: three stereo frames looped back to 0.7 at frame 3.
std::vector<FileCase> file_cases() {
  return {
      {"mono", "mono.wav", wav(1, 1, 16, le(16384, 2) + le(0xC000, 2)),
       {0.5f, 0.0f, -0.5f, 0.0f, 0.5f, 0.0f, -0.5f, 0.0f}},
      {"three", "three.wav", wav(3, 3, 32, floats({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f})),
       {0.1f, 0.2f, 0.4f, 0.5f, 0.1f, 0.2f, 0.4f, 0.5f}},
      {"raw", "raw.f32", floats({0.7f, -0.7f, 0.25f, -0.25f, 0.0f, 1.0f}),
       {0.7f, -0.7f, 0.25f, -0.25f, 0.0f, 1.0f, 0.7f, -0.7f}},
  };
}

class SimAudioFileSource : public SimAudio, public ::testing::WithParamInterface<FileCase> {};

// Ten milliseconds is one tick of 480 frames, more than the eight floats compared.
TEST_P(SimAudioFileSource, LoopsWithItsChannelsMapped) {
  const FileCase& c = GetParam();
  ScratchDir dir;
  sim::EndpointSpec e = speakers();
  e.source.kind = sim::SourceKind::File;
  e.source.path = dir.write(c.file, c.bytes);
  build(sim::Builder().endpoint(e).record_sink(true));
  {
    Render r;
    open_render(r, L"{speakers}");
    ASSERT_EQ(r.client->Start(), S_OK);
    Sleep(10);
    const auto sink = system_->sink(L"{speakers}");
    ASSERT_GE(sink.size(), c.first_frames.size());
    EXPECT_EQ(std::vector<float>(sink.begin(), sink.begin() + 8), c.first_frames);
    ASSERT_EQ(r.client->Stop(), S_OK);
  }  // the stream goes before its system
}
INSTANTIATE_TEST_SUITE_P(SimAudio, SimAudioFileSource, ::testing::ValuesIn(file_cases()),
                         corvane::testsupport::NamedCase());

TEST_F(SimAudio, BadFileSourcesFailTheBuild) {
  ScratchDir dir;
  // Three floats are 12 bytes, not a whole number of 8-byte stereo frames.
  const std::string odd_raw = dir.write("odd.f32", floats({0.1f, 0.2f, 0.3f}));
  const std::string eight_bit = dir.write("eight.wav", wav(1, 1, 8, "abcd"));
  // The first 36 bytes are the 12-byte RIFF header plus the 24-byte fmt chunk, so the data chunk
  // is cut off entirely.
  const std::string no_data = dir.write("nodata.wav", wav(3, 1, 32, "").substr(0, 36));
  const std::string text = dir.write("text.wav", "not a wave file");
  // An empty data chunk parses but gives zero frames.
  const std::string empty = dir.write("empty.wav", wav(3, 2, 32, ""));
  for (const std::string& bad :
       {dir.path + "/missing.wav", odd_raw, eight_bit, no_data, text, empty}) {
    sim::EndpointSpec e = speakers();
    e.source.kind = sim::SourceKind::File;
    e.source.path = bad;
    try {
      sim::Builder().endpoint(e).build();
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::runtime_error& error) {
      // Every rejected file must name its path in the error the build throws.
      EXPECT_NE(std::string(error.what()).find(bad), std::string::npos) << error.what();
    }
  }
}

TEST(SimAudioScenario, ParsesTheConditionDirectivesAndNamesTheirBadLines) {
  ScratchDir dir;
  const std::string music = dir.write("music.f32", floats({0.5f, -0.5f}));
  const std::string text =
      "jitter realistic\n"
      "endpoint id=In source=file path=" +
      music +
      "\n"
      "jitter tick_us=10 timestamp_us=5\n"
      "endpoint id=Out tick_jitter_us=20\n"
      "jitter none\n"
      "endpoint id=Plain\n"
      "source at_ms=500 endpoint=Out source=impulses impulse_interval=480\n"
      "stall endpoint=In kind=loopback from_ms=100 to_ms=200\n"
      "stall endpoint=In from_ms=300 to_ms=400\n"
      "burst endpoint=In ticks=3\n"
      "flags endpoint=In packets=2,5 timestamp_error=1\n"
      "volume_change at_ms=0 endpoint=Out volume=0.25\n"
      "volume_change at_ms=0 endpoint=Out muted=1\n"
      "default at_ms=0 id=In id_case=upper\n"
      "fail method=IAudioClient::GetCurrentPadding stream=render render_nth=2 "
      "odd=padding_over_buffer\n"
      "fail method=WaitForMultipleObjects nth=3 hr=0x80070006\n";
  sim::Builder b;
  sim::ScenarioOutputs outputs;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario(text, b, outputs, error)) << error;
  // This test has no fixture, so it creates its own SimulatedTime before building the system.
  platform::SimulatedTime time;
  auto system = b.build();
  EXPECT_FLOAT_EQ(system->volume(L"Out"), 0.25f);
  EXPECT_TRUE(system->muted(L"Out"));

  struct Bad {
    std::string text;
    std::string message;
  };
  // A bad source file is reported on its endpoint line with the loader's own message appended
  // after the prefix.
  for (const Bad& bad : {
           Bad{"jitter lots\n",
               "scenario line 1: jitter needs realistic, none or tick_us= and "
               "timestamp_us="},
           Bad{"jitter tick_us=x\n",
               "scenario line 1: jitter needs realistic, none or tick_us= "
               "and timestamp_us="},
           Bad{"endpoint id=A source=file\n", "scenario line 1: source=file needs path="},
           Bad{"endpoint id=A source=file path=" + dir.path + "/none.wav\n",
               "scenario line 1: bad source file cannot read " + dir.path + "/none.wav"},
           Bad{"source at_ms=5 endpoint=A source=sine\n",
               "scenario line 1: source names no endpoint defined before"},
           Bad{"endpoint id=A\nsource endpoint=A source=sine\n",
               "scenario line 2: source needs at_ms=, endpoint= and source="},
           Bad{"stall endpoint=A kind=engine from_ms=1\n",
               "scenario line 1: stall needs endpoint=, kind=engine|loopback, from_ms= and to_ms="},
           Bad{"stall endpoint=A kind=late from_ms=1 to_ms=2\n",
               "scenario line 1: stall needs endpoint=, kind=engine|loopback, from_ms= and to_ms="},
           Bad{"burst endpoint=A ticks=0\n",
               "scenario line 1: burst needs endpoint= and ticks=, every= of at least 1"},
           Bad{"flags endpoint=A packets=2,x timestamp_error=1\n",
               "scenario line 1: flags needs endpoint=, packets=n[,n...] and timestamp_error=1 or "
               "discontinuity=1"},
           Bad{"flags endpoint=A packets=2\n",
               "scenario line 1: flags needs endpoint=, packets=n[,n...] and timestamp_error=1 or "
               "discontinuity=1"},
           Bad{"volume_change at_ms=1 endpoint=A volume=2\n",
               "scenario line 1: volume_change needs at_ms=, endpoint= and volume= (0..1) or "
               "muted="},
           Bad{"volume_change at_ms=1 endpoint=A\n",
               "scenario line 1: volume_change needs at_ms=, endpoint= and volume= (0..1) or "
               "muted="},
           Bad{"default at_ms=0 id=A id_case=title\n", "scenario line 1: bad value for id_case"},
           Bad{"fail method=X stream=clock\n", "scenario line 1: bad value for stream"},
           Bad{"fail method=X odd=strange\n", "scenario line 1: bad value for odd"},
       }) {
    sim::Builder nb;
    std::string e;
    EXPECT_FALSE(sim::parse_scenario(bad.text, nb, outputs, e)) << bad.text;
    EXPECT_EQ(e, bad.message);
  }
}

// Numbers the simulator cannot run are the line's error: infinities and NaNs, integers that
// would wrap or saturate, values outside their key's range.
TEST(SimAudioScenario, NumbersOutsideTheirRangesAreTheLinesError) {
  struct Bad {
    std::string text;
    std::string message;
  };
  const std::string bad_value = "scenario line 1: bad value for ";
  const std::string jitter = "scenario line 1: jitter needs realistic, none or tick_us= and "
                             "timestamp_us=";
  const std::string fail = "scenario line 1: fail needs method= and numeric fields";
  // The edges that pass, and that ScenarioNumbersAtTheEdgesOfTheirRangesRun runs, sit next to
  // these: ppm ±100000, rates 8000 and 384000, 1 to 32 channels, tick jitter up to 100000 us,
  // device_period_hns from -1 to 10000000.
  const Bad cases[] = {
      // Clocks that would stop or race: the simulator thread would spin under its lock.
      {"endpoint id=A ppm=inf", bad_value + "ppm"},
      {"endpoint id=A ppm=nan", bad_value + "ppm"},
      {"endpoint id=A ppm=1e300", bad_value + "ppm"},
      {"endpoint id=A ppm=1e999", bad_value + "ppm"},
      {"endpoint id=A ppm=-1e6", bad_value + "ppm"},
      {"endpoint id=A ppm=100000.5", bad_value + "ppm"},
      {"endpoint id=A wander_ppm=4294967296", bad_value + "wander_ppm"},
      {"endpoint id=A wander_ppm=-inf", bad_value + "wander_ppm"},
      {"endpoint id=A wander_period_s=1e-300", bad_value + "wander_period_s"},
      {"endpoint id=A tick_jitter_us=inf", bad_value + "tick_jitter_us"},
      {"endpoint id=A tick_jitter_us=100001", bad_value + "tick_jitter_us"},
      {"endpoint id=A timestamp_jitter_us=-1", bad_value + "timestamp_jitter_us"},
      {"jitter tick_us=inf timestamp_us=0", jitter},
      {"jitter tick_us=0 timestamp_us=nan", jitter},
      // Periods and formats an endpoint cannot have (buffers of gigabytes, a zero rate).
      {"endpoint id=A default_period=-1", bad_value + "default_period"},
      {"endpoint id=A default_period=4294967295", bad_value + "default_period"},
      {"endpoint id=A default_period=0", bad_value + "default_period"},
      {"endpoint id=A rate=44100 default_period=44101", bad_value + "default_period"},
      {"endpoint id=A max_period=48001", bad_value + "max_period"},
      {"endpoint id=A min_period=-128", bad_value + "min_period"},
      {"endpoint id=A fundamental_period=4294967344", bad_value + "fundamental_period"},
      {"endpoint id=A device_period_hns=-2", bad_value + "device_period_hns"},
      {"endpoint id=A device_period_hns=10000001", bad_value + "device_period_hns"},
      {"endpoint id=A rate=0", bad_value + "rate"},
      {"endpoint id=A rate=7999", bad_value + "rate"},
      {"endpoint id=A rate=384001", bad_value + "rate"},
      {"endpoint id=A rate=4294967296", bad_value + "rate"},  // 0 in 32 bits
      {"endpoint id=A channels=0", bad_value + "channels"},
      {"endpoint id=A channels=33", bad_value + "channels"},
      {"endpoint id=A channels=65538", bad_value + "channels"},  // 2 in 16 bits
      {"endpoint id=A file_channels=33", bad_value + "file_channels"},
      {"endpoint id=A mask=-1", bad_value + "mask"},
      {"endpoint id=A mask=0x100000000", bad_value + "mask"},
      // Levels and signals.
      {"endpoint id=A volume=nan", bad_value + "volume"},
      {"endpoint id=A volume=1.5", bad_value + "volume"},
      {"endpoint id=A volume_step=-0.1", bad_value + "volume_step"},
      {"endpoint id=A amplitude=inf", bad_value + "amplitude"},
      {"endpoint id=A frequency_hz=1e300", bad_value + "frequency_hz"},
      {"endpoint id=A impulse_interval=-1", bad_value + "impulse_interval"},
      {"endpoint id=A noise_seed=18446744073709551616", bad_value + "noise_seed"},
      {"endpoint id=A timestamp_error_every=4294967296", bad_value + "timestamp_error_every"},
      {"endpoint id=A\nsource at_ms=0 endpoint=A source=sine frequency_hz=nan",
       "scenario line 2: bad value for frequency_hz"},
      {"volume_change at_ms=0 endpoint=A volume=nan",
       "scenario line 1: volume_change needs at_ms=, endpoint= and volume= (0..1) or muted="},
      // Counts, codes and times.
      {"seed -1", "scenario line 1: seed needs one number"},
      {"seed 18446744073709551616", "scenario line 1: seed needs one number"},
      {"fail method=X nth=4294967296", fail},
      {"fail method=X count=-1", fail},
      {"fail method=X hr=0x100000000", fail},
      {"fail method=X delay_ms=4294967295", fail},
      {"fail method=X from_ms=9223372036854775808", fail},
      {"fail method=X to_ms=-9223372036854775809", fail},
      {"stall endpoint=A from_ms=0 to_ms=99999999999999999999",
       "scenario line 1: stall needs endpoint=, kind=engine|loopback, from_ms= and to_ms="},
      {"burst endpoint=A ticks=4294967297",  // 1 in 32 bits
       "scenario line 1: burst needs endpoint= and ticks=, every= of at least 1"},
      {"flags endpoint=A packets=3,-1 timestamp_error=1",
       "scenario line 1: flags needs endpoint=, packets=n[,n...] and timestamp_error=1 or "
       "discontinuity=1"},
      {"default at_ms=9223372036854775808 id=A", "scenario line 1: default needs at_ms= and id="},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.text);
    sim::Builder b;
    sim::ScenarioOutputs outputs;
    std::string e;
    EXPECT_FALSE(sim::parse_scenario(bad.text + "\n", b, outputs, e));
    EXPECT_EQ(e, bad.message);
  }
}

// The edges of the ranges are accepted, and the simulator runs them: the clock extremes
// tick at their rates, the smallest and largest periods included.
TEST_F(SimAudio, ScenarioNumbersAtTheEdgesOfTheirRangesRun) {
  const std::string text =
      "seed 18446744073709551615\n"
      "jitter tick_us=100000 timestamp_us=100000\n"
      "endpoint id=Slow rate=8000 default_period=8000 fundamental_period=0 min_period=0 "
      "max_period=8000 ppm=-100000 wander_ppm=-100000 wander_period_s=1 source=sine "
      "frequency_hz=192000 amplitude=1 volume=0 volume_step=1 device_period_hns=10000000\n"
      "jitter none\n"
      "endpoint id=Fast rate=384000 channels=32 mask=0xFFFFFFFF default_period=1 "
      "max_period=384000 ppm=100000 wander_ppm=100000 wander_period_s=86400 "
      "device_period_hns=-1 file_channels=32 timestamp_error_every=4294967295\n"
      "fail method=X nth=4294967295 count=0 hr=0xFFFFFFFF delay_ms=3600000 "
      "from_ms=-9223372036854775808 to_ms=9223372036854775807\n"
      "stall endpoint=Slow from_ms=-9223372036854775808 to_ms=-9223372036854775807\n"
      "burst endpoint=Fast ticks=4294967295 every=4294967295\n"
      "flags endpoint=Fast packets=18446744073709551615 discontinuity=1\n";
  sim::Builder b;
  sim::ScenarioOutputs outputs;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario(text, b, outputs, error)) << error;
  build(b);
  struct Run {
    const wchar_t* id;
    DWORD ms;
    double rate, period;
    double low, high;  // the clock's range of rate ratios
  };
  // Slow runs at a ratio of 0.8 to 1.0 (ppm −100000 with wander ±100000), Fast at 1.0 to 1.2; 2 s
  // at 8000 Hz must lie between 4800 and 24000 frames, one 8000-frame period of slack either side.
  for (const Run& r :
       {Run{L"Slow", 2000, 8000.0, 8000.0, 0.8, 1.0}, Run{L"Fast", 100, 384000.0, 1.0, 1.0, 1.2}}) {
    SCOPED_TRACE(platform::to_utf8(r.id));
    ComPtr<IAudioClient> c = client(r.id);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
    // Initializing with the endpoint's own mix format avoids any format conversion at these rates
    // and channel counts.
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, mix, nullptr), S_OK);
    CoTaskMemFree(mix);
    ASSERT_EQ(c->Start(), S_OK);
    Sleep(r.ms);
    const auto frames = static_cast<double>(system_->device_frames(r.id));
    ASSERT_EQ(c->Stop(), S_OK);
    const double seconds = r.ms / 1000.0;
    EXPECT_GE(frames, seconds * r.rate * r.low - r.period);
    EXPECT_LE(frames, seconds * r.rate * r.high + r.period);
  }
}

// Run in a child process with CORVANE_AUDIO_SCENARIO set (see the next test), only there.
TEST(SimAudioScenarioProcess, DISABLED_ChildPlaysIntoTheScenarioSink) {
  ComPtr<IAudioClient> c;
  ASSERT_NO_FATAL_FAILURE(open_scenario_stream(L"Sink", c));
  ComPtr<IAudioRenderClient> r;
  ASSERT_EQ(c->GetService(IID_IAudioRenderClient, r.put_void()), S_OK);
  BYTE* data = nullptr;
  ASSERT_EQ(r->GetBuffer(480, &data), S_OK);
  std::fill_n(reinterpret_cast<float*>(data), 960, 0.25f);
  ASSERT_EQ(r->ReleaseBuffer(480, 0), S_OK);
  ASSERT_EQ(c->Start(), S_OK);
  // With no time simulation in the child the sleep is real, so at least two ticks of 480 frames
  // pass: one with the written frames, then dry ones.
  Sleep(60);  // real time: two ticks or more
  ASSERT_EQ(c->Stop(), S_OK);
}

TEST(SimAudioScenarioProcess, TheSinkAndItsTickLogCanBeReadAfterTheRun) {
  ScratchDir dir;
  const std::string sink = dir.path + "/sink.f32";
  const std::string text = "endpoint id=Sink\nsink_file endpoint=Sink path=" + sink + "\n";
  const std::string scenario = dir.write("run.scenario", text);
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(run_child("ChildPlaysIntoTheScenarioSink", scenario, status));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(platform::read_file(sink, 1 << 24, bytes));
  // The sink holds whole ticks of 480 stereo frames, 3840 bytes each, and at least two of them.
  ASSERT_EQ(bytes.size() % (480 * 8), 0u);
  ASSERT_GE(bytes.size(), 2u * 480 * 8);
  std::vector<float> frames(bytes.size() / 4);
  std::memcpy(frames.data(), bytes.data(), bytes.size());
  EXPECT_FLOAT_EQ(frames[0], 0.25f);
  EXPECT_FLOAT_EQ(frames[959], 0.25f);
  // The written 480 frames are floats 0..959; float 960 begins the first dry tick.
  EXPECT_FLOAT_EQ(frames[960], 0.0f);
  // The tick log is written next to the sink file with .ticks appended.
  ASSERT_TRUE(platform::read_file(sink + ".ticks", 1 << 20, bytes));
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  std::string line;
  std::vector<std::string> first_fields;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    unsigned long long frame = 0, frames_in_tick = 0, glitch = 0;
    long long time = 0;
    std::string take;
    ASSERT_TRUE(words >> frame >> time >> frames_in_tick >> glitch >> take) << line;
    EXPECT_EQ(frame, 480u * count);
    EXPECT_EQ(frames_in_tick, 480u);
    // Stream 1 took 480 frames on the first tick and none after, so every later tick misses 480.
    EXPECT_EQ(take, count == 0 ? "1:480" : "1:0");
    EXPECT_EQ(glitch, count == 0 ? 0u : 480u);
    ++count;
  }
  // One log line per tick, so lines × 480 frames × 8 bytes equals the sink file's size.
  EXPECT_EQ(count * 480 * 8, frames.size() * 4);
}
