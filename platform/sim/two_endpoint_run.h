// A simulated run of two endpoints (shared by the determinism test and the benchmark):
// one thread keeps the virtual input's engine fed and drains its loopback, another tops
// up the listening output; both wait through the layer.
#pragma once

#include <string>
#include <vector>

#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_time.h"

namespace corvane::platform::sim {

using namespace corvane::win;

// Results of one run: trace lines, the samples recorded at the virtual endpoint's sink, the
// combined glitch count of both endpoints, and the simulated time that passed between starting and
// joining the threads.
struct TwoEndpointRun {
  std::vector<std::string> trace;
  std::vector<float> sink;
  std::size_t glitches = 0;
  std::int64_t elapsed_hns = 0;
};

// Builds and installs a simulated audio system with the given seed, runs both threads for
// duration_ms, then collects results and uninstalls the system.
inline TwoEndpointRun run_two_endpoints(std::uint64_t seed, DWORD duration_ms) {
  platform::SimulatedTime time;
  sim::EndpointSpec in;
  in.id = L"{virtual}";
  in.min_period = 128;
  in.fundamental_period = 32;
  in.source.kind = sim::SourceKind::Noise;
  in.clock.tick_jitter_us = 300;
  in.clock.timestamp_jitter_us = 50;
  in.clock.ppm = 80;
  sim::EndpointSpec out;
  out.id = L"{speakers}";
  out.client3 = false;
  out.clock.wander_ppm = 30;
  out.clock.tick_jitter_us = 300;
  auto system =
      sim::Builder().seed(seed).endpoint(in).endpoint(out).trace(true).record_sink(true).build();
  // The COM and Core Audio calls below must come after install, so that they reach this system.
  system->install();
  TwoEndpointRun result;
  {
    ComPtr<IMMDeviceEnumerator> en;
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                     en.put_void());
    // Opens an endpoint in shared, event-driven mode and binds its event; the return codes of
    // these calls are not checked.
    auto open = [&](const wchar_t* id, DWORD flags, ComPtr<IAudioClient>& c, HANDLE event) {
      ComPtr<IMMDevice> d;
      en->GetDevice(id, d.put());
      d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, c.put_void());
      WAVEFORMATEXTENSIBLE f{};
      // Stereo 32-bit float at 48000 Hz: block align is 2 channels × 4 bytes = 8, and average
      // bytes per second is 48000 × 8 = 384000.
      f.Format = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 48000 * 8, 8, 32, 0};
      c->Initialize(AUDCLNT_SHAREMODE_SHARED, flags | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                    &f.Format, nullptr);
      c->SetEventHandle(event);
    };
    HANDLE capture_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE keep_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE out_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Stop is manual-reset, so both threads see it once it is set. The other three events are
    // auto-reset.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ComPtr<IAudioClient> capture, keep, output;
    open(L"{virtual}", AUDCLNT_STREAMFLAGS_LOOPBACK, capture, capture_event);
    open(L"{virtual}", 0, keep, keep_event);
    open(L"{speakers}", 0, output, out_event);
    ComPtr<IAudioCaptureClient> cap;
    ComPtr<IAudioRenderClient> keep_render, out_render;
    capture->GetService(IID_IAudioCaptureClient, cap.put_void());
    keep->GetService(IID_IAudioRenderClient, keep_render.put_void());
    output->GetService(IID_IAudioRenderClient, out_render.put_void());
    UINT32 keep_buffer = 0, out_buffer = 0;
    keep->GetBufferSize(&keep_buffer);
    output->GetBufferSize(&out_buffer);
    // Fills all free space with silence. For example, with a 480-frame buffer and 300 frames of
    // padding, 180 silent frames are written. When the buffer is full, nothing is written.
    auto top_up = [](IAudioClient* c, IAudioRenderClient* r, UINT32 buffer) {
      UINT32 padding = 0;
      c->GetCurrentPadding(&padding);
      BYTE* data = nullptr;
      if (buffer > padding && r->GetBuffer(buffer - padding, &data) == S_OK) {
        r->ReleaseBuffer(buffer - padding, AUDCLNT_BUFFERFLAGS_SILENT);
      }
    };
    // Pre-fills the keep stream before Start, so the virtual endpoint has data from its first
    // period.
    top_up(keep.get(), keep_render.get(), keep_buffer);
    capture->Start();
    keep->Start();
    output->Start();
    platform::Thread mover, filler;
    mover.start([&] {
      HANDLE hs[3] = {stop, capture_event, keep_event};
      for (;;) {
        // A 5 ms timeout or either event runs one pass. Only the stop handle, at index 0, ends the
        // thread.
        if (WaitForMultipleObjects(3, hs, FALSE, 5) == WAIT_OBJECT_0) return;
        top_up(keep.get(), keep_render.get(), keep_buffer);
        UINT32 next = 0;
        // Drains every pending loopback packet before waiting again; the captured data is
        // discarded.
        while (cap->GetNextPacketSize(&next) == S_OK && next > 0) {
          BYTE* data = nullptr;
          UINT32 frames = 0;
          DWORD flags = 0;
          cap->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
          cap->ReleaseBuffer(frames);
        }
      }
    });
    filler.start([&] {
      HANDLE hs[2] = {stop, out_event};
      for (;;) {
        if (WaitForMultipleObjects(2, hs, FALSE, 5) == WAIT_OBJECT_0) return;
        top_up(output.get(), out_render.get(), out_buffer);
      }
    });
    const std::int64_t t0 = time.now();
    Sleep(duration_ms);
    SetEvent(stop);
    mover.join();
    filler.join();
    // Measured in simulated time, not wall-clock time.
    result.elapsed_hns = time.now() - t0;
    for (HANDLE h : {capture_event, keep_event, out_event, stop}) CloseHandle(h);
  }
  result.trace = system->trace_lines();
  result.sink = system->sink(L"{virtual}");
  // Sums the glitches of both endpoints into one count.
  result.glitches = system->glitches(L"{virtual}").size() + system->glitches(L"{speakers}").size();
  sim::AudioSystem::uninstall();
  return result;
}

}  // namespace corvane::platform::sim
