// A mutex with priority inheritance. The simulated endpoints stand in for hardware that no
// thread can hold up: a normal-priority thread (the volume observer) holding the system's
// lock runs at the priority of the real-time threads waiting for it (the host's main thread,
// the engines' timer thread) until it lets go, so a loaded machine cannot preempt it there.
#pragma once

#if defined(_WIN32)
#include <mutex>
#else
#include <pthread.h>
#endif

namespace corvane::platform::sim {

#if defined(_WIN32)
// Windows boosts a lock holder that a higher-priority thread waits for on its own.
using PiMutex = std::mutex;
#else
class PiMutex {
 public:
  PiMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~PiMutex() { pthread_mutex_destroy(&m_); }
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

 private:
  pthread_mutex_t m_;
};
#endif

}  // namespace corvane::platform::sim
