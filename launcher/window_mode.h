// Window mode up to the opening window: the display, what the window is placed by,
// and the preferences it is drawn with.
#pragma once

#include <optional>
#include <string>

#include "launcher/launcher_state.h"
#include "launcher/x_display.h"

namespace corvane::launcher {

// What window mode learns before its window exists.
struct WindowModeStart {
  DisplayPtr display;
  unsigned long foreground = 0;  // active window at the start, 0 when none
  PointerMonitor monitor;        // monitor under the pointer
};

// Opens the display (nullopt when it cannot be opened, exit code 1), remembers the
// foreground and the monitor under the pointer, and sets motion, theme_dark and
// skin_canyon from the system setting and interface.json.
std::optional<WindowModeStart> prepare_window_mode(LauncherState& state, const std::string& root);

// Window mode as a whole: the exit code.
int run_window_mode(LauncherState& state, const std::string& root);

}  // namespace corvane::launcher
