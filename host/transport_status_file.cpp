/*
 * Formats the host's transport counters, the qualification record, its derived values and the
 * volume cycle into one JSON object, then writes it out whole. StatusLine appends each key and
 * value to the caller's string: the first key opens the brace because the string is still empty,
 * every later key adds a comma, and end() closes the object. So the string must start empty, and
 * end() must come after the last add.
 */
#include "host/transport_status_file.h"

#include <charconv>
#include <type_traits>

#include "engine/live/control_file.h"
#include "platform/windows/kernel.h"

namespace corvane::host {

namespace {

// The status line, key by key. Numbers go through to_chars, which ignores every locale;
// with a precision it writes what a default-formatted stream writes with that precision.
class StatusLine {
 public:
  // Holds a reference to the caller's string, so that string must outlive the StatusLine.
  explicit StatusLine(std::string& out) : out_(out) {}

  // Twenty-four characters hold any 64-bit integer, sign included, so the end pointer to_chars
  // returns is always inside the buffer.
  template <class T>
  requires std::is_integral_v<T>
  void add(const char* key, T value) {
    begin(key);
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }
  // A bool takes this non-template overload, since an exact non-template match beats the integral
  // template, and prints true or false rather than 1 or 0.
  void add(const char* key, bool value) {
    begin(key);
    out_ += value ? "true" : "false";
  }
  // With general format and precision 6, 2.3456789 becomes "2.34568". Sixty-four characters hold
  // any double at these precisions.
  void add(const char* key, double value, int precision) {
    begin(key);
    char buffer[64];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::general, precision)
                            .ptr);
  }
  void end() { out_ += '}'; }

 private:
  // The empty test decides the opener, so a string that already has text would get no opening
  // brace.
  void begin(const char* key) {
    out_ += out_.empty() ? "{\"" : ",\"";
    out_ += key;
    out_ += "\":";
  }
  std::string& out_;
};

}  // namespace

std::string format_transport_status(const TransportStatus& s, const VolumeCycle& cycle,
                                    std::uint64_t time_ms) {
  // Relaxed loads put no order between counters, so they may come from slightly different moments
  // rather than one snapshot.
  constexpr auto relaxed = std::memory_order_relaxed;
  constexpr int kShort = 6;  // significant digits up to the qualification figures
  constexpr int kLong = 12;  // from the clock ratio seed on
  const TransportCounters& c = s.counters;
  const TransportQualification& q = s.qualification;
  const TransportDerived& d = s.derived;
  std::string out;
  // Room for the whole line up front, so the appends seldom reallocate.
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
  // Microsecond counters become milliseconds with fractions: 12345 us gives 12.345.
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
  // The time is taken here, so format_transport_status itself stays free of the clock.
  const std::string text = format_transport_status(status, cycle, platform::unix_time_ms());
  write_whole_file(status.control_path + ".transport", text.data(), text.size());
}

}  // namespace corvane::host
