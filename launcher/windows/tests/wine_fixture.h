#pragma once
// Shared by the tests that run Windows programs under Wine: paths as Windows programs name
// them, the programs' key=value reports, and children started with their standard handles
// set up by the caller.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launcher/tests/launcher_fixture.h"

namespace corvane::launcher_fixture {

// A Unix path as Windows programs under Wine name it (the root is drive Z:).
inline std::string windows_path(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The key=value lines of a report (Windows line ends allowed).
inline std::map<std::string, std::string> parse_lines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Starts `words[0]` with `words` and exactly `env`; `handles` adds the file actions that set
// up its standard handles. The process id, or -1.
template <typename Handles>
pid_t spawn_with(std::vector<std::string> words, std::vector<std::string> env,
                 Handles&& handles) {
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  handles(&actions);
  pid_t pid = 0;
  const int e = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return e == 0 ? pid : -1;
}

// Runs `words` with `env`, its standard output into a pipe read to the end; the exit code
// (-1 when it could not start or did not end within `seconds`) and the output.
inline std::pair<int, std::string> run_captured(std::vector<std::string> words,
                                                std::vector<std::string> env,
                                                int seconds = 60) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, {}};
  const pid_t pid = spawn_with(std::move(words), std::move(env), [&](auto* actions) {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(actions, pipe_fds[0]);
  });
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n = 0;
  while (pid > 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  if (pid <= 0) return {-1, {}};
  return {wait_exit(pid, seconds), output};
}

}  // namespace corvane::launcher_fixture
