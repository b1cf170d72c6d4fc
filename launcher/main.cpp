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
  if (!executable) return 1;
  const std::string root = install_root(*executable);

  const std::vector<std::string> words(argv, argv + argc);
  const LaunchForm form = apply_command_line(words, root, state);
  if (form == LaunchForm::kInvalid) return 2;

  const bool startup_option = form == LaunchForm::kStartup;
  if (startup_option || read_environment("SORVEL_STARTUP_MODE") == "1") {
    return run_startup_mode(state, root, startup_option);
  }
  return run_window_mode(state, root);
}
