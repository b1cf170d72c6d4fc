#pragma once
// The repeat of a run that the machine's load ended, written once for every test that
// repeats one. Only the host's start-up verdicts on the load (qualification's, from the
// host's own table in host_messages.h) end a run that is then made again, at most twice; an
// underrun or a stopped virtual clock after readiness is the host's own failure and fails
// the test. Each repeat is printed with its test and cause and appended to the log named by
// CORVANE_REPEAT_LOG (one "test<TAB>cause" line), which make test's stage table counts. A
// test that needed more than one repeat in a run fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "host/host_messages.h"

namespace corvane::testsupport {

// The cause of a start-up verdict on the machine's load that `error` (the host's error
// text) is, or null when it is none.
inline const char* load_verdict_cause(const std::string& error) {
  for (const host::LoadVerdict& v : host::kStartupLoadVerdicts) {
    if (error == v.text) return v.cause;
  }
  return nullptr;
}
inline bool load_verdict(const std::string& error) { return load_verdict_cause(error) != nullptr; }
// The whole table, for a test that hands it on to a child of its own.
inline std::span<const host::LoadVerdict> startup_load_verdicts() {
  return host::kStartupLoadVerdicts;
}

// The running test's name, "Suite.Name".
inline std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? "(no test)"
                         : std::string(info->test_suite_name()) + "." + info->name();
}

// Counts one repeat of the running test: printed, logged, and a failure of the test when it
// is its second in this run.
inline void count_load_repeat(const std::string& cause, const std::string& detail = "") {
  static std::map<std::string, int> repeats_by_test;
  const std::string test = current_test_name();
  const int n = ++repeats_by_test[test];
  std::fprintf(stderr, "load repeat: %s: %s%s%s\n", test.c_str(), cause.c_str(),
               detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stderr);
  if (const char* log = std::getenv("CORVANE_REPEAT_LOG"); log != nullptr && *log != '\0') {
    std::string path = log;
#ifdef _WIN32
    if (path.front() == '/') path = "Z:" + path;  // the Linux tree's path, under Wine
#endif
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
      std::fprintf(f, "%s\t%s\n", test.c_str(), cause.c_str());
      std::fclose(f);
    }
  }
  if (n > 1) ADD_FAILURE() << test << " needed " << n << " repeats for the machine's load";
}

// One run's repeats for the load: at most two.
class LoadRepeat {
 public:
  static constexpr int kMaxRepeats = 2;

  // True when the run whose host ended with `error` (exit code 1) is to be made again: a
  // start-up verdict on the load with a repeat left. The repeat is counted.
  bool again(const std::string& error) {
    const char* cause = load_verdict_cause(error);
    return cause != nullptr && again_for(cause, error);
  }
  // The same for a start-up outcome of the load that the test tells itself (`cause`).
  bool again_for(const std::string& cause, const std::string& detail = "") {
    if (repeats_ >= kMaxRepeats) return false;
    ++repeats_;
    count_load_repeat(cause, detail);
    return true;
  }
  int repeats() const { return repeats_; }

 private:
  int repeats_ = 0;
};

}  // namespace corvane::testsupport
