// The inside of an AudioSystem, shared by its facade and its COM objects: the endpoint
// engine under one lock, the failure rules, the call trace and the scheduled changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/endpoint_engine.h"
#include "platform/sim/failure_rules.h"
#include "platform/sim/pi_mutex.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_scope.h"
#include "platform/windows/kernel.h"
#include "platform/windows/time_source.h"

namespace corvane::platform::sim {

struct AudioSystem::Impl : TimerSource, EndpointEngine {
  mutable PiMutex m;
  std::vector<Builder::DefaultEntry> defaults;
  std::vector<VolumeChange> volume_changes;  // by time
  std::size_t next_volume = 0;
  Odd odd_now = Odd::None;  // the odd result of the call running under the lock
  FailureRules rules;
  std::vector<TraceEntry> trace;
  bool trace_on = false;
  bool trace_releases = false;  // the last release of each object, as "<interface>::Release"
  bool attached = false;
  std::int64_t counter_hz = kDefaultCounterHz;  // the counter's frequency while installed

  Endpoint* find(const std::wstring& id);
  static float quantised(const Endpoint& e, float level);
  // Simulated ms since the system was built.
  std::int64_t elapsed_ms() const { return (now_hns() - start_hns) / 10'000; }

  // Lock held. Applies the volume changes that are due.
  void apply_volume_changes();
  // Lock held.
  void record(const char* method, const std::wstring& ep, win::HRESULT r);
  // An object's last release (its destructor); never called under the lock.
  void released(const char* method, const std::wstring& ep);

  // Runs one interface method: injected failure or delay, then the body under the lock.
  template <class F>
  win::HRESULT call(const char* method, const std::wstring& ep, F&& body) {
    return call(method, ep, Target{}, std::forward<F>(body));
  }
  template <class F>
  win::HRESULT call(const char* method, const std::wstring& ep, const Target& target, F&& body) {
    const SimulatorScope scope;
    RuleHit hit;
    {
      std::lock_guard<PiMutex> lk(m);
      apply_volume_changes();
      rules.match(method, ep, elapsed_ms(), call_stream(target), hit);
    }
    if (hit.mark != nullptr) write_file_truncate(*hit.mark, "", 0);
    if (hit.delay_ms > 0) win::Sleep(hit.delay_ms);
    std::lock_guard<PiMutex> lk(m);
    odd_now = hit.odd;
    const win::HRESULT r = hit.result != 0 ? hit.result : body();
    odd_now = Odd::None;
    record(method, ep, r);
    return r;
  }

  // A call of the system's (kernel services): the injected result, or 0.
  win::HRESULT system_call(const char* method);

  // Removes a stream from its endpoint (its last reference is gone).
  void unregister(StreamState* s);

  std::int64_t next_due_hns() override;
  void fire(std::int64_t now) override;
};

}  // namespace corvane::platform::sim
