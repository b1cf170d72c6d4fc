// Kernel objects and the hooks between the waits and the time sources.
#pragma once

#include <cstdint>

#include "platform/windows/win_types.h"

namespace corvane::win {

struct KernelObject {
  enum class Kind { Event, NamedEvent, Process, ThreadExit, Task };
  Kind kind;
  int fd;       // eventfd, FIFO (read-write) or pidfd; readable while signalled (-1: task)
  bool manual;  // manual-reset: a satisfied wait leaves it signalled
};

}  // namespace corvane::win

namespace corvane::platform::detail {

// Lowest signalled index among the handles (an auto-reset winner is consumed), -1 when
// none, -2 when a handle is invalid. Never blocks.
int poll_signalled(const win::HANDLE* handles, std::uint32_t count);

struct Tcb;
// Simulated-time hooks; all return false / null when no SimulatedTime is active.
bool sim_wait(const win::HANDLE* handles, std::uint32_t count, win::DWORD timeout_ms,
              win::DWORD& result);
Tcb* sim_register_thread();          // creator side, before the OS thread starts
void sim_unregister_failed(Tcb* t);  // the OS thread could not be started
void sim_enter(Tcb* t);              // new thread: waits for its first turn
void sim_exit(Tcb* t);               // thread body done: hands on the turn, frees t

}  // namespace corvane::platform::detail
