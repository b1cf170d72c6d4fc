// The simulated endpoint system behind the Core Audio interfaces. A test builds one with
// Builder (or a scenario file, scenario.h), installs it, and the code under test finds it
// through CoCreateInstance. Every endpoint is a render endpoint with its own engine: while
// at least one render stream on it is started, the engine ticks once per engine period on
// the endpoint's clock, takes one period from every started render stream (recording a
// glitch when one runs dry), mixes it over the endpoint's source (what other applications
// play), records the mix in the sink (when asked to) and hands it to every started
// loopback stream.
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
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/source_file.h"
#include "platform/windows/time_source.h"
#include "platform/windows/win_types.h"

namespace corvane::platform::sim {

enum class SourceKind { Silence, Sine, Impulses, Noise, File };

// What other applications play into an endpoint, as a function of the device frame.
struct SourceSpec {
  SourceKind kind = SourceKind::Silence;
  double frequency_hz = 440.0;             // sine
  double amplitude = 0.5;                  // sine, impulses, noise
  std::uint64_t impulse_interval = 48000;  // impulses: one marker every interval frames
  std::uint64_t impulse_offset = 0;        //   the first at this device frame
  std::uint64_t noise_seed = 1;            // noise
  // file: looped from its first frame; file channel c plays on endpoint channel c (missing
  // ones are silent), unscaled. A ".f32" file has file_channels channels (0: the endpoint's).
  std::string path;
  std::uint32_t file_channels = 0;
  std::shared_ptr<const SourceFile> file;  // loaded by build when still null
};

// Jitter of a real endpoint: tick wake-ups late or early by a few hundred microseconds,
// reported performance-counter times off by tens of microseconds.
inline constexpr double kRealisticTickJitterUs = 300.0;
inline constexpr double kRealisticTimestampJitterUs = 80.0;

struct ClockSpec {
  double ppm = 0.0;         // constant rate offset of the device clock
  double wander_ppm = 0.0;  // amplitude of a slow sinusoidal wander
  double wander_period_s = 60.0;
  double tick_jitter_us = 0.0;       // uniform +- jitter of each tick (does not accumulate)
  double timestamp_jitter_us = 0.0;  // uniform +- jitter of reported QPC times
  // A clock with kRealisticTickJitterUs and kRealisticTimestampJitterUs.
  static ClockSpec realistic(double ppm = 0.0) {
    ClockSpec c;
    c.ppm = ppm;
    c.tick_jitter_us = kRealisticTickJitterUs;
    c.timestamp_jitter_us = kRealisticTimestampJitterUs;
    return c;
  }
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
  // The smallest buffer of a shared stream, in frames at the endpoint's rate (0: two engine
  // periods, as for every stream); a driver may give more than the two periods.
  std::uint32_t min_buffer = 0;
  ClockSpec clock;
  SourceSpec source;
  float volume = 1.0f;
  bool muted = false;
  float volume_step = 0.0f;  // stored volumes are rounded to multiples of this
  std::uint32_t timestamp_error_every =
      0;  // every n-th loopback packet has the timestamp-error flag
};

// Which streams a failure rule matches. Capture: loopback streams. Render: render streams,
// all of them or (render_nth) the n-th render stream initialised on the endpoint, counted
// over the system's life from 1 (a period hold's stream, the host's own render stream and
// a reopened one each take the next number). A stream is known from its Initialize call on;
// calls before it, and calls of no stream, never match a rule naming a stream.
enum class StreamKind { Any, Capture, Render };

// Odd results a rule gives instead of an error (the call itself succeeds):
//   ZeroFrequency     IAudioClock::GetFrequency: 0
//   PaddingOverBuffer IAudioClient::GetCurrentPadding: the buffer size + 1
//   OversizedPacket   IAudioCaptureClient::GetNextPacketSize / GetBuffer: the buffer size +
//                     one engine period of frames (GetBuffer hands out that many readable
//                     frames, the front packet's data first, then zeros; releasing them
//                     consumes the front packet, if any)
//   EmptyPacket       IAudioCaptureClient::GetBuffer: S_OK with 0 frames; the packet stays
//   PositionNotOk     IAudioClock::GetPosition: S_FALSE with the true position
//   ZeroPosition      IAudioClock::GetPosition: S_OK with position 0
enum class Odd {
  None,
  ZeroFrequency,
  PaddingOverBuffer,
  OversizedPacket,
  EmptyPacket,
  PositionNotOk,
  ZeroPosition
};

// Fails (or delays) calls of one method, e.g. "IAudioClient::Start", "IMMDevice::Activate",
// "CoInitializeEx", "CreateEventW", "WaitForMultipleObjects", "WaitForSingleObject" (a
// failed wait gives WAIT_FAILED with the low 16 bits of result as the last error). Calls
// are counted per rule among those it matches. Users name the fields they set (designated
// initialisers, {.method = ..., .nth = 2}, or assignments), never their positions: a field
// may move, and an initialiser then out of order fails to compile instead of changing meaning.
struct FailureRule {
  std::string method;
  std::wstring endpoint;     // empty: any endpoint (and the endpoint-less calls)
  std::uint32_t nth = 1;     // first matching call affected (1-based; 0: every call)
  std::uint32_t count = 1;   // calls affected from nth on (0: all later ones)
  std::int64_t from_ms = 0;  // window in simulated ms since the system was built
  std::int64_t to_ms = INT64_MAX;
  win::HRESULT result = win::hr(0x80004005);  // E_FAIL; 0: the call goes on after the delay
  std::uint32_t delay_ms = 0;         // the call first waits this long (through the layer)
  Odd odd = Odd::None;                // not None: the odd result, result is not used
  StreamKind stream = StreamKind::Any;
  std::uint32_t render_nth = 0;  // with StreamKind::Render: 0 any render stream
  // Not empty: an empty file made there each time the rule takes effect, before its delay
  // (a test sees that the call has begun).
  std::string mark = {};
};

// An endpoint paused for [from_ms, to_ms) in simulated ms since the system was built.
// Engine: no ticks (render padding stays, positions stand still); ticking resumes at to_ms.
// Loopback: the engine ticks, its capture packets fill the capture buffer but none is
// delivered (no event, no packet visible) until the first tick after the window; packets
// that did not fit are lost and the next one carries the data-discontinuity flag.
enum class StallKind { Engine, Loopback };
struct Stall {
  std::wstring endpoint;
  StallKind kind = StallKind::Engine;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};

// Capture delivered in bursts within [from_ms, to_ms): every `every`-th wake of the
// endpoint's loopback streams delivers `ticks` ticks of packets at once (the event fires
// once for them); every = 1 makes every wake a burst.
struct Burst {
  std::wstring endpoint;
  std::uint32_t ticks = 2;
  std::uint32_t every = 1;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = INT64_MAX;
};

// Flags added to chosen loopback packets of an endpoint, numbered from 1 per stream.
struct PacketMark {
  std::wstring endpoint;
  std::vector<std::uint64_t> packets;
  win::DWORD flags = 0;  // AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, _DATA_DISCONTINUITY
};

// The letter case GetId reports for a default-device schedule entry.
enum class IdCase { Same, Upper, Lower };

// A volume or mute change made by someone else at at_ms; an unset field stays as it is.
struct VolumeChange {
  std::int64_t at_ms = 0;
  std::wstring endpoint;
  std::optional<float> volume;  // stored with the endpoint's volume_step quantisation
  std::optional<bool> muted;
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
  std::uint32_t glitch_frames = 0;  // frames the started render streams could not give
  std::uint32_t first_take = 0;     // this tick's entries in sink_takes
  std::uint32_t take_count = 0;
};

// Frames the engine took from one started render stream at one tick.
struct StreamTake {
  int stream;  // stream number on the endpoint, in initialisation order
  std::uint32_t frames;
  std::uint32_t missing;
};

// What an endpoint's sink recorded since the last take (take_sink): takes are indexed by
// the ticks' first_take from 0.
struct SinkRecord {
  std::vector<float> samples;
  std::vector<SinkTick> ticks;
  std::vector<StreamTake> takes;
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
  // Empty id: none. id_case: the case GetId reports for the device it gives.
  Builder& default_device(std::int64_t at_ms, std::wstring id, IdCase id_case = IdCase::Same);
  Builder& fail(FailureRule rule);
  Builder& stall(Stall stall);
  Builder& burst(Burst burst);
  Builder& mark_packets(PacketMark mark);
  // From the first tick at or after at_ms the endpoint plays this source.
  Builder& source_at(std::int64_t at_ms, std::wstring endpoint, SourceSpec source);
  Builder& volume_change(VolumeChange change);
  // The call trace and the sinks grow with the run (a sink by the whole mix), so both are
  // off unless asked for. trace: every call, for trace() and trace_lines().
  Builder& trace(bool enabled);
  // With the trace on, also each object's last release, as "<interface>::Release".
  Builder& trace_releases(bool enabled);
  // Every endpoint's sink, its ticks and takes (sink, sink_ticks, sink_takes, take_sink,
  // tick_log). Glitches are recorded either way.
  Builder& record_sink(bool enabled);
  // The frequency of the stand-in kernel's performance counter while the system is
  // installed (platform::set_counter_frequency); Core Audio's timestamps stay in 100-ns
  // units, as Windows gives them.
  Builder& counter_frequency(std::int64_t hz);
  // Loads the source files still unloaded; std::runtime_error naming the file when one is
  // missing or malformed.
  std::shared_ptr<AudioSystem> build() const;

