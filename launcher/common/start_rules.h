// The launcher's start-up rules that hold on every platform: the install layout, the
// command line, the start-up mode, the profiles folder, interface.json, the exit codes
// and the texts both launchers show. Header only, for narrow (Linux) and wide (Windows)
// strings; nothing here calls the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::launcher {

// Exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;         // no own path, no command line, no start
inline constexpr int kExitBadCommandLine = 2;  // a command line of another form

// Variables read and written.
inline constexpr std::string_view kStartupModeVariable = "SORVEL_STARTUP_MODE";
inline constexpr std::string_view kDataDirVariable = "CORVANE_DATA_DIR";
inline constexpr std::string_view kHomeVariable = "CORVANE_HOME";
inline constexpr std::string_view kOpeningWindowVariable = "SORVEL_OPENING_HWND";
inline constexpr std::string_view kOpeningOwnerVariable = "SORVEL_OPENING_OWNER";
inline constexpr std::string_view kOpeningForegroundVariable = "SORVEL_OPENING_FOREGROUND";
inline constexpr std::string_view kOpeningScreenVariable = "SORVEL_OPENING_SCREEN";

// Both windows' title and the opening window's class.
inline constexpr std::string_view kWindowTitle = "Sorvel by Threnby";
inline constexpr std::string_view kOpeningWindowClass = "SorvelOpeningWindow";

// The option the interpreter is started with, before the entry script.
inline constexpr std::string_view kInterpreterOption = "-B";

// At most this many bytes of interface.json are read.
inline constexpr std::size_t kInterfaceReadLimit = 65536;

// An ASCII text in the string type of the platform.
template <typename Char>
std::basic_string<Char> text_of(std::string_view ascii) {
  return std::basic_string<Char>(ascii.begin(), ascii.end());
}

// How an install tree is laid out on a platform: its folder separator and the ending of
// its programs' names.
struct InstallLayout {
  char separator;
  std::string_view program_suffix;

  // The folders and files below the root (or the profiles folder), each with its
  // leading separator.
  template <typename Char>
  std::basic_string<Char> below(std::initializer_list<std::string_view> parts,
                                std::string_view suffix = {}) const {
    std::basic_string<Char> path;
    for (const std::string_view part : parts) {
      path += static_cast<Char>(separator);
      path += text_of<Char>(part);
    }
    return path + text_of<Char>(suffix);
  }
  template <typename Char>
  std::basic_string<Char> launcher_folder() const {
    return below<Char>({"app", "launcher"});
  }
  template <typename Char>
  std::basic_string<Char> interpreter() const {
    return below<Char>({"runtime", "pythonw"}, program_suffix);
  }
  template <typename Char>
  std::basic_string<Char> entry_script() const {
    return below<Char>({"app", "launch_gui.py"});
  }
  template <typename Char>
  std::basic_string<Char> installed_launcher() const {
    return below<Char>({"Sorvel"}, program_suffix);
  }
  template <typename Char>
  std::basic_string<Char> profiles() const {
    return below<Char>({"data", "profiles"});
  }
  template <typename Char>
  std::basic_string<Char> interface_file() const {
    return below<Char>({"interface.json"});
  }
};

inline constexpr InstallLayout kLinuxLayout{'/', ""};
inline constexpr InstallLayout kWindowsLayout{'\\', ".exe"};

// What the start-up logic decides: what to start, where, and how the opening window looks.
template <typename Char>
struct LaunchSettings {
  std::basic_string<Char> interpreter_path;   // root + runtime/pythonw unless --python
  std::basic_string<Char> script_path;        // root + app/launch_gui.py unless --entry
  std::basic_string<Char> working_directory;  // folder of script_path
  std::uint8_t motion = 1;                    // animate the opening window
  std::uint8_t skin_canyon = 0;               // interface.json skin is canyon
  std::uint8_t theme_dark = 0;                // interface.json theme is dark
};

// The folder of the own executable, less a trailing app/launcher folder (exact case).
template <typename Char>
std::basic_string<Char> install_root(std::basic_string_view<Char> executable_path,
                                     const InstallLayout& layout) {
  const std::basic_string<Char> separators = text_of<Char>("\\/");
  const std::size_t slash = executable_path.find_last_of(separators);
  std::basic_string_view<Char> folder = slash == std::basic_string_view<Char>::npos
                                            ? executable_path
                                            : executable_path.substr(0, slash);
  const std::basic_string<Char> launcher = layout.launcher_folder<Char>();
  if (folder.ends_with(launcher)) folder.remove_suffix(launcher.size());
  return std::basic_string<Char>(folder);
}

