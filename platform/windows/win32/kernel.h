// Kernel services from the toolchain's headers, named in corvane::win: events, process
// handles, waits, clocks and run-time loading. The counters also take std::int64_t, as on
// Linux.
#pragma once

#include <cstdint>

#include "platform/windows/win_types.h"

namespace corvane::win {

using ::CloseHandle;
using ::CreateEventW;
using ::FreeLibrary;
using ::GetCurrentProcessId;
using ::GetLastError;
using ::GetProcAddress;
using ::GetTickCount64;
using ::LoadLibraryExW;
using ::OpenEventW;
using ::OpenProcess;
using ::QueryPerformanceCounter;
using ::QueryPerformanceFrequency;
using ::ResetEvent;
using ::SetEvent;
using ::SetLastError;
using ::Sleep;
using ::WaitForMultipleObjects;
using ::WaitForSingleObject;

inline BOOL QueryPerformanceCounter(std::int64_t* count) {
  LARGE_INTEGER v;
  if (count == nullptr || !::QueryPerformanceCounter(&v)) return FALSE;
  *count = v.QuadPart;
  return TRUE;
}

inline BOOL QueryPerformanceFrequency(std::int64_t* frequency) {
  LARGE_INTEGER v;
  if (frequency == nullptr || !::QueryPerformanceFrequency(&v)) return FALSE;
  *frequency = v.QuadPart;
  return TRUE;
}

}  // namespace corvane::win
