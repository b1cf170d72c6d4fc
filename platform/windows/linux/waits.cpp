// Waits over poll, sleeps and clocks, each through the active time source.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/windows/kernel.h"
#include "platform/windows/linux/kernel_internal.h"
#include "platform/windows/time_source.h"

namespace corvane::win {
namespace {

// The waits of both names, each failed by its own name through the failure hook.
DWORD wait_for(const char* name, DWORD count, const HANDLE* handles, BOOL wait_all,
               DWORD timeout_ms) {
  // A failure injected for this name arrives as a negative HRESULT whose low 16 bits become the
  // last error: 0x80070057 gives 87, ERROR_INVALID_PARAMETER.
  if (const HRESULT injected = platform::system_failure(name); injected < 0) {
    SetLastError(static_cast<DWORD>(injected) & 0xFFFFu);
    return WAIT_FAILED;
  }
  // Any nonzero wait_all is refused, and the count limit also bounds the fixed pollfd arrays below
  // and in poll_signalled. Zero handles pass and can only time out.
  if (wait_all || count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    // Task objects carry fd -1, which poll cannot watch, so they are refused before any wait
    // starts.
    if (handles[i] == nullptr || handles[i]->kind == KernelObject::Kind::Task) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  DWORD result = WAIT_FAILED;
  platform::TimeSource* source = platform::installed_time_source();
  // A time source that takes the wait returns true with its own result. Only when it declines does
  // the real poll loop below run.
  if (source != nullptr && source->wait(handles, count, timeout_ms, result)) {
    if (result == WAIT_FAILED) SetLastError(ERROR_INVALID_HANDLE);
    return result;
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) fds[i] = pollfd{handles[i]->fd, POLLIN, 0};
  for (;;) {
    // Each pass checks through poll_signalled first, which consumes an auto-reset winner. The poll
    // further down only sleeps until some descriptor turns readable.
    const int ready = platform::detail::poll_signalled(handles, count);
    if (ready == -2) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (ready >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(ready);
    int wait_ms = -1;
    if (timeout_ms != INFINITE) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      // Rounding up makes a 0.3 ms remainder sleep 1 ms instead of spinning with 0. A timeout of 0
      // gives left 0, so the call returns WAIT_TIMEOUT after the single check above.
      if (left <= 0) return WAIT_TIMEOUT;
      wait_ms = static_cast<int>(left);
    }
    const int n = ::poll(fds, count, wait_ms);
    // An interrupted poll loops and recomputes the time left.
    if (n < 0 && errno != EINTR) {
      SetLastError(platform::detail::errno_to_win32(errno));
      return WAIT_FAILED;
    }
  }
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
  return wait_for("WaitForMultipleObjects", count, handles, wait_all, timeout_ms);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  // The parameter's address serves as a one-element array.
  return wait_for("WaitForSingleObject", 1, &handle, FALSE, timeout_ms);
}

void Sleep(DWORD ms) {
  DWORD result = 0;
  platform::TimeSource* source = platform::installed_time_source();
  if (source != nullptr && source->wait(nullptr, 0, ms, result)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

BOOL QueryPerformanceCounter(std::int64_t* count) {
  if (count == nullptr) return FALSE;
  *count = platform::hns_to_counts(platform::now_hns(), platform::counter_frequency());
  return TRUE;
}

BOOL QueryPerformanceFrequency(std::int64_t* frequency) {
  if (frequency == nullptr) return FALSE;
  *frequency = platform::counter_frequency();
  return TRUE;
}

// Converts 100-ns units to ms, so 25,000,000 becomes 2,500.
UINT64 GetTickCount64() { return static_cast<UINT64>(platform::now_hns() / 10'000); }

}  // namespace corvane::win

namespace corvane::platform::detail {

int poll_signalled(const win::HANDLE* handles, std::uint32_t count) {
  if (count == 0) return -1;
  pollfd fds[win::MAXIMUM_WAIT_OBJECTS];
  for (std::uint32_t i = 0; i < count; ++i) fds[i] = pollfd{handles[i]->fd, POLLIN, 0};
  // This poll has a zero timeout. An interrupted poll counts as nothing signalled, and any other
  // failure counts as an invalid handle.
  const int n = ::poll(fds, count, 0);
  if (n < 0) return errno == EINTR ? -1 : -2;
  if (n == 0) return -1;
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((fds[i].revents & POLLNVAL) != 0) return -2;
    if ((fds[i].revents & POLLIN) == 0) continue;
    // A manual-reset object stays signalled. An auto-reset one is consumed by reading its 8-byte
    // counter; if another waiter read it first, the read fails and the scan moves on to the next
    // index.
    if (handles[i]->manual) return static_cast<int>(i);
    std::uint64_t value = 0;
    if (::read(handles[i]->fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace corvane::platform::detail
