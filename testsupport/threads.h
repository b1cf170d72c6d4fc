#pragma once
// The threads of this process as /proc lists them (on Windows, as a Toolhelp snapshot
// does). A thread whose join has returned may still be listed for a moment (the kernel
// takes it off the list after the joiner wakes), so counts after a join are awaited:
// threads_are polls until a deadline.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include "platform/windows/kernel.h"

#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <chrono>
#include <thread>

namespace corvane::testsupport {

#if defined(_WIN32)
inline int thread_count() {
  int n = 0;
  const DWORD pid = ::GetCurrentProcessId();
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid) ++n;
  }
  ::CloseHandle(snapshot);
  return n;
}
#else
inline int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
#endif

// Success once the count is expected, within a second.
inline ::testing::AssertionResult threads_are(int expected) {
  int n = thread_count();
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  if (n == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << n << " threads, expected " << expected;
}

}  // namespace corvane::testsupport
