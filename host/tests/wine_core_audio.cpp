// The host on a Core Audio it did not write: Wine's, over two PulseAudio null sinks named
// VirtualCable and Speakers (wine_core_audio.py starts them). CorvaneHost.exe finds both
// endpoints by id and fails at the first call Wine refuses; the opening steps after that
// one, run one by one with the host's own functions, hold up to the loopback capture,
// which Wine does not have. Windows only, under Wine.
#include <gtest/gtest.h>

#include <windows.h>
// The friendly-name key is defined here (the system's libraries do not carry it).
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <propsys.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphkit/graph_writer.h"
#include "host/check_hresult.h"
#include "host/endpoint_streams.h"
#include "platform/windows/com.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"
#include "testsupport/child_process.h"
#include "testsupport/failure_text.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testsupport::failure_text;

namespace {

constexpr std::int32_t kRate = 44100;  // Wine's mix rate over PulseAudio
constexpr auto kTimeout = std::chrono::seconds(30);

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string utf8(const std::wstring& w) { return platform::to_utf8(w.c_str()); }

// The id of the active render endpoint with this friendly name, or empty.
std::wstring endpoint_id(const wchar_t* name) {
  win::ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IID_IMMDeviceEnumerator, enumerator.put_void()))) {
    return {};
  }
  win::ComPtr<IMMDeviceCollection> devices;
  if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.put()))) return {};
  UINT count = 0;
  devices->GetCount(&count);
  for (UINT i = 0; i < count; ++i) {
    win::ComPtr<IMMDevice> device;
    win::ComPtr<IPropertyStore> store;
    if (FAILED(devices->Item(i, device.put())) ||
        FAILED(device->OpenPropertyStore(STGM_READ, store.put()))) {
      continue;
    }
    PROPVARIANT value;
    PropVariantInit(&value);
    std::wstring id;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
        std::wstring(value.pwszVal) == name) {
      LPWSTR text = nullptr;
      if (SUCCEEDED(device->GetId(&text))) {
        id = text;
        CoTaskMemFree(text);
      }
    }
    PropVariantClear(&value);
    if (!id.empty()) return id;
  }
  return {};
}

class WineCoreAudio : public ::testing::Test {
 protected:
  fs::path dir_;
  std::wstring virtual_id_;
  std::wstring listening_id_;
  bool com_ = false;

