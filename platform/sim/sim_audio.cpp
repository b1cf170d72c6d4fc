// The simulated endpoint system: endpoints, engines, streams and their COM objects.
#include "platform/sim/sim_audio.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>

#include "platform/sim/sim_scope.h"
#include "platform/windows/com.h"
#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"
#include "platform/windows/kernel_internal.h"
#include "platform/windows/time_source.h"

namespace {
// Counts, per thread, how many SimulatorScope objects are alive on that thread; being
// thread_local, each thread sees only its own nesting.
thread_local int g_simulator_depth = 0;
}  // namespace

// Reports the calling thread's depth: 0 outside every SimulatorScope, above 0 while simulator code
// runs on this thread.
extern "C" int corvane_simulator_depth() noexcept { return g_simulator_depth; }

namespace corvane::platform::sim {

// Scopes nest: two nested scopes leave the depth at 2, and it returns to 0 only when both are
// destroyed.
SimulatorScope::SimulatorScope() noexcept { ++g_simulator_depth; }
SimulatorScope::~SimulatorScope() { --g_simulator_depth; }

using namespace corvane::win;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Each call advances state by a fixed step and mixes the result, so a given starting state always
// yields the same sequence; the constructor seeds endpoints with it and uniform draws jitter and
// noise from it.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [-1, 1).
double uniform(std::uint64_t& state) {
  // Keeps the top 53 bits of one splitmix value and scales them to [0, 2) before subtracting 1, so
  // every call consumes exactly one step of state.
  return static_cast<double>(splitmix(state) >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Exact, case-sensitive comparison; every endpoint lookup, rule filter and per-endpoint directive
// match goes through it, so "virtual" never finds an endpoint named "Virtual".
bool same_id(const std::wstring& a, const std::wstring& b) { return a == b; }

// Saturates instead of overflowing: 1500 ms gives 15,000,000, while INT64_MAX ms (an open window
// end) stays INT64_MAX.
std::int64_t ms_to_hns(std::int64_t ms) {
  if (ms >= INT64_MAX / 10'000) return INT64_MAX;
  if (ms <= INT64_MIN / 10'000) return INT64_MIN;
  return ms * 10'000;
}

// start + ms as a time, saturating: an open window end (INT64_MAX ms) stays open.
std::int64_t time_after(std::int64_t start, std::int64_t ms) {
  const std::int64_t d = ms_to_hns(ms);
  // Clamps at the type's limits so a window ending at INT64_MAX ms stays open however late
  // start_hns is.
  if (d > 0 && start > INT64_MAX - d) return INT64_MAX;
  if (d < 0 && start < INT64_MIN - d) return INT64_MIN;
  return start + d;
}

// Little-endian read; the top byte is widened to unsigned before the 24-bit shift so a byte of
// 0x80 or more does not shift into the sign of an int.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Null with the reason when the bytes are no WAV file this loader reads.
std::shared_ptr<SourceFile> parse_wav(const std::vector<std::uint8_t>& b, std::string& error) {
  // Rejects anything shorter than the 12-byte RIFF header or without the RIFF and WAVE tags.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    error = "not a RIFF WAVE file";
    return nullptr;
  }
  std::uint16_t tag = 0, channels = 0, bits = 0;
  bool have_format = false;
  const std::uint8_t* data = nullptr;
  std::size_t data_size = 0;
  // Chunks begin after the 12-byte header; each has an 8-byte head of a 4-character id and a
  // 32-bit little-endian size.
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::uint32_t size = le32(b.data() + at + 4);
    const std::uint8_t* body = b.data() + at + 8;
    const std::size_t left = b.size() - at - 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
      // A format chunk shorter than 16 bytes or running past the end stops the scan, which then
      // ends in the missing-format error.
      if (size < 16 || size > left) break;
      tag = le16(body);
      channels = le16(body + 2);
      bits = le16(body + 14);
      // Only the sub-format's first two bytes are read, as the tag, and then only when the chunk
      // is at least 40 bytes long.
      if (tag == 0xFFFE && size >= 40) tag = le16(body + 24);  // extensible: the sub-format
      have_format = true;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      data = body;
      // The data size is clamped to the bytes present, so a truncated file yields the frames it
      // actually holds.
      data_size = std::min<std::size_t>(size, left);
      break;
    }
    // Any chunk claiming more bytes than remain ends the walk rather than stepping past the
    // buffer.
    if (size > left) break;
    // Odd-sized chunks are followed by one pad byte: a 3-byte chunk at offset 12 puts the next
    // chunk at 12 + 8 + 3 + 1 = 24.
    at += 8 + size + (size & 1);
  }
  if (!have_format || data == nullptr) {
    error = "no format or data chunk";
    return nullptr;
  }
  // Only tag 3 with 32 bits (IEEE float) or tag 1 with 16 bits (PCM) is accepted; other sample
  // sizes and zero channels fail.
  if (channels == 0 || !((tag == 3 && bits == 32) || (tag == 1 && bits == 16))) {
    error = "not 32-bit float or 16-bit PCM";
    return nullptr;
  }
  auto f = std::make_shared<SourceFile>();
  f->channels = channels;
  const std::size_t width = bits / 8;
  // Only whole frames count: 16-bit stereo with a 10-byte data chunk is 2 frames, and the 2
  // trailing bytes are dropped.
  f->frames = static_cast<std::uint32_t>(data_size / (width * channels));
  f->samples.resize(static_cast<std::size_t>(f->frames) * channels);
  for (std::size_t i = 0; i < f->samples.size(); ++i) {
    if (tag == 3) {
      // memcpy copies the four bytes as a host float without an unaligned float read.
      std::memcpy(&f->samples[i], data + 4 * i, 4);
    } else {
      // 16-bit PCM maps to [-1, 1): -32768 becomes -1.0 and 32767 just under 1.0.
      f->samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(data + 2 * i))) / 32768.0f;
    }
  }
  return f;
}

// Guards g_installed, the system install() published; the pointer it holds does not own the
// system.
std::mutex g_installed_mutex;
std::shared_ptr<AudioSystem> g_installed;

}  // namespace

// Chooses the reader by file name: a ".f32" ending means raw interleaved float32 with raw_channels
// channels, anything else is parsed as WAV; either way a file with no frames is an error.
std::shared_ptr<const SourceFile> load_source_file(const std::string& path,
                                                   std::uint32_t raw_channels, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!read_file(path, 1u << 30, bytes)) {
    error = "cannot read " + path;
    return nullptr;
  }
  std::shared_ptr<SourceFile> f;
  if (ends_with(path, ".f32")) {
    // Raw data must be whole frames: with 2 channels a 20-byte file fails, since 20 % 8 is 4.
    if (raw_channels == 0 || bytes.size() % (4u * raw_channels) != 0) {
      error = path + ": not whole frames of float32";
      return nullptr;
    }
    f = std::make_shared<SourceFile>();
    f->channels = raw_channels;
    f->frames = static_cast<std::uint32_t>(bytes.size() / (4u * raw_channels));
    f->samples.resize(bytes.size() / 4);
    // The empty check keeps memcpy away from an empty vector's data pointer.
    if (!bytes.empty()) std::memcpy(f->samples.data(), bytes.data(), bytes.size());
  } else {
    f = parse_wav(bytes, error);
    if (!f) {
      error = path + ": " + error;
      return nullptr;
    }
  }
  // Zero frames is refused because source_sample loops a file with frame % frames.
  if (f->frames == 0) {
    error = path + ": no frames";
    return nullptr;
  }
  return f;
}

