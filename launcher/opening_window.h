// The opening window's steps that stand on their own.
#pragma once

#include <X11/Xlib.h>

#include "launcher/launcher_state.h"
#include "launcher/window_mode.h"

namespace corvane::launcher {

// The opening window, the start of the interpreter and the hand-over; the exit code.
int run_opening_window(LauncherState& state, WindowModeStart& start);

// Maps the window. When the foreground has changed since window mode began the window
// must not take the focus from the user's new choice: it is mapped with a user time of 0
// and without the input hint; otherwise plainly, accepting input.
void show_opening_window(Display* display, Window window, bool foreground_changed);

}  // namespace corvane::launcher
