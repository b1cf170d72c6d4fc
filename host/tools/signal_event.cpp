// Signals a named manual-reset event (the host's stop event) from a shell:
//   corvane_signal_event "<event name>"
// The event is found in the same folder as the host's ($CORVANE_EVENT_DIR or the default).
// Exit 0 when signalled, 1 when no such event exists or the signal failed, 2 on usage.
#include <cstdio>

#include "platform/windows/kernel.h"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <event name>\n", argv[0]);
    return 2;
  }
  const std::wstring name = platform::from_utf8(argv[1]);
  win::HANDLE event = win::OpenEventW(0, win::FALSE, name.c_str());
  if (event == nullptr) {
    std::fprintf(stderr, "no event named %s\n", argv[1]);
    return 1;
  }
  const bool signalled = win::SetEvent(event) != 0;
  win::CloseHandle(event);
  return signalled ? 0 : 1;
}
