// Time sources of the platform layer: real time, and a deterministic scheduler that
// runs minutes of audio in milliseconds.
//
// Simulated time: construct a SimulatedTime on the test's thread. That thread and every
// platform::Thread started while it lives are run one at a time; a thread runs until it
// waits or sleeps through the layer, then the next thread whose wait is satisfied runs
// (round robin in start order). When no thread can run, the clock jumps to the earliest
// time-out or timer. The same program and seed therefore give the same interleaving.
// Nothing may block outside the layer (no std::mutex held across a wait, no raw
// std::thread) while a SimulatedTime lives.
//
//   platform::SimulatedTime sim;          // this thread is registered
//   ... start the code under test ...
//   win::Sleep(60'000);                    // one simulated minute passes
//
// Timers (the audio simulator's engine ticks) fire from the scheduler in simulated time,
// and from a background thread of their own in real time.
#pragma once

#include <cstdint>

#include "platform/windows/win_types.h"

namespace corvane::platform {

// Something that wants to run at given times. next_due_hns returns the next due time
// (performance-counter units) or INT64_MAX; fire runs everything due up to now_hns.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual std::int64_t next_due_hns() = 0;
  virtual void fire(std::int64_t now_hns) = 0;
};

// Attaches a timer to the active time source (real: a thread of its own that polls
// next_due_hns at least every millisecond). detach waits for a running fire to end.
void attach_timer(TimerSource* timer);
void detach_timer(TimerSource* timer);

// Performance-counter time (100-ns units) of the active time source.
std::int64_t now_hns();
bool simulated_time_active();
// Index of the calling thread in simulated time (0 = the constructing thread, then in
// start order), -1 outside.
int sim_thread_index();

class SimulatedTime {
 public:
  static constexpr std::int64_t kStartHns = 10'000'000'000;  // 1000 s after counter zero
  explicit SimulatedTime(std::uint64_t unix_start_ms = 1'767'225'600'000);
  ~SimulatedTime();
  SimulatedTime(const SimulatedTime&) = delete;
  SimulatedTime& operator=(const SimulatedTime&) = delete;

  std::int64_t now() const;  // performance-counter units
  std::uint64_t unix_ms() const;
  void set_unix_ms(std::uint64_t unix_ms);  // jumps the wall clock only
};

}  // namespace corvane::platform
