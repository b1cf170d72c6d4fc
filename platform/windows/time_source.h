// The time source behind the kernel's waits, sleeps, clocks, timers and platform::Thread.
// Real time unless another source is installed: the simulated-time scheduler
// (platform/sim/sim_time.h) installs itself while a SimulatedTime lives, so the kernel
// and everything built on it run unchanged in either.
//
// Timers (the audio simulator's engine ticks) fire from a background thread of their own
// in real time, and from the installed source otherwise.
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

// The stand-in kernel's performance counter runs at this frequency (counts per second) on
// now_hns(): QueryPerformanceCounter gives now_hns() x hz / 10,000,000 and
// QueryPerformanceFrequency gives hz. 10 MHz unless set; a value of 0 or less sets it back.
// On Windows the system's own counter stands, whatever is set here.
inline constexpr std::int64_t kDefaultCounterHz = 10'000'000;
void set_counter_frequency(std::int64_t hz);
std::int64_t counter_frequency();
// A time in 100-ns units as a count at hz, and back, each truncated; exact wherever the
// result fits.
std::int64_t hns_to_counts(std::int64_t hns, std::int64_t hz);
std::int64_t counts_to_hns(std::int64_t counts, std::int64_t hz);
// A time in 100-ns units as the stand-in's counter, read at that time and converted back to
// 100-ns units, gives it: what Windows hands out as a counter timestamp in 100-ns units.
std::int64_t counter_hns(std::int64_t hns);
// Index of the calling thread in simulated time (0 = the constructing thread, then in
// start order), -1 outside.
int sim_thread_index();

namespace detail {
struct Tcb;  // a thread's record in an installed time source
}  // namespace detail

// A time source other than real time. The kernel calls it from the thread concerned.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // A wait for any of count handles (none: a sleep). False when the calling thread does
  // not take part in this source; the kernel then waits in real time.
  virtual bool wait(const win::HANDLE* handles, std::uint32_t count, win::DWORD timeout_ms,
                    win::DWORD& result) = 0;
  virtual std::int64_t now_hns() = 0;
  virtual std::uint64_t unix_time_ms() = 0;
  virtual int thread_index() = 0;
  // platform::Thread, on the creating thread before the OS thread starts: the new
  // thread's record, or null when it does not take part.
  virtual detail::Tcb* register_thread() = 0;
  virtual void unregister_failed(detail::Tcb* t) = 0;  // the OS thread could not be started
  virtual void enter(detail::Tcb* t) = 0;              // new thread, before its body
  virtual void exit(detail::Tcb* t) = 0;               // after its body; frees t
  virtual void attach_timer(TimerSource* timer) = 0;
  virtual bool detach_timer(TimerSource* timer) = 0;  // false: not attached here
};

// The source every wait, sleep, clock, timer and platform::Thread goes through from now
// on; null returns to real time.
void install_time_source(TimeSource* source);
TimeSource* installed_time_source();

}  // namespace corvane::platform
