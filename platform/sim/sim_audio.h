// The simulated endpoint system behind the Core Audio interfaces. A test builds one with
// Builder (or a scenario file, scenario.h), installs it, and the code under test finds it
// through CoCreateInstance. Every endpoint is a render endpoint with its own engine: while
// at least one render stream on it is started, the engine ticks once per engine period on
// the endpoint's clock, takes one period from every started render stream (recording a
// glitch when one runs dry), mixes it over the endpoint's source (what other applications
// play), records the mix in the sink and hands it to every started loopback stream.
//
// Rules the simulator keeps (what the host relies on):
//   - render padding falls by one period per tick; GetBuffer beyond the free space fails;
//     a second GetBuffer before ReleaseBuffer fails with AUDCLNT_E_OUT_OF_ORDER;
//   - Reset or Start on a started stream fails with AUDCLNT_E_NOT_STOPPED;
//   - playback clock positions interpolate between ticks on the endpoint's clock;
//   - loopback packets (one per tick, an engine period each) exist only while the
//     endpoint's engine runs; a packet lost to a full capture buffer marks the next one
//     with the data-discontinuity flag; all-zero packets carry the silent flag;
//   - the engine period is the smallest period of the live minimum-period streams on the
//     endpoint, else its default period; a minimum-period stream asking for another
//     period than a live one fails with AUDCLNT_E_ENGINE_PERIODICITY_LOCKED.
//
// Construct the system after a SimulatedTime (if any) and destroy it before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/win_types.h"

namespace corvane::platform::sim {

enum class SourceKind { Silence, Sine, Impulses, Noise };

// What other applications play into an endpoint, as a function of the device frame.
struct SourceSpec {
  SourceKind kind = SourceKind::Silence;
  double frequency_hz = 440.0;             // sine
  double amplitude = 0.5;                  // sine, impulses, noise
  std::uint64_t impulse_interval = 48000;  // impulses: one marker every interval frames
  std::uint64_t impulse_offset = 0;        //   the first at this device frame
  std::uint64_t noise_seed = 1;            // noise
};

struct ClockSpec {
  double ppm = 0.0;         // constant rate offset of the device clock
  double wander_ppm = 0.0;  // amplitude of a slow sinusoidal wander
  double wander_period_s = 60.0;
  double tick_jitter_us = 0.0;       // uniform +- jitter of each tick (does not accumulate)
  double timestamp_jitter_us = 0.0;  // uniform +- jitter of reported QPC times
};

struct EndpointSpec {
  std::wstring id;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  std::uint32_t channel_mask = 3;
  bool extensible = true;              // mix format is WAVE_FORMAT_EXTENSIBLE (else plain float)
  std::uint32_t default_period = 480;  // engine periods in frames
  std::uint32_t fundamental_period = 48;
  std::uint32_t min_period = 480;
  std::uint32_t max_period = 480;
  bool client3 = true;                  // the minimum-period extension exists
  std::int64_t device_period_hns = -1;  // GetDevicePeriod default (-1: the default engine period)
  ClockSpec clock;
  SourceSpec source;
  float volume = 1.0f;
  bool muted = false;
  float volume_step = 0.0f;  // stored volumes are rounded to multiples of this
  std::uint32_t timestamp_error_every =
      0;  // every n-th loopback packet has the timestamp-error flag
};

// Fails (or delays) calls of one method, e.g. "IAudioClient::Start", "IMMDevice::Activate",
// "CoInitializeEx", "CreateEventW". Calls are counted per rule among those it matches.
struct FailureRule {
  std::string method;
  std::wstring endpoint;     // empty: any endpoint (and the endpoint-less calls)
  std::uint32_t nth = 1;     // first matching call affected (1-based; 0: every call)
  std::uint32_t count = 1;   // calls affected from nth on (0: all later ones)
  std::int64_t from_ms = 0;  // window in simulated ms since the system was built
  std::int64_t to_ms = INT64_MAX;
  win::HRESULT result = win::E_FAIL;  // 0: the call goes on after the delay
  std::uint32_t delay_ms = 0;         // the call first waits this long (through the layer)
};

struct TraceEntry {
  std::int64_t time_hns;
  int thread;  // sim_thread_index() of the caller
  std::wstring endpoint;
  std::string method;
  win::HRESULT result;
  std::string to_string() const;
};

struct SinkTick {
  std::uint64_t device_frame;  // first frame of the tick on the endpoint's timeline
  std::int64_t time_hns;       // tick time
  std::uint32_t frames;
};

struct Glitch {
  std::int64_t time_hns;
  std::uint32_t missing_frames;
  int stream;  // stream number on the endpoint, in initialisation order
};

class AudioSystem;

class Builder {
 public:
  Builder& seed(std::uint64_t value);
  Builder& endpoint(EndpointSpec config);
  Builder& default_device(std::int64_t at_ms, std::wstring id);  // empty id: none
  Builder& fail(FailureRule rule);
  Builder& trace(bool enabled);
  // Also traces each object's last release, as "<interface>::Release" (off by default).
  Builder& trace_releases(bool enabled);
  Builder& record_sink(bool enabled);
  std::shared_ptr<AudioSystem> build() const;

 private:
  friend class AudioSystem;
  std::uint64_t seed_ = 1;
  std::vector<EndpointSpec> endpoints_;
  std::vector<std::pair<std::int64_t, std::wstring>> defaults_;
  std::vector<FailureRule> failures_;
  bool trace_ = true;
  bool trace_releases_ = false;
  bool sink_ = true;
};

class AudioSystem {
 public:
  struct Impl;
  explicit AudioSystem(const Builder& config);
  ~AudioSystem();
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;

  // Makes this the system CoCreateInstance hands out (and the system failure hook);
  // uninstall clears it.
  void install();
  static void uninstall();

  std::vector<TraceEntry> trace() const;
  std::vector<std::string> trace_lines() const;
  void clear_trace();

  // Sink of an endpoint: every mixed frame the engine consumed, interleaved at the mix
  // format, and the ticks that consumed them.
  std::vector<float> sink(const std::wstring& endpoint) const;
  std::vector<SinkTick> sink_ticks(const std::wstring& endpoint) const;
  std::vector<Glitch> glitches(const std::wstring& endpoint) const;

  std::uint32_t engine_period(const std::wstring& endpoint) const;
  bool engine_running(const std::wstring& endpoint) const;
  std::uint64_t device_frames(const std::wstring& endpoint) const;  // frames the engine has run

  // What the user does: volume keys and mute on an endpoint (stored with quantisation).
  void set_volume(const std::wstring& endpoint, float volume, bool muted);
  float volume(const std::wstring& endpoint) const;
  bool muted(const std::wstring& endpoint) const;
  void add_failure(FailureRule rule);

  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The installed system, or null.
std::shared_ptr<AudioSystem> installed_system();

}  // namespace corvane::platform::sim
