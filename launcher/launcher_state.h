// The launcher's process-wide state: what to start, where, the interface preferences
// of the opening window, and the window with its pictures and the started process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "launcher/common/start_rules.h"
#include "launcher/opening/opening_paint.h"

namespace corvane::launcher {

// A started process. The launcher holds no handles: the id is all it keeps.
struct ChildProcess {
  pid_t pid = 0;  // 0: nothing started
};

// The start-up settings (paths, motion, skin and theme) and what window mode adds.
struct LauncherState : LaunchSettings<char> {
  ChildProcess child_process;
  // The pictures, the back buffer and the animation's time base.
  OpeningPaint paint;
  unsigned long opening_window = 0;  // X window id; 0 when none
  std::int32_t exit_code = 0;        // exit code of window mode
};

}  // namespace corvane::launcher
