#include "launcher/startup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace corvane::launcher {

namespace {

constexpr std::string_view kLauncherFolder = "/app/launcher";
constexpr std::size_t kModulePathLimit = 32768;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Position of the first character after the ":" (and any white space) that follows the
// first quoted `key`; npos when the key, the colon or a value is missing.
std::size_t value_position(std::string_view text, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.append(1, '"').append(key).append(1, '"');
  std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::string_view::npos;
  at = text.find(':', at + quoted.size());
  if (at == std::string_view::npos) return std::string_view::npos;
  ++at;
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at < text.size() ? at : std::string_view::npos;
}

bool value_starts_with(std::string_view text, std::size_t at, std::string_view expected) {
  return at != std::string_view::npos && text.substr(at).starts_with(expected);
}

// posix_spawn resolves a relative program after the child's chdir; the launcher's own
// working directory is the one that counts.
std::string program_from_launcher(const std::string& program) {
  if (program.empty() || program.front() == '/') return program;
  char cwd[kModulePathLimit];
  if (getcwd(cwd, sizeof cwd) == nullptr) return program;
  std::string path = cwd;
  if (path.back() != '/') path += '/';
  return path + program;
}

}  // namespace

std::optional<std::string> own_executable_path() {
  std::string path(kModulePathLimit, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::string install_root(std::string_view executable_path) {
  const std::size_t slash = executable_path.find_last_of("\\/");
  std::string_view folder =
      slash == std::string_view::npos ? executable_path : executable_path.substr(0, slash);
  if (folder.ends_with(kLauncherFolder)) folder.remove_suffix(kLauncherFolder.size());
  return std::string(folder);
}

std::string working_directory_of(std::string_view script_path) {
  const std::size_t slash = script_path.find_last_of("\\/");
  if (slash == std::string_view::npos) return std::string(script_path);
  // "/x.py" lies in "/": an empty folder would name no directory at all.
  if (slash == 0 && script_path.front() == '/') return "/";
  return std::string(script_path.substr(0, slash));
}

LaunchForm apply_command_line(const std::vector<std::string>& words, const std::string& root,
                              LauncherState& state) {
  state.interpreter_path = root + "/runtime/pythonw";
  state.script_path = root + "/app/launch_gui.py";
  LaunchForm form = LaunchForm::kInvalid;
  if (words.size() == 1) {
    form = LaunchForm::kDefault;
  } else if (words.size() == 2 && words[1] == "--startup") {
    form = LaunchForm::kStartup;
  } else if (words.size() == 5 && words[1] == "--python" && words[3] == "--entry") {
    state.interpreter_path = words[2];
    state.script_path = words[4];
    form = LaunchForm::kDefault;
  }
  state.working_directory = working_directory_of(state.script_path);
  return form;
}

std::string read_environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool json_value_starts_with(std::string_view text, std::string_view key,
                            std::string_view expected) {
  return value_starts_with(text, value_position(text, key), expected);
}

std::string profiles_folder(const std::string& root) {
  std::string data_dir = read_environment("CORVANE_DATA_DIR");
  if (!data_dir.empty()) return data_dir;
  std::string home = read_environment("CORVANE_HOME");
  return (home.empty() ? root : home) + "/data/profiles";
}

std::optional<std::string> read_interface_text(const std::string& path) {
  // Non-blocking open: a FIFO in the file's place must not hold the launcher up.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string buffer(kInterfaceReadLimit, '\0');
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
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
  close(fd);
  return text;
}

void apply_interface_preferences(std::string_view text, LauncherState& state) {
  state.theme_dark = json_value_starts_with(text, "theme", "\"dark\"") ? 1 : 0;
  state.skin_canyon = json_value_starts_with(text, "skin", "\"canyon\"") ? 1 : 0;
  const std::size_t at = value_position(text, "reduced_motion");
  if (value_starts_with(text, at, "true")) {
    state.motion = 0;
  } else if (value_starts_with(text, at, "false")) {
    state.motion = 1;
  }
}

int start_process(const std::string& program, const std::vector<std::string>& args,
                  const std::string& working_directory, ChildProcess& child) {
  const std::string path = program_from_launcher(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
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
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (error == 0) error = posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (error == 0)
    error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error == 0) child.pid = pid;
  return error;
}

int run_startup_mode(const LauncherState& state, const std::string& root, bool startup_option) {
  ChildProcess child;
  if (startup_option) {
    setenv("SORVEL_STARTUP_MODE", "1", 1);
    const std::string installed = root + "/Sorvel";
    struct stat info {};
    if (stat(installed.c_str(), &info) == 0) {
      return start_process(installed, {installed}, root, child) == 0 ? 0 : 1;
    }
  }
  return start_process(state.interpreter_path, {state.interpreter_path, "-B", state.script_path},
                       state.working_directory, child) == 0
             ? 0
             : 1;
}

}  // namespace corvane::launcher