std::string TraceEntry::to_string() const {
  char head[64];
  std::snprintf(head, sizeof head, "%lld.%04lld th%d ", static_cast<long long>(time_hns / 10'000),
                static_cast<long long>(time_hns % 10'000), thread);
  char tail[32];
  std::snprintf(tail, sizeof tail, " -> 0x%08x", static_cast<unsigned>(result));
  std::string line = head;
  if (!endpoint.empty()) line += to_utf8(endpoint.c_str()) + " ";
  return line + method + tail;
}

// One captured packet: data is interleaved at the stream's channel count, position is the
// stream-frame device position of its first frame, qpc the start of the period it covers plus
// timestamp jitter.
struct Packet {
  std::vector<float> data;
  std::uint32_t frames;
  DWORD flags;
  std::uint64_t position;
  std::int64_t qpc;
};

struct Endpoint;

// State of one client stream, created by AudioClient and shared through a shared_ptr with the
// capture, render and clock objects it hands out; all fields are read and written under Impl::m.
struct StreamState {
  // Assigned at initialisation from the endpoint's next_stream, so the first stream on an endpoint
  // is 1; Glitch and StreamTake use this number.
  int number = 0;
  Endpoint* ep = nullptr;
  // Set with initialized; tells unregister that the stream sits in its endpoint's streams list.
  bool registered = false;
  bool initialized = false;
  bool loopback = false;
  bool event_driven = false;
  std::uint32_t client3_period = 0;  // period asked through the minimum-period extension
  std::uint32_t render_number = 0;   // n-th render stream initialised on the endpoint
  WAVEFORMATEXTENSIBLE format{};
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t buffer_frames = 0;
  bool started = false;
  HANDLE event = nullptr;
  // Holds the remainder of period × stream rate modulo the endpoint rate, so frame counts per tick
  // average out exactly over many ticks.
  std::uint64_t rate_acc = 0;  // fractional stream frames per tick (rate conversion)
  // Render side.
  std::vector<float> ring;
  // Buffer GetBuffer hands to the caller; ReleaseBuffer copies it into the ring, so the caller
  // never writes the ring directly.
  std::vector<float> staging;
  std::uint32_t read_pos = 0;
  std::uint32_t padding = 0;
  // True between GetBuffer and ReleaseBuffer; a second GetBuffer in between fails with
  // AUDCLNT_E_OUT_OF_ORDER.
  bool get_pending = false;
  std::uint32_t get_frames = 0;
  std::uint64_t played = 0;        // frames the engine took
  std::uint32_t last_taken = 0;    // frames taken at the last tick
  std::int64_t last_tick_hns = 0;  // 0: no tick since the start
  // Set by Stop to the floored position at that moment; Start uses it so the position resumes from
  // there.
  double stopped_position = 0.0;   // the position while stopped
  // Capture side.
  std::deque<Packet> packets;
  std::size_t visible = 0;  // packets delivered (the front ones); the rest wait for a wake
  std::vector<float> odd_data;
  std::uint32_t odd_frames = 0;  // frames of a pending oversized packet
  // Frames in all queued packets, visible or not; a tick whose packet would push it past
  // buffer_frames drops its frames instead.
  std::uint32_t queued = 0;
  bool capture_pending = false;
  // Set when a tick's frames were dropped; the next packet built carries
  // AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY and clears it.
  bool discontinuity_next = false;
  // Stream-frame position of the next packet; dropped frames advance it too, so positions of later
  // packets show the gap.
  std::uint64_t position = 0;
  // Number of packets built so far; a packet's number is this count after incrementing, starting
  // at 1, and timestamp_error_every and packet marks count on it.
  std::uint64_t packet_count = 0;
};

// Live state of one configured endpoint, owned by Impl::endpoints; streams holds raw pointers that
// unregister removes before a stream is deleted.
struct Endpoint {
  EndpointSpec config;
  int index = 0;
  float volume = 1.0f;
  bool muted = false;
  std::vector<StreamState*> streams;
  // Next number handed to an initialised stream, render or loopback alike; never reused on the
  // endpoint.
  int next_stream = 1;
  // True while the engine ticks, which is only while at least one initialised, started render
  // stream exists.
  bool running = false;
  double base_exact = 0.0;  // nominal time of the last tick (no jitter, no rounding)
  // base_exact rounded to 100 ns; the stall logic and the next due time start from it.
  std::int64_t base_hns = 0;
  std::int64_t next_tick_hns = 0;
  std::int64_t last_tick_hns = 0;
  std::uint32_t next_period = 0;  // frames the next tick consumes
  // Frames the engine has run since the endpoint was created; never reset, and source_sample
  // indexes the source by it.
  std::uint64_t device_frame = 0;
  // Seeded from the builder's seed; tick jitter and timestamp jitter both draw from it, so the
  // order of draws decides the values.
  std::uint64_t rng = 0;
  // Noise source state; reset to the new source's noise_seed whenever a source change takes
  // effect.
  std::uint64_t noise_rng = 0;
  // Scratch for one tick's output: source first, then every render stream added in.
  std::vector<float> mix;
  // Appended each tick only when sink_on; take_sink moves it out.
  std::vector<float> sink;
  std::vector<SinkTick> sink_ticks;
  std::vector<Glitch> glitches;
  // One StreamTake per started render stream per tick while sink_on; each SinkTick names its slice
  // by first_take and take_count.
  std::vector<StreamTake> takes;
  // Next render number; loopback streams do not consume one, so render_nth counts render streams
  // only.
  std::uint32_t next_render = 1;
  SourceSpec source;                                  // what plays now
  std::vector<Builder::SourceChange> source_changes;  // by time
  std::size_t next_source = 0;
  std::vector<Stall> stalls;
  std::vector<Burst> bursts;
  std::uint64_t burst_tick = 0;  // ticks since a burst window began
  std::vector<PacketMark> marks;
};

// What a failure rule is matched against besides method and endpoint.
struct Target {
  // Null for calls not tied to a stream; such calls match only rules whose stream kind is Any.
  const StreamState* s = nullptr;
  int init_flags = -1;  // an Initialize call: the flags it asks for
};

// All simulator state lives here under one mutex; the two timer overrides let the timer it is
// attached to ask when the next tick is due and run every due tick.
struct AudioSystem::Impl : TimerSource {
  // One lock for everything: COM method bodies, ticks and the AudioSystem queries all take it, so
  // a tick never interleaves with a call body.
  mutable std::mutex m;
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::vector<Builder::DefaultEntry> defaults;
  std::vector<VolumeChange> volume_changes;  // by time
  std::size_t next_volume = 0;
  Odd odd_now = Odd::None;  // the odd result of the call running under the lock
  struct Rule {
    FailureRule rule;
    // Counts the calls that passed this rule's method, endpoint, time and stream filters; nth and
    // count are judged against it.
    std::uint32_t seen = 0;
  };
  std::vector<Rule> rules;
  std::vector<TraceEntry> trace;
  bool trace_on = false;
  bool trace_releases = false;  // the last release of each object, as "<interface>::Release"
  bool sink_on = false;
  // Creation time; every at_ms, from_ms and to_ms in rules, defaults, changes, stalls and bursts
  // is measured from it.
  std::int64_t start_hns = 0;
  // Set once the timer holds this object, so the destructor detaches only what was attached.
  bool attached = false;

  // Linear search returning the first exact match, so with duplicate ids the later endpoints are
  // never found.
  Endpoint* find(const std::wstring& id) {
    for (auto& e : endpoints) {
      if (same_id(e->config.id, id)) return e.get();
    }
    return nullptr;
  }

  // Snaps a level to multiples of volume_step, capped at 1: step 0.25 turns 0.6 into round(2.4) ×
  // 0.25 = 0.5, and step 0.6 turns 0.95 into 1.2, capped to 1.0.
  static float quantised(const Endpoint& e, float level) {
    const float step = e.config.volume_step;
    if (step <= 0.0f) return level;
    return std::min(1.0f, std::round(level / step) * step);
  }

  // Lock held. Applies the volume changes that are due.
  void apply_volume_changes() {
    // Integer division truncates to whole milliseconds, so a change at 5 ms applies from 5.0 ms
    // on.
    const std::int64_t elapsed_ms = (now_hns() - start_hns) / 10'000;
    // volume_changes is sorted by at_ms in the constructor, so the cursor applies each change once
    // and in order; a change naming an unknown endpoint is consumed and skipped.
    while (next_volume < volume_changes.size() && volume_changes[next_volume].at_ms <= elapsed_ms) {
      const VolumeChange& c = volume_changes[next_volume++];
      Endpoint* e = find(c.endpoint);
      if (e == nullptr) continue;
      // Either field may be absent; the level is clamped to [0, 1] before quantising.
      if (c.volume) e->volume = quantised(*e, std::clamp(*c.volume, 0.0f, 1.0f));
      if (c.muted) e->muted = *c.muted;
    }
  }

  // Decides a rule's stream filter. During Initialize of a stream not yet initialised it goes by
  // the requested flags and the render number the stream would get; for an initialised stream by
  // its recorded kind and number; otherwise nothing but Any matches. Example: the second render
  // stream's Initialize sees next_render 2, so render_nth=2 matches it.
  static bool stream_matches(const FailureRule& rule, const Target& target) {
    if (rule.stream == StreamKind::Any) return true;
    bool loopback = false;
    std::uint32_t render_number = 0;
    if (target.init_flags >= 0 && target.s != nullptr && !target.s->initialized) {
      loopback = (static_cast<DWORD>(target.init_flags) & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
      render_number = loopback ? 0 : target.s->ep->next_render;
    } else if (target.s != nullptr && target.s->initialized) {
      loopback = target.s->loopback;
      render_number = target.s->render_number;
    } else {
      return false;
    }
    // Capture means a loopback stream; render_nth 0 accepts every render stream.
    if (rule.stream == StreamKind::Capture) return loopback;
    return !loopback && (rule.render_nth == 0 || rule.render_nth == render_number);
  }

  // Lock held.
  bool match(const char* method, const std::wstring& ep, HRESULT& result, std::uint32_t& delay,
             Odd& odd, const Target& target = {}) {
    // Rules are tried in insertion order and the first hit wins; every rule passing the filters
    // before it still counts the call, and rules after it do not.
    const std::int64_t elapsed_ms = (now_hns() - start_hns) / 10'000;
    for (Rule& r : rules) {
      if (r.rule.method != method) continue;
      if (!r.rule.endpoint.empty() && !same_id(r.rule.endpoint, ep)) continue;
      if (elapsed_ms < r.rule.from_ms || elapsed_ms >= r.rule.to_ms) continue;
      if (!stream_matches(r.rule, target)) continue;
      ++r.seen;
      // A hit when nth is 0 (every call), or from the nth counted call for count calls: nth=2,
      // count=3 hits the 2nd, 3rd and 4th; count 0 hits every call from the nth on.
      const bool hit =
          r.rule.nth == 0 ||
          (r.seen >= r.rule.nth && (r.rule.count == 0 || r.seen < r.rule.nth + r.rule.count));
      if (!hit) continue;
      odd = r.rule.odd;
      // An odd rule reports S_OK so the body runs and reads odd_now; a plain rule with hr=0 leaves
      // result 0, so only its delay acts and the body runs as usual.
      result = odd == Odd::None ? r.rule.result : S_OK;
      delay = r.rule.delay_ms;
      return true;
    }
    return false;
  }

  void record(const char* method, const std::wstring& ep, HRESULT r) {
    // Entries are stored only when tracing is on; the time, thread index, endpoint, method and
    // result make one line of the trace.
    if (trace_on) trace.push_back(TraceEntry{now_hns(), sim_thread_index(), ep, method, r});
  }

  // An object's last release (its destructor); never called under the lock.
  void released(const char* method, const std::wstring& ep) {
    // Destructors run outside the lock, so this takes it itself.
    if (!trace_releases) return;
    std::lock_guard<std::mutex> lk(m);
    record(method, ep, S_OK);
  }

  // Runs one interface method: injected failure or delay, then the body under the lock.
  template <class F>
  HRESULT call(const char* method, const std::wstring& ep, F&& body) {
    // Calls with no stream pass an empty Target, which only stream=any rules match.
    return call(method, ep, Target{}, std::forward<F>(body));
  }
  template <class F>
  HRESULT call(const char* method, const std::wstring& ep, const Target& target, F&& body) {
    // The scope covers the delay and the body, so the depth stays above 0 for the whole simulated
    // call.
    const SimulatorScope scope;
    HRESULT injected = 0;
    std::uint32_t delay = 0;
    Odd odd = Odd::None;
    {
      // First pass under the lock applies due volume changes and matches rules; the lock is
      // dropped before sleeping so ticks and other calls go on during an injected delay.
      std::lock_guard<std::mutex> lk(m);
      apply_volume_changes();
      match(method, ep, injected, delay, odd, target);
    }
    if (delay > 0) win::Sleep(delay);
    // Relocked after the delay, the body sees the state as it is now, not as it was when the rule
    // matched.
    std::lock_guard<std::mutex> lk(m);
    odd_now = odd;
    // A non-zero injected result replaces the body entirely, so the call changes no state and
    // writes no output.
    const HRESULT r = injected != 0 ? injected : body();
    // Cleared before the lock is released so no later call sees this call's odd result.
    odd_now = Odd::None;
    // Records the injected or the body's result under the same lock.
    record(method, ep, r);
    return r;
  }

  // For system calls reported through the failure hook: no body runs and the result is the
  // injected one or 0. Only calls that matched a rule are traced, so ordinary system calls add
  // nothing; with an empty Target only stream=any rules can match, and odd results are ignored.
  HRESULT system_call(const char* method) {
    const SimulatorScope scope;
    HRESULT injected = 0;
    std::uint32_t delay = 0;
    bool matched;
    {
      std::lock_guard<std::mutex> lk(m);
      Odd odd = Odd::None;
      matched = match(method, std::wstring(), injected, delay, odd);
    }
    if (delay > 0) win::Sleep(delay);
    std::lock_guard<std::mutex> lk(m);
    if (matched || injected != 0) record(method, std::wstring(), injected);
    return injected;
  }

  // Engine period in frames that streams and holds give the endpoint now.
  static std::uint32_t engine_period(const Endpoint& e) {
    // The smallest client3 period of the initialised streams, else the endpoint's default_period;
    // since InitializeSharedAudioStream refuses a second, different period, the minimum is the
    // common period.
    std::uint32_t p = 0;
    for (const StreamState* s : e.streams) {
      if (s->initialized && s->client3_period > 0)
        p = p == 0 ? s->client3_period : std::min(p, s->client3_period);
    }
    return p != 0 ? p : e.config.default_period;
  }

  // A negative device_period_hns derives the value from default_period: 480 frames at 48000 Hz is
  // 480 × 10^7 / 48000 = 100,000 hns.
  static std::int64_t device_period_hns(const Endpoint& e) {
    if (e.config.device_period_hns >= 0) return e.config.device_period_hns;
    return static_cast<std::int64_t>(std::llround(static_cast<double>(e.config.default_period) *
                                                  1e7 / static_cast<double>(e.config.rate)));
  }

  // Frames one tick runs: the engine period, or the device period when that is 0.
  static std::uint32_t tick_frames(const Endpoint& e) {
    // The device-period fallback runs only when the engine period is 0: 100,000 hns at 48000 Hz is
    // 480 frames, and it never drops below 1.
    const std::uint32_t p = engine_period(e);
    if (p != 0) return p;
    const auto f = static_cast<std::uint32_t>(device_period_hns(e) * e.config.rate / 10'000'000);
    return std::max<std::uint32_t>(f, 1);
  }

  // The clock runs at 1 + ppm × 10^-6, with wander adding a sine of amplitude wander_ppm and
  // period wander_period_s measured from start_hns; ppm=100 gives 1.0001, so ticks come slightly
  // sooner.
  double clock_ratio(const Endpoint& e, std::int64_t t) const {
    const ClockSpec& c = e.config.clock;
    double ppm = c.ppm;
    if (c.wander_ppm != 0.0 && c.wander_period_s > 0.0) {
      ppm += c.wander_ppm *
             std::sin(2.0 * kPi * static_cast<double>(t - start_hns) / 1e7 / c.wander_period_s);
    }
    return 1.0 + ppm * 1e-6;
  }

  // next_period is fixed here for the coming tick, so a period change made now takes effect from
  // the tick after it.
  void schedule_next(Endpoint& e) {
    e.next_period = tick_frames(e);
    // The period's length in seconds on this endpoint's clock: 480 frames at 48000 Hz and ratio
    // 1.0001 is about 9.999 ms.
    const double seconds = static_cast<double>(e.next_period) /
                           (static_cast<double>(e.config.rate) * clock_ratio(e, e.base_hns));
    // The exact time accumulates in a double and is rounded only for use, so rounding never drifts
    // the clock.
    e.base_exact += seconds * 1e7;
    e.base_hns = static_cast<std::int64_t>(std::llround(e.base_exact));
    std::int64_t due = e.base_hns;
    // Tick jitter moves only the due time, not the base, so it never accumulates from tick to
    // tick.
    if (e.config.clock.tick_jitter_us > 0.0) {
      due += static_cast<std::int64_t>(
          std::llround(uniform(e.rng) * e.config.clock.tick_jitter_us * 10.0));
    }
    // A tick due inside an engine stall waits for its end; the clock goes on from there.
    for (bool moved = true; moved;) {
      // Repeats until no engine stall contains the due time, since moving past one stall may land
      // inside another; the base restarts at the stall's end.
      moved = false;
      for (const Stall& st : e.stalls) {
        if (st.kind != StallKind::Engine) continue;
        const std::int64_t from = time_after(start_hns, st.from_ms);
        const std::int64_t to = time_after(start_hns, st.to_ms);
        if (due >= from && due < to) {
          due = to;
          e.base_hns = to;
          e.base_exact = static_cast<double>(to);
          moved = true;
        }
      }
    }
    // Keeps each tick strictly after the last one even with negative jitter, so fire's loop always
    // moves forward.
    e.next_tick_hns = std::max(due, e.last_tick_hns + 1);
  }

  // Whether the loopback packets of the tick at t wait for a later wake.
  bool loopback_held(Endpoint& e, std::int64_t t) {
    // A loopback stall holds the tick outright without touching burst_tick.
    for (const Stall& st : e.stalls) {
      if (st.kind == StallKind::Loopback && t >= time_after(start_hns, st.from_ms) &&
          t < time_after(start_hns, st.to_ms)) {
        return true;
      }
    }
    // Only the first burst whose window contains t decides. The cycle is every − 1 + ticks ticks;
    // phases every − 1 up to cycle − 2 are held and the last phase releases. ticks=3, every=1:
    // cycle 3, phases 0 and 1 held, phase 2 delivers three ticks of packets at once; ticks=1 never
    // holds.
    for (const Burst& b : e.bursts) {
      if (t < time_after(start_hns, b.from_ms) || t >= time_after(start_hns, b.to_ms)) continue;
      const std::uint64_t every = std::max<std::uint32_t>(b.every, 1);
      const std::uint64_t cycle = every - 1 + std::max<std::uint32_t>(b.ticks, 1);
      const std::uint64_t phase = e.burst_tick++ % cycle;
      return phase >= every - 1 && phase + 1 < cycle;
    }
    // Outside every burst window the counter restarts, so each window begins at phase 0.
    e.burst_tick = 0;
    return false;
  }

  // ORs together the flags of every mark that lists this 1-based packet number.
  static DWORD marked_flags(const Endpoint& e, std::uint64_t packet) {
    DWORD flags = 0;
    for (const PacketMark& m : e.marks) {
      if (std::find(m.packets.begin(), m.packets.end(), packet) != m.packets.end())
        flags |= m.flags;
    }
    return flags;
  }

  // The engine runs exactly while some initialised, started render stream exists; loopback streams
  // alone never start it. Starting rebases the clock at now, so the first tick comes one period
  // later; stopping just clears running, and a restart rebases again.
  void update_engine(Endpoint& e) {
    bool want = false;
    for (const StreamState* s : e.streams) {
      if (s->initialized && s->started && !s->loopback) want = true;
    }
    if (want && !e.running) {
      e.running = true;
      e.base_hns = now_hns();
      e.base_exact = static_cast<double>(e.base_hns);
      e.last_tick_hns = e.base_hns;
      schedule_next(e);
    } else if (!want && e.running) {
      e.running = false;
    }
  }

  // frame is the device frame, so a sine keeps its phase across ticks and a switched-in file
  // starts at frame % frames, not at its beginning; noise draws one value per sample and channel
  // in order.
  float source_sample(Endpoint& e, std::uint64_t frame, std::uint32_t channel) {
    const SourceSpec& s = e.source;
    switch (s.kind) {
      case SourceKind::Silence:
        return 0.0f;
      case SourceKind::Sine:
        return static_cast<float>(s.amplitude *
                                  std::sin(2.0 * kPi * s.frequency_hz * static_cast<double>(frame) /
                                           static_cast<double>(e.config.rate)));
      // Amplitude at offset, offset + interval, and so on: interval 4800, offset 0 gives frames 0,
      // 4800, 9600; interval 0 gives silence.
      case SourceKind::Impulses:
        return frame >= s.impulse_offset && s.impulse_interval > 0 &&
                       (frame - s.impulse_offset) % s.impulse_interval == 0
                   ? static_cast<float>(s.amplitude)
                   : 0.0f;
      case SourceKind::Noise:
        return static_cast<float>(s.amplitude * uniform(e.noise_rng));
      case SourceKind::File: {
        const SourceFile& f = *s.file;
        // Endpoint channels beyond the file's own are silent.
        if (channel >= f.channels) return 0.0f;
        return f.samples[static_cast<std::size_t>(frame % f.frames) * f.channels + channel];
      }
    }
    return 0.0f;
  }

  // Runs one engine period at its due time: applies due source changes, fills the mix with the
  // source, adds what each started render stream can give, records the sink, then cuts loopback
  // packets from the finished mix, and schedules the next tick.
  void tick(Endpoint& e) {
    const std::int64_t t = e.next_tick_hns;
    const std::int64_t period_start = e.last_tick_hns;
    const std::uint32_t P = e.next_period;
    const std::uint32_t ch = e.config.channels;
    // A change takes effect at the first tick at or after its time; changes were sorted by at_ms
    // in the constructor.
    while (e.next_source < e.source_changes.size() &&
           time_after(start_hns, e.source_changes[e.next_source].at_ms) <= t) {
      e.source = e.source_changes[e.next_source++].source;
      e.noise_rng = e.source.noise_seed;
    }
    std::uint32_t glitch_frames = 0;
    const auto first_take = static_cast<std::uint32_t>(e.takes.size());
    e.mix.assign(static_cast<std::size_t>(P) * ch, 0.0f);
    for (std::uint32_t k = 0; k < P; ++k) {
      for (std::uint32_t c = 0; c < ch; ++c)
        e.mix[k * ch + c] = source_sample(e, e.device_frame + k, c);
    }
    for (StreamState* s : e.streams) {
      if (!s->initialized || !s->started || s->loopback) continue;
      // Stream frames per tick follow the rate ratio with a carried remainder: P=128 at 44100 on a
      // 48000 Hz endpoint gives 117 (remainder 28,800), then 118 (remainder 9,600), and so on.
      s->rate_acc += static_cast<std::uint64_t>(P) * s->rate;
      const auto need = static_cast<std::uint32_t>(s->rate_acc / e.config.rate);
      s->rate_acc %= e.config.rate;
      // The take is limited by the queued frames; the shortfall is a glitch: need 480 with padding
      // 300 takes 300 and records 180 glitch frames.
      const std::uint32_t take = std::min(need, s->padding);
      if (take < need) e.glitches.push_back(Glitch{t, need - take, s->number});
      glitch_frames += need - take;
      // Takes are recorded only with sink recording, so the takes vector does not grow otherwise.
      if (sink_on) e.takes.push_back(StreamTake{s->number, take, need - take});
      if (need > 0) {
        const std::uint32_t shared = std::min(s->channels, ch);
        for (std::uint32_t k = 0; k < P; ++k) {
          // Each output frame takes the nearest earlier stream frame: with need 441 and P 480,
          // output frame 479 reads stream frame 440; output frames whose stream frame was not
          // available keep only the source.
          const auto j = static_cast<std::uint32_t>(static_cast<std::uint64_t>(k) * need / P);
          if (j >= take) continue;
          // The ring index wraps at buffer_frames.
          const std::uint32_t frame = (s->read_pos + j) % s->buffer_frames;
          for (std::uint32_t c = 0; c < shared; ++c)
            e.mix[k * ch + c] += s->ring[frame * s->channels + c];
        }
      }
      // The buffer_frames check avoids a modulo by zero.
      s->read_pos = s->buffer_frames > 0 ? (s->read_pos + take) % s->buffer_frames : 0;
      s->padding -= take;
      s->played += take;
      s->last_taken = take;
      s->last_tick_hns = t;
      // Event-driven render streams are signalled every tick, whether or not anything was taken.
      if (s->event_driven && s->event != nullptr) SetEvent(s->event);
    }
    // The sink receives the mix, source included, and the tick's frame, time, size, glitch total
    // and take slice.
    if (sink_on) {
      e.sink.insert(e.sink.end(), e.mix.begin(), e.mix.end());
      e.sink_ticks.push_back(SinkTick{e.device_frame, t, P, glitch_frames, first_take,
                                      static_cast<std::uint32_t>(e.takes.size()) - first_take});
    }
    // Computed once per tick for every loopback stream; it also advances the burst phase once per
    // tick.
    const bool held = loopback_held(e, t);
    for (StreamState* s : e.streams) {
      if (!s->initialized || !s->started || !s->loopback) continue;
      s->rate_acc += static_cast<std::uint64_t>(P) * s->rate;
      const auto n = static_cast<std::uint32_t>(s->rate_acc / e.config.rate);
      s->rate_acc %= e.config.rate;
      const bool deliver = !held && s->visible < s->packets.size();
      // A tick that would overflow the capture buffer drops its frames: the position still
      // advances and the next packet is flagged as a discontinuity, while queued packets are still
      // released when the tick is not held.
      if (n == 0 || s->queued + n > s->buffer_frames) {
        if (n != 0) {
          s->position += n;
          s->discontinuity_next = true;
        }
        if (deliver) {
          s->visible = s->packets.size();
          if (s->event_driven && s->event != nullptr) SetEvent(s->event);
        }
        continue;
      }
      Packet p;
      p.frames = n;
      p.data.assign(static_cast<std::size_t>(n) * s->channels, 0.0f);
      const std::uint32_t shared = std::min(s->channels, ch);
      bool silent = true;
      for (std::uint32_t j = 0; j < n; ++j) {
        // Nearest earlier mix frame for each stream frame, the reverse of the render mapping.
        const auto k = static_cast<std::uint32_t>(static_cast<std::uint64_t>(j) * P / n);
        for (std::uint32_t c = 0; c < shared; ++c) {
          const float v = e.mix[k * ch + c];
          p.data[j * s->channels + c] = v;
          if (v != 0.0f) silent = false;
        }
      }
      ++s->packet_count;
      // Silent only when every copied sample is exactly zero; stream channels beyond the
      // endpoint's stay zero and do not count.
      p.flags = silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
      if (s->discontinuity_next) p.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      s->discontinuity_next = false;
      // Every Nth packet gets the timestamp error flag: with 4, packets 4, 8, 12 and so on.
      if (e.config.timestamp_error_every > 0 &&
          s->packet_count % e.config.timestamp_error_every == 0) {
        p.flags |= AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;
      }
      // Marks add their flags on top of the computed ones.
      p.flags |= marked_flags(e, s->packet_count);
      p.position = s->position;
      // The timestamp is the start of the period the packet covers; the jitter draw shares the
      // endpoint's rng with tick jitter, so draws interleave.
      p.qpc = period_start + jitter(e);
      s->position += n;
      s->queued += n;
      s->packets.push_back(std::move(p));
      // A held packet stays queued but invisible until a later tick that is not held releases
      // every waiting packet.
      if (held) continue;
      s->visible = s->packets.size();
      if (s->event_driven && s->event != nullptr) SetEvent(s->event);
    }
    // The endpoint's frame count and last tick time advance before scheduling, which relies on
    // them.
    e.device_frame += P;
    e.last_tick_hns = t;
    schedule_next(e);
  }

  // Frames of a render stream played by now: those taken at the last tick play out over
  // the following period on the endpoint's clock.
  double played_frames(const StreamState& s, std::int64_t now) const {
    // A stopped stream reports the position frozen by Stop, or 0 after Reset.
    if (!s.started) return s.stopped_position;
    // Frames taken before the last tick count as played; those taken at the last tick play out
    // over the following period.
    double frames = static_cast<double>(s.played - s.last_taken);
    // last_tick_hns 0 means no tick since Start, so the position holds at played − last_taken,
    // which Start set equal to stopped_position.
    if (s.last_tick_hns > 0) {
      const double elapsed = static_cast<double>(now - s.last_tick_hns) / 1e7;
      const double advanced = elapsed * static_cast<double>(s.rate) * clock_ratio(*s.ep, now);
      frames += std::min(static_cast<double>(s.last_taken), std::max(advanced, 0.0));
    }
    return frames;
  }

  // Uniform in ±timestamp_jitter_us, converted to 100-ns units: 80 µs gives up to ±800.
  std::int64_t jitter(Endpoint& e) {
    if (e.config.clock.timestamp_jitter_us <= 0.0) return 0;
    return static_cast<std::int64_t>(
        std::llround(uniform(e.rng) * e.config.clock.timestamp_jitter_us * 10.0));
  }

  // The earliest next tick among running endpoints, or INT64_MAX when none runs.
  std::int64_t next_due_hns() override {
    std::lock_guard<std::mutex> lk(m);
    std::int64_t due = INT64_MAX;
    for (auto& e : endpoints) {
      if (e->running) due = std::min(due, e->next_tick_hns);
    }
    return due;
  }

  // Runs every tick due by now, always the earliest next (endpoint order breaks ties); a late call
  // catches up tick by tick because each tick schedules the next.
  void fire(std::int64_t now) override {
    const SimulatorScope scope;
    std::lock_guard<std::mutex> lk(m);
    apply_volume_changes();
    for (;;) {
      Endpoint* first = nullptr;
      for (auto& e : endpoints) {
        if (e->running && e->next_tick_hns <= now &&
            (first == nullptr || e->next_tick_hns < first->next_tick_hns)) {
          first = e.get();
        }
      }
      if (first == nullptr) return;
      tick(*first);
    }
  }

  // Called from the stream's deleter, outside the lock; removing the stream may stop the engine.
  void unregister(StreamState* s) {
    std::lock_guard<std::mutex> lk(m);
    if (s->registered && s->ep != nullptr) {
      auto& v = s->ep->streams;
      v.erase(std::remove(v.begin(), v.end(), s), v.end());
      update_engine(*s->ep);
    }
  }
};

// ---------------------------------------------------------------------------------------
// COM objects.

namespace {

using ImplPtr = std::shared_ptr<AudioSystem::Impl>;

// Objects start with one reference, which their creator hands straight to the caller without an
// AddRef; the final Release deletes the object, whose destructor records the release.
template <class Base>
class RefCounted : public Base {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  std::atomic<ULONG> refs_{1};
};

// Another handle of the same event (its own descriptor); null when none can be made.
HANDLE duplicate_event(HANDLE event) {
  // F_DUPFD_CLOEXEC makes a new close-on-exec descriptor for the same open file description, so
  // closing the caller's handle leaves this one working.
  const int fd = ::fcntl(event->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return new win::KernelObject{event->kind, fd, event->manual};
}

// Float32 is either the plain IEEE float tag or the extensible tag with a full extension (cbSize
// at least 22) naming the float sub-format.
bool is_float32(const WAVEFORMATEX* f) {
  if (f->wBitsPerSample != 32) return false;
  if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  if (f->wFormatTag != WAVE_FORMAT_EXTENSIBLE || f->cbSize < 22) return false;
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
  return x->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Allocated with CoTaskMemAlloc, so the caller frees it with CoTaskMemFree; the full extensible
// size is allocated even for the plain tag. Two channels at 48000 Hz give a block of 8 bytes and
// 384,000 bytes per second.
WAVEFORMATEX* mix_format_copy(const EndpointSpec& config) {
  auto* x = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
  std::memset(x, 0, sizeof *x);
  x->Format.wFormatTag = config.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT;
  x->Format.nChannels = config.channels;
  x->Format.nSamplesPerSec = config.rate;
  x->Format.nBlockAlign = static_cast<WORD>(4 * config.channels);
  x->Format.nAvgBytesPerSec = config.rate * 4u * config.channels;
  x->Format.wBitsPerSample = 32;
  x->Format.cbSize = config.extensible ? 22 : 0;
  if (config.extensible) {
    x->Samples.wValidBitsPerSample = 32;
    x->dwChannelMask = config.channel_mask;
    x->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  }
  return &x->Format;
}

using StreamPtr = std::shared_ptr<StreamState>;

// Reads loopback packets; shares the stream state with its AudioClient, so the stream outlives
// whichever of them is released first.
class CaptureClient final : public RefCounted<IAudioCaptureClient> {
 public:
  ~CaptureClient() override { impl_->released("IAudioCaptureClient::Release", s_->ep->config.id); }
  CaptureClient(ImplPtr impl, StreamPtr s) : impl_(std::move(impl)), s_(std::move(s)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAudioCaptureClient) {
      AddRef();
      *out = static_cast<IAudioCaptureClient*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                    UINT64* qpc) override {
    return impl_->call("IAudioCaptureClient::GetBuffer", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (data == nullptr || frames == nullptr || flags == nullptr)
                           return E_POINTER;
                         // A second GetBuffer before ReleaseBuffer is out of order, as is every
                         // GetBuffer while one is pending.
                         if (s_->capture_pending) return AUDCLNT_E_OUT_OF_ORDER;
                         const Odd odd = impl_->odd_now;
                         // The oversized odd result hands out a buffer larger than the capture
                         // buffer instead of the front packet.
                         if (odd == Odd::OversizedPacket)
                           return oversized(data, frames, flags, device_position, qpc);
                         // With nothing delivered, the outputs are cleared and
                         // AUDCLNT_S_BUFFER_EMPTY returned; nothing becomes pending.
                         if (s_->visible == 0) {
                           *data = nullptr;
                           *frames = 0;
                           *flags = 0;
                           return AUDCLNT_S_BUFFER_EMPTY;
                         }
                         // The packet stays queued until ReleaseBuffer, so the data pointer stays
                         // valid until then; the empty-packet odd result reports 0 frames but
                         // still leaves the buffer pending.
                         Packet& p = s_->packets.front();
                         *data = reinterpret_cast<BYTE*>(p.data.data());
                         *frames = odd == Odd::EmptyPacket ? 0 : p.frames;
                         *flags = p.flags;
                         if (device_position != nullptr) *device_position = p.position;
                         if (qpc != nullptr) *qpc = static_cast<UINT64>(p.qpc);
                         s_->capture_pending = true;
                         return S_OK;
                       });
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    return impl_->call("IAudioCaptureClient::ReleaseBuffer", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         // Only a pending GetBuffer can be released; pending without odd_frames
                         // implies a front packet exists, which the expected size reads.
                         if (!s_->capture_pending) return AUDCLNT_E_OUT_OF_ORDER;
                         const bool has_packet = s_->visible > 0;
                         const std::uint32_t expected =
                             s_->odd_frames != 0 ? s_->odd_frames : s_->packets.front().frames;
                         // Frames must be 0 or the exact size handed out; 0 ends the pending state
                         // but keeps the packet, so the next GetBuffer returns it again.
                         if (frames != 0 && frames != expected) return AUDCLNT_E_INVALID_SIZE;
                         s_->capture_pending = false;
                         s_->odd_frames = 0;
                         // Releasing an oversized buffer in full also consumes the real packet it
                         // was built from, if there was one.
                         if (frames != 0 && has_packet) {
                           s_->queued -= s_->packets.front().frames;
                           s_->packets.pop_front();
                           --s_->visible;
                         }
                         return S_OK;
                       });
  }
  HRESULT GetNextPacketSize(UINT32* frames) override {
    return impl_->call("IAudioCaptureClient::GetNextPacketSize", s_->ep->config.id,
                       Target{s_.get()}, [&]() -> HRESULT {
                         if (frames == nullptr) return E_POINTER;
                         // Reports the size the oversized GetBuffer would hand out.
                         if (impl_->odd_now == Odd::OversizedPacket) {
                           *frames = oversized_frames();
                           return S_OK;
                         }
                         *frames = s_->visible == 0 ? 0 : s_->packets.front().frames;
                         return S_OK;
                       });
  }

 private:
  // Always one engine period past the capture buffer: 960 + 480 = 1440 frames.
  std::uint32_t oversized_frames() const {
    return s_->buffer_frames + AudioSystem::Impl::tick_frames(*s_->ep);
  }
  // Lock held. The front packet (if any) grown past the capture buffer with zeros.
  HRESULT oversized(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                    UINT64* qpc) {
    // The buffer is zeros with the front packet's data copied in; with no packet it reports
    // silence, the current position and now.
    const std::uint32_t n = oversized_frames();
    s_->odd_data.assign(static_cast<std::size_t>(n) * s_->channels, 0.0f);
    *flags = AUDCLNT_BUFFERFLAGS_SILENT;
    if (device_position != nullptr) *device_position = s_->position;
    if (qpc != nullptr) *qpc = static_cast<UINT64>(now_hns());
    if (s_->visible > 0) {
      const Packet& p = s_->packets.front();
      std::copy(p.data.begin(), p.data.end(), s_->odd_data.begin());
      *flags = p.flags;
      if (device_position != nullptr) *device_position = p.position;
      if (qpc != nullptr) *qpc = static_cast<UINT64>(p.qpc);
    }
    *data = reinterpret_cast<BYTE*>(s_->odd_data.data());
    *frames = n;
    // odd_frames makes ReleaseBuffer expect this size instead of the packet's.
    s_->odd_frames = n;
    s_->capture_pending = true;
    return S_OK;
  }

 private:
  ImplPtr impl_;
  StreamPtr s_;
};

// Writes render audio into the stream's ring through the staging buffer.
class RenderClient final : public RefCounted<IAudioRenderClient> {
 public:
  ~RenderClient() override { impl_->released("IAudioRenderClient::Release", s_->ep->config.id); }
  RenderClient(ImplPtr impl, StreamPtr s) : impl_(std::move(impl)), s_(std::move(s)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAudioRenderClient) {
      AddRef();
      *out = static_cast<IAudioRenderClient*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    return impl_->call("IAudioRenderClient::GetBuffer", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (data == nullptr) return E_POINTER;
                         *data = nullptr;
                         // Each GetBuffer must be closed by a ReleaseBuffer before the next.
                         if (s_->get_pending) return AUDCLNT_E_OUT_OF_ORDER;
                         // Frames must fit the free space: buffer 960 with padding 700 allows at
                         // most 260; 0 frames is accepted and still leaves a buffer pending.
                         if (frames > s_->buffer_frames - s_->padding)
                           return AUDCLNT_E_BUFFER_TOO_LARGE;
                         s_->get_pending = true;
                         s_->get_frames = frames;
                         // Staging is zeroed each time, so frames the caller leaves unwritten are
                         // silence.
                         std::fill(s_->staging.begin(), s_->staging.end(), 0.0f);
                         *data = reinterpret_cast<BYTE*>(s_->staging.data());
                         return S_OK;
                       });
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    return impl_->call(
        "IAudioRenderClient::ReleaseBuffer", s_->ep->config.id, Target{s_.get()}, [&]() -> HRESULT {
          if (!s_->get_pending) return AUDCLNT_E_OUT_OF_ORDER;
          // Fewer frames than requested may be released; the rest of the staging buffer is
          // discarded.
          if (frames > s_->get_frames) return AUDCLNT_E_INVALID_SIZE;
          s_->get_pending = false;
          const std::uint32_t ch = s_->channels;
          for (std::uint32_t k = 0; k < frames; ++k) {
            // New frames go after the queued ones, wrapping round the ring.
            const std::uint32_t frame = (s_->read_pos + s_->padding + k) % s_->buffer_frames;
            for (std::uint32_t c = 0; c < ch; ++c) {
              s_->ring[frame * ch + c] =
                  (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? 0.0f : s_->staging[k * ch + c];
            }
          }
          // The engine sees the new frames from its next tick on.
          s_->padding += frames;
          return S_OK;
        });
  }

 private:
  ImplPtr impl_;
  StreamPtr s_;
};

// Reports a render stream's play position in bytes, derived from played_frames.
class AudioClock final : public RefCounted<IAudioClock> {
 public:
  ~AudioClock() override { impl_->released("IAudioClock::Release", s_->ep->config.id); }
  AudioClock(ImplPtr impl, StreamPtr s) : impl_(std::move(impl)), s_(std::move(s)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAudioClock) {
      AddRef();
      *out = static_cast<IAudioClock*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The frequency is bytes per second of float32 at the stream's rate and channels: 48000 × 4 × 2
  // = 384,000, matching GetPosition's byte units.
  HRESULT GetFrequency(UINT64* frequency) override {
    return impl_->call("IAudioClock::GetFrequency", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (frequency == nullptr) return E_POINTER;
                         *frequency = impl_->odd_now == Odd::ZeroFrequency
                                          ? 0
                                          : static_cast<UINT64>(s_->rate) * 4u * s_->channels;
                         return S_OK;
                       });
  }
  HRESULT GetPosition(UINT64* position, UINT64* qpc) override {
    return impl_->call("IAudioClock::GetPosition", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (position == nullptr) return E_POINTER;
                         // now is in 100-ns units, so the qpc value is too, whatever the
                         // performance counter's frequency.
                         const std::int64_t now = now_hns();
                         Endpoint& e = *s_->ep;
                         const double frames = impl_->played_frames(*s_, now);
                         *position = static_cast<UINT64>(std::floor(frames)) * 4u * s_->channels;
                         // Jitter is drawn only when a qpc is asked for, so whether callers pass
                         // it changes later jitter draws.
                         if (qpc != nullptr) *qpc = static_cast<UINT64>(now + impl_->jitter(e));
                         // The odd results apply after the position was computed: zero position
                         // replaces it, and not-OK keeps it but returns S_FALSE.
                         if (impl_->odd_now == Odd::ZeroPosition) *position = 0;
                         return impl_->odd_now == Odd::PositionNotOk ? S_FALSE : S_OK;
                       });
  }

 private:
  ImplPtr impl_;
  StreamPtr s_;
};

// Each client owns a fresh stream state; its capture, render and clock services share it, and the
// deleter runs only when the last of them lets go.
class AudioClient final : public RefCounted<IAudioClient3> {
 public:
  ~AudioClient() override { impl_->released("IAudioClient::Release", s_->ep->config.id); }
  AudioClient(ImplPtr impl, Endpoint* ep) : impl_(std::move(impl)) {
    AudioSystem::Impl* raw = impl_.get();
    ImplPtr keep = impl_;
    // The deleter keeps Impl alive, unregisters the stream (which may stop the engine) and closes
    // the engine's own event handle.
    s_ = StreamPtr(new StreamState, [raw, keep](StreamState* s) {
      raw->unregister(s);
      if (s->event != nullptr) CloseHandle(s->event);
      delete s;
    });
    s_->ep = ep;
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // IAudioClient3 is offered only on endpoints configured with client3.
    if (iid == IID_IUnknown || iid == IID_IAudioClient ||
        (iid == IID_IAudioClient3 && s_->ep->config.client3)) {
      AddRef();
      *out = static_cast<IAudioClient3*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME,
                     const WAVEFORMATEX* format, const GUID*) override {
    return impl_->call("IAudioClient::Initialize", s_->ep->config.id,
                       Target{s_.get(), static_cast<int>(flags)}, [&]() -> HRESULT {
                         // Only shared mode is accepted; the periodicity argument is ignored and
                         // the buffer duration feeds the buffer size.
                         if (mode != AUDCLNT_SHAREMODE_SHARED)
                           return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
                         return init_locked(flags, duration, 0, format);
                       });
  }
  HRESULT GetBufferSize(UINT32* frames) override {
    return impl_->call("IAudioClient::GetBufferSize", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (frames == nullptr) return E_POINTER;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         *frames = s_->buffer_frames;
                         return S_OK;
                       });
  }
  HRESULT GetCurrentPadding(UINT32* frames) override {
    return impl_->call("IAudioClient::GetCurrentPadding", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (frames == nullptr) return E_POINTER;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         // The odd result reports one frame more than the buffer holds.
                         if (impl_->odd_now == Odd::PaddingOverBuffer) {
                           *frames = s_->buffer_frames + 1;
                           return S_OK;
                         }
                         // For loopback the padding is the frames of delivered packets; held
                         // packets do not count.
                         if (s_->loopback) {
                           std::uint32_t delivered = 0;
                           for (std::size_t i = 0; i < s_->visible; ++i)
                             delivered += s_->packets[i].frames;
                           *frames = delivered;
                         } else {
                           *frames = s_->padding;
                         }
                         return S_OK;
                       });
  }
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    return impl_->call("IAudioClient::GetMixFormat", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (format == nullptr) return E_POINTER;
                         *format = mix_format_copy(s_->ep->config);
                         return S_OK;
                       });
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) override {
    return impl_->call(
        "IAudioClient::GetDevicePeriod", s_->ep->config.id, Target{s_.get()}, [&]() -> HRESULT {
          const Endpoint& e = *s_->ep;
          if (default_period != nullptr) *default_period = AudioSystem::Impl::device_period_hns(e);
          // The minimum comes from min_period: 128 frames at 48000 Hz is 26,667 hns after
          // rounding.
          if (minimum_period != nullptr) {
            *minimum_period =
                static_cast<REFERENCE_TIME>(std::llround(static_cast<double>(e.config.min_period) *
                                                         1e7 / static_cast<double>(e.config.rate)));
          }
          return S_OK;
        });
  }
  HRESULT Start() override {
    return impl_->call("IAudioClient::Start", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (s_->started) return AUDCLNT_E_NOT_STOPPED;
                         // Event-driven streams need their event before they can start.
                         if (s_->event_driven && s_->event == nullptr)
                           return AUDCLNT_E_EVENTHANDLE_NOT_SET;
                         s_->started = true;
                         // Chosen so that played − last_taken equals stopped_position, resuming
                         // the position where Stop left it.
                         s_->last_taken = static_cast<std::uint32_t>(
                             s_->played - static_cast<std::uint64_t>(s_->stopped_position));
                         // The position stays frozen until the first tick after Start.
                         s_->last_tick_hns = 0;
                         impl_->update_engine(*s_->ep);
                         return S_OK;
                       });
  }
  HRESULT Stop() override {
    return impl_->call("IAudioClient::Stop", s_->ep->config.id, Target{s_.get()}, [&]() -> HRESULT {
      if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
      if (!s_->started) return S_FALSE;
      // The position is floored and frozen; queued padding and packets stay for a later Start.
      s_->stopped_position = std::floor(impl_->played_frames(*s_, now_hns()));
      s_->started = false;
      s_->last_tick_hns = 0;
      // The engine stops once no render stream is started.
      impl_->update_engine(*s_->ep);
      return S_OK;
    });
  }
  HRESULT Reset() override {
    return impl_->call("IAudioClient::Reset", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (s_->started) return AUDCLNT_E_NOT_STOPPED;
                         // Reset needs the stream stopped and no buffer pending; packet_count,
                         // rate_acc and the discontinuity mark carry across it.
                         if (s_->get_pending || s_->capture_pending) return AUDCLNT_E_BUFFER_ERROR;
                         s_->padding = 0;
                         s_->read_pos = 0;
                         s_->played = 0;
                         s_->last_taken = 0;
                         s_->stopped_position = 0.0;
                         s_->packets.clear();
                         s_->visible = 0;
                         s_->queued = 0;
                         s_->position = 0;
                         return S_OK;
                       });
  }
  HRESULT SetEventHandle(HANDLE event) override {
    return impl_->call("IAudioClient::SetEventHandle", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (event == nullptr) return E_INVALIDARG;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (!s_->event_driven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
                         // The engine keeps a handle of its own, as the system's does: the
                         // caller may close its event while the stream still runs.
                         HANDLE own = duplicate_event(event);
                         if (own == nullptr) return E_OUTOFMEMORY;
                         // A second SetEventHandle replaces and closes the engine's previous
                         // handle.
                         if (s_->event != nullptr) CloseHandle(s_->event);
                         s_->event = own;
                         return S_OK;
                       });
  }
  HRESULT GetService(REFIID iid, void** out) override {
    return impl_->call("IAudioClient::GetService", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (out == nullptr) return E_POINTER;
                         *out = nullptr;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         // Each call creates a new object with one reference; capture services
                         // only on loopback streams, render services only on render streams, the
                         // clock on either.
                         if (iid == IID_IAudioCaptureClient) {
                           if (!s_->loopback) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
                           *out = static_cast<IAudioCaptureClient*>(new CaptureClient(impl_, s_));
                           return S_OK;
                         }
                         if (iid == IID_IAudioRenderClient) {
                           if (s_->loopback) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
                           *out = static_cast<IAudioRenderClient*>(new RenderClient(impl_, s_));
                           return S_OK;
                         }
                         if (iid == IID_IAudioClock) {
                           *out = static_cast<IAudioClock*>(new AudioClock(impl_, s_));
                           return S_OK;
                         }
                         return E_NOINTERFACE;
                       });
  }

  HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* def, UINT32* fundamental,
                                    UINT32* min, UINT32* max) override {
    return impl_->call("IAudioClient3::GetSharedModeEnginePeriod", s_->ep->config.id,
                       [&]() -> HRESULT {
                         if (format == nullptr || def == nullptr || fundamental == nullptr ||
                             min == nullptr || max == nullptr) {
                           return E_POINTER;
                         }
                         const EndpointSpec& config = s_->ep->config;
                         // The format must be float32 at the endpoint's own rate and channel
                         // count; this call carries no stream target, so only stream=any rules
                         // match it.
                         if (!is_float32(format) || format->nSamplesPerSec != config.rate ||
                             format->nChannels != config.channels) {
                           return AUDCLNT_E_UNSUPPORTED_FORMAT;
                         }
                         *def = config.default_period;
                         *fundamental = config.fundamental_period;
                         *min = config.min_period;
                         *max = config.max_period;
                         return S_OK;
                       });
  }
  // Reports the period the engine uses now, which follows the initialised streams' client3
  // periods.
  HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format, UINT32* period) override {
    return impl_->call("IAudioClient3::GetCurrentSharedModeEnginePeriod", s_->ep->config.id,
                       [&]() -> HRESULT {
                         if (format == nullptr || period == nullptr) return E_POINTER;
                         *format = mix_format_copy(s_->ep->config);
                         *period = AudioSystem::Impl::engine_period(*s_->ep);
                         return S_OK;
                       });
  }
  HRESULT InitializeSharedAudioStream(DWORD flags, UINT32 period, const WAVEFORMATEX* format,
                                      const GUID*) override {
    return impl_->call(
        "IAudioClient3::InitializeSharedAudioStream", s_->ep->config.id,
        Target{s_.get(), static_cast<int>(flags)}, [&]() -> HRESULT {
          const EndpointSpec& config = s_->ep->config;
          // The period must lie between min and max and be min itself or min plus a multiple of
          // the fundamental: min 128, fundamental 48 accepts 128, 176 and 224 but rejects 150; a
          // fundamental of 0 skips the step test.
          if (period < config.min_period || period > config.max_period ||
              (config.fundamental_period > 0 && period != config.min_period &&
               (period - config.min_period) % config.fundamental_period != 0)) {
            return E_INVALIDARG;
          }
          if (format == nullptr) return E_POINTER;
          if (format->nSamplesPerSec != config.rate || format->nChannels != config.channels) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
          }
          // Once any initialised stream asked for a period, a different period on the same
          // endpoint is refused.
          for (const StreamState* other : s_->ep->streams) {
            if (other != s_.get() && other->initialized && other->client3_period > 0 &&
                other->client3_period != period) {
              return AUDCLNT_E_ENGINE_PERIODICITY_LOCKED;
            }
          }
          return init_locked(flags, 0, period, format);
        });
  }

 private:
  // Lock held.
  HRESULT init_locked(DWORD flags, REFERENCE_TIME duration, std::uint32_t client3_period,
                      const WAVEFORMATEX* format) {
    // Shared by both initialise paths; a stream initialises at most once.
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (format == nullptr) return E_POINTER;
    Endpoint& e = *s_->ep;
    if (!is_float32(format) || format->nChannels == 0 || format->nSamplesPerSec == 0) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // Without AUTOCONVERTPCM the rate and channels must match the endpoint's; with it any float32
    // format is taken and each tick converts.
    const bool convert = (flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
    if (!convert &&
        (format->nSamplesPerSec != e.config.rate || format->nChannels != e.config.channels)) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    std::memset(&s_->format, 0, sizeof s_->format);
    // Copies the extension only when the tag says the format has one.
    std::memcpy(&s_->format, format,
                format->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                             : sizeof(WAVEFORMATEX));
    s_->rate = format->nSamplesPerSec;
    s_->channels = format->nChannels;
    s_->loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    s_->event_driven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    s_->client3_period = client3_period;
    // client3 streams size their buffer by their own period, others by the current tick size.
    const std::uint32_t engine =
        client3_period != 0 ? client3_period : AudioSystem::Impl::tick_frames(e);
    // The minimum is two engine periods at the stream's rate, rounded up; the duration is rounded
    // up too and the larger wins. Engine 480 at 48000 Hz, stream 44100, duration 300,000 hns:
    // minimum 882, asked 1323, buffer 1323.
    const auto minimum =
        static_cast<std::uint32_t>((2ull * engine * s_->rate + e.config.rate - 1) / e.config.rate);
    const auto asked = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(std::max<REFERENCE_TIME>(duration, 0)) * s_->rate + 9'999'999) /
        10'000'000);
    s_->buffer_frames = std::max(minimum, asked);
    s_->ring.assign(static_cast<std::size_t>(s_->buffer_frames) * s_->channels, 0.0f);
    s_->staging.assign(static_cast<std::size_t>(s_->buffer_frames) * s_->channels, 0.0f);
    s_->number = e.next_stream++;
    // Only render streams consume a render number.
    if (!s_->loopback) s_->render_number = e.next_render++;
    s_->initialized = true;
    s_->registered = true;
    // The stream joins the endpoint now but the engine only starts with Start.
    e.streams.push_back(s_.get());
    return S_OK;
  }

  ImplPtr impl_;
  StreamPtr s_;
};

