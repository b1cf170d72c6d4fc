// Endpoint streams: check_hresult, the volume, mix-format and period wrappers, the
// silent fill, the opening steps with a failure at each named step, and MMCSS. On Windows
// only check_hresult runs: the others are in simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/check_hresult.h"
#include "host/endpoint_streams.h"
#include "platform/windows/com.h"
#include "platform/sim/sim_audio.h"
#include "testsupport/failure_text.h"
#include "testsupport/opening_steps.h"
#ifndef _WIN32
#include "platform/sim/sim_time.h"
#include "testsupport/case_name.h"
#include "testsupport/sim_endpoints.h"
#endif

using namespace corvane::host;
using corvane::testsupport::failure_text;
using namespace corvane::win;
namespace platform = corvane::platform;
namespace sim = corvane::platform::sim;

#ifndef _WIN32
namespace {

// Each test's simulated system holds two endpoints, and the tests identify them only by these id
// strings.
constexpr const wchar_t* kVirtual = L"{0.0.0.00000000}.{virtual}";
constexpr const wchar_t* kListening = L"{0.0.0.00000000}.{listening}";

// The virtual input's spec: a minimum period of 128 frames and a fundamental period of 32. The
// opening test finds this endpoint's engine running at 128.
sim::EndpointSpec virtual_spec() {
  sim::EndpointSpec e;
  e.id = kVirtual;
  e.min_period = 128;
  e.fundamental_period = 32;
  return e;
}

// The listening output's spec has client3 off, so none of its calls in the traced opening go
// through IAudioClient3. Its volume of 0.3 and its mute are what the opening copies onto the
// virtual input.
sim::EndpointSpec listening_spec() {
  sim::EndpointSpec e;
  e.id = kListening;
  e.client3 = false;
  e.volume = 0.3f;
  e.muted = true;
  return e;
}

class Endpoints : public corvane::testsupport::SimulatedEndpoints {
 protected:
  // Builds both default endpoints with call tracing on. Each rule given is added as a failure, so
  // a test can fail one call of the opening.
  void build_default(std::vector<sim::FailureRule> rules = {}) {
    sim::Builder b;
    b.endpoint(virtual_spec()).endpoint(listening_spec()).trace(true);
    for (auto& r : rules) b.fail(r);
    build(b);
  }
  // Both streams ask for 48 kHz, two channels and mask 3, which is the third argument of
  // make_stream_format, as the mask cases below show. The graph also runs at 48000.
  static OpenRequest request() {
    OpenRequest r;
    r.virtual_input_id = kVirtual;
    r.listening_output_id = kListening;
    r.capture_format = make_stream_format(48000, 2, 3);
    r.render_format = make_stream_format(48000, 2, 3);
    r.graph_rate = 48000;
    return r;
  }
  // The failure text of opening both endpoints with request() and reading the
  // stream sizes; "no failure" when both succeed.
  static std::string open_failure() {
    // The HostEndpoints object lives inside the lambda, so it is destroyed before failure_text
    // returns, whether the opening threw or not.
    return failure_text([] {
      HostEndpoints e;
      open_endpoints(e, request());
      read_stream_sizes(e, 48000);
    });
  }
  // Traced method names on one endpoint that begin with prefix, in call order. rfind(prefix, 0) ==
  // 0 is a starts-with test.
  std::vector<std::string> methods_on(const wchar_t* id, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& t : system_->trace()) {
      if (t.endpoint == id && t.method.rfind(prefix, 0) == 0) out.push_back(t.method);
    }
    return out;
  }
};

}  // namespace
#endif

