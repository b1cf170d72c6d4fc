#pragma once
// Shared by the launcher tests: a temporary folder, file writing, environment
// variables set for the length of a test, and programs run as child processes.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/local_input.h"

extern char** environ;

namespace corvane::launcher_fixture {

// A fresh folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-launcher-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating its folders.
inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Variables set for the length of a test.
using testsupport::ScopedEnv;

// The test's environment less DISPLAY and the variables the launcher and its stand-ins
// read, so each test gives only its own.
inline std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string item = *e;
    const std::string name = item.substr(0, item.find('='));
    if (name == "DISPLAY" || name.starts_with("SORVEL_") || name.starts_with("CORVANE_") ||
        name.starts_with("LAUNCHER_RECORD") || name.starts_with("OPENING_APP_")) {
      continue;
    }
    env.push_back(item);
  }
  return env;
}

// Starts `words[0]` with `words` and exactly `env`, in `cwd` when it is not empty; the
// process id, or -1.
inline pid_t spawn_program(std::vector<std::string> words, std::vector<std::string> env,
                           const std::string& cwd = "") {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int e = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    std::fprintf(stderr, "spawn_program: start failed: error %d (%s): %s\n", e, std::strerror(e),
                 words[0].c_str());
    return -1;
  }
  return pid;
}

// The exit code of `pid`; -1 when it ended by a signal or is still running after
// `seconds` (it is then killed).
inline int wait_exit(pid_t pid, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      std::fprintf(stderr, "wait_exit: pid %d: wait failed: error %d (%s)\n", static_cast<int>(pid),
                   errno, std::strerror(errno));
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "wait_exit: pid %d still running after %d s: killed\n",
                   static_cast<int>(pid), seconds);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) {
    std::fprintf(stderr, "wait_exit: pid %d ended by signal %d\n", static_cast<int>(pid),
                 WTERMSIG(status));
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace corvane::launcher_fixture
