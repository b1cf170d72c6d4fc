// File handles over Linux file descriptors. A file handle is a kernel object of the
// process kind (never signalled by SetEvent, closed by CloseHandle).
#include "platform/windows/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/windows/kernel.h"
#include "platform/windows/linux/kernel_internal.h"

namespace corvane::win {
namespace {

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

bool valid(HANDLE h) { return h != nullptr && h->fd >= 0; }

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  if (path == nullptr || path[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int mode = 0;
  if (access == GENERIC_READ && disposition == OPEN_EXISTING) {
    mode = O_RDONLY;
  } else if (access == GENERIC_WRITE && disposition == CREATE_ALWAYS) {
    mode = O_WRONLY | O_CREAT | O_TRUNC;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string name = platform::to_utf8(path);
  const int fd = platform::detail::open_regular_file(name.c_str(), mode, 0644);
  if (fd < 0) {
    SetLastError(error_of(errno));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = new (std::nothrow) KernelObject{KernelObject::Kind::Process, fd, true};
  if (h == nullptr) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL GetFileSizeEx(HANDLE file, std::int64_t* size) {
  struct stat st {};
  if (!valid(file) || size == nullptr || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *size = static_cast<std::int64_t>(st.st_size);
  return TRUE;
}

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
      if (done != nullptr) *done = static_cast<DWORD>(got);
      return FALSE;
    }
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