// Success codes, including the positive S_FALSE and AUDCLNT_S_BUFFER_EMPTY, must not throw.
TEST(CheckHresult, NegativeCodesFailWithTheStepAndEightHexDigits) {
  EXPECT_NO_THROW(check_hresult(S_OK, "Step"));
  EXPECT_NO_THROW(check_hresult(S_FALSE, "Step"));
  EXPECT_NO_THROW(check_hresult(AUDCLNT_S_BUFFER_EMPTY, "Step"));
  struct Case {
    HRESULT code;
    const char* text;
  };
  for (const Case& c :
       {Case{E_FAIL, "Open shared audio stream: HRESULT 0x80004005"},
        Case{AUDCLNT_E_DEVICE_INVALIDATED, "Open shared audio stream: HRESULT 0x88890004"},
        Case{hr(0x80000000), "Open shared audio stream: HRESULT 0x80000000"},
        Case{hr(0xFFFFFFFF), "Open shared audio stream: HRESULT 0xffffffff"}}) {
    // The text is the step, ": HRESULT 0x" and eight lowercase hex digits. For example, 0xFFFFFFFF
    // prints as 0xffffffff.
    EXPECT_EQ(failure_text([&] { check_hresult(c.code, "Open shared audio stream"); }), c.text);
  }
}

#ifndef _WIN32
TEST_F(Endpoints, OpeningRunsTheStreamsAtTheMinimumPeriodOrFallsBackWithAHold) {
  build_default();
  HostEndpoints e;
  int clock_ready = 0;
  OpenRequest r = request();
  r.on_playback_clock = [&] {
    // After the clock frequency, before the keep-alive service.
    ++clock_ready;
    // The clock frequency is 384000, eight times the 48000 rate.
    EXPECT_EQ(e.clock_frequency, 48000u * 8);
    // The keep-alive service is not yet set when the callback runs, which pins the callback
    // between the two steps.
    EXPECT_FALSE(e.keepalive_client);
  };
  open_endpoints(e, r);
  read_stream_sizes(e, 48000);
  EXPECT_EQ(clock_ready, 1);
  // The virtual input offers the minimum period: its clock stream took it, no hold.
  EXPECT_EQ(e.virtual_hold, nullptr);
  EXPECT_EQ(system_->engine_period(kVirtual), 128u);
  // The listening output does not: a hold was tried (and failed: no extension), then the fallback.
  ASSERT_NE(e.listening_hold, nullptr);
  // The hold's thread records its failing result in status.
  EXPECT_EQ(e.listening_hold->status.load(), E_NOINTERFACE);
  // The capture buffer is 256 frames, twice the 128-frame period the virtual input's clock stream
  // took.
  EXPECT_EQ(e.capture_buffer_frames, 256u);
  EXPECT_EQ(e.virtual_buffer_frames, 256u);
  // The fallback room is 3840 frames, which is 80 ms at 48000.
  EXPECT_EQ(e.render_buffer_frames, 3840u);  // the fallback's room: 80 ms
  EXPECT_EQ(e.capture_period, 128);
  // The render period is 480 frames, 10 ms at 48000.
  EXPECT_EQ(e.render_period, 480);
  EXPECT_EQ(e.clock_frequency, 48000u * 8);
  EXPECT_NE(e.capture_event, nullptr);
  EXPECT_NE(e.render_event, nullptr);
  // The listening output's volume (0.3, muted) went to the virtual input, mute first.
  EXPECT_FLOAT_EQ(system_->volume(kVirtual), 0.3f);
  EXPECT_TRUE(system_->muted(kVirtual));
  EXPECT_TRUE(e.last_virtual.muted);
  EXPECT_FLOAT_EQ(e.last_listening.volume, 0.3f);
  const std::vector<std::string> virtual_volume = methods_on(kVirtual, "IAudioEndpointVolume::Set");
  const std::vector<std::string> expected = {"IAudioEndpointVolume::SetMute",
                                             "IAudioEndpointVolume::SetMasterVolumeLevelScalar"};
  EXPECT_EQ(virtual_volume, expected);
  const std::vector<std::string> inits = methods_on(kListening, "IAudioClient::Initialize");
  // The listening output's IAudioClient is initialised once, on the main thread. The hold thread
  // only finds and activates the device.
  EXPECT_EQ(inits.size(), 1u);
}

