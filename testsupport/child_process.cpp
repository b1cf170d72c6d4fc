/*
 * Spawns and reaps a child process on POSIX systems. start builds argv with the program as argv[0]
 * and copies the parent's environ, letting the given entries replace entries of the same name,
 * then calls posix_spawn. wait polls waitpid every 5 ms until the child ends or the time-out
 * passes. kill sends SIGKILL and reaps. pid_ is positive only while a spawned child is unreaped,
 * and why_ keeps the last outcome, so wait and kill do nothing useful before a successful start or
 * after a reap.
 */
#include "testsupport/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "launcher/common/child_exit.h"

extern char** environ;

namespace corvane::testsupport {

namespace {

std::string error_text(int error) {
  return "error " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

}  // namespace

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  // words owns the strings, so the char* pointers in argv stay valid until posix_spawn returns.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // The name is the text before the first '='; an entry without '=' is all name.
    const std::string name(*e, eq != nullptr ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
    bool replaced = false;
    // Names are compared case-sensitively; a replaced parent entry is dropped here and the new
    // value is appended after the loop.
    for (const auto& [n, v] : env) replaced = replaced || n == name;
    if (!replaced) entries.emplace_back(*e);
  }
  for (const auto& [n, v] : env) entries.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and it takes program as a path
  // without searching PATH.
  if (const int e = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
      e != 0) {
    why_ = "start failed: " + error_text(e) + ": " + program;
    return false;
  }
  pid_ = pid;
  why_ = "running";
  return true;
}

ChildExit ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return {std::nullopt, why_};  // the failed start's reason, or the last end
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop falls through to the
    // deadline check.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // pid_ is cleared before returning, so a later kill or wait does not act on a reaped pid.
      pid_ = -1;
      return exited(launcher::exit_code_of_wait_status(status));
    }
    if (r < 0) {
      // An interrupted waitpid is retried at once and keeps the same deadline.
      if (errno == EINTR) continue;
      return no_code("wait failed: " + error_text(errno));
    }
    // A zero or negative timeout still polls once before reporting the child as running; 20 ms
    // allows about four or five polls.
    if (std::chrono::steady_clock::now() >= deadline) {
      return no_code("still running after " + std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace corvane::testsupport
