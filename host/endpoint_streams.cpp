// Endpoint streams: formats, wrappers, opening steps and the MMCSS task.
#include "host/endpoint_streams.h"

#include <cmath>
#include <cstring>
#include <cwctype>

#include "host/check_hresult.h"
#include "platform/windows/com.h"
#include "platform/windows/kernel.h"

namespace corvane::host {

using namespace corvane::win;

namespace {

// Frees a COM-allocated format when it leaves scope, including when check_hresult throws in
// between.
struct TaskMemory {
  WAVEFORMATEX* p = nullptr;
  ~TaskMemory() { CoTaskMemFree(p); }
};

}  // namespace

// 32-bit float samples, so 48000 Hz stereo gives nBlockAlign 8 and 384000 bytes per second. cbSize
// 22 counts the extensible fields after WAVEFORMATEX.
WAVEFORMATEXTENSIBLE make_stream_format(std::int32_t rate, std::int32_t channels,
                                        std::uint32_t channel_mask) {
  WAVEFORMATEXTENSIBLE f;
  std::memset(&f, 0, sizeof f);
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = static_cast<WORD>(channels);
  f.Format.nSamplesPerSec = static_cast<DWORD>(rate);
  f.Format.nAvgBytesPerSec = static_cast<DWORD>(rate) * 4u * static_cast<DWORD>(channels);
  f.Format.nBlockAlign = static_cast<WORD>(4 * channels);
  f.Format.wBitsPerSample = 32;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = channel_mask;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

EndpointVolume read_endpoint_volume(IAudioEndpointVolume* control) {
  float level = 0.0f;
  check_hresult(control->GetMasterVolumeLevelScalar(&level), "Read Windows volume");
  BOOL muted = FALSE;
  check_hresult(control->GetMute(&muted), "Read Windows mute");
  // The negated form also rejects NaN, which fails every comparison.
  if (!(std::isfinite(level) && level >= 0.0f && level <= 1.0f))
    fail("Invalid Windows volume level");
  return EndpointVolume{level, muted != FALSE};
}

void write_endpoint_volume(IAudioEndpointVolume* control, const EndpointVolume& value) {
  // When muting, mute comes first, so the level changes while muted. When unmuting, the level is
  // set first and unmuting comes last.
  if (value.muted) {
    check_hresult(control->SetMute(TRUE, nullptr), "Set Windows mute");
    check_hresult(control->SetMasterVolumeLevelScalar(value.volume, nullptr), "Set Windows volume");
  } else {
    check_hresult(control->SetMasterVolumeLevelScalar(value.volume, nullptr), "Set Windows volume");
    check_hresult(control->SetMute(FALSE, nullptr), "Set Windows mute");
  }
}

void check_mix_format(IAudioClient* client, const WAVEFORMATEXTENSIBLE& wanted, bool match_rate) {
  TaskMemory mix;
  check_hresult(client->GetMixFormat(&mix.p), "Read endpoint mix format");
  const WAVEFORMATEX& f = *mix.p;
  DWORD mask = 0;
  // A usable mask needs the extensible tag, its 22 extra bytes and a non-zero mask. Otherwise
  // stereo counts as mask 3 (front left and right) and mono as 4 (front center). Other counts give
  // 0, which matches only a wanted mask of 0.
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22 &&
      reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix.p)->dwChannelMask != 0) {
    mask = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix.p)->dwChannelMask;
  } else if (f.nChannels == 2) {
    mask = 3;
  } else if (f.nChannels == 1) {
    mask = 4;
  }
  if (f.nChannels != wanted.Format.nChannels || mask != wanted.dwChannelMask ||
      (match_rate && f.nSamplesPerSec != wanted.Format.nSamplesPerSec)) {
    fail("Endpoint format changed during connection; refresh and check the output again");
  }
}

