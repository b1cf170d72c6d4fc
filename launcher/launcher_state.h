// The launcher's process-wide state: what to start, where, the interface preferences
// of the opening window, and the window with its pictures and the started process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "launcher/opening/opening_paint.h"

namespace corvane::launcher {

// A started process. The launcher holds no handles: the id is all it keeps.
struct ChildProcess {
  pid_t pid = 0;  // 0: nothing started
};

struct LauncherState {
  std::string interpreter_path;   // install root + "/runtime/pythonw" unless --python
  std::string script_path;        // install root + "/app/launch_gui.py" unless --entry
  std::string working_directory;  // folder of script_path
  std::uint8_t motion = 1;        // animate the opening window
  std::uint8_t skin_canyon = 0;
  std::uint8_t theme_dark = 0;
  ChildProcess child_process;
  // The pictures, the back buffer and the animation's time base.
  OpeningPaint paint;
  unsigned long opening_window = 0;  // X window id; 0 when none
  std::int32_t exit_code = 0;        // exit code of window mode
};

}  // namespace corvane::launcher
