// The simulated endpoint system: the rules the host relies on, failure injection,
// scenario files and determinism.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/windows/com.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_time.h"
#include "platform/sim/two_endpoint_run.h"
#include "testsupport/sim_endpoints.h"

using namespace corvane::win;
namespace platform = corvane::platform;
namespace sim = corvane::platform::sim;

namespace {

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

sim::EndpointSpec speakers() {
  sim::EndpointSpec e;
  e.id = L"{speakers}";
  e.client3 = false;
  return e;
}

class SimAudio : public corvane::testsupport::SimulatedEndpoints {
 protected:
  using SimulatedEndpoints::build;
  void build() { build(sim::Builder().endpoint(virtual_input()).endpoint(speakers())); }

  // A started, event-driven shared render stream with its render client and event.
  struct Render {
    ComPtr<IAudioClient> client;
    ComPtr<IAudioRenderClient> render;
    HANDLE event = nullptr;
    UINT32 buffer = 0;
    ~Render() {
      render.reset();
      client.reset();
      if (event != nullptr) CloseHandle(event);
    }
  };
  void open_render(Render& r, const wchar_t* id, DWORD extra_flags = 0) {
    r.client = client(id);
    const auto f = float_format(48000, 2, 3);
    ASSERT_EQ(r.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                   AUDCLNT_STREAMFLAGS_EVENTCALLBACK | extra_flags, 0, 0, &f.Format,
                                   nullptr),
              S_OK);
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
  void open_loopback(Loopback& lb, const wchar_t* id) {
    lb.client = client(id);
    const auto f = float_format(48000, 2, 3);
    ASSERT_EQ(lb.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                    &f.Format, nullptr),
              S_OK);
    ASSERT_EQ(lb.client->GetService(IID_IAudioCaptureClient, lb.capture.put_void()), S_OK);
  }
  void write_frames(Render& r, UINT32 frames, float value) {
    BYTE* data = nullptr;
    ASSERT_EQ(r.render->GetBuffer(frames, &data), S_OK);
    auto* f = reinterpret_cast<float*>(data);
    for (UINT32 i = 0; i < frames * 2; ++i) f[i] = value;
    ASSERT_EQ(r.render->ReleaseBuffer(frames, 0), S_OK);
  }
  UINT32 padding(IAudioClient* c) {
    UINT32 p = 0;
    EXPECT_EQ(c->GetCurrentPadding(&p), S_OK);
    return p;
  }
};

}  // namespace

TEST_F(SimAudio, RenderPaddingFallsByOnePeriodPerTickAndADryStreamGlitches) {
  build();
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
  ASSERT_EQ(sink.size(), 3u * 480 * 2);
  EXPECT_FLOAT_EQ(sink[0], 0.25f);
  EXPECT_FLOAT_EQ(sink[959 * 2 + 1], 0.25f);
  EXPECT_FLOAT_EQ(sink[960 * 2], 0.0f);
  const auto ticks = system_->sink_ticks(L"{speakers}");
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks[1].device_frame, 480u);
  EXPECT_EQ(ticks[1].time_hns - ticks[0].time_hns, 100'000);
}

