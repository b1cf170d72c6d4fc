// The hand-over rule both launchers' opening windows follow: the answer to the
// application's ready message. Header only; nothing here calls the system.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::launcher {

enum class ReadyStep {
  kIgnore,     // not from the started application: the window stays
  kCloseOnly,  // no window of the application named: the window goes, nothing is handed over
  kHandOver,   // the named window takes the foreground (when the opening window has it)
};

// The ready message from `sender`, while `child` is the started application's id (nullopt:
// nothing started yet). `window_owner()` gives the owner of the window the message names
// (nullopt: no window, or its owner cannot be read); it is asked only of the application's
// own message.
template <typename WindowOwner>
ReadyStep ready_step(std::optional<std::uint64_t> child, std::uint64_t sender,
                     WindowOwner window_owner) {
  if (!child || sender != *child) return ReadyStep::kIgnore;
  const std::optional<std::uint64_t> owner = window_owner();
  if (!owner || *owner != *child) return ReadyStep::kCloseOnly;
  return ReadyStep::kHandOver;
}

}  // namespace corvane::launcher