TEST_F(Endpoints, OpeningStepsRunInTheirOrder) {
  build_default();
  {
    HostEndpoints e;
    open_endpoints(e, request());
    read_stream_sizes(e, 48000);
  }
  // Every traced call of the opening as "<thread> <endpoint> <method>" (main thread 0,
  // the listening output's hold thread 1). The hold runs before the fallback stream.
  std::vector<std::string> calls;
  for (const auto& t : system_->trace()) {
    // Compresses each endpoint id to V, L, or - for calls made on neither endpoint, such as
    // CoCreateInstance.
    const std::string endpoint = t.endpoint == kVirtual     ? "V"
                                 : t.endpoint == kListening ? "L"
                                                            : "-";
    calls.push_back(std::to_string(t.thread) + " " + endpoint + " " + t.method);
  }
  // The listening output's volume and mute are read before the virtual input's are written. The
  // hold thread's calls (thread 1) fall between the virtual input's Initialize and the listening
  // output's Initialize.
  const std::vector<std::string> expected = {
      "0 - CoCreateInstance",
      "0 V IMMDeviceEnumerator::GetDevice",
      "0 L IMMDeviceEnumerator::GetDevice",
      "0 V IMMDevice::Activate",
      "0 L IMMDevice::Activate",
      "0 L IAudioEndpointVolume::GetMasterVolumeLevelScalar",
      "0 L IAudioEndpointVolume::GetMute",
      "0 V IAudioEndpointVolume::SetMute",
      "0 V IAudioEndpointVolume::SetMasterVolumeLevelScalar",
      "0 V IAudioEndpointVolume::GetMasterVolumeLevelScalar",
      "0 V IAudioEndpointVolume::GetMute",
      "0 L IAudioEndpointVolume::GetMasterVolumeLevelScalar",
      "0 L IAudioEndpointVolume::GetMute",
      "0 V IMMDevice::Activate",
      "0 V IMMDevice::Activate",
      "0 L IMMDevice::Activate",
      "0 V IAudioClient::GetMixFormat",
      "0 L IAudioClient::GetMixFormat",
      "0 V IAudioClient3::GetSharedModeEnginePeriod",
      "0 V IAudioClient3::InitializeSharedAudioStream",
      "0 V IAudioClient::Initialize",
      "1 - CoCreateInstance",
      "1 L IMMDeviceEnumerator::GetDevice",
      "1 L IMMDevice::Activate",
      "0 L IAudioClient::Initialize",
      "0 V IAudioClient::GetService",
      "0 L IAudioClient::GetService",
      "0 L IAudioClient::GetService",
      "0 L IAudioClock::GetFrequency",
      "0 V IAudioClient::GetService",
      "0 V IAudioClient::SetEventHandle",
      "0 L IAudioClient::SetEventHandle",
      "0 V IAudioClient::GetBufferSize",
      "0 L IAudioClient::GetBufferSize",
      "0 V IAudioClient::GetBufferSize",
      "0 V IAudioClient3::GetCurrentSharedModeEnginePeriod",
      "0 L IAudioClient::GetDevicePeriod",
  };
  EXPECT_EQ(calls, expected);
}

TEST_F(Endpoints, WritingAVolumeOrdersMuteAndScalar) {
  build_default();
  ComPtr<IMMDeviceEnumerator> en;
  CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                   en.put_void());
  ComPtr<IMMDevice> d;
  en->GetDevice(kVirtual, d.put());
  ComPtr<IAudioEndpointVolume> v;
  d->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, v.put_void());
  // Clears the trace so that only the two writes below are compared, not the device lookup.
  system_->clear_trace();
  // Setting mute on writes the mute before the level. Clearing it writes the level first and the
  // mute after, as the expected list shows.
  write_endpoint_volume(v.get(), EndpointVolume{0.25f, true});
  write_endpoint_volume(v.get(), EndpointVolume{0.5f, false});
  const std::vector<std::string> expected = {
      "IAudioEndpointVolume::SetMute", "IAudioEndpointVolume::SetMasterVolumeLevelScalar",
      "IAudioEndpointVolume::SetMasterVolumeLevelScalar", "IAudioEndpointVolume::SetMute"};
  EXPECT_EQ(methods_on(kVirtual, "IAudioEndpointVolume::Set"), expected);
  // Reading back returns the last write: level 0.5, unmuted.
  const EndpointVolume now = read_endpoint_volume(v.get());
  EXPECT_FLOAT_EQ(now.volume, 0.5f);
  EXPECT_FALSE(now.muted);
}