// The engine holds its own handle of the stream's event, as the system's does: a caller
// may close its event before it releases a running stream. With release tracing, each
// object's last release shows in call order.
TEST_F(SimAudio, ARunningStreamOutlivesItsCallersEventAndReleasesAreTraced) {
  build(sim::Builder().endpoint(virtual_input()).endpoint(speakers()).trace_releases(true));
  Render r;
  open_render(r, L"{speakers}");
  write_frames(r, r.buffer, 0.25f);
  ASSERT_EQ(r.client->Start(), S_OK);
  ASSERT_EQ(WaitForSingleObject(r.event, 100), WAIT_OBJECT_0);
  CloseHandle(r.event);
  r.event = nullptr;
  Sleep(5000);  // five seconds of ticks that signal the engine's own handle
  EXPECT_GE(system_->sink_ticks(L"{speakers}").size(), 500u);
  system_->clear_trace();
  r.render.reset();
  r.client.reset();
  std::vector<std::string> calls;
  for (const auto& t : system_->trace()) calls.push_back(t.method);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"IAudioRenderClient::Release", "IAudioClient::Release"}));
}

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

  ComPtr<IAudioClient> fresh = client(L"{speakers}");
  UINT32 frames = 0;
  EXPECT_EQ(fresh->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(fresh->Start(), AUDCLNT_E_NOT_INITIALIZED);
  const auto other_rate = float_format(44100, 2, 3);
  EXPECT_EQ(fresh->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &other_rate.Format, nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  ASSERT_EQ(
      fresh->Initialize(AUDCLNT_SHAREMODE_SHARED,
                        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 0,
                        0, &other_rate.Format, nullptr),
      S_OK);
  EXPECT_EQ(fresh->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  ComPtr<IAudioCaptureClient> capture;
  EXPECT_EQ(fresh->GetService(IID_IAudioCaptureClient, capture.put_void()),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
}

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
  EXPECT_EQ(position / 8, 0u);
  EXPECT_EQ(static_cast<std::int64_t>(qpc), tick);
  Sleep(5);
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position / 8, 240u);  // 5 ms x 48048 Hz, truncated
  Sleep(4);
  UINT64 later = 0;
  ASSERT_EQ(clock->GetPosition(&later, &qpc), S_OK);
  EXPECT_EQ(later / 8, 432u);
  Sleep(5);  // past the next tick: the second period is playing
  ASSERT_EQ(clock->GetPosition(&later, &qpc), S_OK);
  EXPECT_GT(later / 8, 480u);
  EXPECT_LT(later / 8, 960u);
  // Stopped, the position stays where it was and starts from there again.
  ASSERT_EQ(r.client->Stop(), S_OK);
  UINT64 stopped = 0;
  ASSERT_EQ(clock->GetPosition(&stopped, &qpc), S_OK);
  EXPECT_EQ(stopped, later);
  Sleep(30);
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, stopped);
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
  ASSERT_EQ(r.client->Reset(), S_OK);
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, 0u);
}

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
  EXPECT_EQ(static_cast<std::int64_t>(qpc),
            platform::SimulatedTime::kStartHns + 1'000'000);  // first frame's time
  const auto* samples = reinterpret_cast<const float*>(data);
  EXPECT_FLOAT_EQ(samples[7 * 2], 0.625f);  // impulse marker at device frame 7 plus the render
  EXPECT_FLOAT_EQ(samples[8 * 2], 0.125f);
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
  EXPECT_EQ(other->InitializeSharedAudioStream(0, 160, mix, nullptr),
            AUDCLNT_E_ENGINE_PERIODICITY_LOCKED);
  ComPtr<IAudioClient> legacy = client(L"{virtual}");
  ASSERT_EQ(legacy->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, mix, nullptr), S_OK);
  UINT32 legacy_buffer = 0;
  legacy->GetBufferSize(&legacy_buffer);
  EXPECT_EQ(legacy_buffer, 256u);  // two engine periods at the held period
  hold.reset();
  EXPECT_EQ(system_->engine_period(L"{virtual}"), 480u);
  CoTaskMemFree(mix);
}