  struct DefaultEntry {
    std::int64_t at_ms;
    std::wstring id;
    IdCase id_case;
  };
  struct SourceChange {
    std::int64_t at_ms;
    std::wstring endpoint;
    SourceSpec source;
  };

 private:
  friend class AudioSystem;
  std::uint64_t seed_ = 1;
  std::vector<EndpointSpec> endpoints_;
  std::vector<DefaultEntry> defaults_;
  std::vector<FailureRule> failures_;
  std::vector<Stall> stalls_;
  std::vector<Burst> bursts_;
  std::vector<PacketMark> marks_;
  std::vector<SourceChange> source_changes_;
  std::vector<VolumeChange> volume_changes_;
  bool trace_ = false;
  bool trace_releases_ = false;
  bool sink_ = false;
  std::int64_t counter_hz_ = kDefaultCounterHz;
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
  std::vector<StreamTake> sink_takes(const std::wstring& endpoint) const;
  // Moves out what the sink recorded so far and starts it afresh: a long run reads its
  // sink piece by piece instead of holding all of it.
  SinkRecord take_sink(const std::wstring& endpoint);
  // One line per tick: "device_frame time_hns frames glitch_frames" then " stream:taken"
  // for each started render stream (the ".ticks" file of a scenario's sink).
  std::string tick_log(const std::wstring& endpoint) const;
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
