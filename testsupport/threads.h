#pragma once
// The threads of this process as /proc lists them. A thread whose join has returned may
// still be listed for a moment (the kernel takes it off the list after the joiner wakes),
// so counts after a join are awaited: threads_are polls until a deadline.
#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <thread>

namespace corvane::testsupport {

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
