/*
 * Does the Linux side of the launcher's start-up: it finds its own executable, forwards
 * layout-dependent questions to shared templates with kLinuxLayout, and reads the environment and
 * a bounded interface file. Child processes are started with posix_spawn in a new session, with
 * their standard streams on /dev/null and every other descriptor closed. Start-up mode hands these
 * system calls, wrapped in StartupSystem, to the shared run_startup_mode.
 */
#include "launcher/startup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "launcher/common/application_start.h"

// The child gets the launcher's whole environment, including variables set earlier with setenv.
extern char** environ;

namespace corvane::launcher {

namespace {

constexpr std::size_t kModulePathLimit = 32768;

// posix_spawn resolves a relative program after the child's chdir; the launcher's own
// working directory is the one that counts.
std::string program_from_launcher(const std::string& program) {
  if (program.empty() || program.front() == '/') return program;
  char cwd[kModulePathLimit];
  if (getcwd(cwd, sizeof cwd) == nullptr) return program;
  std::string path = cwd;
  // For example, program "bin/app" with working directory "/srv" becomes "/srv/bin/app"; a working
  // directory of "/" adds no second slash.
  if (path.back() != '/') path += '/';
  return path + program;
}

}  // namespace

std::optional<std::string> own_executable_path() {
  std::string path(kModulePathLimit, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  // readlink does not terminate the text and silently truncates, so a result that fills the buffer
  // is treated as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::string install_root(std::string_view executable_path) {
  return install_root<char>(executable_path, kLinuxLayout);
}

std::string working_directory_of(std::string_view script_path) {
  return working_directory_of<char>(script_path, kLinuxLayout);
}

LaunchForm apply_command_line(const std::vector<std::string>& words, const std::string& root,
                              LauncherState& state) {
  return apply_command_line<char>(words, root, kLinuxLayout, state);
}

std::string read_environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both come back as the empty string.
  return value == nullptr ? std::string() : std::string(value);
}

std::string profiles_folder(const std::string& root) {
  return profiles_folder_from<char>(read_environment(kDataDirVariable.data()),
                                    read_environment(kHomeVariable.data()), root, kLinuxLayout);
}

std::optional<std::string> read_interface_text(const std::string& path) {
  // Non-blocking open: a FIFO in the file's place must not hold the launcher up.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  // Only regular files are read; a directory, FIFO or device yields no text.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string buffer(kInterfaceReadLimit, '\0');
    std::size_t filled = 0;
    // Reading stops at kInterfaceReadLimit bytes, so a longer file is cut at that length without
    // any error.
    while (filled < buffer.size()) {
      const ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A read error discards everything read so far, and the result is no text.
        filled = std::string::npos;
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled != std::string::npos) {
      buffer.resize(filled);
      text = std::move(buffer);
    }
  }
  // The descriptor is closed on every path once the open has succeeded.
  close(fd);
  return text;
}

int start_process(const std::string& program, const std::vector<std::string>& args,
                  const std::string& working_directory, ChildProcess& child) {
  const std::string path = program_from_launcher(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers point into args, which outlives the spawn; args[0] becomes the child's argv[0] as
  // given.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return e;
  if (int e = posix_spawnattr_init(&attributes); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  int error = 0;
  for (int fd = 0; fd < 3 && error == 0; ++fd) {
    error = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // closefrom and chdir file actions are glibc extensions; the chdir runs in the child before
  // exec, which is why a relative program was made absolute first.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (error == 0) error = posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  // A new session detaches the child from the launcher's controlling terminal.
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (error == 0)
    error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The pid is written only on success; on failure the child record keeps whatever it held, and
  // the posix_spawn error number is returned.
  if (error == 0) child.pid = pid;
  return error;
}

int start_application(const LaunchSettings<char>& settings, ChildProcess& child) {
  return start_process(settings.interpreter_path, application_words(settings),
                       settings.working_directory, child);
}

namespace {

// Start-up mode's calls of the system.
struct StartupSystem {
  const LaunchSettings<char>& settings;
  ChildProcess child;

  void set_startup_variable() { setenv(kStartupModeVariable.data(), "1", 1); }
  bool exists(const std::string& path) const {
    struct stat info {};
    // Any stat success counts, whether the path is a file or a directory.
    return stat(path.c_str(), &info) == 0;
  }
  bool start_installed(const std::string& path, const std::string& root) {
    // The installed program gets its own path as its only argument and the install root as its
    // working directory.
    return start_process(path, {path}, root, child) == 0;
  }
  bool start_application() { return launcher::start_application(settings, child) == 0; }
};

}  // namespace

int run_startup_mode(const LauncherState& state, const std::string& root, bool startup_option) {
  // The child record lives only inside this call, so start-up mode keeps no handle on what it
  // started.
  StartupSystem system{state, {}};
  return run_startup_mode<char>(root, kLinuxLayout, startup_option, system);
}

}  // namespace corvane::launcher
