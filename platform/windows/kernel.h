// Kernel services of the platform layer: events, process handles, waits, clocks, files
// and run-time loading in corvane::win (the real API on Windows, the stand-in of linux/
// elsewhere), and what the layer adds on both: threads that take part in the active time
// source, UTF-8 text, whole-file reads and writes, and the failure hook of the tests.
//
// Usage:
//   HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, L"MyStop");
//   HANDLE hs[] = {stop, proc};
//   switch (WaitForMultipleObjects(2, hs, FALSE, 5)) { case WAIT_OBJECT_0: ...; }
//   platform::Thread t; t.start([] { ... Sleep(50); ... }); t.join();
//
// Code outside the layer names the kernel's functions and types as win::X; the constants
// that are macros in the real headers (TRUE, INFINITE, WAIT_OBJECT_0, ...) are named
// unqualified, with corvane::win in scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win_types.h"
#if defined(_WIN32)
#include "platform/windows/win32/kernel.h"
#else
#include "platform/windows/linux/kernel.h"
#endif

namespace corvane::platform {

// A thread that takes part in the active time source. start throws std::system_error
// (the platform's thread-creation text) when the thread cannot be created.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins when still joinable
  void start(std::function<void()> body);
  void join();  // waits through the time source
  bool joinable() const { return thread_.joinable(); }
  win::HANDLE exit_handle() const { return exit_; }  // manual-reset, set when the body returns
 private:
  std::thread thread_;
  win::HANDLE exit_ = nullptr;
};

// Another handle of the same kernel object (an event) in this process, closed on its own
// with CloseHandle; null when none can be made.
win::HANDLE duplicate_handle(win::HANDLE handle);

namespace detail {
// The exit event of a Thread: manual-reset, not signalled, unnamed, and out of the failure
// hook's reach; throws std::system_error (the platform's text) when it cannot be made.
win::HANDLE new_thread_exit_event();
}  // namespace detail

// System clock in Unix milliseconds (simulated time: the scheduler's wall clock).
std::uint64_t unix_time_ms();

// UTF conversions between wide strings (UTF-32 on Linux, UTF-16 on Windows) and UTF-8.
// Each byte that is not part of a well-formed sequence (overlong forms and surrogates
// included) decodes to U+DC80..U+DCFF, which to_utf8 turns back into that byte, so every
// byte string survives the round trip; other code points that UTF-8 cannot carry (an
// unpaired surrogate among them) become U+FFFD.
std::string to_utf8(const wchar_t* text);
std::wstring from_utf8(const std::string& text);

// Whole-file read: false when the file is missing, unreadable, not a regular file or
// larger than max_bytes.
bool read_file(const std::string& path_utf8, std::size_t max_bytes, std::vector<std::uint8_t>& out);
// Opens for writing with truncation and writes all bytes; false on any failure, and for
// anything but a regular file (or a new one) at the path. Neither call blocks on a FIFO;
// on Windows both refuse pipes, consoles and other devices.
bool write_file_truncate(const std::string& path_utf8, const void* data, std::size_t size);

// Failure hook for the system calls that tests fail by name ("CreateEventW",
// "CoInitializeEx", "AvSetMmThreadCharacteristicsW", "AvSetMmThreadPriority",
// "WaitForMultipleObjects", "WaitForSingleObject"): returns a
// failing HRESULT, or 0 to let the call go on. Installed by the audio simulator.
using SystemFailureHook = std::function<win::HRESULT(const char* call)>;
void set_system_failure_hook(SystemFailureHook hook);
win::HRESULT system_failure(const char* call);

}  // namespace corvane::platform