TEST_F(SimAudio, FailureInjectionByCallCountAndWindowWithDelays) {
  sim::FailureRule second_start;
  second_start.method = "IAudioClient::Start";
  second_start.endpoint = L"{speakers}";
  second_start.nth = 2;
  second_start.result = AUDCLNT_E_DEVICE_INVALIDATED;
  sim::FailureRule window;
  window.method = "IAudioClient::GetCurrentPadding";
  window.nth = 0;
  window.from_ms = 100;
  window.to_ms = 200;
  window.result = E_OUTOFMEMORY;
  sim::FailureRule slow;
  slow.method = "IMMDevice::Activate";
  slow.endpoint = L"{virtual}";
  slow.result = S_OK;
  slow.delay_ms = 3500;
  sim::FailureRule mmcss;
  mmcss.method = "AvSetMmThreadCharacteristicsW";
  mmcss.result = hresult_from_win32(ERROR_INVALID_PARAMETER);
  build(sim::Builder()
            .endpoint(virtual_input())
            .endpoint(speakers())
            .fail(second_start)
            .fail(window)
            .fail(slow)
            .fail(mmcss));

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
  ComPtr<IAudioClient> late = client(L"{virtual}");
  EXPECT_TRUE(late);
  EXPECT_EQ(time_.now() - before, 35'000'000);
  DWORD task = 0;
  EXPECT_EQ(AvSetMmThreadCharacteristicsW(L"Pro Audio", &task), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  std::vector<std::string> starts;
  for (const auto& t : system_->trace()) {
    if (t.method == "IAudioClient::Start") starts.push_back(t.to_string());
  }
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_NE(starts[1].find("{speakers} IAudioClient::Start -> 0x88890004"), std::string::npos);
}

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
  auto default_id = [&]() -> std::wstring {
    ComPtr<IMMDevice> d;
    const HRESULT r = en->GetDefaultAudioEndpoint(eRender, eConsole, d.put());
    if (r != S_OK) return L"error";
    LPWSTR id = nullptr;
    d->GetId(&id);
    std::wstring s = id;
    CoTaskMemFree(id);
    return s;
  };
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
  ASSERT_EQ(volume->SetMasterVolumeLevelScalar(0.301f, nullptr), S_OK);
  float level = 0;
  ASSERT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  EXPECT_FLOAT_EQ(level, 0.3f);
  EXPECT_EQ(volume->SetMasterVolumeLevelScalar(1.5f, nullptr), E_INVALIDARG);
  EXPECT_EQ(volume->SetMute(TRUE, nullptr), S_OK);
  EXPECT_EQ(volume->SetMute(TRUE, nullptr), S_FALSE);
  BOOL muted = FALSE;
  volume->GetMute(&muted);
  EXPECT_TRUE(muted);
  system_->set_volume(L"{speakers}", 0.5f, false);
  volume->GetMute(&muted);
  EXPECT_FALSE(muted);
}

TEST(SimAudioFactory, WithoutASystemEnumerationFailsWithClassNotRegistered) {
  ASSERT_EQ(std::getenv("CORVANE_AUDIO_SCENARIO"), nullptr);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             &out),
            REGDB_E_CLASSNOTREG);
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

// Run in a child process with CORVANE_AUDIO_SCENARIO set (see the next test).
TEST(SimAudioScenarioProcess, ChildFindsTheScenarioEndpoints) {
  if (std::getenv("CORVANE_AUDIO_SCENARIO") == nullptr) GTEST_SKIP() << "runs in a child process";
  ComPtr<IMMDeviceEnumerator> en;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             en.put_void()),
            S_OK);
  ComPtr<IMMDevice> d;
  ASSERT_EQ(en->GetDevice(L"ScenarioOut", d.put()), S_OK);
  ComPtr<IAudioClient> c;
  ASSERT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, c.put_void()), S_OK);
  const auto f = float_format(48000, 2, 3);
  ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &f.Format, nullptr), S_OK);
  EXPECT_EQ(c->Start(), AUDCLNT_E_DEVICE_INVALIDATED);  // injected by the scenario
}

TEST(SimAudioScenarioProcess, AnotherProcessRunsOnTheScenarioFile) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("corvane-scenario-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string scenario = dir + "/run.scenario";
  const std::string trace = dir + "/run.trace";
  const std::string text =
      "endpoint id=ScenarioOut\nfail method=IAudioClient::Start hr=0x88890004\ntrace_file path=" +
      trace + "\n";
  ASSERT_TRUE(platform::write_file_truncate(scenario, text.data(), text.size()));
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("CORVANE_AUDIO_SCENARIO", scenario.c_str(), 1);
    ::execl("/proc/self/exe", "child",
            "--gtest_filter=SimAudioScenarioProcess.ChildFindsTheScenarioEndpoints",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(platform::read_file(trace, 1 << 20, bytes));
  const std::string written(bytes.begin(), bytes.end());
  EXPECT_NE(written.find("ScenarioOut IAudioClient::Start -> 0x88890004"), std::string::npos)
      << written;
  std::filesystem::remove_all(dir);
}

TEST(SimAudioDeterminism, AMinuteOfTwoEndpointsRunsTheSameForTheSameSeed) {
  const sim::TwoEndpointRun a = sim::run_two_endpoints(5, 60'000);
  const sim::TwoEndpointRun b = sim::run_two_endpoints(5, 60'000);
  const sim::TwoEndpointRun c = sim::run_two_endpoints(6, 60'000);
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
