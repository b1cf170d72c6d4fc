// The volume observer: the volume link between the two endpoints and the transport
// status file.
#include "host/volume_link.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <type_traits>

#include "engine/live/control_file.h"
#include "host/check_hresult.h"
#include "platform/windows/com.h"
#include "platform/windows/com_ptr.h"

namespace corvane::host {

using namespace corvane::win;

namespace {

constexpr DWORD kCycleMs = 50;
constexpr int kStatusEvery = 4;  // cycles per status file
// Volumes this close count as equal: the endpoints store scalars with some rounding.
constexpr float kVolumeTolerance = 0.0001f;

// The status line, key by key. Numbers go through to_chars, which ignores every locale;
// with a precision it writes what a default-formatted stream writes with that precision.
class StatusLine {
 public:
  explicit StatusLine(std::string& out) : out_(out) {}

  template <class T>
  requires std::is_integral_v<T>
  void add(const char* key, T value) {
    begin(key);
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }
  void add(const char* key, bool value) {
    begin(key);
    out_ += value ? "true" : "false";
  }
  void add(const char* key, double value, int precision) {
    begin(key);
    char buffer[64];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::general, precision)
                            .ptr);
  }
  void end() { out_ += '}'; }

 private:
  void begin(const char* key) {
    out_ += out_.empty() ? "{\"" : ",\"";
    out_ += key;
    out_ += "\":";
  }
  std::string& out_;
};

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

std::string format_transport_status(const TransportStatus& s, const VolumeCycle& cycle,
                                    std::uint64_t time_ms) {
  constexpr auto relaxed = std::memory_order_relaxed;
  constexpr int kShort = 6;  // significant digits up to the qualification figures
  constexpr int kLong = 12;  // from the clock ratio seed on
  const TransportCounters& c = s.counters;
  const TransportQualification& q = s.qualification;
  const TransportDerived& d = s.derived;
  std::string out;
  out.reserve(1200);
  StatusLine line(out);
  line.add("time_ms", time_ms);
  line.add("captured", c.captured.load(relaxed));
  line.add("rendered", c.rendered.load(relaxed));
  line.add("queued", c.queued.load(relaxed));
  line.add("discontinuities", c.discontinuities.load(relaxed));
  line.add("drift_ppm", s.drift.drift_ppm.load(relaxed));
  line.add("capture_packet_max", c.capture_packet_max.load(relaxed));
  line.add("capture_period_frames", static_cast<std::uint32_t>(s.capture_period));
  line.add("render_period_frames", static_cast<std::uint32_t>(s.render_period));
  line.add("render_capacity_frames", s.render_buffer_frames);
  line.add("render_target_frames", static_cast<std::uint32_t>(c.render_target.load(relaxed)));
  line.add("queue_target_frames", c.queue_target.load(relaxed));
  line.add("scheduling_guard_frames",
           static_cast<std::uint32_t>(c.scheduling_guard.load(relaxed)));
  line.add("observed_jitter_ms", d.observed_jitter * 1000.0, kShort);
  line.add("capture_lateness_ms", q.capture_lateness * 1000.0, kShort);
  line.add("capture_batch_frames", q.capture_batch);
  line.add("packet_delivery_guard_frames", d.packet_delivery_guard);
  line.add("capture_transfer_frames", q.capture_transfer);
  line.add("qualification_work_us_per_frame", q.work_per_frame * 1'000'000.0, kShort);
  line.add("clock_ratio_seed", d.clock_ratio_seed, kLong);
  line.add("clock_measured", d.clock_measured);
  line.add("clock_ratio_observed", s.clock_ratio_observed, kLong);
  line.add("clock_phase_target_frames", s.drift.phase_target.load(relaxed), kLong);
  line.add("queue_min_frames", c.queue_min.load(relaxed));
  line.add("queue_max_frames", c.queue_max.load(relaxed));
  line.add("output_empty", c.output_empty.load(relaxed));
  line.add("capture_age_ms", c.capture_age_us.load(relaxed) / 1000.0, kLong);
  line.add("output_lead_ms", c.output_lead_us.load(relaxed) / 1000.0, kLong);
  line.add("capture_capacity_frames", s.capture_buffer_frames);
  line.add("resampler_delay_frames", c.resampler_delay_frames.load(relaxed));
  line.add("padding_frames", c.padding_frames.load(relaxed));
  line.add("dsp_latency_frames", s.runtime.latency_samples.load(relaxed));
  line.add("latency_ms", c.latency_us.load(relaxed) / 1000.0, kLong);
  line.add("volume_link", true);
  line.add("volume_owned", cycle.owned);
  line.add("source_volume", static_cast<double>(cycle.source.volume), kLong);
  line.add("output_volume", static_cast<double>(cycle.output.volume), kLong);
  line.add("source_muted", cycle.source.muted);
  line.add("output_muted", cycle.output.muted);
  line.end();
  return out;
}

void write_transport_status(const TransportStatus& status, const VolumeCycle& cycle) {
  const std::string text = format_transport_status(status, cycle, platform::unix_time_ms());
  write_whole_file(status.control_path + ".transport", text.data(), text.size());
}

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