// Returns false when IAudioClient3 is unavailable, reports no minimum period, or the
// minimum-period initialisation fails; the caller then takes its fallback.
bool open_min_period_stream(IAudioClient* client, const WAVEFORMATEXTENSIBLE& format, DWORD flags) {
  ComPtr<IAudioClient3> client3;
  if (FAILED(client->QueryInterface(IID_IAudioClient3, client3.put_void())) || !client3)
    return false;
  UINT32 default_frames = 0, fundamental = 0, min_frames = 0, max_frames = 0;
  if (FAILED(client3->GetSharedModeEnginePeriod(&format.Format, &default_frames, &fundamental,
                                                &min_frames, &max_frames)) ||
      min_frames == 0) {
    return false;
  }
  return SUCCEEDED(
      client3->InitializeSharedAudioStream(flags, min_frames, &format.Format, nullptr));
}

std::int32_t engine_period_frames(IAudioClient* client, std::int32_t rate) {
  ComPtr<IAudioClient3> client3;
  if (SUCCEEDED(client->QueryInterface(IID_IAudioClient3, client3.put_void())) && client3) {
    TaskMemory format;
    UINT32 period = 0;
    if (SUCCEEDED(client3->GetCurrentSharedModeEnginePeriod(&format.p, &period)) &&
        format.p != nullptr && format.p->nSamplesPerSec != 0) {
      // The engine period is rescaled from the mix rate to `rate` and rounded up. 480 frames at
      // 48000 Hz with rate 44100 gives ceil(441.0) = 441.
      const double x = std::ceil(static_cast<double>(period) * static_cast<double>(rate) /
                                 static_cast<double>(format.p->nSamplesPerSec));
      if (x != 0.0 && x <= 2147483647.0) return static_cast<std::int32_t>(x);
    }
  }
  // Fallback: the default device period in 100-ns units, e.g. 100000 (10 ms) at 48000 Hz gives 480
  // frames. The result is clamped to the range 1 to INT32_MAX.
  REFERENCE_TIME default_period = 0;
  check_hresult(client->GetDevicePeriod(&default_period, nullptr), "Read audio engine period");
  const double frames =
      std::ceil(static_cast<double>(rate) * static_cast<double>(default_period) / 10'000'000.0);
  if (!(frames > 1.0)) return 1;
  return frames > 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(frames);
}

// Fills all the free space after the current padding. Nothing is written to the buffer because the
// release flag marks the frames silent.
void fill_silence(IAudioClient* client, IAudioRenderClient* render, std::uint32_t buffer_frames) {
  UINT32 padding = 0;
  check_hresult(client->GetCurrentPadding(&padding), "Virtual keepalive padding");
  if (padding > buffer_frames) fail("Invalid virtual buffer padding");
  const UINT32 free_frames = buffer_frames - padding;
  if (free_frames == 0) return;
  BYTE* data = nullptr;
  check_hresult(render->GetBuffer(free_frames, &data), "Virtual keepalive buffer");
  check_hresult(render->ReleaseBuffer(free_frames, AUDCLNT_BUFFERFLAGS_SILENT),
                "Virtual keepalive release");
}

void replace_period_hold(std::unique_ptr<PeriodHold>& slot, const wchar_t* endpoint_id) {
  // The old hold is released before the new one opens on the endpoint. The slot is filled only
  // after open succeeds, so a throwing open leaves it empty.
  slot.reset();
  auto hold = std::make_unique<PeriodHold>();
  hold->open(endpoint_id);
  slot = std::move(hold);
}

// Teardown order: events, then services taken from the streams, then holds, then the streams,
// devices and enumerator themselves.
HostEndpoints::~HostEndpoints() {
  close_events();
  release_services();
  close_holds();
  release_endpoints();
}

void HostEndpoints::close_events() {
  if (render_event != nullptr) {
    CloseHandle(render_event);
    render_event = nullptr;
  }
  if (capture_event != nullptr) {
    CloseHandle(capture_event);
    capture_event = nullptr;
  }
}

