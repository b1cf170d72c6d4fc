// Events: unnamed ones over eventfd, named ones over a FIFO in the user's own folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/windows/kernel.h"
#include "platform/windows/linux/kernel_internal.h"

namespace corvane::win {
namespace {

using platform::detail::errno_to_win32;

HANDLE make_object(KernelObject::Kind kind, int fd, bool manual) {
  return new KernelObject{kind, fd, manual};
}

bool fd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {}
}

// A folder that only this user can change: owned by the user, writable by neither group
// nor others.
bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The named events' folder, opened for the *at calls (made first when `create`); -1 with
// the last error set when it is missing or refused. A link is followed only where the
// user named the folder: at the default name anyone may have put one.
int open_event_dir(bool create) {
  const char* chosen = std::getenv("CORVANE_EVENT_DIR");
  const bool own_choice = chosen != nullptr && chosen[0] != '\0';
  const std::string dir = platform::named_event_dir();
  if (create) ::mkdir(dir.c_str(), 0700);  // one that exists is judged below
  const int fd =
      ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (own_choice ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !private_folder(st)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd;
}

// The event's FIFO in the folder, opened read-write (which never blocks). What holds the
// name must be a FIFO itself: a link or any other kind of file is another object
// (ERROR_INVALID_HANDLE). -1 with the last error set.
int open_event_fifo(int dir, const std::string& file) {
  struct stat st {};
  if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno_to_win32(errno));
    return -1;
  }
  if (!S_ISFIFO(st.st_mode)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  const int fd = ::openat(dir, file.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ELOOP ? ERROR_INVALID_HANDLE : errno_to_win32(errno));
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {  // replaced since the look
    ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return fd;
}

// The FIFO's name for an event name: characters outside [A-Za-z0-9._-] are escaped.
std::string event_file_name(const wchar_t* name) {
  std::string file;
  for (const wchar_t* p = name; p != nullptr && *p != L'\0'; ++p) {
    const auto c = static_cast<std::uint32_t>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      file.push_back(static_cast<char>(c));
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "%%%06x", c);
      file += escaped;
    }
  }
  return file;
}

// A named event: the FIFO of that name, made when missing. Manual-reset only.
HANDLE create_named_event(BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (!manual_reset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int dir = open_event_dir(true);
  if (dir < 0) return nullptr;
  const std::string file = event_file_name(name);
  bool existed = false;
  if (::mkfifoat(dir, file.c_str(), 0600) != 0) {
    if (errno != EEXIST) {
      SetLastError(errno_to_win32(errno));
      ::close(dir);
      return nullptr;
    }
    existed = true;
  }
  const int fd = open_event_fifo(dir, file);
  ::close(dir);
  if (fd < 0) return nullptr;
  HANDLE h = make_object(KernelObject::Kind::NamedEvent, fd, true);
  if (initial_state && !existed) SetEvent(h);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace

HANDLE CreateEventW(void*, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (const HRESULT injected = platform::system_failure("CreateEventW"); injected < 0) {
    SetLastError(static_cast<DWORD>(injected) & 0xFFFFu);
    return nullptr;
  }
  if (name != nullptr && name[0] != L'\0') {
    return create_named_event(manual_reset, initial_state, name);
  }
  const int fd = ::eventfd(initial_state ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno_to_win32(errno));
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return make_object(KernelObject::Kind::Event, fd, manual_reset != 0);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  if (name == nullptr || name[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int dir = open_event_dir(false);
  if (dir < 0) return nullptr;
  const int fd = open_event_fifo(dir, event_file_name(name));
  ::close(dir);
  if (fd < 0) return nullptr;
  return make_object(KernelObject::Kind::NamedEvent, fd, true);
}

BOOL SetEvent(HANDLE event) {
  if (event == nullptr || event->kind == KernelObject::Kind::Process ||
      event->kind == KernelObject::Kind::Task) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (event->kind == KernelObject::Kind::NamedEvent) {
    if (fd_readable(event->fd)) return TRUE;
    const char one = 1;
    if (::write(event->fd, &one, 1) != 1) {
      SetLastError(errno_to_win32(errno));
      return FALSE;
    }
    return TRUE;
  }
  const std::uint64_t one = 1;
  if (::write(event->fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    SetLastError(errno_to_win32(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  if (event == nullptr || event->kind == KernelObject::Kind::Process ||
      event->kind == KernelObject::Kind::Task) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  drain(event->fd);
  return TRUE;
}

}  // namespace corvane::win

namespace corvane::platform {

std::string named_event_dir() {
  const char* env = std::getenv("CORVANE_EVENT_DIR");
  if (env != nullptr && env[0] != '\0') return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &st) == 0 &&
      win::private_folder(st)) {
    return std::string(runtime) + "/corvane-events";
  }
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return (base / ("corvane-events-" + std::to_string(::geteuid()))).string();
}

std::string named_event_path(const wchar_t* name) {
  return named_event_dir() + "/" + win::event_file_name(name);
}

namespace detail {

win::HANDLE new_thread_exit_event() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "thread exit event");
  return new win::KernelObject{win::KernelObject::Kind::ThreadExit, fd, true};
}

}  // namespace detail
}  // namespace corvane::platform
