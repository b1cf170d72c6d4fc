// What every kernel object of the stand-in shares: the last error, closing and duplicating
// a handle, and process handles (pidfd).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/windows/kernel.h"
#include "platform/windows/linux/kernel_internal.h"

namespace corvane::win {
namespace {

// Per thread, so a failure on one thread never overwrites another thread's last error.
thread_local DWORD t_last_error = 0;

}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

HANDLE OpenProcess(DWORD access, BOOL, DWORD pid) {
  // Waiting is the only use supported, so SYNCHRONIZE is required. A pid above INT_MAX would turn
  // negative as a pid_t.
  if ((access & SYNCHRONIZE) == 0 || pid == 0 || pid > static_cast<DWORD>(INT_MAX)) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    t_last_error = platform::detail::errno_to_win32(errno);
    return nullptr;
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  // The pidfd becomes readable when the process ends, which is what the poll-based waits watch
  // for.
  return new KernelObject{KernelObject::Kind::Process, static_cast<int>(fd), true};
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL CloseHandle(HANDLE handle) {
  // Task handles are refused here; only other kinds own an fd to close.
  if (handle == nullptr || handle->kind == KernelObject::Kind::Task) {
    t_last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  ::close(handle->fd);
  delete handle;
  return TRUE;
}

}  // namespace corvane::win

namespace corvane::platform {

// The new handle has its own fd for the same open object, with the same kind and reset mode, and
// each handle must be closed separately. A failure returns null without setting the last error.
win::HANDLE duplicate_handle(win::HANDLE handle) {
  if (handle == nullptr) return nullptr;
  const int fd = ::fcntl(handle->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return new win::KernelObject{handle->kind, fd, handle->manual};
}

namespace detail {

// ESRCH, which is what pidfd_open reports for a process that is gone, is mapped to an invalid
// parameter.
win::DWORD errno_to_win32(int e) {
  switch (e) {
    case ENOENT:
      return win::ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return win::ERROR_ACCESS_DENIED;
    case ENOMEM:
      return win::ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return win::ERROR_INVALID_HANDLE;
    case ESRCH:
    case EINVAL:
      return win::ERROR_INVALID_PARAMETER;
    default:
      return win::ERROR_INVALID_PARAMETER;
  }
}

}  // namespace detail
}  // namespace corvane::platform