// Reads and writes the endpoint's volume and mute, which every EndpointVolume object,
// AudioSystem::set_volume and scheduled volume changes share.
class EndpointVolume final : public RefCounted<IAudioEndpointVolume> {
 public:
  ~EndpointVolume() override { impl_->released("IAudioEndpointVolume::Release", ep_->config.id); }
  EndpointVolume(ImplPtr impl, Endpoint* ep) : impl_(std::move(impl)), ep_(ep) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAudioEndpointVolume) {
      AddRef();
      *out = static_cast<IAudioEndpointVolume*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    return impl_->call("IAudioEndpointVolume::GetMasterVolumeLevelScalar", ep_->config.id,
                       [&]() -> HRESULT {
                         if (level == nullptr) return E_POINTER;
                         *level = ep_->volume;
                         return S_OK;
                       });
  }
  HRESULT SetMasterVolumeLevelScalar(float level, const GUID*) override {
    return impl_->call("IAudioEndpointVolume::SetMasterVolumeLevelScalar", ep_->config.id,
                       [&]() -> HRESULT {
                         // The negated test also rejects NaN.
                         if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
                         ep_->volume = AudioSystem::Impl::quantised(*ep_, level);
                         return S_OK;
                       });
  }
  HRESULT GetMute(BOOL* muted) override {
    return impl_->call("IAudioEndpointVolume::GetMute", ep_->config.id, [&]() -> HRESULT {
      if (muted == nullptr) return E_POINTER;
      *muted = ep_->muted ? TRUE : FALSE;
      return S_OK;
    });
  }
  HRESULT SetMute(BOOL muted, const GUID*) override {
    return impl_->call("IAudioEndpointVolume::SetMute", ep_->config.id, [&]() -> HRESULT {
      const bool now = muted != FALSE;
      // Setting the mute state it already has returns S_FALSE and changes nothing.
      if (now == ep_->muted) return S_FALSE;
      ep_->muted = now;
      return S_OK;
    });
  }

 private:
  ImplPtr impl_;
  Endpoint* ep_;
};

