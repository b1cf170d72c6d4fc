// Start-up logic of the Linux launcher, free of any display: the shared rules
// (common/start_rules.h) in the Linux layout, the environment, interface.json and the
// start of a detached process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher_state.h"

namespace corvane::launcher {

// The launcher's own executable as the kernel names it; nullopt when it cannot be read.
std::optional<std::string> own_executable_path();

// The folder of `executable_path`, less a trailing "/app/launcher" (exact case).
std::string install_root(std::string_view executable_path);

// `script_path` up to its last "\" or "/" (exclusive); the whole path when it has
// neither, "/" when the only separator is the leading one.
std::string working_directory_of(std::string_view script_path);

// Applies the command line (every word, the program's own first) to `state`: the
// default paths from `root`, replaced under --python/--entry, and the working directory.
LaunchForm apply_command_line(const std::vector<std::string>& words, const std::string& root,
                              LauncherState& state);

// The variable's value; empty when it is unset or empty.
std::string read_environment(const char* name);

// The folder that holds interface.json: CORVANE_DATA_DIR, else CORVANE_HOME or the
// install root with "/data/profiles" appended.
std::string profiles_folder(const std::string& root);

// At most the first kInterfaceReadLimit bytes of a regular file; nullopt when it
// cannot be opened or read.
std::optional<std::string> read_interface_text(const std::string& path);

// Starts `program` with the argument words `args` (args[0] included) in `working_directory`,
// with the launcher's environment, standard input, output and error on /dev/null, no
// further descriptors and a session of its own. A relative `program` is found from the
// launcher's working directory. Returns 0 and the id in `child`, or the error number.
int start_process(const std::string& program, const std::vector<std::string>& args,
                  const std::string& working_directory, ChildProcess& child);

// Starts the desktop application (common/application_start.h) into `child`: 0, or the
// error number.
int start_application(const LaunchSettings<char>& settings, ChildProcess& child);

// Start-up mode (common/application_start.h) in the Linux layout: exit code 0 or 1.
int run_startup_mode(const LauncherState& state, const std::string& root, bool startup_option);

}  // namespace corvane::launcher
