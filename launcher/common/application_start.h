// The start of the desktop application as both launchers make it: the interpreter with its
// option and the entry script, and start-up mode's choice between the application and the
// installed launcher. Header only: each launcher brings the system's calls.
#pragma once

#include <string>
#include <vector>

#include "launcher/common/start_rules.h"

namespace corvane::launcher {

// The application's words: the interpreter, its option and the entry script. It starts in
// the settings' working directory.
template <typename Char>
std::vector<std::basic_string<Char>> application_words(const LaunchSettings<Char>& settings) {
  return {settings.interpreter_path, text_of<Char>(kInterpreterOption), settings.script_path};
}

// Start-up mode. Under --startup SORVEL_STARTUP_MODE is set to "1" first, and the installed
// launcher at the root is started in the root when it is there: it finds the variable set
// and starts the application itself. Otherwise the application is started. Neither is
// waited for: the exit code says whether the start succeeded.
//
// System provides set_startup_variable(), exists(path), start_installed(path, root) and
// start_application(), the starts true when the process runs.
template <typename Char, typename System>
int run_startup_mode(const std::basic_string<Char>& root, const InstallLayout& layout,
                     bool startup_option, System& system) {
  if (startup_option) system.set_startup_variable();
  const std::basic_string<Char> installed = root + layout.installed_launcher<Char>();
  const bool started = startup_option && system.exists(installed)
                           ? system.start_installed(installed, root)
                           : system.start_application();
  return started ? kExitSuccess : kExitFailure;
}

}  // namespace corvane::launcher