class Device final : public RefCounted<IMMDevice> {
 public:
  ~Device() override { impl_->released("IMMDevice::Release", ep_->config.id); }
  // id_case affects only what GetId reports; lookups still use the exact id.
  Device(ImplPtr impl, Endpoint* ep, IdCase id_case = IdCase::Same)
      : impl_(std::move(impl)), ep_(ep), id_case_(id_case) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IMMDevice) {
      AddRef();
      *out = static_cast<IMMDevice*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Activate(REFIID iid, DWORD, void*, void** out) override {
    return impl_->call("IMMDevice::Activate", ep_->config.id, [&]() -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = nullptr;
      // Each activation creates a new object; an audio client brings its own stream.
      if (iid == IID_IAudioClient || (iid == IID_IAudioClient3 && ep_->config.client3)) {
        auto* client = new AudioClient(impl_, ep_);
        *out = static_cast<IAudioClient3*>(client);
        return S_OK;
      }
      if (iid == IID_IAudioEndpointVolume) {
        *out = static_cast<IAudioEndpointVolume*>(new EndpointVolume(impl_, ep_));
        return S_OK;
      }
      return E_NOINTERFACE;
    });
  }
  HRESULT GetId(LPWSTR* id) override {
    return impl_->call("IMMDevice::GetId", ep_->config.id, [&]() -> HRESULT {
      if (id == nullptr) return E_POINTER;
      std::wstring s = ep_->config.id;
      // Case is changed one wide character at a time with towupper or towlower.
      for (wchar_t& c : s) {
        if (id_case_ == IdCase::Upper) c = static_cast<wchar_t>(std::towupper(c));
        if (id_case_ == IdCase::Lower) c = static_cast<wchar_t>(std::towlower(c));
      }
      // Allocated with CoTaskMemAlloc, terminator included, so the caller frees it with
      // CoTaskMemFree.
      auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
      std::memcpy(copy, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
      *id = copy;
      return S_OK;
    });
  }

 private:
  ImplPtr impl_;
  Endpoint* ep_;
  IdCase id_case_;
};