using corvane::testsupport::OpeningStep;
using corvane::testsupport::StepEndpoint;

class EndpointStep : public Endpoints, public ::testing::WithParamInterface<OpeningStep> {};

TEST_P(EndpointStep, FailureShowsTheStepAndItsCode) {
  const OpeningStep& c = GetParam();
  sim::FailureRule rule;
  rule.method = c.method;
  // Steps with neither endpoint named get an empty endpoint in the rule.
  rule.endpoint = c.endpoint == StepEndpoint::virtual_input      ? kVirtual
                  : c.endpoint == StepEndpoint::listening_output ? kListening
                                                                 : L"";
  rule.nth = c.nth;
  // This code prints as 0x88890004, the value every expected text ends with.
  rule.result = AUDCLNT_E_DEVICE_INVALIDATED;
  build_default({rule});
  // Every step's failure must surface as its own step text with the injected code, not as a
  // generic message.
  EXPECT_EQ(open_failure(), std::string(c.step) + ": HRESULT 0x88890004");
}
// Each step by its text and the endpoint whose call fails.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointStep, ::testing::ValuesIn(corvane::testsupport::kOpeningSteps),
    [](const ::testing::TestParamInfo<OpeningStep>& step) {
      // The endpoint suffix keeps the names of a step that fails on either endpoint distinct.
      const char* on = step.param.endpoint == StepEndpoint::virtual_input      ? " on virtual"
                       : step.param.endpoint == StepEndpoint::listening_output ? " on listening"
                                                                               : "";
      return corvane::testsupport::case_name(std::string(step.param.step) + on);
    });

struct TextCase {
  const char* name;
  sim::EndpointSpec virtual_input;
  sim::EndpointSpec listening;
  const char* text;
};

// Each case starts from the default specs and changes one field. A listening rate change alone
// must still open without failure.
std::vector<TextCase> text_cases() {
  std::vector<TextCase> cases;
  {
    TextCase c{"virtual rate differs", virtual_spec(), listening_spec(),
               "Endpoint format changed during connection; refresh and check the output again"};
    c.virtual_input.rate = 44100;
    cases.push_back(c);
  }
  {
    TextCase c{"listening mask differs", virtual_spec(), listening_spec(),
               "Endpoint format changed during connection; refresh and check the output again"};
    c.listening.channel_mask = 0x33;
    cases.push_back(c);
  }
  {
    TextCase c{"volume out of range", virtual_spec(), listening_spec(),
               "Invalid Windows volume level"};
    c.listening.volume = 1.5f;
    cases.push_back(c);
  }
  {
    TextCase c{"capture buffer above one second", virtual_spec(), listening_spec(),
               "Unsupported capture buffer size"};
    // With client3 off, the capture buffer comes from default_period instead of the minimum
    // period.
    c.virtual_input.client3 = false;
    c.virtual_input.default_period = 30000;
    cases.push_back(c);
  }
  {
    TextCase c{"render buffer above one second", virtual_spec(), listening_spec(),
               "Unsupported render buffer size"};
    c.listening.default_period = 30000;
    cases.push_back(c);
  }
  {
    TextCase c{"listening rate differs", virtual_spec(), listening_spec(), "no failure"};
    c.listening.rate = 44100;  // not compared: the fallback stream converts
    cases.push_back(c);
  }
  return cases;
}

class EndpointText : public Endpoints, public ::testing::WithParamInterface<TextCase> {};

TEST_P(EndpointText, FixedFailureText) {
  const TextCase& c = GetParam();
  // These cases build without tracing and without failure rules; only the endpoint specs differ.
  build(sim::Builder().endpoint(c.virtual_input).endpoint(c.listening));
  EXPECT_EQ(open_failure(), c.text);
}
INSTANTIATE_TEST_SUITE_P(Endpoints, EndpointText, ::testing::ValuesIn(text_cases()),
                         corvane::testsupport::NamedCase());

