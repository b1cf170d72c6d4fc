// Sorvel: finds the install root, reads the command line and starts the desktop
// application, with the opening window (window mode) or without (start-up mode).
#include <string>
#include <vector>

#include "launcher/launcher_state.h"
#include "launcher/startup.h"
#include "launcher/window_mode.h"

namespace {

corvane::launcher::LauncherState state;

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::launcher;
  const std::optional<std::string> executable = own_executable_path();
  if (!executable) return kExitFailure;
  const std::string root = install_root(*executable);

  const std::vector<std::string> words(argv, argv + argc);
  const LaunchForm form = apply_command_line(words, root, state);
  if (form == LaunchForm::kInvalid) return kExitBadCommandLine;

  if (is_startup_mode<char>(form, read_environment(kStartupModeVariable.data()))) {
    return run_startup_mode(state, root, form == LaunchForm::kStartup);
  }
  return run_window_mode(state, root);
}