class Enumerator final : public RefCounted<IMMDeviceEnumerator> {
 public:
  // Logged without an endpoint.
  ~Enumerator() override { impl_->released("IMMDeviceEnumerator::Release", std::wstring()); }
  explicit Enumerator(ImplPtr impl) : impl_(std::move(impl)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IMMDeviceEnumerator) {
      AddRef();
      *out = static_cast<IMMDeviceEnumerator*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    return impl_->call(
        "IMMDeviceEnumerator::GetDefaultAudioEndpoint", std::wstring(), [&]() -> HRESULT {
          if (device == nullptr) return E_POINTER;
          *device = nullptr;
          // Only the render flow has a default; every other flow reports E_NOTFOUND, and the role
          // is ignored.
          if (flow != eRender) return E_NOTFOUND;
          // Without default entries the first endpoint is the default.
          Endpoint* chosen = impl_->endpoints.empty() ? nullptr : impl_->endpoints.front().get();
          IdCase id_case = IdCase::Same;
          // With entries, before the first entry's time there is no default at all.
          if (!impl_->defaults.empty()) {
            chosen = nullptr;
            const std::int64_t elapsed_ms = (now_hns() - impl_->start_hns) / 10'000;
            for (const auto& d : impl_->defaults) {
              // defaults is sorted by at_ms, so the last entry at or before now wins.
              if (d.at_ms > elapsed_ms) continue;
              // An empty id, or one naming no endpoint, means no default from that time.
              chosen = d.id.empty() ? nullptr : impl_->find(d.id);
              id_case = d.id_case;
            }
          }
          if (chosen == nullptr) return E_NOTFOUND;
          *device = new Device(impl_, chosen, id_case);
          return S_OK;
        });
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    // The requested id labels the trace and rule matching, so endpoint rules apply to GetDevice of
    // that id.
    const std::wstring wanted = id != nullptr ? id : L"";
    return impl_->call("IMMDeviceEnumerator::GetDevice", wanted, [&]() -> HRESULT {
      if (device == nullptr || id == nullptr) return E_POINTER;
      *device = nullptr;
      Endpoint* e = impl_->find(wanted);
      if (e == nullptr) return E_NOTFOUND;
      *device = new Device(impl_, e);
      return S_OK;
    });
  }

