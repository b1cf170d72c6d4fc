// Stands in for the owning application where no shell process can be one (Windows under
// Wine): writes its process id to the file given, when one is, then lives for the given
// milliseconds and exits 0.
//   corvane_owner_process <milliseconds> [pid file]
// Exit 2 on usage, 1 when the pid file cannot be written.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/windows/kernel.h"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <milliseconds> [pid file]\n", argv[0]);
    return 2;
  }
  const unsigned long ms = std::strtoul(argv[1], nullptr, 10);
  if (argc == 3) {
    const std::string pid = std::to_string(win::GetCurrentProcessId());
    if (!platform::write_file_truncate(argv[2], pid.data(), pid.size())) return 1;
  }
  win::Sleep(static_cast<win::DWORD>(ms));
  return 0;
}