void HostEndpoints::release_services() {
  playback_clock.reset();
  keepalive_client.reset();
  render_client.reset();
  capture_client.reset();
}

void HostEndpoints::close_holds() {
  listening_hold.reset();
  virtual_hold.reset();
}

void HostEndpoints::release_endpoints() {
  clock_stream.reset();
  output_stream.reset();
  capture_stream.reset();
  listening_volume.reset();
  virtual_volume.reset();
  listening_device.reset();
  virtual_device.reset();
  enumerator.reset();
}

UINT64 open_playback_clock(IAudioClient* stream, ComPtr<IAudioClock>& clock,
                          const char* service_step, const char* frequency_step) {
  // The clock comes from the stream's service, so the stream must already be initialized.
  check_hresult(stream->GetService(IID_IAudioClock, clock.put_void()), service_step);
  UINT64 frequency = 0;
  check_hresult(clock->GetFrequency(&frequency), frequency_step);
  return frequency;
}

void open_output_services(HostEndpoints& e, const OutputServiceSteps& steps) {
  check_hresult(e.output_stream->GetService(IID_IAudioRenderClient, e.render_client.put_void()),
                steps.render);
  e.clock_frequency =
      open_playback_clock(e.output_stream.get(), e.playback_clock, steps.clock, steps.frequency);
}

// Each step's failure throws with its step text. The HostEndpoints members filled so far stay set
// for the destructor to release.
void open_endpoints(HostEndpoints& e, const OpenRequest& request) {
  // Enumerator, devices, volume controls.
  check_hresult(win::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                      IID_IMMDeviceEnumerator, e.enumerator.put_void()),
                "Enumerate endpoints");
  check_hresult(e.enumerator->GetDevice(request.virtual_input_id, e.virtual_device.put()),
                "Find virtual input");
  check_hresult(e.enumerator->GetDevice(request.listening_output_id, e.listening_device.put()),
                "Find listening output");
  check_hresult(e.virtual_device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                           e.virtual_volume.put_void()),
                "Open Windows virtual volume control");
  check_hresult(e.listening_device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                             e.listening_volume.put_void()),
                "Open Windows listening volume control");

  // The listening output's volume and mute go to the virtual input.
  write_endpoint_volume(e.virtual_volume.get(), read_endpoint_volume(e.listening_volume.get()));
  // Both endpoints are read back after the write, so last_virtual and last_listening hold what the
  // endpoints report rather than the requested value.
  e.last_virtual = read_endpoint_volume(e.virtual_volume.get());
  e.last_listening = read_endpoint_volume(e.listening_volume.get());

  // Three audio clients and their mix formats.
  check_hresult(e.virtual_device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                           e.capture_stream.put_void()),
                "Activate virtual capture");
  check_hresult(
      e.virtual_device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, e.clock_stream.put_void()),
      "Activate virtual clock");
  check_hresult(e.listening_device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                             e.output_stream.put_void()),
                "Activate listening output");
  // The capture format must match the mix rate. The render format's rate may differ, since only
  // channels and mask are compared for it.
  check_mix_format(e.capture_stream.get(), request.capture_format, true);
  check_mix_format(e.output_stream.get(), request.render_format, false);

  // The streams; a stream that cannot run at the minimum period gets a hold. The output's
  // fallback has room for the guard; a minimum-period stream's buffer is the system's
  // choice, and the output fit reopens it when it lacks the room.
  if (!open_min_period_stream(e.clock_stream.get(), request.capture_format, 0)) {
    // The hold opens before the fallback Initialize, once the minimum-period attempt has failed.
    replace_period_hold(e.virtual_hold, request.virtual_input_id);
    check_hresult(e.clock_stream->Initialize(AUDCLNT_SHAREMODE_SHARED, kClockFallbackFlags, 0, 0,
                                             &request.capture_format.Format, nullptr),
                  "Open shared audio stream");
  }
  // The capture stream always uses the regular shared Initialize, with no minimum-period attempt.
  check_hresult(e.capture_stream->Initialize(AUDCLNT_SHAREMODE_SHARED, kCaptureFlags, 0, 0,
                                             &request.capture_format.Format, nullptr),
                "Open shared audio stream");
  if (!open_min_period_stream(e.output_stream.get(), request.render_format,
                              AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) {
    replace_period_hold(e.listening_hold, request.listening_output_id);
    check_hresult(e.output_stream->Initialize(AUDCLNT_SHAREMODE_SHARED, kOutputFallbackFlags,
                                              kOutputRoomHns, 0, &request.render_format.Format,
                                              nullptr),
                  "Open shared audio stream");
  }

  // Services.
  check_hresult(e.capture_stream->GetService(IID_IAudioCaptureClient, e.capture_client.put_void()),
                "Capture service");
  open_output_services(
      e, OutputServiceSteps{"Render service", "Playback clock service", "Playback clock frequency"});
  // A zero frequency would leave no way to turn clock positions into time.
  if (e.clock_frequency == 0) fail("Invalid playback clock frequency");
  // The callback is optional and runs once the playback clock and its frequency are in place,
  // before the keepalive service is taken.
  if (request.on_playback_clock) request.on_playback_clock();
  check_hresult(e.clock_stream->GetService(IID_IAudioRenderClient, e.keepalive_client.put_void()),
                "Keepalive service");

  // Events and the capture buffer.
  e.capture_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  e.render_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Both events are auto-reset (second argument FALSE). Each is tied to its stream by
  // SetEventHandle.
  check_hresult(e.capture_stream->SetEventHandle(e.capture_event), "Capture event");
  check_hresult(e.output_stream->SetEventHandle(e.render_event), "Render event");
  UINT32 capture_frames = 0;
  check_hresult(e.capture_stream->GetBufferSize(&capture_frames), "Capture buffer size");
  // The capture buffer must hold from 1 frame up to one second at the graph rate, e.g. 48000
  // frames at 48000 Hz.
  if (capture_frames < 1 || capture_frames > static_cast<UINT32>(request.graph_rate)) {
    fail("Unsupported capture buffer size");
  }
  e.capture_buffer_frames = capture_frames;
}

