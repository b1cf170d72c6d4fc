#pragma once
// A child process for tests: spawned with arguments and environment additions, waited
// for with a time-out, killed when still running at destruction.
//
//   ChildProcess p;
//   ASSERT_TRUE(p.start("/path/prog", {"a", "b"}, {{"NAME", "value"}}));
//   EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);   // a failure prints why there is no code
//
// Where a child gives no exit code the reason is kept: the start's error, the wait's
// time-out, or the wait's failure with its error.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>
#ifndef _WIN32
#include <sys/types.h>
#endif

namespace corvane::testsupport {

#ifdef _WIN32
using Pid = unsigned long;  // a Windows process id
#else
using Pid = pid_t;
#endif

// What a start and a wait came to: the exit code, or why there is none. Compares with an
// exit code and converts to one (nullopt without a code); printed, it says which.
struct ChildExit {
  std::optional<int> code;
  std::string why;  // "exit code 3", "start failed: ...", "still running after 20000 ms", ...

  operator std::optional<int>() const { return code; }
  friend bool operator==(const ChildExit& e, int c) { return e.code == c; }
  friend std::ostream& operator<<(std::ostream& out, const ChildExit& e) { return out << e.why; }
};

// On Windows the program and the words are UTF-8, the command line is quoted so that the
// child's argument splitting gives the words back, and the exit code is the process's own
// (a killed child's is 137).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  // The child's argv[0] is program; env entries are added to (or replace those of) the
  // parent's environment. False when the spawn failed (why() then says how).
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {});
  // The exit code (128 + signal when killed by one); no code after the time-out, a failed
  // wait or a failed start, with the reason.
  ChildExit wait(std::chrono::milliseconds timeout);
  void kill();
  Pid pid() const { return pid_; }
  // The last start's or wait's outcome in words: what wait() would print.
  const std::string& why() const { return why_; }

 private:
  ChildExit no_code(std::string why) {
    why_ = std::move(why);
    return {std::nullopt, why_};
  }
  ChildExit exited(int code) {
    why_ = "exit code " + std::to_string(code);
    return {code, why_};
  }

  std::string why_ = "not started";
#ifdef _WIN32
  void* process_ = nullptr;  // the process handle
  Pid pid_ = 0;
#else
  pid_t pid_ = -1;
#endif
};

// Starts, waits and returns the exit code, or why there is none.
ChildExit run_child(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             std::chrono::milliseconds timeout);

}  // namespace corvane::testsupport
