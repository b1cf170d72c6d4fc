// The deterministic scheduler of simulated time, installed as the kernel's time source.
#include "platform/sim/sim_time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/kernel.h"

namespace corvane::platform {
namespace detail {

// Scheduling state of one simulated thread. The scheduler fields (waiting, handles, count,
// deadline, result) are only touched under Scheduler::m, while turn is the atomic flag the owning
// thread spins or blocks on.
struct Tcb {
  int index = 0;
  std::atomic<int> turn{0};  // 1: this thread may run
  bool waiting = false;      // parked in a wait
  const win::HANDLE* handles = nullptr;
  std::uint32_t count = 0;
  std::int64_t deadline = 0;
  win::DWORD result = 0;
};

namespace {

// Runs the simulated threads one at a time. Exactly one registered thread holds its turn, and a
// running thread gives it up only by waiting or exiting. Time moves only when no thread can run,
// so it advances in jumps to the next deadline or timer.
struct Scheduler final : TimeSource {
  std::mutex m;
  std::atomic<std::int64_t> now{SimulatedTime::kStartHns};
  // Worked example: with offset 1000 and now 20,000 hns, unix time is 1000 + 2 = 1002 ms.
  std::atomic<std::int64_t> unix_offset_ms{0};  // unix ms = offset + now / 10000
  // Threads are scanned round-robin in this order from just after the thread giving up its turn,
  // so equally ready threads take turns instead of the first one starving the rest.
  std::vector<Tcb*> threads;                    // start order
  std::vector<TimerSource*> timers;
  int next_index = 1;
  Tcb main;

