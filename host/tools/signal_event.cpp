// Signals a named manual-reset event (the host's stop event) from a shell:
//   corvane_signal_event "<event name>"
// On Linux the event is found in the same folder as the host's ($CORVANE_EVENT_DIR or the
// default); on Windows it is the system's event of that name.
// Exit 0 when signalled, 1 when no such event exists or the signal failed, 2 on usage.
#include <cstdio>
#include <string>

#include "platform/windows/kernel.h"

namespace {

int signal_event(const wchar_t* name) {
  using namespace corvane;
  using namespace corvane::win;  // the access right and FALSE are macros in the system's headers
  HANDLE event = win::OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event == nullptr) {
    std::fprintf(stderr, "no event named %s\n", platform::to_utf8(name).c_str());
    return 1;
  }
  const bool signalled = win::SetEvent(event) != 0;
  win::CloseHandle(event);
  return signalled ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_signal_event <event name>\n");
    return 2;
  }
  return signal_event(argv[1]);
}
#else
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <event name>\n", argv[0]);
    return 2;
  }
  return signal_event(corvane::platform::from_utf8(argv[1]).c_str());
}
#endif
