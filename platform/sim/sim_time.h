// Simulated time: a deterministic scheduler that runs minutes of audio in milliseconds.
// While a SimulatedTime lives it is the kernel's time source (platform/windows/time_source.h).
//
// Construct a SimulatedTime on the test's thread. That thread and every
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
// Timers (the audio simulator's engine ticks) fire from the scheduler in simulated time.
#pragma once

#include <cstdint>

#include "platform/windows/time_source.h"

namespace corvane::platform {

bool simulated_time_active();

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