// `script_path` up to its last "\" or "/" (exclusive); the whole path when it has
// neither. A path whose only separator is its first character lies in that root folder.
template <typename Char>
std::basic_string<Char> working_directory_of(std::basic_string_view<Char> script_path,
                                             const InstallLayout& layout) {
  const std::size_t slash = script_path.find_last_of(text_of<Char>("\\/"));
  if (slash == std::basic_string_view<Char>::npos) return std::basic_string<Char>(script_path);
  // An empty folder would name no directory at all.
  if (slash == 0 && (script_path.front() == Char('/') ||
                     script_path.front() == static_cast<Char>(layout.separator))) {
    return std::basic_string<Char>(script_path.substr(0, 1));
  }
  return std::basic_string<Char>(script_path.substr(0, slash));
}

enum class LaunchForm {
  kDefault,  // no arguments, or --python/--entry: window mode unless SORVEL_STARTUP_MODE
  kStartup,  // --startup
  kInvalid,  // anything else: exit code 2
};

// Applies the command line (every word, the program's own first) to `settings`: the
// default paths from `root`, replaced under --python/--entry, and the working directory.
// The options are compared exactly, as whole words.
template <typename Char>
LaunchForm apply_command_line(const std::vector<std::basic_string<Char>>& words,
                              const std::basic_string<Char>& root, const InstallLayout& layout,
                              LaunchSettings<Char>& settings) {
  settings.interpreter_path = root + layout.interpreter<Char>();
  settings.script_path = root + layout.entry_script<Char>();
  LaunchForm form = LaunchForm::kInvalid;
  if (words.size() == 1) {
    form = LaunchForm::kDefault;
  } else if (words.size() == 2 && words[1] == text_of<Char>("--startup")) {
    form = LaunchForm::kStartup;
  } else if (words.size() == 5 && words[1] == text_of<Char>("--python") &&
             words[3] == text_of<Char>("--entry")) {
    settings.interpreter_path = words[2];
    settings.script_path = words[4];
    form = LaunchForm::kDefault;
  }
  settings.working_directory =
      working_directory_of(std::basic_string_view<Char>(settings.script_path), layout);
  return form;
}

// Start-up mode: the command line was --startup, or SORVEL_STARTUP_MODE is exactly "1".
template <typename Char>
bool is_startup_mode(LaunchForm form, std::basic_string_view<Char> startup_variable) {
  return form == LaunchForm::kStartup || startup_variable == text_of<Char>("1");
}

// The folder that holds interface.json from the two variables' values (empty: absent):
// CORVANE_DATA_DIR, else CORVANE_HOME or the install root with data/profiles appended.
template <typename Char>
std::basic_string<Char> profiles_folder_from(const std::basic_string<Char>& data_dir,
                                             const std::basic_string<Char>& home,
                                             const std::basic_string<Char>& root,
                                             const InstallLayout& layout) {
  if (!data_dir.empty()) return data_dir;
  return (home.empty() ? root : home) + layout.profiles<Char>();
}

namespace detail {

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Position of the first character after the ":" (and any white space) that follows the
// first quoted `key`; npos when the key, the colon or a value is missing.
inline std::size_t value_position(std::string_view text, std::string_view key) {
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

inline bool value_starts_with(std::string_view text, std::size_t at, std::string_view expected) {
  return at != std::string_view::npos && text.substr(at).starts_with(expected);
}

}  // namespace detail

// Whether the value of the first "key" (quoted, wherever it lies) in `text` starts with
// `expected`; interface.json is read as text, without a JSON parser.
inline bool json_value_starts_with(std::string_view text, std::string_view key,
                                   std::string_view expected) {
  return detail::value_starts_with(text, detail::value_position(text, key), expected);
}

// theme_dark and skin_canyon from `text`; motion from its reduced_motion when that
// holds true or false, else motion is left as it is.
template <typename Char>
void apply_interface_preferences(std::string_view text, LaunchSettings<Char>& settings) {
  settings.theme_dark = json_value_starts_with(text, "theme", "\"dark\"") ? 1 : 0;
  settings.skin_canyon = json_value_starts_with(text, "skin", "\"canyon\"") ? 1 : 0;
  const std::size_t at = detail::value_position(text, "reduced_motion");
  if (detail::value_starts_with(text, at, "true")) {
    settings.motion = 0;
  } else if (detail::value_starts_with(text, at, "false")) {
    settings.motion = 1;
  }
}

// The failed start's message for the system's error code.
template <typename Char>
std::basic_string<Char> failed_start_text(unsigned long code) {
  return text_of<Char>("Sorvel could not start (Windows error " + std::to_string(code) +
                       ").\n\nOpen Run with diagnostics.cmd in the Sorvel folder for details.");
}

}  // namespace corvane::launcher
