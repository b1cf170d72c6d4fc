// Kernel services of the Windows-shaped layer for Linux: events (also named, shared
// between processes), process handles, waits, clocks and run-time loading, over file
// descriptors (eventfd, FIFO, pidfd), poll and dlopen.
//
//   HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, L"MyStop");   // named: a FIFO in
//   HANDLE proc = OpenProcess(SYNCHRONIZE, FALSE, pid);              //   named_event_dir()
//
// Every wait and sleep goes through the active time source (time_source.h): real time by
// default, or the deterministic scheduler of platform/sim/sim_time.h while a SimulatedTime
// is alive, where only one registered thread runs at a time and time advances only when
// all wait.
// A handle that reports failure sets the calling thread's last error (GetLastError).
#pragma once

#include <cstdint>
#include <string>

#include "platform/windows/win_types.h"

namespace corvane::win {

// Events. A named event is a FIFO in named_event_dir(); CreateEventW opens an existing
// one of that name (last error ERROR_ALREADY_EXISTS). Named events are manual-reset
// only: a named auto-reset request fails with ERROR_INVALID_PARAMETER. Anything but a
// FIFO at the name (a link, a file, a folder) fails with ERROR_INVALID_HANDLE, and a
// folder that is not the user's or that others can write with ERROR_ACCESS_DENIED.
HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);  // null: ERROR_FILE_NOT_FOUND
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// A process handle that is signalled once the process has ended (a pidfd).
// Null with ERROR_INVALID_PARAMETER when no such process runs.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
DWORD GetCurrentProcessId();

BOOL CloseHandle(HANDLE handle);

// Waits for any of count handles; the lowest signalled index wins and an auto-reset
// event that wins is reset. WAIT_OBJECT_0 + i, WAIT_TIMEOUT or WAIT_FAILED. wait_all
// is not supported (WAIT_FAILED, ERROR_INVALID_PARAMETER).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
void Sleep(DWORD ms);

DWORD GetLastError();
void SetLastError(DWORD error);

// Performance counter in 100-ns units (frequency 10,000,000); tick count in ms.
BOOL QueryPerformanceCounter(std::int64_t* count);
BOOL QueryPerformanceFrequency(std::int64_t* frequency);
UINT64 GetTickCount64();

// Run-time loading (dlopen). Flags are accepted and ignored: the dynamic linker
// resolves dependencies. Null with ERROR_MOD_NOT_FOUND; GetProcAddress null with
// ERROR_PROC_NOT_FOUND. FreeLibrary leaves the library mapped (its constructors run
// once per process), so loading the same path again returns the loaded library. A path
// that is not a regular file (or a link to one) does not load.
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags);
void* GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

}  // namespace corvane::win

namespace corvane::platform {

// Folder of the named events' FIFOs: $CORVANE_EVENT_DIR, else
// $XDG_RUNTIME_DIR/corvane-events when that folder is the user's and only the user can
// write it, else <temp>/corvane-events-<uid>; CreateEventW makes it (mode 0700).
std::string named_event_dir();
// The FIFO path for an event name (characters outside [A-Za-z0-9._-] are escaped).
std::string named_event_path(const wchar_t* name);

namespace detail {

// Lowest signalled index among the handles (an auto-reset winner is consumed), -1 when
// none, -2 when a handle is invalid. Never blocks. The kernel's waits and the time
// sources that replace them (platform/sim/sim_time.h) poll through it.
int poll_signalled(const win::HANDLE* handles, std::uint32_t count);

}  // namespace detail

}  // namespace corvane::platform
