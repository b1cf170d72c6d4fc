#pragma once
// The threads of this process as /proc lists them (on Windows, as a Toolhelp snapshot
// does). On Linux a thread that has begun to exit is not counted: one whose join has
// returned may still be listed for a moment (the kernel takes it off the list after the
// joiner wakes, later still on a loaded machine), but it is marked exiting before the
// joiner wakes. Counts after a join are still awaited, for the snapshot's sake:
// threads_are polls until a deadline.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include "platform/windows/kernel.h"

#include <tlhelp32.h>
#else
#include <dirent.h>

#include <cstdio>
#include <cstring>
#endif

#include <chrono>
#include <string>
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
// False for a thread that has ended or begun to exit (PF_EXITING in its stat flags).
inline bool thread_is_live(const char* tid) {
  const std::string path = std::string("/proc/self/task/") + tid + "/stat";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char text[512];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // The name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
  const char* fields = std::strrchr(text, ')');
  if (fields == nullptr) return false;
  char state = 0;
  unsigned long flags = 0;
  if (std::sscanf(fields + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return false;
  constexpr unsigned long kExiting = 0x4;
  return state != 'Z' && state != 'X' && (flags & kExiting) == 0;
}

inline int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && thread_is_live(e->d_name)) ++n;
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