  void SetUp() override {
    com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_TRUE(com_);
    virtual_id_ = endpoint_id(L"VirtualCable");
    listening_id_ = endpoint_id(L"Speakers");
    ASSERT_FALSE(virtual_id_.empty()) << "no render endpoint named VirtualCable";
    ASSERT_FALSE(listening_id_.empty()) << "no render endpoint named Speakers";
    dir_ = fs::temp_directory_path() /
           ("corvane-wine-audio-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "resampler");
    for (const char* dll : {"avutil-57.dll", "swresample-4.dll"}) {
      fs::copy_file(fs::path(CORVANE_FFMPEG_DLL_DIR) / dll, dir_ / "resampler" / dll);
    }
    graphkit::GraphDescription description = graphkit::GraphDescription::simple(2, 2);
    description.sample_rate = kRate;
    const std::vector<std::uint8_t> graph = graphkit::serialize(description);
    std::ofstream(dir_ / "graph", std::ios::binary)
        .write(reinterpret_cast<const char*>(graph.data()),
               static_cast<std::streamsize>(graph.size()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (com_) CoUninitialize();
  }

  // CorvaneHost.exe on the system's endpoints (no scenario): its exit code.
  testsupport::ChildExit run_host(const std::wstring& virtual_id, const std::wstring& listening_id) {
    testsupport::ChildProcess host;
    host.start(
        CORVANE_HOST_EXE,
        {utf8(virtual_id), utf8(listening_id), (dir_ / "graph").string(),
         (dir_ / "control").string(), std::to_string(GetCurrentProcessId()),
         "Corvane wine audio stop", (dir_ / "ready").string(), "3", "3",
         (dir_ / "resampler").string()},
        {{"CORVANE_AUDIO_SCENARIO", ""}});
    return host.wait(kTimeout);  // after a failed start: the start's error
  }
};

}  // namespace

// Endpoint lookup by id (case-insensitive in Wine), both volume controls and their reads
// hold; the copy of the listening output's volume to the virtual input is the first call
// Wine refuses: its SetMasterVolumeLevelScalar is not implemented.
TEST_F(WineCoreAudio, TheHostFailsAtTheVolumeCopyWhichWineDoesNotImplement) {
  EXPECT_EQ(run_host(virtual_id_, listening_id_), 1);
  EXPECT_EQ(read_text(dir_ / "ready.error"), "Set Windows volume: HRESULT 0x80004001");
  EXPECT_FALSE(fs::exists(dir_ / "ready"));

  // An id Wine does not know: E_INVALIDARG there (Windows gives E_NOTFOUND).
  fs::remove(dir_ / "ready.error");
  EXPECT_EQ(run_host(L"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}", listening_id_),
            1);
  EXPECT_EQ(read_text(dir_ / "ready.error"), "Find virtual input: HRESULT 0x80070057");
}

// The opening after the volume copy, step by step with the host's functions on the same
// endpoints: formats, the three streams (each falling back as the Part says when
// GetSharedModeEnginePeriod fails), their sizes and events, the services; the loopback's
// capture service is refused with AUDCLNT_E_WRONG_ENDPOINT_TYPE.
TEST_F(WineCoreAudio, TheOpeningAfterTheVolumeCopyHoldsUpToTheLoopbackCapture) {
  using namespace corvane::win;
  using host::check_hresult;
  host::HostEndpoints e;
  ASSERT_EQ(win::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                  IID_IMMDeviceEnumerator, e.enumerator.put_void()),
            S_OK);
  ASSERT_EQ(e.enumerator->GetDevice(virtual_id_.c_str(), e.virtual_device.put()), S_OK);
  ASSERT_EQ(e.enumerator->GetDevice(listening_id_.c_str(), e.listening_device.put()), S_OK);
  ASSERT_EQ(e.virtual_device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                       e.virtual_volume.put_void()),
            S_OK);
  ASSERT_EQ(e.listening_device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                         e.listening_volume.put_void()),
            S_OK);
  const host::EndpointVolume listening = host::read_endpoint_volume(e.listening_volume.get());
  EXPECT_EQ(listening.volume, 1.0f);
  EXPECT_FALSE(listening.muted);
  EXPECT_EQ(failure_text([&] { host::write_endpoint_volume(e.virtual_volume.get(), listening); }),
            "Set Windows volume: HRESULT 0x80004001");

  ASSERT_EQ(e.virtual_device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                       e.capture_stream.put_void()),
            S_OK);
  ASSERT_EQ(
      e.virtual_device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, e.clock_stream.put_void()),
      S_OK);
  ASSERT_EQ(e.listening_device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                         e.output_stream.put_void()),
            S_OK);
  // The mix format: extensible float, 2 channels with mask 3, 44.1 kHz.
  const WAVEFORMATEXTENSIBLE format = host::make_stream_format(kRate, 2, 3);
  EXPECT_EQ(failure_text([&] { host::check_mix_format(e.capture_stream.get(), format, true); }),
            "no failure");
  EXPECT_EQ(failure_text([&] { host::check_mix_format(e.output_stream.get(), format, false); }),
            "no failure");
  const WAVEFORMATEXTENSIBLE other = host::make_stream_format(48000, 2, 3);
  EXPECT_EQ(failure_text([&] { host::check_mix_format(e.capture_stream.get(), other, true); }),
            "Endpoint format changed during connection; refresh and check the output again");

  // IAudioClient3 is there but its periods are not: no minimum-period stream, a hold that
  // fails with E_NOTIMPL, and the shared fallback streams.
  EXPECT_FALSE(host::open_min_period_stream(e.clock_stream.get(), format, 0));
  host::replace_period_hold(e.virtual_hold, virtual_id_.c_str());
  EXPECT_EQ(e.virtual_hold->status.load(), E_NOTIMPL);
  EXPECT_EQ(failure_text([&] {
              check_hresult(e.clock_stream->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                                       host::kClockFallbackFlags, 0, 0,
                                                       &format.Format, nullptr),
                            "Open shared audio stream");
            }),
            "no failure");
  EXPECT_EQ(failure_text([&] {
              check_hresult(e.capture_stream->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                                         host::kCaptureFlags, 0, 0,
                                                         &format.Format, nullptr),
                            "Open shared audio stream");
            }),
            "no failure");
  EXPECT_FALSE(
      host::open_min_period_stream(e.output_stream.get(), format, AUDCLNT_STREAMFLAGS_EVENTCALLBACK));
  host::replace_period_hold(e.listening_hold, listening_id_.c_str());
  EXPECT_EQ(e.listening_hold->status.load(), E_NOTIMPL);
  EXPECT_EQ(failure_text([&] {
              check_hresult(e.output_stream->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                                        host::kOutputFallbackFlags, 0, 0,
                                                        &format.Format, nullptr),
                            "Open shared audio stream");
            }),
            "no failure");

  // The loopback has no capture service.
  EXPECT_EQ(failure_text([&] {
              check_hresult(e.capture_stream->GetService(IID_IAudioCaptureClient,
                                                         e.capture_client.put_void()),
                            "Capture service");
            }),
            "Capture service: HRESULT 0x88890003");

  // What comes after it holds: the output's services, a playback clock in bytes per
  // second, the keep-alive client, both events, the buffer sizes (three 10 ms periods)
  // and the engine periods from the device period (no current shared-mode period).
  EXPECT_EQ(failure_text([&] {
              host::open_output_services(e, host::OutputServiceSteps{"Render service",
                                                                     "Playback clock service",
                                                                     "Playback clock frequency"});
            }),
            "no failure");
  EXPECT_EQ(e.clock_frequency, static_cast<std::uint64_t>(kRate) * 8u);
  EXPECT_EQ(e.clock_stream->GetService(IID_IAudioRenderClient, e.keepalive_client.put_void()),
            S_OK);
  e.capture_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  e.render_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(e.capture_stream->SetEventHandle(e.capture_event), S_OK);
  EXPECT_EQ(e.output_stream->SetEventHandle(e.render_event), S_OK);
  UINT32 capture_frames = 0;
  EXPECT_EQ(e.capture_stream->GetBufferSize(&capture_frames), S_OK);
  EXPECT_EQ(capture_frames, 1323u);
  EXPECT_EQ(failure_text([&] { host::read_stream_sizes(e, kRate); }), "no failure");
  EXPECT_EQ(e.render_buffer_frames, 1323u);
  EXPECT_EQ(e.virtual_buffer_frames, 1323u);
  EXPECT_EQ(e.capture_period, 441);
  EXPECT_EQ(e.render_period, 441);
}
