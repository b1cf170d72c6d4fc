/*
 * Starts an Xvfb server as a child process that picks a free display itself and writes the
 * display's number to a pipe. start waits up to 10 s for that line and returns a server holding
 * the child's pid and the display name ":N". On failure it returns null and leaves a message that
 * last_error returns. Destroying the server sends SIGTERM to the child and reaps it.
 */
#include "testsupport/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

// Passed to posix_spawnp so Xvfb inherits the test process's environment.
extern char** environ;

namespace corvane::testsupport {

namespace {

std::string& error_text() {
  // One message shared by every start call; each failure overwrites the previous text.
  static std::string text;
  return text;
}

void stop(pid_t pid) {
  // waitpid after SIGTERM reaps the child so no zombie is left, and it is retried when a signal
  // interrupts it.
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

}  // namespace

const std::string& XvfbServer::last_error() { return error_text(); }

std::unique_ptr<XvfbServer> XvfbServer::start(const std::string& screen) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below gives the write end a new
  // descriptor 3 that has no close-on-exec flag and so survives the exec.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_text() = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // The write end is the child's descriptor 3, the one -displayfd names.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  // Xvfb's standard streams go to /dev/null so its output does not mix into the test's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string screen_copy = screen;
  // -nolisten tcp leaves the server reachable only through local connections.
  const char* argv[] = {"Xvfb",      "-displayfd", "3",    "-screen", "0", screen_copy.c_str(),
                        "-nolisten", "tcp",        nullptr};
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copy of the write end so that read returns end-of-file if Xvfb exits
  // without writing, instead of blocking until the deadline.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    error_text() = std::string("Xvfb: ") + std::strerror(spawned);
    return nullptr;
  }

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The number may arrive split over several reads, so reading goes on until the text ends in a
  // newline.
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    // The remaining time is recomputed on each pass, so all the polls together wait at most 10 s;
    // a timeout or poll error ends the loop.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  if (number.empty() || number.back() != '\n') {
    // Without a complete line the child is terminated and reaped before returning null.
    stop(pid);
    error_text() = "Xvfb did not report its display in 10 s";
    return nullptr;
  }
  // For example, "99\n" becomes the display name ":99".
  number.pop_back();
  return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
}

XvfbServer::~XvfbServer() { stop(pid_); }

}  // namespace corvane::testsupport
