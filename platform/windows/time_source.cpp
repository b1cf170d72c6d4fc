// Real time, and the hook through which an installed time source replaces it.
#include "platform/windows/time_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/windows/kernel.h"

namespace corvane::platform {
namespace {

std::atomic<TimeSource*> g_source{nullptr};
std::atomic<std::int64_t> g_counter_hz{kDefaultCounterHz};

struct RealTimer {
  std::thread thread;
  std::atomic<bool> stop{false};
};
std::mutex g_real_timers_mutex;
std::map<TimerSource*, RealTimer*> g_real_timers;

std::int64_t real_now_hns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

}  // namespace

void install_time_source(TimeSource* source) { g_source.store(source); }

TimeSource* installed_time_source() { return g_source.load(); }

std::int64_t now_hns() {
  TimeSource* s = g_source.load();
  return s != nullptr ? s->now_hns() : real_now_hns();
}

void set_counter_frequency(std::int64_t hz) {
  g_counter_hz.store(hz > 0 ? hz : kDefaultCounterHz);
}

std::int64_t counter_frequency() { return g_counter_hz.load(); }

// Whole seconds apart from the rest, so that neither product overflows for any time a
// signed 64-bit count of 100-ns units holds at frequencies up to 10 GHz.
std::int64_t hns_to_counts(std::int64_t hns, std::int64_t hz) {
  constexpr std::int64_t kHnsPerSecond = 10'000'000;
  return hns / kHnsPerSecond * hz + hns % kHnsPerSecond * hz / kHnsPerSecond;
}

std::int64_t counts_to_hns(std::int64_t counts, std::int64_t hz) {
  constexpr std::int64_t kHnsPerSecond = 10'000'000;
  if (hz <= 0) return counts;
  return counts / hz * kHnsPerSecond + counts % hz * kHnsPerSecond / hz;
}

std::int64_t counter_hns(std::int64_t hns) {
  const std::int64_t hz = counter_frequency();
  return counts_to_hns(hns_to_counts(hns, hz), hz);
}

int sim_thread_index() {
  TimeSource* s = g_source.load();
  return s != nullptr ? s->thread_index() : -1;
}

std::uint64_t unix_time_ms() {
  if (TimeSource* s = g_source.load()) return s->unix_time_ms();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void attach_timer(TimerSource* timer) {
  if (TimeSource* s = g_source.load()) {
    s->attach_timer(timer);
    return;
  }
  auto* rt = new RealTimer;
  rt->thread = std::thread([timer, rt] {
    // The timer may run at a real-time priority: it never fires back to back without a
    // pause for long, so a timer that stays due cannot hold a processor.
    int fired = 0;
    while (!rt->stop.load()) {
      const std::int64_t now = real_now_hns();
      const std::int64_t due = timer->next_due_hns();
      if (due <= now && fired < 64) {
        timer->fire(now);
        ++fired;
        continue;
      }
      fired = 0;
      if (due <= now) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      const std::int64_t wait_hns = std::min<std::int64_t>(due - now, 10'000);
      std::this_thread::sleep_for(std::chrono::nanoseconds(wait_hns * 100));
    }
  });
  std::lock_guard<std::mutex> lk(g_real_timers_mutex);
  g_real_timers[timer] = rt;
}

void detach_timer(TimerSource* timer) {
  if (TimeSource* s = g_source.load()) {
    if (s->detach_timer(timer)) return;
  }
  RealTimer* rt = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_real_timers_mutex);
    auto it = g_real_timers.find(timer);
    if (it == g_real_timers.end()) return;
    rt = it->second;
    g_real_timers.erase(it);
  }
  rt->stop.store(true);
  rt->thread.join();
  delete rt;
}

}  // namespace corvane::platform
