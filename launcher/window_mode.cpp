/*
 * Window mode opens the display, records the foreground window and the monitor under the pointer,
 * and fills the launcher state's motion and interface preferences before run_opening_window takes
 * over. If the display cannot be opened, run_window_mode returns exit code 1 without creating any
 * window.
 */
#include "launcher/window_mode.h"

#include "launcher/opening_window.h"
#include "launcher/startup.h"

namespace corvane::launcher {

std::optional<WindowModeStart> prepare_window_mode(LauncherState& state, const std::string& root) {
  WindowModeStart start;
  start.display = open_display();
  if (!start.display) return std::nullopt;
  start.foreground = foreground_window(start.display.get());
  start.monitor = monitor_under_pointer(start.display.get());
  state.motion = client_area_animation(start.display.get()) ? 1 : 0;
  const std::string interface_file = profiles_folder(root) + kLinuxLayout.interface_file<char>();
  // A missing or unreadable interface.json leaves the state's preferences as they were.
  if (const auto text = read_interface_text(interface_file)) {
    apply_interface_preferences(*text, state);
  }
  return start;
}

int run_window_mode(LauncherState& state, const std::string& root) {
  std::optional<WindowModeStart> start = prepare_window_mode(state, root);
  if (!start) return 1;
  return run_opening_window(state, *start);
}

}  // namespace corvane::launcher
