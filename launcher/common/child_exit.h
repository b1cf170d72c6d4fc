// A started child's end as the launchers (and the tests' child processes) read it: the
// exit code of an ended child, and the opening window's poll for that end on its timer.
// Header only; nothing here calls the system.
#pragma once

#include <cstdint>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace corvane::launcher {

enum class TimerStep {
  kEnd,      // the application has ended: window mode ends with its exit code
  kRepaint,  // the next frame of the animation
  kNothing,
};

// The timer's step: the application's end (`child_ended`) comes first, then the animation.
inline TimerStep timer_step(bool child_ended, std::uint8_t motion) {
  if (child_ended) return TimerStep::kEnd;
  return motion != 0 ? TimerStep::kRepaint : TimerStep::kNothing;
}

#ifndef _WIN32
// The exit code of a child that waitpid reports ended: its own, or 128 + the signal that
// ended it. (On Windows the process's own exit code is the code.)
inline int exit_code_of_wait_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

}  // namespace corvane::launcher
