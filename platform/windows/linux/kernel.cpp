// Kernel services over Linux file descriptors: eventfd events, FIFO named events,
// pidfd process handles, poll-based waits, dlopen loading.
#include "platform/windows/kernel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/windows/linux/kernel_internal.h"
#include "platform/windows/time_source.h"

namespace corvane::win {
namespace {

// Per thread, like the Windows last error.
thread_local DWORD t_last_error = 0;

DWORD errno_to_win32(int e) {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ESRCH:
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// The caller owns the object; CloseHandle closes its fd and deletes it.
HANDLE make_object(KernelObject::Kind kind, int fd, bool manual) {
  return new KernelObject{kind, fd, manual};
}

// A zero-timeout poll that only looks: nothing is read, so the signal stays in place.
bool fd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Takes and frees the dynamic linker's error message of the failed call.
void clear_dl_error() {
  ::dlerror();
  ::dlerror();
}

// The fd is non-blocking, so the loop stops when nothing is left to read. One 8-byte read zeroes
// an eventfd counter, and FIFO bytes are read 64 at a time.
void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {}
}

// A folder that only this user can change: owned by the user, writable by neither group
// nor others.
bool private_folder(const struct stat& st) {
  // Uses the effective uid, the same id that names the fallback folder.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The named events' folder, opened for the *at calls (made first when `create`); -1 with
// the last error set when it is missing or refused. A link is followed only where the
// user named the folder: at the default name anyone may have put one.
int open_event_dir(bool create) {
  const char* chosen = std::getenv("CORVANE_EVENT_DIR");
  // Set only when CORVANE_EVENT_DIR is non-empty, which is the same test named_event_dir applies.
  const bool own_choice = chosen != nullptr && chosen[0] != '\0';
  const std::string dir = platform::named_event_dir();
  if (create) ::mkdir(dir.c_str(), 0700);  // one that exists is judged below
  // An O_PATH fd serves only as the base for the *at calls and for fstat. Checking through it
  // means the folder that is judged is the folder that is used.
  const int fd =
      ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (own_choice ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // Every other failure, including the ELOOP from O_NOFOLLOW at a link, is reported as access
    // denied.
    t_last_error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !private_folder(st)) {
    ::close(fd);
    t_last_error = ERROR_ACCESS_DENIED;
    return -1;
  }
  return fd;
}

// The event's FIFO in the folder, opened read-write (which never blocks). What holds the
// name must be a FIFO itself: a link or any other kind of file is another object
// (ERROR_INVALID_HANDLE). -1 with the last error set.
int open_event_fifo(int dir, const std::string& file) {
  struct stat st {};
  // Looks at the name itself without following a link, so a link is caught here as not being a
  // FIFO.
  if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    t_last_error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno_to_win32(errno);
    return -1;
  }
  if (!S_ISFIFO(st.st_mode)) {
    t_last_error = ERROR_INVALID_HANDLE;
    return -1;
  }
  // A FIFO opened read-write does not wait for a peer, and O_NONBLOCK lets drain and SetEvent's
  // write return at once.
  const int fd = ::openat(dir, file.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    t_last_error = errno == ELOOP ? ERROR_INVALID_HANDLE : errno_to_win32(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {  // replaced since the look
    ::close(fd);
    t_last_error = ERROR_INVALID_HANDLE;
    return -1;
  }
  return fd;
}

// The FIFO's name for an event name: characters outside [A-Za-z0-9._-] are escaped.
std::string event_file_name(const wchar_t* name) {
  // A null name gives an empty string. Each escape is '%' and six hex digits: "a/b" becomes
  // "a%00002fb".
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

}  // namespace

HANDLE CreateEventW(void*, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (const HRESULT injected = platform::system_failure("CreateEventW"); injected < 0) {
    // The low 16 bits of the injected HRESULT become the last error: 0x80070005 leaves 5.
    t_last_error = static_cast<DWORD>(injected) & 0xFFFFu;
    return nullptr;
  }
  if (name != nullptr && name[0] != L'\0') {
    // Named events are always created manual-reset (see make_object below), so an auto-reset
    // request is refused.
    if (!manual_reset) {
      t_last_error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    const int dir = open_event_dir(true);
    if (dir < 0) return nullptr;
    const std::string file = event_file_name(name);
    bool existed = false;
    // EEXIST means another creator got there first: that FIFO is opened and ERROR_ALREADY_EXISTS
    // is reported.
    if (::mkfifoat(dir, file.c_str(), 0600) != 0) {
      if (errno != EEXIST) {
        t_last_error = errno_to_win32(errno);
        ::close(dir);
        return nullptr;
      }
      existed = true;
    }
    const int fd = open_event_fifo(dir, file);
    ::close(dir);
    if (fd < 0) return nullptr;
    HANDLE h = make_object(KernelObject::Kind::NamedEvent, fd, true);
    // Only the creator applies the initial state, so opening an existing event never signals it.
    if (initial_state && !existed) SetEvent(h);
    // Set on success as well, so callers can tell a new event from an existing one.
    t_last_error = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return h;
  }
  // The counter starts at 1 when the event starts signalled. The fd is non-blocking so that drain
  // and the auto-reset read never block.
  const int fd = ::eventfd(initial_state ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    t_last_error = errno_to_win32(errno);
    return nullptr;
  }
  t_last_error = ERROR_SUCCESS;
  // For an auto-reset event (manual false), poll_signalled consumes the signal by reading the
  // counter.
  return make_object(KernelObject::Kind::Event, fd, manual_reset != 0);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  if (name == nullptr || name[0] == L'\0') {
    t_last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // Never creates the folder: opening an event that was never made fails with the last error set.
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
    t_last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (event->kind == KernelObject::Kind::NamedEvent) {
    // A FIFO that already holds a byte stays as it is, so repeated sets keep one byte at most and
    // cannot fill the pipe.
    if (fd_readable(event->fd)) return TRUE;
    const char one = 1;
    if (::write(event->fd, &one, 1) != 1) {
      t_last_error = errno_to_win32(errno);
      return FALSE;
    }
    return TRUE;
  }
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter. Two sets give 2, and the single 8-byte read of an auto-reset
  // wait takes it back to 0, so two sets release one wait.
  if (::write(event->fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    t_last_error = errno_to_win32(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  if (event == nullptr || event->kind == KernelObject::Kind::Process ||
      event->kind == KernelObject::Kind::Task) {
    t_last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // Empties the fd, whether an eventfd counter or FIFO bytes, so poll no longer reports it
  // readable.
  drain(event->fd);
  return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL, DWORD pid) {
  if ((access & SYNCHRONIZE) == 0 || pid == 0 || pid > static_cast<DWORD>(INT_MAX)) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // The pidfd becomes readable when the process ends, which lets it be waited on like an event.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    t_last_error = errno_to_win32(errno);
    return nullptr;
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return make_object(KernelObject::Kind::Process, static_cast<int>(fd), true);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL CloseHandle(HANDLE handle) {
  // Task handles own no fd to close and are refused.
  if (handle == nullptr || handle->kind == KernelObject::Kind::Task) {
    t_last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  ::close(handle->fd);
  delete handle;
  return TRUE;
}

namespace {
// The waits of both names, each failed by its own name through the failure hook.
DWORD wait_for(const char* name, DWORD count, const HANDLE* handles, BOOL wait_all,
               DWORD timeout_ms);
}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
  return wait_for("WaitForMultipleObjects", count, handles, wait_all, timeout_ms);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  // The single handle is passed as an array of one.
  return wait_for("WaitForSingleObject", 1, &handle, FALSE, timeout_ms);
}

namespace {
DWORD wait_for(const char* name, DWORD count, const HANDLE* handles, BOOL wait_all,
               DWORD timeout_ms) {
  if (const HRESULT injected = platform::system_failure(name); injected < 0) {
    t_last_error = static_cast<DWORD>(injected) & 0xFFFFu;
    return WAIT_FAILED;
  }
  // Waiting for all handles is not supported. A count of 0 with null handles is accepted.
  if (wait_all || count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    // Every handle is checked before any waiting, so a bad one fails the call without consuming a
    // signal.
    if (handles[i] == nullptr || handles[i]->kind == KernelObject::Kind::Task) {
      t_last_error = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
  }
  DWORD result = WAIT_FAILED;
  platform::TimeSource* source = platform::installed_time_source();
  // When a time source is installed and accepts the wait, it alone decides the result; otherwise
  // the wait falls through to real time below.
  if (source != nullptr && source->wait(handles, count, timeout_ms, result)) {
    if (result == WAIT_FAILED) t_last_error = ERROR_INVALID_HANDLE;
    return result;
  }
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, so polls restarted by EINTR or lost races do not stretch the
  // timeout.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) fds[i] = pollfd{handles[i]->fd, POLLIN, 0};
  for (;;) {
    // Each round checks and consumes first, then sleeps in poll. Another waiter may take an
    // auto-reset signal between poll and this check, which is why the loop repeats.
    const int ready = platform::detail::poll_signalled(handles, count);
    if (ready == -2) {
      t_last_error = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
    if (ready >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(ready);
    int wait_ms = -1;
    if (timeout_ms != INFINITE) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return WAIT_TIMEOUT;
      wait_ms = static_cast<int>(left);
    }
    // Only errors other than EINTR end the wait; any readiness goes back to poll_signalled, which
    // decides.
    const int n = ::poll(fds, count, wait_ms);
    if (n < 0 && errno != EINTR) {
      t_last_error = errno_to_win32(errno);
      return WAIT_FAILED;
    }
  }
}

}  // namespace

void Sleep(DWORD ms) {
  DWORD result = 0;
  platform::TimeSource* source = platform::installed_time_source();
  // Under an installed time source the sleep passes in simulated time instead of real time.
  if (source != nullptr && source->wait(nullptr, 0, ms, result)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

BOOL QueryPerformanceCounter(std::int64_t* count) {
  if (count == nullptr) return FALSE;
  *count = platform::now_hns();
  return TRUE;
}

BOOL QueryPerformanceFrequency(std::int64_t* frequency) {
  if (frequency == nullptr) return FALSE;
  *frequency = 10'000'000;
  return TRUE;
}

// Converts 100-ns units to milliseconds: 25,000,000 becomes 2500.
UINT64 GetTickCount64() { return static_cast<UINT64>(platform::now_hns() / 10'000); }

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD) {
  if (path == nullptr) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const std::string file = platform::to_utf8(path);
  // The dynamic linker's own open blocks on a FIFO, so a path must open as a regular file
  // first; a bare name is left to the linker's search.
  if (file.find('/') != std::string::npos) {
    // Opening with O_NONBLOCK rejects a FIFO or device without blocking; the fd only proves the
    // path is a regular file.
    const int fd = platform::detail::open_regular_file(file.c_str(), O_RDONLY);
    if (fd < 0) {
      t_last_error = ERROR_MOD_NOT_FOUND;
      return nullptr;
    }
    ::close(fd);
  }
  // Libraries stay mapped after FreeLibrary (RTLD_NODELETE): a reload then does not run
  // their constructors again, whose allocations an unload would strand.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (h == nullptr) {
    // Clears the linker's message so a later dlerror does not report this failure.
    clear_dl_error();
    t_last_error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(h);
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) {
    t_last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  void* p = ::dlsym(reinterpret_cast<void*>(module), name);
  // A symbol whose value is null cannot be told apart from a missing one, and is reported as not
  // found.
  if (p == nullptr) {
    clear_dl_error();
    t_last_error = ERROR_PROC_NOT_FOUND;
  }
  return p;
}

BOOL FreeLibrary(HMODULE module) {
  // A null module returns FALSE without setting the last error.
  if (module == nullptr) return FALSE;
  return ::dlclose(reinterpret_cast<void*>(module)) == 0 ? TRUE : FALSE;
}

}  // namespace corvane::win

namespace corvane::platform {

namespace detail {

// Returns the index of the first signalled handle, -1 when none is signalled (or when poll was
// interrupted), and -2 when an fd is invalid. Lower indexes win when several are ready.
int poll_signalled(const win::HANDLE* handles, std::uint32_t count) {
  if (count == 0) return -1;
  pollfd fds[win::MAXIMUM_WAIT_OBJECTS];
  for (std::uint32_t i = 0; i < count; ++i) fds[i] = pollfd{handles[i]->fd, POLLIN, 0};
  const int n = ::poll(fds, count, 0);
  if (n < 0) return errno == EINTR ? -1 : -2;
  if (n == 0) return -1;
  for (std::uint32_t i = 0; i < count; ++i) {
    // POLLNVAL means the fd is not open, so the wait fails instead of treating it as not
    // signalled.
    if ((fds[i].revents & POLLNVAL) != 0) return -2;
    if ((fds[i].revents & POLLIN) == 0) continue;
    // A manual-reset event is not consumed, so every waiter sees it.
    if (handles[i]->manual) return static_cast<int>(i);
    std::uint64_t value = 0;
    // An auto-reset event is consumed by reading its counter. If another thread read it first, the
    // read fails and the scan moves on to the next handle.
    if (::read(handles[i]->fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace detail

Thread::~Thread() {
  // Joins instead of letting std::thread terminate the process for a running thread.
  if (joinable()) join();
}

void Thread::start(std::function<void()> body) {
  // Starting while a thread still runs throws instead of replacing it.
  if (thread_.joinable())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  // Closes an exit event left over from an earlier run that was not joined.
  if (exit_ != nullptr) {
    win::CloseHandle(exit_);
    exit_ = nullptr;
  }
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "thread exit event");
  // Manual-reset, so every waiter sees the end and reading does not hide it from a later join.
  exit_ = new win::KernelObject{win::KernelObject::Kind::ThreadExit, fd, true};
  TimeSource* source = installed_time_source();
  // Registered before the thread exists, so the time source counts it from the start.
  detail::Tcb* tcb = source != nullptr ? source->register_thread() : nullptr;
  win::HANDLE exit_handle = exit_;
  try {
    thread_ = std::thread([source, tcb, exit_handle, fn = std::move(body)]() mutable {
      if (tcb != nullptr) source->enter(tcb);
      fn();
      // Destroys the captured state before the exit is signalled, so a joiner sees its destructors
      // finished.
      fn = nullptr;
      win::SetEvent(exit_handle);
      if (tcb != nullptr) source->exit(tcb);
    });
  } catch (...) {
    // The thread was never created, so the registration is undone.
    if (tcb != nullptr) source->unregister_failed(tcb);
    win::CloseHandle(exit_);
    exit_ = nullptr;
    throw;
  }
}

void Thread::join() {
  if (!thread_.joinable()) return;
  // Under a time source, the end is first awaited through the source's wait before blocking in
  // std::thread::join.
  if (installed_time_source() != nullptr) win::WaitForSingleObject(exit_, win::INFINITE);
  thread_.join();
  win::CloseHandle(exit_);
  exit_ = nullptr;
}

// Tried in order: CORVANE_EVENT_DIR as given; then XDG_RUNTIME_DIR/corvane-events, when that
// folder is absolute and private; then the temporary folder with the euid appended, for example
// /tmp/corvane-events-1000.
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

// The FIFO path that CreateEventW and OpenEventW use for this name.
std::string named_event_path(const wchar_t* name) {
  return named_event_dir() + "/" + win::event_file_name(name);
}

namespace detail {

// Returns -1 with errno set; a non-regular file gives EACCES.
int open_regular_file(const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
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

}  // namespace detail

bool read_file(const std::string& path_utf8, std::size_t max_bytes,
               std::vector<std::uint8_t>& out) {
  out.clear();
  const int fd = detail::open_regular_file(path_utf8.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  // The size is taken from fstat up front: with max_bytes 4096, a 5000-byte file fails and leaves
  // out empty.
  bool ok = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) <= max_bytes;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank while being read ends here, and the size check below then fails the
      // call.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ok = done == out.size();
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

bool write_file_truncate(const std::string& path_utf8, const void* data, std::size_t size) {
  const int fd = detail::open_regular_file(path_utf8.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close runs even after a failed write, and its result counts, since an error may only appear
  // when the file is closed.
  return ::close(fd) == 0 && ok;
}

}  // namespace corvane::platform
