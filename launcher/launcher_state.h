// The launcher's process-wide state: what to start, where, and the interface
// preferences of the opening window. The opening window adds its own fields here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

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
};

}  // namespace corvane::launcher
