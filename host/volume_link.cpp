// The volume observer: the volume link between the two endpoints, and the cycles that
// rewrite the transport status file.
#include "host/volume_link.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "host/check_hresult.h"
#include "host/transport_status_file.h"
#include "platform/windows/com.h"
#include "platform/windows/com_ptr.h"

namespace corvane::host {

using namespace corvane::win;

namespace {

constexpr DWORD kCycleMs = 50;
constexpr int kStatusEvery = 4;  // cycles per status file
// Volumes this close count as equal: the endpoints store scalars with some rounding.
constexpr float kVolumeTolerance = 0.0001f;

bool same_volume(const EndpointVolume& a, const EndpointVolume& b) {
  return std::fabs(a.volume - b.volume) <= kVolumeTolerance && a.muted == b.muted;
}

struct IdText {
  wchar_t* p = nullptr;
  ~IdText() { CoTaskMemFree(p); }
};

// Whether the default render endpoint of the console role is the virtual input; the
// device stays held in `device` until the caller releases it.
bool virtual_input_is_default(const TransportStatus& s, ComPtr<IMMDevice>& device) {
  check_hresult(s.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()),
                "Read volume control owner");
  IdText id;
  check_hresult(device->GetId(&id.p), "Read volume output identity");
  return same_endpoint_id(id.p, s.virtual_input_id);
}

void read_both(const TransportStatus& s, EndpointVolume& v, EndpointVolume& o) {
  v = read_endpoint_volume(s.virtual_volume);
  o = read_endpoint_volume(s.listening_volume);
}

// Mirrors whichever side the user changed since the last cycle onto the other; when both
// changed, both go to the lower volume, muted when either is. An endpoint that stores
// another value than written (its own rounding) wins: its read-back goes to the other.
void link_volumes(const TransportStatus& s, EndpointVolume& v, EndpointVolume& o) {
  const bool virtual_changed = !same_volume(v, s.last_virtual);
  const bool output_changed = !same_volume(o, s.last_listening);
  IAudioEndpointVolume* primary = nullptr;
  if (virtual_changed && !output_changed) {
    write_endpoint_volume(s.listening_volume, v);
    primary = s.listening_volume;
  } else if (output_changed && !virtual_changed) {
    write_endpoint_volume(s.virtual_volume, o);
    primary = s.virtual_volume;
  } else if (virtual_changed && output_changed) {
    const EndpointVolume combined{std::min(v.volume, o.volume), v.muted || o.muted};
    if (!same_volume(o, combined)) {
      write_endpoint_volume(s.listening_volume, combined);
      primary = s.listening_volume;
    } else if (!same_volume(v, combined)) {
      write_endpoint_volume(s.virtual_volume, combined);
      primary = s.virtual_volume;
    }
  }
  if (primary == nullptr) return;
  read_both(s, v, o);
  if (same_volume(v, o)) return;
  if (primary == s.listening_volume) {
    write_endpoint_volume(s.virtual_volume, o);
  } else {
    write_endpoint_volume(s.listening_volume, v);
  }
  read_both(s, v, o);
}

void report_failure(TransportStatus& s, const char* text) noexcept {
  try {
    s.report.text = text;
  } catch (...) {
    // No memory for the text: the flag still ends the host.
  }
  s.report.failed.store(true, std::memory_order_release);
}

}  // namespace

void run_volume_observer(TransportStatus& s) noexcept {
  bool com_initialised = false;
  try {
    check_hresult(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "Initialize volume observer");
    com_initialised = true;
    for (std::uint64_t cycle = 0; s.running.load(); ++cycle) {
      ComPtr<IMMDevice> default_device;
      VolumeCycle now;
      now.owned = virtual_input_is_default(s, default_device);
      read_both(s, now.source, now.output);
      if (now.owned) link_volumes(s, now.source, now.output);
      // Also when not owned: what changed meanwhile becomes the baseline, never mirrored.
      s.last_virtual = now.source;
      s.last_listening = now.output;
      if (cycle % kStatusEvery == 0) write_transport_status(s, now);
      Sleep(kCycleMs);
      default_device.reset();
    }
  } catch (const std::exception& e) {
    report_failure(s, e.what());
  }
  if (com_initialised) CoUninitialize();
}

void stop_volume_observer(TransportStatus& status, platform::Thread& thread) {
  status.running.exchange(false);
  if (thread.joinable()) thread.join();
}

}  // namespace corvane::host