 private:
  ImplPtr impl_;
};

}  // namespace

// ---------------------------------------------------------------------------------------

Builder& Builder::seed(std::uint64_t value) {
  // Builder calls only collect settings in call order; the AudioSystem constructor sorts the timed
  // ones and distributes them to endpoints.
  seed_ = value;
  return *this;
}
Builder& Builder::endpoint(EndpointSpec config) {
  endpoints_.push_back(std::move(config));
  return *this;
}
Builder& Builder::default_device(std::int64_t at_ms, std::wstring id, IdCase id_case) {
  defaults_.push_back(DefaultEntry{at_ms, std::move(id), id_case});
  return *this;
}
Builder& Builder::stall(Stall stall) {
  stalls_.push_back(std::move(stall));
  return *this;
}
Builder& Builder::burst(Burst burst) {
  bursts_.push_back(std::move(burst));
  return *this;
}
Builder& Builder::mark_packets(PacketMark mark) {
  marks_.push_back(std::move(mark));
  return *this;
}
Builder& Builder::source_at(std::int64_t at_ms, std::wstring endpoint, SourceSpec source) {
  source_changes_.push_back(SourceChange{at_ms, std::move(endpoint), std::move(source)});
  return *this;
}
Builder& Builder::volume_change(VolumeChange change) {
  volume_changes_.push_back(std::move(change));
  return *this;
}
Builder& Builder::fail(FailureRule rule) {
  failures_.push_back(std::move(rule));
  return *this;
}
Builder& Builder::trace(bool enabled) {
  trace_ = enabled;
  return *this;
}
Builder& Builder::trace_releases(bool enabled) {
  trace_releases_ = enabled;
  return *this;
}
Builder& Builder::record_sink(bool enabled) {
  sink_ = enabled;
  return *this;
}
// Building loads any file sources still unloaded and may throw std::runtime_error on a bad file.
std::shared_ptr<AudioSystem> Builder::build() const { return std::make_shared<AudioSystem>(*this); }