struct MaskCase {
  std::uint16_t channels;
  bool extensible;
  std::uint32_t endpoint_mask;
  std::uint32_t wanted_mask;
  bool passes;
};

// The six-channel plain endpoint accepts a wanted mask of 0 but refuses 0x3F. An extensible
// endpoint with mask 0x3F accepts 0x3F. An extensible endpoint whose mask is 0 is judged like a
// plain one.
constexpr MaskCase kMaskCases[] = {
    {1, false, 0, 4, true}, {1, false, 0, 1, false},    {2, false, 0, 3, true},
    {6, false, 0, 0, true}, {6, false, 0, 0x3F, false}, {6, true, 0x3F, 0x3F, true},
    {2, true, 0, 3, true},  // mask 0 counts as plain
};

class MixFormatMask : public Endpoints, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MixFormatMask, Rule) {
  const MaskCase& c = GetParam();
  sim::EndpointSpec e = virtual_spec();
  e.channels = c.channels;
  e.extensible = c.extensible;
  e.channel_mask = c.endpoint_mask;
  build(sim::Builder().endpoint(e));
  ComPtr<IAudioClient> client = this->client(kVirtual);
  const std::string text = failure_text([&] {
    // The final argument is passed as true in every case here.
    check_mix_format(client.get(), make_stream_format(48000, c.channels, c.wanted_mask), true);
  });
  // The stream is on the message so that a failing case shows its channels, mask and text.
  EXPECT_EQ(text == "no failure", c.passes)
      << c.channels << " channels, mask " << c.wanted_mask << ": " << text;
  // Releases the client before the test ends, ahead of the fixture's teardown.
  client.reset();
}
INSTANTIATE_TEST_SUITE_P(Endpoints, MixFormatMask, ::testing::ValuesIn(kMaskCases),
                         [](const ::testing::TestParamInfo<MaskCase>& mask) {
                           const MaskCase& c = mask.param;
                           // A case becomes a name such as "6_extensible_mask_63_wanted_63". Names
                           // must be unique among the cases.
                           return std::to_string(c.channels) +
                                  (c.extensible ? "_extensible_mask_" : "_plain_mask_") +
                                  std::to_string(c.endpoint_mask) + "_wanted_" +
                                  std::to_string(c.wanted_mask);
                         });

struct PeriodCase {
  const char* name;
  bool client3;
  std::uint32_t rate;
  std::uint32_t default_period;
  std::int64_t device_period_hns;
  std::int32_t graph_rate;
  std::int32_t expected;
};

