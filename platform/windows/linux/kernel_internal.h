// Kernel objects, and the poll of their signalled state shared by the kernel's waits and
// the time sources that replace them; the open of a regular file shared by the file calls.
#pragma once

#include <sys/types.h>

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

// Opens a regular file with the open flags given (close-on-exec), or a link to one, and
// never blocks: a FIFO, device or folder at the path is closed again at once (-1, EACCES).
// The descriptor is blocking; -1 with errno on failure.
int open_regular_file(const char* path, int flags, mode_t mode = 0);

}  // namespace corvane::platform::detail
