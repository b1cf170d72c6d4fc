// Kernel objects, and what the stand-in's files share: the last error of an errno and the
// open of a regular file.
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

// The Windows error code that stands for an errno of the kernel's calls.
win::DWORD errno_to_win32(int e);

// Opens a regular file with the open flags given (close-on-exec), or a link to one, and
// never blocks: a FIFO, device or folder at the path is closed again at once (-1, EACCES).
// The descriptor is blocking; -1 with errno on failure.
int open_regular_file(const char* path, int flags, mode_t mode = 0);

}  // namespace corvane::platform::detail
