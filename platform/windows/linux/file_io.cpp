// File handles over Linux file descriptors, and the whole-file read and write over them.
// A file handle is a kernel object of the process kind (never signalled by SetEvent, closed
// by CloseHandle).
#include "platform/windows/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/windows/kernel.h"
#include "platform/windows/linux/kernel_internal.h"
#include "platform/windows/whole_file.h"

namespace corvane::win {
namespace {

// Maps errno for file opens. It differs from errno_to_win32 as follows: ENOTDIR counts as a
// missing file, and EISDIR and ENXIO count as access denied. The EACCES that open_regular_file
// sets for a non-regular file therefore becomes ERROR_ACCESS_DENIED.
DWORD error_of(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENXIO:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// A handle whose fd is negative is refused along with null.
bool valid(HANDLE h) { return h != nullptr && h->fd >= 0; }

}  // namespace

// The share, security, flags and template arguments are ignored.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  if (path == nullptr || path[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int mode = 0;
  // Only these two pairings are accepted; GENERIC_READ | GENERIC_WRITE, or reading with
  // CREATE_ALWAYS, ends in ERROR_INVALID_PARAMETER.
  if (access == GENERIC_READ && disposition == OPEN_EXISTING) {
    mode = O_RDONLY;
  } else if (access == GENERIC_WRITE && disposition == CREATE_ALWAYS) {
    mode = O_WRONLY | O_CREAT | O_TRUNC;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string name = platform::to_utf8(path);
  // The 0644 permission is applied only when O_CREAT makes a new file.
  const int fd = platform::detail::open_regular_file(name.c_str(), mode, 0644);
  if (fd < 0) {
    SetLastError(error_of(errno));
    return INVALID_HANDLE_VALUE;
  }
  // On allocation failure the fd is closed before returning, so it is not left open without an
  // owner.
  HANDLE h = new (std::nothrow) KernelObject{KernelObject::Kind::Process, fd, true};
  if (h == nullptr) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // The last error is cleared on success.
  SetLastError(ERROR_SUCCESS);
  return h;
}

// Uses fstat on each call, so the size is the file's size now. Anything but a regular file gives
// ERROR_INVALID_HANDLE.
BOOL GetFileSizeEx(HANDLE file, std::int64_t* size) {
  struct stat st {};
  if (!valid(file) || size == nullptr || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *size = static_cast<std::int64_t>(st.st_size);
  return TRUE;
}

// *done is zeroed before any check, so a failed call always reports a count.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, void*) {
  if (done != nullptr) *done = 0;
  if (!valid(file) || (buffer == nullptr && count != 0)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t got = 0;
  // Regular files may return short counts on Linux; Windows returns the whole count.
  while (got < count) {
    const ssize_t n = ::read(file->fd, p + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(error_of(errno));
      // A failure after some reads still reports the bytes already in the buffer.
      if (done != nullptr) *done = static_cast<DWORD>(got);
      return FALSE;
    }
    // End of file ends the loop with TRUE and a short count: asking for 100 bytes with 40 left
    // gives *done = 40.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (done != nullptr) *done = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done, void*) {
  if (done != nullptr) *done = 0;
  if (!valid(file) || (buffer == nullptr && count != 0)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::size_t put = 0;
  while (put < count) {
    const ssize_t n = ::write(file->fd, p + put, count - put);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is a failure too; without this check the loop could spin forever on a
    // file that takes nothing.
    if (n <= 0) {
      SetLastError(n < 0 ? error_of(errno) : ERROR_ACCESS_DENIED);
      if (done != nullptr) *done = static_cast<DWORD>(put);
      return FALSE;
    }
    put += static_cast<std::size_t>(n);
  }
  if (done != nullptr) *done = static_cast<DWORD>(put);
  return TRUE;
}

}  // namespace corvane::win

namespace corvane::platform::detail {

// O_NONBLOCK keeps the open from waiting on a FIFO with no writer. Once the fd is known to be a
// regular file, the flag is cleared so that later reads and writes block as usual. Returns -1 with
// errno set.
int open_regular_file(const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, so that close cannot overwrite it.
    errno = EACCES;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace corvane::platform::detail

namespace corvane::platform {

// The path's bytes are the file name as they are, and the file's handle lives on the stack:
// neither call allocates (the transport loop reports its readiness from the audio thread).
bool read_file(const std::string& path_utf8, std::size_t max_bytes,
               std::vector<std::uint8_t>& out) {
  // Cleared first, so a failed call leaves out empty.
  out.clear();
  const int fd = detail::open_regular_file(path_utf8.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // The object lives on the stack and must not reach CloseHandle, which would delete it; the fd is
  // closed directly below.
  win::KernelObject file{win::KernelObject::Kind::Process, fd, true};
  const bool ok = detail::read_whole(&file, max_bytes, out);
  ::close(fd);
  return ok;
}

bool write_file_truncate(const std::string& path_utf8, const void* data, std::size_t size) {
  const int fd = detail::open_regular_file(path_utf8.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  win::KernelObject file{win::KernelObject::Kind::Process, fd, true};
  const bool ok = detail::write_whole(&file, data, size);
  // close runs even when the write failed, because it is evaluated before ok. Its result counts,
  // since a write error may only show up when the file is closed.
  return ::close(fd) == 0 && ok;
}

}  // namespace corvane::platform