// Must run after open_endpoints has initialized the streams. Only the render buffer is
// range-checked; the virtual buffer size is stored as read.
void read_stream_sizes(HostEndpoints& e, std::int32_t graph_rate) {
  UINT32 render_frames = 0, virtual_frames = 0;
  check_hresult(e.output_stream->GetBufferSize(&render_frames), "Render buffer size");
  check_hresult(e.clock_stream->GetBufferSize(&virtual_frames), "Virtual buffer size");
  if (render_frames < 1 || render_frames > static_cast<UINT32>(graph_rate))
    fail("Unsupported render buffer size");
  e.render_buffer_frames = render_frames;
  e.virtual_buffer_frames = virtual_frames;
  e.capture_period = engine_period_frames(e.capture_stream.get(), graph_rate);
  e.render_period = engine_period_frames(e.output_stream.get(), graph_rate);
}

// Joins the MMCSS "Pro Audio" task at critical priority. It returns null when joining fails, and
// revert_mmcss accepts that null.
HANDLE join_mmcss_main() {
  DWORD task_index = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
  if (task != nullptr) AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL);
  return task;
}

// Compares case-insensitively per wide character. Two nulls are equal and one null is not. After
// the loop, the strings match only if both end together, so "ab" and "abc" differ.
bool same_endpoint_id(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) return a == b;
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (std::towlower(static_cast<std::wint_t>(*a)) != std::towlower(static_cast<std::wint_t>(*b)))
      return false;
  }
  return *a == *b;
}

void revert_mmcss(HANDLE task) {
  if (task != nullptr) AvRevertMmThreadCharacteristics(task);
}

}  // namespace corvane::host
