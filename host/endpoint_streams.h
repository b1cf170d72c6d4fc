// Endpoint streams of the host: the two stream formats, volume, mix-format and engine
// period wrappers, the silent keep-alive fill, the opening of the endpoints and their
// three streams (with their step names), and the main thread's MMCSS task.
// Main thread only, except where noted. Failures throw HostError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "period_hold/period_hold.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"

namespace corvane::host {

// Stream flags of the fallback streams (automatic format conversion, default-quality
// sample-rate conversion, no persistence; the output one with event callback). The flag
// names are macros in the system's headers: named with corvane::win in scope.
constexpr win::DWORD kClockFallbackFlags = [] {
  using namespace corvane::win;
  return DWORD{AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
               AUDCLNT_STREAMFLAGS_NOPERSIST};
}();
// Loopback, event callback, no persistence.
constexpr win::DWORD kCaptureFlags = [] {
  using namespace corvane::win;
  return DWORD{AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
               AUDCLNT_STREAMFLAGS_NOPERSIST};
}();
constexpr win::DWORD kOutputFallbackFlags = [] {
  using namespace corvane::win;
  return DWORD{kClockFallbackFlags | AUDCLNT_STREAMFLAGS_EVENTCALLBACK};
}();
// The listening output holds the render target and room for the scheduling guard to learn
// a stall: at least this long a buffer (the fit adds four render periods to the target).
constexpr std::int64_t kOutputRoomHns = 800'000;  // 80 ms

// Endpoint ids compare without regard to letter case; a null id equals only a null id.
bool same_endpoint_id(const wchar_t* a, const wchar_t* b);

// The capture or render format: extensible 32-bit float at the graph rate.
win::WAVEFORMATEXTENSIBLE make_stream_format(std::int32_t rate, std::int32_t channels,
                                             std::uint32_t channel_mask);

struct EndpointVolume {
  float volume = 0.0f;  // master volume scalar 0.0 .. 1.0
  bool muted = false;
};

// "Read Windows volume", "Read Windows mute", "Invalid Windows volume level".
EndpointVolume read_endpoint_volume(win::IAudioEndpointVolume* control);
// Mute before the scalar when muting, the scalar before clearing mute otherwise.
// "Set Windows mute", "Set Windows volume".
void write_endpoint_volume(win::IAudioEndpointVolume* control, const EndpointVolume& value);

// "Read endpoint mix format"; "Endpoint format changed during connection; refresh and
// check the output again" when channels, mask or (when match_rate) the rate differ.
void check_mix_format(win::IAudioClient* client, const win::WAVEFORMATEXTENSIBLE& wanted,
                      bool match_rate);

// Initialises the stream at the endpoint's minimum engine period; false (no failure
// text) when the extension, the period query or the initialisation is not available.
bool open_min_period_stream(win::IAudioClient* client, const win::WAVEFORMATEXTENSIBLE& format,
                            win::DWORD flags);

// The engine period in frames at the graph rate, at least 1. "Read audio engine period".
std::int32_t engine_period_frames(win::IAudioClient* client, std::int32_t rate);

// Fills the free part of a render buffer with silence. "Virtual keepalive padding",
// "Invalid virtual buffer padding", "Virtual keepalive buffer", "Virtual keepalive release".
void fill_silence(win::IAudioClient* client, win::IAudioRenderClient* render,
                  std::uint32_t buffer_frames);

// Closes the hold in the slot (if any) and opens a new one on the endpoint.
void replace_period_hold(std::unique_ptr<PeriodHold>& slot, const wchar_t* endpoint_id);

// Endpoint objects the host holds for the whole run, released by the destructor in the
// host's shutdown order.
struct HostEndpoints {
  win::ComPtr<win::IMMDeviceEnumerator> enumerator;
  win::ComPtr<win::IMMDevice> virtual_device;
  win::ComPtr<win::IMMDevice> listening_device;
  win::ComPtr<win::IAudioEndpointVolume> virtual_volume;
  win::ComPtr<win::IAudioEndpointVolume> listening_volume;
  EndpointVolume last_virtual;  // the volume link's first last-seen values
  EndpointVolume last_listening;
  win::ComPtr<win::IAudioClient> capture_stream;  // loopback of the virtual input
  win::ComPtr<win::IAudioClient> clock_stream;    // silent render stream on the virtual input
  win::ComPtr<win::IAudioClient> output_stream;   // the listening output
  win::ComPtr<win::IAudioCaptureClient> capture_client;
  win::ComPtr<win::IAudioRenderClient> render_client;
  win::ComPtr<win::IAudioClock> playback_clock;
  win::ComPtr<win::IAudioRenderClient> keepalive_client;
  win::HANDLE capture_event = nullptr;  // auto-reset
  win::HANDLE render_event = nullptr;   // auto-reset
  std::uint32_t capture_buffer_frames = 0;
  std::uint32_t render_buffer_frames = 0;
  std::uint32_t virtual_buffer_frames = 0;
  std::int32_t capture_period = 0;  // frames at the graph rate
  std::int32_t render_period = 0;
  std::uint64_t clock_frequency = 0;  // playback clock units per second
  std::unique_ptr<PeriodHold> virtual_hold;
  std::unique_ptr<PeriodHold> listening_hold;

  HostEndpoints() = default;
  HostEndpoints(const HostEndpoints&) = delete;
  HostEndpoints& operator=(const HostEndpoints&) = delete;
  ~HostEndpoints();

 private:
  void close_events();       // render event, then capture event
  void release_services();   // playback clock, keep-alive client, render client, capture client
  void close_holds();        // listening output's hold, then the virtual input's
  void release_endpoints();  // streams, volume controls, devices, enumerator
};

// The output stream's clock service and its frequency (not checked). "<service_step>",
// "<frequency_step>".
win::UINT64 open_playback_clock(win::IAudioClient* stream, win::ComPtr<win::IAudioClock>& clock,
                                const char* service_step, const char* frequency_step);

// Step names of the output's services.
struct OutputServiceSteps {
  const char* render;     // the render client
  const char* clock;      // the playback clock
  const char* frequency;  // its frequency
};

// The output stream's render client and playback clock into the endpoints, with the clock's
// frequency (the caller checks it).
void open_output_services(HostEndpoints& endpoints, const OutputServiceSteps& steps);

struct OpenRequest {
  const wchar_t* virtual_input_id = nullptr;
  const wchar_t* listening_output_id = nullptr;
  win::WAVEFORMATEXTENSIBLE capture_format{};
  win::WAVEFORMATEXTENSIBLE render_format{};
  std::int32_t graph_rate = 0;
  // Runs once the playback clock and its frequency are known (sets the runtime's
  // output clock flag and clears the revision ring).
  std::function<void()> on_playback_clock;
};

// Opening steps 1 to 9: enumerator, devices, volume controls and the first volume copy,
// the three streams with their services and events, the capture buffer check.
void open_endpoints(HostEndpoints& endpoints, const OpenRequest& request);

// Opening steps 10 and 11 (after the resampler is open): render and virtual buffer sizes,
// the capture and render periods at the graph rate.
void read_stream_sizes(HostEndpoints& endpoints, std::int32_t graph_rate);

// Joins the main thread to the MMCSS task "Pro Audio" at critical priority; null when
// joining failed (the host carries on). revert_mmcss releases a handle that is not null.
win::HANDLE join_mmcss_main();
void revert_mmcss(win::HANDLE task);

}  // namespace corvane::host