  bool wait(const win::HANDLE* handles, std::uint32_t count, win::DWORD timeout_ms,
            win::DWORD& result) override;
  std::int64_t now_hns() override { return now.load(); }
  std::uint64_t unix_time_ms() override;
  int thread_index() override;
  Tcb* register_thread() override;
  void unregister_failed(Tcb* t) override;
  void enter(Tcb* t) override;
  void exit(Tcb* t) override;
  void attach_timer(TimerSource* timer) override;
  bool detach_timer(TimerSource* timer) override;
};

std::atomic<Scheduler*> g_sched{nullptr};
thread_local Tcb* t_self = nullptr;

// Picks the next thread to run, starting after position `from`. Lock held. Advances the
// clock and fires timers while no thread can run.
Tcb* pick(Scheduler& s, std::unique_lock<std::mutex>& lk, std::size_t from) {
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t n = s.threads.size();
    const std::int64_t now = s.now.load();
    for (std::size_t k = 0; k < n; ++k) {
      Tcb* t = s.threads[(from + k) % n];
      if (!t->waiting) continue;
      // A non-negative r is the index of a signalled handle; -2 is reported to the waiter as
      // WAIT_FAILED. Either wakes the thread before its deadline is considered.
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
    // No thread can run, so find the earliest waiter deadline or timer due time; that is where
    // simulated time jumps.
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
      // The 30 s limit is real time since pick began, so a run where nothing can ever wake ends
      // with a message instead of hanging.
      if (std::chrono::steady_clock::now() - idle_since > std::chrono::seconds(30)) {
        std::fprintf(stderr, "simulated time: every thread waits forever\n");
        std::abort();
      }
      continue;
    }
    // The clock only moves forward. A deadline already in the past leaves now unchanged, and a
    // timer due then fires at the current time.
    if (next > now) s.now.store(next);
    const std::int64_t at = s.now.load();
    // Firing can signal handles, so the outer loop scans the waiters again before advancing any
    // further.
    for (TimerSource* timer : s.timers) {
      if (timer->next_due_hns() <= at) timer->fire(at);
    }
  }
}

// Waits for the thread's turn: a short spin, yielding the processor after the first
// iterations (turns usually come back within microseconds), then a futex wait.
void wait_turn(Tcb* t) {
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  for (int i = 0; t->turn.load(std::memory_order_acquire) == 0; ++i) {
    // Steady-clock reads happen only every 64 iterations to keep the spin cheap. Once 200 µs have
    // passed, the thread blocks on the atomic until hand_over stores 1 and notifies.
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
  // Clearing the waiter state here, under the lock, makes next runnable before it is released, so
  // no later pick can choose it a second time.
  next->waiting = false;
  next->handles = nullptr;
  next->count = 0;
  if (next == self) {
    lk.unlock();
    return;
  }
  // The turn is cleared before the lock is dropped, so if next hands the turn straight back, its
  // store of 1 is not wiped out.
  if (self != nullptr) self->turn.store(0, std::memory_order_relaxed);
  lk.unlock();
  next->turn.store(1, std::memory_order_release);
  next->turn.notify_one();
  // A null self is an exiting thread, which gives its turn away and does not wait for it.
  if (self != nullptr) wait_turn(self);
}

std::size_t position_of(const Scheduler& s, const Tcb* t) {
  for (std::size_t i = 0; i < s.threads.size(); ++i) {
    if (s.threads[i] == t) return i;
  }
  // A thread that is not found maps to position 0, so the scan starts at the front of the list.
  return 0;
}

bool Scheduler::wait(const win::HANDLE* handles, std::uint32_t count, win::DWORD timeout_ms,
                     win::DWORD& result) {
  Tcb* self = t_self;
  // Threads unknown to the scheduler get false and are left to the caller's own wait.
  if (self == nullptr) return false;
  std::unique_lock<std::mutex> lk(m);
  const int r = poll_signalled(handles, count);
  if (r >= 0 || r == -2) {
    result = r >= 0 ? win::WAIT_OBJECT_0 + static_cast<win::DWORD>(r) : win::WAIT_FAILED;
    return true;
  }
  // A zero timeout polls once and never gives up the turn.
  if (timeout_ms == 0) {
    result = win::WAIT_TIMEOUT;
    return true;
  }
  self->waiting = true;
  self->handles = handles;
  self->count = count;
  // Milliseconds become 100-ns units. For example, 5 ms at now 1,000,000 gives a deadline of
  // 1,050,000.
  self->deadline = timeout_ms == win::INFINITE
                       ? INT64_MAX
                       : now.load() + static_cast<std::int64_t>(timeout_ms) * 10'000;
  // The scan starts after self, so self is checked last and is picked only when no other thread is
  // ready sooner.
  Tcb* next = pick(*this, lk, position_of(*this, self) + 1);
  hand_over(self, next, lk);
  result = self->result;
  return true;
}

std::uint64_t Scheduler::unix_time_ms() {
  return static_cast<std::uint64_t>(unix_offset_ms.load() + now.load() / 10'000);
}

int Scheduler::thread_index() { return t_self != nullptr ? t_self->index : -1; }

Tcb* Scheduler::register_thread() {
  // Only a simulated thread may start another; otherwise the result is null.
  if (t_self == nullptr) return nullptr;
  auto* t = new Tcb;
  std::lock_guard<std::mutex> lk(m);
  t->index = next_index++;
  // The new thread is parked with a deadline of now, so pick gives it a turn on its first pass
  // without advancing time. It runs only after enter.
  t->waiting = true;
  t->deadline = now.load();
  threads.push_back(t);
  return t;
}

void Scheduler::unregister_failed(Tcb* t) {
  {
    std::lock_guard<std::mutex> lk(m);
    threads.erase(std::remove(threads.begin(), threads.end(), t), threads.end());
  }
  delete t;
}

void Scheduler::enter(Tcb* t) {
  t_self = t;
  wait_turn(t);
}

void Scheduler::exit(Tcb* t) {
  {
    std::unique_lock<std::mutex> lk(m);
    const std::size_t at = position_of(*this, t);
    threads.erase(threads.begin() + static_cast<std::ptrdiff_t>(at));
    if (!threads.empty()) {
      // Once the thread is erased, position at holds the thread that came after it, so the
      // round-robin goes on from there.
      Tcb* next = pick(*this, lk, at);
      hand_over(nullptr, next, lk);
    }
  }
  t_self = nullptr;
  delete t;
}

void Scheduler::attach_timer(TimerSource* timer) {
  std::lock_guard<std::mutex> lk(m);
  timers.push_back(timer);
}

bool Scheduler::detach_timer(TimerSource* timer) {
  std::lock_guard<std::mutex> lk(m);
  auto it = std::find(timers.begin(), timers.end(), timer);
  if (it == timers.end()) return false;
  timers.erase(it);
  return true;
}

}  // namespace
}  // namespace detail

using detail::g_sched;

bool simulated_time_active() { return g_sched.load() != nullptr; }

SimulatedTime::SimulatedTime(std::uint64_t unix_start_ms) {
  auto* s = new detail::Scheduler;
  // The offset makes unix_time_ms equal unix_start_ms at the start time kStartHns.
  s->unix_offset_ms.store(static_cast<std::int64_t>(unix_start_ms) - kStartHns / 10'000);
  s->main.index = 0;
  s->main.turn.store(1);
  s->threads.push_back(&s->main);
  detail::Scheduler* expected = nullptr;
  // Only one SimulatedTime may be active at a time; a second one aborts.
  if (!g_sched.compare_exchange_strong(expected, s)) {
    std::fprintf(stderr, "simulated time: already active\n");
    std::abort();
  }
  detail::t_self = &s->main;
  install_time_source(s);
}

SimulatedTime::~SimulatedTime() {
  detail::Scheduler* s = g_sched.load();
  {
    std::lock_guard<std::mutex> lk(s->m);
    // Destruction requires that every other simulated thread has exited and every timer has been
    // detached.
    if (s->threads.size() != 1 || !s->timers.empty()) {
      std::fprintf(stderr, "simulated time: ended with %zu threads and %zu timers\n",
                   s->threads.size() - 1, s->timers.size());
      std::abort();
    }
  }
  install_time_source(nullptr);
  g_sched.store(nullptr);
  detail::t_self = nullptr;
  delete s;
}

std::int64_t SimulatedTime::now() const { return g_sched.load()->now.load(); }

std::uint64_t SimulatedTime::unix_ms() const { return unix_time_ms(); }

void SimulatedTime::set_unix_ms(std::uint64_t unix_ms) {
  detail::Scheduler* s = g_sched.load();
  // The offset is rebased on the current time, so unix_time_ms returns unix_ms now and advances
  // with simulated time afterwards.
  s->unix_offset_ms.store(static_cast<std::int64_t>(unix_ms) - s->now.load() / 10'000);
}

}  // namespace corvane::platform
