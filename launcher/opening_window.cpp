#include "launcher/window_mode.h"

namespace corvane::launcher {

// The opening window is not built yet: window mode ends once the preferences are known.
int run_opening_window(LauncherState&, WindowModeStart&) { return 0; }

}  // namespace corvane::launcher
