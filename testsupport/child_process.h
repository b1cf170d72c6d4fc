#pragma once
// A child process for tests: spawned with arguments and environment additions, waited
// for with a time-out, killed when still running at destruction.
//
//   ChildProcess p;
//   ASSERT_TRUE(p.start("/path/prog", {"a", "b"}, {{"NAME", "value"}}));
//   std::optional<int> code = p.wait(std::chrono::seconds(10));   // nullopt: time-out
#include <chrono>
#include <optional>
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
  // parent's environment. False when the spawn failed.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {});
  // The exit code (128 + signal when killed by one), or nullopt after the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();
  Pid pid() const { return pid_; }

 private:
#ifdef _WIN32
  void* process_ = nullptr;  // the process handle
  Pid pid_ = 0;
#else
  pid_t pid_ = -1;
#endif
};

// Starts, waits and returns the exit code; nullopt on a failed spawn or a time-out.
std::optional<int> run_child(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             std::chrono::milliseconds timeout);

}  // namespace corvane::testsupport