namespace {
void load_file_source(SourceSpec& source, std::uint32_t endpoint_channels) {
  // Only file sources without a loaded file are loaded; one loaded before stays as it is.
  if (source.kind != SourceKind::File || source.file) return;
  std::string error;
  // Raw files default to the endpoint's channel count when file_channels is 0.
  source.file = load_source_file(
      source.path, source.file_channels != 0 ? source.file_channels : endpoint_channels, error);
  if (!source.file) throw std::runtime_error("source file " + error);
}
}  // namespace

// Builds each endpoint from its spec and copies to it the stalls, bursts, marks and source changes
// naming its exact id; directives for unknown ids are dropped. The timer is attached last, once
// all state exists.
AudioSystem::AudioSystem(const Builder& config) : impl_(std::make_shared<Impl>()) {
  Impl& im = *impl_;
  im.start_hns = now_hns();
  im.trace_on = config.trace_;
  im.trace_releases = config.trace_releases_;
  im.sink_on = config.sink_;
  std::uint64_t seed = config.seed_;
  int index = 0;
  for (const EndpointSpec& es : config.endpoints_) {
    auto e = std::make_unique<Endpoint>();
    e->config = es;
    e->index = index++;
    e->volume = es.volume;
    e->muted = es.muted;
    // Successive splitmix values of one seed give each endpoint its own jitter sequence, fixed by
    // the seed and the endpoint order.
    e->rng = splitmix(seed);
    e->noise_rng = es.source.noise_seed;
    e->source = es.source;
    load_file_source(e->source, es.channels);
    for (const Stall& st : config.stalls_) {
      if (same_id(st.endpoint, es.id)) e->stalls.push_back(st);
    }
    for (const Burst& b : config.bursts_) {
      if (same_id(b.endpoint, es.id)) e->bursts.push_back(b);
    }
    for (const PacketMark& m : config.marks_) {
      if (same_id(m.endpoint, es.id)) e->marks.push_back(m);
    }
    for (const Builder::SourceChange& c : config.source_changes_) {
      if (!same_id(c.endpoint, es.id)) continue;
      e->source_changes.push_back(c);
      load_file_source(e->source_changes.back().source, es.channels);
    }
    // Stable sorts keep entries with equal times in the order they were given.
    std::stable_sort(e->source_changes.begin(), e->source_changes.end(),
                     [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
    im.endpoints.push_back(std::move(e));
  }
  im.defaults = config.defaults_;
  std::stable_sort(im.defaults.begin(), im.defaults.end(),
                   [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
  im.volume_changes = config.volume_changes_;
  std::stable_sort(im.volume_changes.begin(), im.volume_changes.end(),
                   [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
  // Rules keep their order, which decides which rule wins a call.
  for (const FailureRule& r : config.failures_) im.rules.push_back(Impl::Rule{r, 0});
  attach_timer(impl_.get());
  im.attached = true;
}

AudioSystem::~AudioSystem() {
  {
    std::lock_guard<std::mutex> lk(g_installed_mutex);
    if (g_installed.get() == this) g_installed.reset();
  }
  // Detaching stops further timer calls; the endpoints are then marked stopped under the lock.
  if (impl_->attached) detach_timer(impl_.get());
  std::lock_guard<std::mutex> lk(impl_->m);
  // COM objects still held keep Impl alive, but their endpoints no longer tick.
  for (auto& e : impl_->endpoints) e->running = false;
}

void AudioSystem::install() {
  // The installed pointer does not own: the test owns the system.
  std::shared_ptr<AudioSystem> self(std::shared_ptr<AudioSystem>{}, this);
  // The system is held without ownership; the destructor clears it so installed_system never
  // returns a destroyed system.
  std::lock_guard<std::mutex> lk(g_installed_mutex);
  g_installed = self;
  std::weak_ptr<Impl> weak = impl_;
  // The hook holds Impl weakly, so after the system is gone it returns 0 instead of touching it.
  set_system_failure_hook([weak](const char* call) -> HRESULT {
    auto im = weak.lock();
    return im ? im->system_call(call) : 0;
  });
}

void AudioSystem::uninstall() {
  std::lock_guard<std::mutex> lk(g_installed_mutex);
  g_installed.reset();
  set_system_failure_hook(nullptr);
}

// Null when nothing is installed.
std::shared_ptr<AudioSystem> installed_system() {
  std::lock_guard<std::mutex> lk(g_installed_mutex);
  return g_installed;
}

// Returns a copy taken under the lock.
std::vector<TraceEntry> AudioSystem::trace() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->trace;
}

std::vector<std::string> AudioSystem::trace_lines() const {
  std::vector<std::string> lines;
  for (const TraceEntry& t : trace()) lines.push_back(t.to_string());
  return lines;
}

void AudioSystem::clear_trace() {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->trace.clear();
}

namespace {
// Applies due volume changes first, so queries see them; an unknown id yields a
// default-constructed T.
template <class T, class F>
T with_endpoint(const std::shared_ptr<AudioSystem::Impl>& im, const std::wstring& id, F f) {
  std::lock_guard<std::mutex> lk(im->m);
  im->apply_volume_changes();
  Endpoint* e = im->find(id);
  return e != nullptr ? f(*e) : T{};
}
}  // namespace

std::vector<float> AudioSystem::sink(const std::wstring& endpoint) const {
  return with_endpoint<std::vector<float>>(impl_, endpoint, [](Endpoint& e) { return e.sink; });
}
std::vector<SinkTick> AudioSystem::sink_ticks(const std::wstring& endpoint) const {
  return with_endpoint<std::vector<SinkTick>>(impl_, endpoint,
                                              [](Endpoint& e) { return e.sink_ticks; });
}
std::vector<StreamTake> AudioSystem::sink_takes(const std::wstring& endpoint) const {
  return with_endpoint<std::vector<StreamTake>>(impl_, endpoint,
                                                [](Endpoint& e) { return e.takes; });
}
SinkRecord AudioSystem::take_sink(const std::wstring& endpoint) {
  return with_endpoint<SinkRecord>(impl_, endpoint, [](Endpoint& e) {
    SinkRecord r{std::move(e.sink), std::move(e.sink_ticks), std::move(e.takes)};
    // The moved-from vectors are cleared so the endpoint records afresh in a known empty state.
    e.sink.clear();
    e.sink_ticks.clear();
    e.takes.clear();
    return r;
  });
}
std::string AudioSystem::tick_log(const std::wstring& endpoint) const {
  return with_endpoint<std::string>(impl_, endpoint, [](Endpoint& e) {
    std::string text;
    char line[96];
    for (const SinkTick& t : e.sink_ticks) {
      std::snprintf(line, sizeof line, "%llu %lld %u %u",
                    static_cast<unsigned long long>(t.device_frame),
                    static_cast<long long>(t.time_hns), t.frames, t.glitch_frames);
      text += line;
      // Prints the tick's slice of takes as stream:frames pairs, the format of the ".ticks" file.
      for (std::uint32_t i = t.first_take; i < t.first_take + t.take_count; ++i) {
        std::snprintf(line, sizeof line, " %d:%u", e.takes[i].stream, e.takes[i].frames);
        text += line;
      }
      text += '\n';
    }
    return text;
  });
}
std::vector<Glitch> AudioSystem::glitches(const std::wstring& endpoint) const {
  return with_endpoint<std::vector<Glitch>>(impl_, endpoint,
                                            [](Endpoint& e) { return e.glitches; });
}
std::uint32_t AudioSystem::engine_period(const std::wstring& endpoint) const {
  return with_endpoint<std::uint32_t>(impl_, endpoint,
                                      [](Endpoint& e) { return Impl::engine_period(e); });
}
bool AudioSystem::engine_running(const std::wstring& endpoint) const {
  return with_endpoint<bool>(impl_, endpoint, [](Endpoint& e) { return e.running; });
}
std::uint64_t AudioSystem::device_frames(const std::wstring& endpoint) const {
  return with_endpoint<std::uint64_t>(impl_, endpoint, [](Endpoint& e) { return e.device_frame; });
}
// Quantises the level to the endpoint's volume_step; an unknown endpoint is left alone.
void AudioSystem::set_volume(const std::wstring& endpoint, float volume, bool muted) {
  with_endpoint<int>(impl_, endpoint, [&](Endpoint& e) {
    e.volume = Impl::quantised(e, volume);
    e.muted = muted;
    return 0;
  });
}
float AudioSystem::volume(const std::wstring& endpoint) const {
  return with_endpoint<float>(impl_, endpoint, [](Endpoint& e) { return e.volume; });
}
bool AudioSystem::muted(const std::wstring& endpoint) const {
  return with_endpoint<bool>(impl_, endpoint, [](Endpoint& e) { return e.muted; });
}
// Appended after the existing rules, so an earlier rule still wins a call both match.
void AudioSystem::add_failure(FailureRule rule) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->rules.push_back(Impl::Rule{std::move(rule), 0});
}

// Used by the platform factory.
HRESULT create_enumerator(const std::shared_ptr<AudioSystem>& system, void** out) {
  *out = static_cast<IMMDeviceEnumerator*>(new Enumerator(system->impl()));
  // The enumerator starts with one reference, which the caller now owns.
  return S_OK;
}

// Runs rule matching and any delay for method with no endpoint and no stream, returning the
// injected result or S_OK; unlike system_call it traces every call while tracing is on.
HRESULT injected_failure(const std::shared_ptr<AudioSystem>& system, const char* method) {
  return system->impl()->call(method, std::wstring(), [] { return S_OK; });
}

}  // namespace corvane::platform::sim