// Worked values. 480 frames at 48000, read at 44100, gives 441. 128 frames gives 117.6, rounded up
// to 118. 100000 hns, which is 10 ms, gives 480 at 48000 and 960 at 96000. A period of 0 falls
// back to 30000 hns, which is 144 frames at 48000. A device period of 1 hns or 0 still gives at
// least 1 frame.
constexpr PeriodCase kPeriodCases[] = {
    {"current period, same rate", true, 48000, 480, -1, 48000, 480},
    {"current period converted up", true, 48000, 480, -1, 44100, 441},
    {"current period rounded up", true, 48000, 128, -1, 44100, 118},
    {"no extension: device period", false, 48000, 480, 100'000, 48000, 480},
    {"device period converted", false, 44100, 441, 100'000, 96000, 960},
    {"period 0 falls back to the device period", true, 48000, 0, 30'000, 48000, 144},
    {"device period below a frame", false, 48000, 480, 1, 48000, 1},
    {"device period 0", false, 48000, 480, 0, 48000, 1},
};

class EnginePeriod : public Endpoints, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(EnginePeriod, AtTheGraphRate) {
  const PeriodCase& c = GetParam();
  sim::EndpointSpec e = virtual_spec();
  e.client3 = c.client3;
  e.rate = c.rate;
  e.default_period = c.default_period;
  // Setting min, max and default equal leaves the engine one period to report.
  e.min_period = c.default_period;
  e.max_period = c.default_period;
  e.device_period_hns = c.device_period_hns;
  build(sim::Builder().endpoint(e));
  ComPtr<IAudioClient> client = this->client(kVirtual);
  EXPECT_EQ(engine_period_frames(client.get(), c.graph_rate), c.expected);
  client.reset();
}
INSTANTIATE_TEST_SUITE_P(Endpoints, EnginePeriod, ::testing::ValuesIn(kPeriodCases),
                         corvane::testsupport::NamedCase());

TEST_F(Endpoints, FillSilenceTopsUpTheFreePartAndRejectsAnImpossiblePadding) {
  build_default();
  ComPtr<IAudioClient> client = this->client(kVirtual);
  const auto f = make_stream_format(48000, 2, 3);
  // The client is initialised with zero duration and period, so the buffer size comes from the
  // simulated system.
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &f.Format, nullptr), S_OK);
  ComPtr<IAudioRenderClient> render;
  ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.put_void()), S_OK);
  UINT32 buffer = 0;
  client->GetBufferSize(&buffer);
  BYTE* data = nullptr;
  // Writes 100 frames first, so the fill must top up only buffer - 100.
  render->GetBuffer(100, &data);
  render->ReleaseBuffer(100, 0);
  // The trace is cleared after the 100-frame write, so only the fill's own calls are counted.
  system_->clear_trace();
  fill_silence(client.get(), render.get(), buffer);
  UINT32 padding = 0;
  client->GetCurrentPadding(&padding);
  EXPECT_EQ(padding, buffer);
  const std::vector<std::string> expected = {
      "IAudioClient::GetCurrentPadding", "IAudioRenderClient::GetBuffer",
      "IAudioRenderClient::ReleaseBuffer", "IAudioClient::GetCurrentPadding"};
  EXPECT_EQ(methods_on(kVirtual, "IAudio"), expected);
  // When padding already equals the buffer, the fill reads padding and writes nothing. The
  // render-client count stays at the first fill's two calls.
  fill_silence(client.get(), render.get(), buffer);  // full: no buffer call
  EXPECT_EQ(methods_on(kVirtual, "IAudioRenderClient").size(), 2u);
  // A capacity one frame below the padding is refused rather than letting a negative free size
  // arise.
  EXPECT_EQ(failure_text([&] { fill_silence(client.get(), render.get(), buffer - 1); }),
            "Invalid virtual buffer padding");
  system_->add_failure(sim::FailureRule{.method = "IAudioClient::GetCurrentPadding",
                                        .endpoint = kVirtual,
                                        .result = AUDCLNT_E_DEVICE_INVALIDATED});
  // A padding read failure is reported under the keep-alive step's name.
  EXPECT_EQ(failure_text([&] { fill_silence(client.get(), render.get(), buffer); }),
            "Virtual keepalive padding: HRESULT 0x88890004");
}

TEST_F(Endpoints, MainThreadJoinsProAudioAtCriticalPriorityAndCarriesOnWithout) {
  build_default();
  // Clearing the log means only the calls below are counted.
  platform::clear_system_call_log();
  HANDLE task = join_mmcss_main();
  ASSERT_NE(task, nullptr);
  revert_mmcss(task);
  // Reverting with a null task logs nothing. The log holds only the join's two entries and one
  // revert.
  revert_mmcss(nullptr);
  const auto log = platform::system_call_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("0 AvSetMmThreadCharacteristicsW Pro Audio -> task"), std::string::npos);
  EXPECT_NE(log[1].find("AvSetMmThreadPriority task"), std::string::npos);
  EXPECT_NE(log[1].find(" 2 -> 1"), std::string::npos);
  EXPECT_NE(log[2].find("AvRevertMmThreadCharacteristics"), std::string::npos);
  system_->add_failure(sim::FailureRule{.method = "AvSetMmThreadCharacteristicsW",
                                        .endpoint = L"",
                                        .result = hresult_from_win32(ERROR_INVALID_PARAMETER)});
  // When joining fails, the caller gets a null task instead of an exception, so the thread carries
  // on without MMCSS.
  EXPECT_EQ(join_mmcss_main(), nullptr);
}
#endif
