// The builder and the facade of the simulated endpoint system, and the inside they share
// with the COM objects (AudioSystem::Impl): the lock, the call trace and the scheduled
// volume changes.
#include "platform/sim/sim_audio.h"

#if !defined(_WIN32)
#include <sched.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/sim/audio_system_impl.h"
#include "platform/windows/com.h"
#include "platform/windows/kernel.h"
#include "platform/windows/time_source.h"

namespace corvane::platform::sim {

using namespace corvane::win;

namespace {
// Guards g_installed. install and uninstall also change the counter frequency and failure hook
// under the same lock.
std::mutex g_installed_mutex;
// Holds no ownership of the system. The destructor resets it only while it still points at that
// system.
std::shared_ptr<AudioSystem> g_installed;

#if !defined(_WIN32)
// The FIFO priority the calling timer thread runs at, 0 under its normal policy.
thread_local int t_engine_priority = 0;

// The engines stand in for audio hardware, which no thread of the host can hold up: in
// real time their timer thread runs one FIFO level above the highest real-time "Pro Audio"
// thread, and under its normal policy while there is none.
void follow_task_priority() {
  // Does nothing while a time source is installed. Otherwise it aims one FIFO level above the
  // highest host task, for example 81 when that task runs at 80, and aims at the normal policy
  // when no host task exists.
  if (installed_time_source() != nullptr) return;
  const int highest = highest_task_priority();
  const int wanted = highest > 0 ? highest + 1 : 0;
  if (wanted == t_engine_priority) return;
  sched_param param{};
  param.sched_priority = wanted;
  // SCHED_RESET_ON_FORK keeps a forked child from inheriting the real-time policy.
  const int policy = wanted > 0 ? SCHED_FIFO | SCHED_RESET_ON_FORK : SCHED_OTHER;
  // A refusal leaves the thread as it was; the host's thread was refused the same way.
  if (::sched_setscheduler(0, policy, &param) == 0 || wanted == 0) t_engine_priority = wanted;
}
#else
// On Windows the joined MMCSS task is the system's own; the timer thread keeps its priority.
void follow_task_priority() {}
#endif
}  // namespace

// Time is printed in milliseconds with four decimals from 100-ns units, so 12345678 becomes
// "1234.5678". Then come the thread index, the endpoint in UTF-8 when it has one, the method and
// the result as eight hex digits.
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

// ---------------------------------------------------------------------------------------
// AudioSystem::Impl

Endpoint* AudioSystem::Impl::find(const std::wstring& id) {
  for (auto& e : endpoints) {
    if (e->config.id == id) return e.get();
  }
  return nullptr;
}

// Rounds to the nearest multiple of volume_step and caps it at 1; a step of zero or less leaves
// the level as it is. With step 0.02, a level of 0.333 becomes 17 × 0.02, that is 0.34.
float AudioSystem::Impl::quantised(const Endpoint& e, float level) {
  const float step = e.config.volume_step;
  if (step <= 0.0f) return level;
  return std::min(1.0f, std::round(level / step) * step);
}

// The changes were sorted by at_ms when the system was built, so next_volume is a cursor. Each
// call applies every change now due, in order. Changes for an unknown endpoint are consumed and
// dropped.
void AudioSystem::Impl::apply_volume_changes() {
  const std::int64_t elapsed = elapsed_ms();
  while (next_volume < volume_changes.size() && volume_changes[next_volume].at_ms <= elapsed) {
    const VolumeChange& c = volume_changes[next_volume++];
    Endpoint* e = find(c.endpoint);
    if (e == nullptr) continue;
    if (c.volume) e->volume = quantised(*e, std::clamp(*c.volume, 0.0f, 1.0f));
    if (c.muted) e->muted = *c.muted;
  }
}

// The caller holds m; released and system_call lock it before calling.
void AudioSystem::Impl::record(const char* method, const std::wstring& ep, HRESULT r) {
  if (trace_on) trace.push_back(TraceEntry{now_hns(), sim_thread_index(), ep, method, r});
}

void AudioSystem::Impl::released(const char* method, const std::wstring& ep) {
  if (!trace_releases) return;
  std::lock_guard<PiMutex> lk(m);
  record(method, ep, S_OK);
}

// The rule is matched under the lock, but the lock is released for the mark file and the delay. A
// stalled call therefore holds up neither the timer thread nor other calls. Calls are traced only
// when a rule matched or the result is nonzero.
HRESULT AudioSystem::Impl::system_call(const char* method) {
  const SimulatorScope scope;
  RuleHit hit;
  bool matched;
  {
    std::lock_guard<PiMutex> lk(m);
    matched = rules.match(method, std::wstring(), elapsed_ms(), CallStream{}, hit);
  }
  if (hit.mark != nullptr) write_file_truncate(*hit.mark, "", 0);
  if (hit.delay_ms > 0) win::Sleep(hit.delay_ms);
  std::lock_guard<PiMutex> lk(m);
  if (matched || hit.result != 0) record(method, std::wstring(), hit.result);
  return hit.result;
}

// Removing the stream and updating the engine lets the endpoint's period and run state follow the
// streams that remain. This is how closing the hold's stream brings the period back to its
// default.
void AudioSystem::Impl::unregister(StreamState* s) {
  std::lock_guard<PiMutex> lk(m);
  if (s->registered && s->ep != nullptr) {
    auto& v = s->ep->streams;
    v.erase(std::remove(v.begin(), v.end(), s), v.end());
    update_engine(*s->ep);
  }
}

// The locked wrapper of next_due, for callers that do not hold m.
std::int64_t AudioSystem::Impl::next_due_hns() {
  std::lock_guard<PiMutex> lk(m);
  return next_due();
}

// The priority is set before the lock is taken, and scheduled volume changes land before the due
// work runs at the same instant.
void AudioSystem::Impl::fire(std::int64_t now) {
  follow_task_priority();
  const SimulatorScope scope;
  std::lock_guard<PiMutex> lk(m);
  apply_volume_changes();
  run_due(now);
}

// ---------------------------------------------------------------------------------------
// Builder and AudioSystem

Builder& Builder::seed(std::uint64_t value) {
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
Builder& Builder::counter_frequency(std::int64_t hz) {
  counter_hz_ = hz;
  return *this;
}
// The system gets its own copy of everything the builder holds, so the builder may be changed or
// dropped afterwards.
std::shared_ptr<AudioSystem> Builder::build() const { return std::make_shared<AudioSystem>(*this); }

namespace {
// A source that fails to load throws, aborting the construction of the whole system.
void load_or_throw(SourceSpec& source, std::uint32_t endpoint_channels) {
  std::string error;
  if (!load_file_source(source, endpoint_channels, error))
    throw std::runtime_error("source file " + error);
}
}  // namespace

// Stalls, bursts, marks and source changes are handed to the endpoint whose id they name; entries
// naming no endpoint are ignored. The stable sorts keep builder order among entries due at the
// same millisecond. The timer is attached last, once every endpoint is in place.
AudioSystem::AudioSystem(const Builder& config) : impl_(std::make_shared<Impl>()) {
  Impl& im = *impl_;
  im.start_hns = now_hns();
  im.trace_on = config.trace_;
  im.trace_releases = config.trace_releases_;
  im.sink_on = config.sink_;
  im.counter_hz = config.counter_hz_;
  std::uint64_t seed = config.seed_;
  int index = 0;
  for (const EndpointSpec& es : config.endpoints_) {
    auto e = std::make_unique<Endpoint>();
    e->config = es;
    e->index = index++;
    e->volume = es.volume;
    e->muted = es.muted;
    e->rng = splitmix(seed);
    e->noise_rng = es.source.noise_seed;
    e->source = es.source;
    load_or_throw(e->source, es.channels);
    for (const Stall& st : config.stalls_) {
      if (st.endpoint == es.id) e->stalls.push_back(st);
    }
    for (const Burst& b : config.bursts_) {
      if (b.endpoint == es.id) e->bursts.push_back(b);
    }
    for (const PacketMark& m : config.marks_) {
      if (m.endpoint == es.id) e->marks.push_back(m);
    }
    for (const Builder::SourceChange& c : config.source_changes_) {
      if (c.endpoint != es.id) continue;
      e->source_changes.push_back(c);
      load_or_throw(e->source_changes.back().source, es.channels);
    }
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
  for (const FailureRule& r : config.failures_) im.rules.add(r);
  attach_timer(impl_.get());
  im.attached = true;
}

// The system leaves g_installed only if it is the one installed. The timer is detached before the
// endpoints are marked stopped, so no tick runs against a dying system.
AudioSystem::~AudioSystem() {
  {
    std::lock_guard<std::mutex> lk(g_installed_mutex);
    if (g_installed.get() == this) g_installed.reset();
  }
  if (impl_->attached) detach_timer(impl_.get());
  std::lock_guard<PiMutex> lk(impl_->m);
  for (auto& e : impl_->endpoints) e->running = false;
}

// The aliasing constructor with an empty owner makes g_installed point here without keeping the
// system alive. The hook holds only a weak pointer, so once the Impl is gone it returns 0.
void AudioSystem::install() {
  // The installed pointer does not own: the test owns the system.
  std::shared_ptr<AudioSystem> self(std::shared_ptr<AudioSystem>{}, this);
  std::lock_guard<std::mutex> lk(g_installed_mutex);
  g_installed = self;
  set_counter_frequency(impl_->counter_hz);
  std::weak_ptr<Impl> weak = impl_;
  set_system_failure_hook([weak](const char* call) -> HRESULT {
    auto im = weak.lock();
    return im ? im->system_call(call) : 0;
  });
}

// Static, because it clears whatever system is installed. The counter frequency and failure hook
// are restored along with it.
void AudioSystem::uninstall() {
  std::lock_guard<std::mutex> lk(g_installed_mutex);
  g_installed.reset();
  set_counter_frequency(kDefaultCounterHz);
  set_system_failure_hook(nullptr);
}

// Returns a non-owning pointer; the caller must keep the system itself alive while using it.
std::shared_ptr<AudioSystem> installed_system() {
  std::lock_guard<std::mutex> lk(g_installed_mutex);
  return g_installed;
}

// Returns a copy under the lock, so the caller may read it while the engines keep tracing.
std::vector<TraceEntry> AudioSystem::trace() const {
  std::lock_guard<PiMutex> lk(impl_->m);
  return impl_->trace;
}

std::vector<std::string> AudioSystem::trace_lines() const {
  std::vector<std::string> lines;
  for (const TraceEntry& t : trace()) lines.push_back(t.to_string());
  return lines;
}

void AudioSystem::clear_trace() {
  std::lock_guard<PiMutex> lk(impl_->m);
  impl_->trace.clear();
}

namespace {
// Scheduled volume changes are applied before each read, so every query sees the state at the
// present time. An unknown id yields T{}: false for engine_running, 0 for engine_period.
template <class T, class F>
T with_endpoint(const std::shared_ptr<AudioSystem::Impl>& im, const std::wstring& id, F f) {
  std::lock_guard<PiMutex> lk(im->m);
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
// Moves the records out and clears the endpoint's vectors, so the next take starts from an empty
// sink.
SinkRecord AudioSystem::take_sink(const std::wstring& endpoint) {
  return with_endpoint<SinkRecord>(impl_, endpoint, [](Endpoint& e) {
    SinkRecord r{std::move(e.sink), std::move(e.sink_ticks), std::move(e.takes)};
    e.sink.clear();
    e.sink_ticks.clear();
    e.takes.clear();
    return r;
  });
}
// Writes one line per tick: device frame, time in hns, frames, glitch frames, then one
// "stream:frames" pair for each of the tick's take_count takes from first_take.
std::string AudioSystem::tick_log(const std::wstring& endpoint) const {
  return with_endpoint<std::string>(impl_, endpoint, [](Endpoint& e) {
    std::string text;
    char line[96];
    for (const SinkTick& t : e.sink_ticks) {
      std::snprintf(line, sizeof line, "%llu %lld %u %u",
                    static_cast<unsigned long long>(t.device_frame),
                    static_cast<long long>(t.time_hns), t.frames, t.glitch_frames);
      text += line;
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
                                      [](Endpoint& e) { return EndpointEngine::engine_period(e); });
}
bool AudioSystem::engine_running(const std::wstring& endpoint) const {
  return with_endpoint<bool>(impl_, endpoint, [](Endpoint& e) { return e.running; });
}
std::uint64_t AudioSystem::device_frames(const std::wstring& endpoint) const {
  return with_endpoint<std::uint64_t>(impl_, endpoint, [](Endpoint& e) { return e.device_frame; });
}
// Applied at once, quantised like scheduled changes but without their 0–1 clamp.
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
// Rules may be added after build; they take effect from the next matched call.
void AudioSystem::add_failure(FailureRule rule) {
  std::lock_guard<PiMutex> lk(impl_->m);
  impl_->rules.add(std::move(rule));
}

}  // namespace corvane::platform::sim
