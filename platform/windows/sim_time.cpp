// Real and simulated time sources; the deterministic scheduler of simulated time.
#include "platform/windows/sim_time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/kernel_internal.h"

namespace corvane::platform {
namespace detail {

// A simulated thread's scheduling record. Its wait fields are used under Scheduler::m, and pick
// writes result before the thread gets its turn. sim_exit or sim_unregister_failed deletes it;
// main is not deleted this way.
struct Tcb {
  int index = 0;
  // The owner clears it before handing over, and hand_over sets it with release, so the woken
  // thread sees result.
  std::atomic<int> turn{0};  // 1: this thread may run
  bool waiting = false;      // parked in a wait
  const win::HANDLE* handles = nullptr;
  std::uint32_t count = 0;
  std::int64_t deadline = 0;
  win::DWORD result = 0;
};

namespace {

// m guards threads, timers and every Tcb's wait fields. now and unix_offset_ms are atomic, so
// readers such as now_hns need no lock.
struct Scheduler {
  std::mutex m;
  std::atomic<std::int64_t> now{SimulatedTime::kStartHns};
  std::atomic<std::int64_t> unix_offset_ms{0};  // unix ms = offset + now / 10000
  std::vector<Tcb*> threads;                    // start order
  std::vector<TimerSource*> timers;
  int next_index = 1;
  Tcb main;
};

// Non-null only while a SimulatedTime exists.
std::atomic<Scheduler*> g_sched{nullptr};
// Null on threads outside the schedule; sim_wait declines for them, which leaves them to real
// waits.
thread_local Tcb* t_self = nullptr;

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

// Picks the next thread to run, starting after position `from`. Lock held. Advances the
// clock and fires timers while no thread can run.
Tcb* pick(Scheduler& s, std::unique_lock<std::mutex>& lk, std::size_t from) {
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t n = s.threads.size();
    const std::int64_t now = s.now.load();
    // Round robin from `from` modulo n: with n = 3 and from = 2 the order is 2, 0, 1, and from = n
    // wraps to 0.
    for (std::size_t k = 0; k < n; ++k) {
      Tcb* t = s.threads[(from + k) % n];
      if (!t->waiting) continue;
      // A thread waiting on no handles, as after sim_register_thread, can only leave through its
      // deadline.
      const int r = poll_signalled(t->handles, t->count);
      if (r >= 0 || r == -2) {
        t->result = r >= 0 ? win::WAIT_OBJECT_0 + static_cast<win::DWORD>(r) : win::WAIT_FAILED;
        return t;
      }
      if (t->deadline <= now) {
        t->result = win::WAIT_TIMEOUT;
        return t;
      }
    }
    // No thread can run at the current time, so the clock jumps to the earliest deadline or timer
    // due time.
    std::int64_t next = INT64_MAX;
    for (Tcb* t : s.threads) {
      if (t->waiting) next = std::min(next, t->deadline);
    }
    for (TimerSource* timer : s.timers) next = std::min(next, timer->next_due_hns());
    if (next == INT64_MAX) {
      // Everyone waits for something outside (another process); poll in real time.
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lk.lock();
      // idle_since is set once per pick call, so 30 s of real time without progress aborts.
      if (std::chrono::steady_clock::now() - idle_since > std::chrono::seconds(30)) {
        std::fprintf(stderr, "simulated time: every thread waits forever\n");
        std::abort();
      }
      continue;
    }
    // The clock never goes back. With now 100, deadlines 250 and 300 and a timer due at 200, now
    // becomes 200 and the timer fires before the threads are checked again.
    if (next > now) s.now.store(next);
    const std::int64_t at = s.now.load();
    for (TimerSource* timer : s.timers) {
      // A firing timer may signal events, which the next pass finds through poll_signalled.
      if (timer->next_due_hns() <= at) timer->fire(at);
    }
  }
}

// Waits for the thread's turn: a short spin, yielding the processor after the first
// iterations (turns usually come back within microseconds), then a futex wait.
void wait_turn(Tcb* t) {
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  for (int i = 0; t->turn.load(std::memory_order_acquire) == 0; ++i) {
    // The clock is read every 64 iterations; after 200 µs the thread blocks on the atomic.
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > spin_until) {
      while (t->turn.load(std::memory_order_acquire) == 0)
        t->turn.wait(0, std::memory_order_acquire);
      return;
    }
    if (i < 256) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

// Gives the turn to next and, unless next is self, waits for it to come back. Returns
// with the lock released.
void hand_over(Tcb* self, Tcb* next, std::unique_lock<std::mutex>& lk) {
  // The picked thread's result is already set. Its wait fields are cleared so pick skips it until
  // it waits again.
  next->waiting = false;
  next->handles = nullptr;
  next->count = 0;
  // The caller's own wait resolved first, so it keeps running without a switch.
  if (next == self) {
    lk.unlock();
    return;
  }
  // Cleared before unlocking, so a turn that another thread hands back at once is not overwritten.
  if (self != nullptr) self->turn.store(0, std::memory_order_relaxed);
  lk.unlock();
  next->turn.store(1, std::memory_order_release);
  next->turn.notify_one();
  if (self != nullptr) wait_turn(self);
}

std::size_t position_of(const Scheduler& s, const Tcb* t) {
  for (std::size_t i = 0; i < s.threads.size(); ++i) {
    if (s.threads[i] == t) return i;
  }
  return 0;
}

}  // namespace

// Returns false outside simulation or on an unregistered thread. A wait that is already satisfied
// or has timeout 0 returns without giving up the turn. Otherwise the thread parks and others run;
// the call returns once pick chooses this thread, with the result pick stored.
bool sim_wait(const win::HANDLE* handles, std::uint32_t count, win::DWORD timeout_ms,
              win::DWORD& result) {
  Scheduler* s = g_sched.load();
  Tcb* self = t_self;
  if (s == nullptr || self == nullptr) return false;
  std::unique_lock<std::mutex> lk(s->m);
  const int r = poll_signalled(handles, count);
  if (r >= 0 || r == -2) {
    result = r >= 0 ? win::WAIT_OBJECT_0 + static_cast<win::DWORD>(r) : win::WAIT_FAILED;
    return true;
  }
  if (timeout_ms == 0) {
    result = win::WAIT_TIMEOUT;
    return true;
  }
  self->waiting = true;
  self->handles = handles;
  self->count = count;
  // With now 1,000,000 and 5 ms, the deadline is 1,050,000.
  self->deadline = timeout_ms == win::INFINITE
                       ? INT64_MAX
                       : s->now.load() + static_cast<std::int64_t>(timeout_ms) * 10'000;
  // Searching after self lets other ready threads run before the caller.
  Tcb* next = pick(*s, lk, position_of(*s, self) + 1);
  hand_over(self, next, lk);
  result = self->result;
  return true;
}

// Returns null unless the calling thread is already in the schedule. The new record waits on
// nothing with a deadline of now, so the next pick gives it a turn, which it takes in sim_enter.
Tcb* sim_register_thread() {
  Scheduler* s = g_sched.load();
  if (s == nullptr || t_self == nullptr) return nullptr;
  auto* t = new Tcb;
  std::lock_guard<std::mutex> lk(s->m);
  t->index = s->next_index++;
  t->waiting = true;
  t->deadline = s->now.load();
  s->threads.push_back(t);
  return t;
}

void sim_unregister_failed(Tcb* t) {
  Scheduler* s = g_sched.load();
  if (s != nullptr) {
    std::lock_guard<std::mutex> lk(s->m);
    s->threads.erase(std::remove(s->threads.begin(), s->threads.end(), t), s->threads.end());
  }
  delete t;
}

// Binds t to the calling thread and blocks until it is handed a turn.
void sim_enter(Tcb* t) {
  t_self = t;
  wait_turn(t);
}

// Runs on t's thread while it holds the turn. After the erase, position at holds t's successor, so
// pick starts there, and the exiting thread does not wait.
void sim_exit(Tcb* t) {
  Scheduler* s = g_sched.load();
  {
    std::unique_lock<std::mutex> lk(s->m);
    const std::size_t at = position_of(*s, t);
    s->threads.erase(s->threads.begin() + static_cast<std::ptrdiff_t>(at));
    if (!s->threads.empty()) {
      Tcb* next = pick(*s, lk, at);
      hand_over(nullptr, next, lk);
    }
  }
  t_self = nullptr;
  delete t;
}

}  // namespace detail

using detail::g_sched;

std::int64_t now_hns() {
  detail::Scheduler* s = g_sched.load();
  return s != nullptr ? s->now.load() : detail::real_now_hns();
}

bool simulated_time_active() { return g_sched.load() != nullptr; }

// Returns -1 outside simulation or on an unregistered thread; main is 0.
int sim_thread_index() {
  return g_sched.load() != nullptr && detail::t_self != nullptr ? detail::t_self->index : -1;
}

std::uint64_t unix_time_ms() {
  detail::Scheduler* s = g_sched.load();
  if (s != nullptr) {
    // Offset 1,000 and now 50,000,000 give 6,000 ms.
    return static_cast<std::uint64_t>(s->unix_offset_ms.load() + s->now.load() / 10'000);
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// In simulation, pick fires the timer as the clock reaches its due time. Otherwise the timer gets
// a thread of its own that polls it.
void attach_timer(TimerSource* timer) {
  if (detail::Scheduler* s = g_sched.load()) {
    std::lock_guard<std::mutex> lk(s->m);
    s->timers.push_back(timer);
    return;
  }
  auto* rt = new detail::RealTimer;
  rt->thread = std::thread([timer, rt] {
    while (!rt->stop.load()) {
      const std::int64_t now = detail::real_now_hns();
      const std::int64_t due = timer->next_due_hns();
      if (due <= now) {
        timer->fire(now);
        continue;
      }
      // Sleeps at most 1 ms (10,000 units), so a changed due time or a stop request is seen within
      // about a millisecond.
      const std::int64_t wait_hns = std::min<std::int64_t>(due - now, 10'000);
      std::this_thread::sleep_for(std::chrono::nanoseconds(wait_hns * 100));
    }
  });
  std::lock_guard<std::mutex> lk(detail::g_real_timers_mutex);
  detail::g_real_timers[timer] = rt;
}

// Unknown timers are ignored. The real thread is joined outside g_real_timers_mutex.
void detach_timer(TimerSource* timer) {
  if (detail::Scheduler* s = g_sched.load()) {
    std::lock_guard<std::mutex> lk(s->m);
    auto it = std::find(s->timers.begin(), s->timers.end(), timer);
    if (it != s->timers.end()) {
      s->timers.erase(it);
      return;
    }
  }
  detail::RealTimer* rt = nullptr;
  {
    std::lock_guard<std::mutex> lk(detail::g_real_timers_mutex);
    auto it = detail::g_real_timers.find(timer);
    if (it == detail::g_real_timers.end()) return;
    rt = it->second;
    detail::g_real_timers.erase(it);
  }
  rt->stop.store(true);
  rt->thread.join();
  delete rt;
}

SimulatedTime::SimulatedTime(std::uint64_t unix_start_ms) {
  auto* s = new detail::Scheduler;
  // The offset makes unix_time_ms equal unix_start_ms while the clock reads kStartHns.
  s->unix_offset_ms.store(static_cast<std::int64_t>(unix_start_ms) - kStartHns / 10'000);
  s->main.index = 0;
  // The constructing thread holds the first turn as thread 0.
  s->main.turn.store(1);
  s->threads.push_back(&s->main);
  detail::Scheduler* expected = nullptr;
  if (!g_sched.compare_exchange_strong(expected, s)) {
    std::fprintf(stderr, "simulated time: already active\n");
    std::abort();
  }
  detail::t_self = &s->main;
}

SimulatedTime::~SimulatedTime() {
  detail::Scheduler* s = g_sched.load();
  {
    std::lock_guard<std::mutex> lk(s->m);
    // Only main may remain, and no timer may still be attached.
    if (s->threads.size() != 1 || !s->timers.empty()) {
      std::fprintf(stderr, "simulated time: ended with %zu threads and %zu timers\n",
                   s->threads.size() - 1, s->timers.size());
      std::abort();
    }
  }
  g_sched.store(nullptr);
  detail::t_self = nullptr;
  delete s;
}

std::int64_t SimulatedTime::now() const { return g_sched.load()->now.load(); }

std::uint64_t SimulatedTime::unix_ms() const { return unix_time_ms(); }

void SimulatedTime::set_unix_ms(std::uint64_t unix_ms) {
  detail::Scheduler* s = g_sched.load();
  // Re-anchors the offset so unix_time_ms returns unix_ms now and advances with the clock from
  // here.
  s->unix_offset_ms.store(static_cast<std::int64_t>(unix_ms) - s->now.load() / 10'000);
}

}  // namespace corvane::platform
