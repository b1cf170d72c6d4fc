// Stands in for the interpreter (or the installed launcher) in the launcher's process
// tests: writes its argument words, working directory, environment, open descriptors
// and whether it leads its own session to the file named by LAUNCHER_RECORD, one item
// a line. With LAUNCHER_RECORD_HOLD set it first waits (up to 20 s) for that file.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> descriptors;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      char target[4096] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      descriptors.push_back(std::string(entry->d_name) + " " + (n > 0 ? target : "?"));
    }
    closedir(dir);
  }

  const char* out = std::getenv("LAUNCHER_RECORD");
  if (out == nullptr) return 3;
  if (const char* hold = std::getenv("LAUNCHER_RECORD_HOLD")) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access(hold, F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::string partial = std::string(out) + ".partial";
  {
    std::ofstream record(partial);
    for (int i = 0; i < argc; ++i) record << "arg " << argv[i] << '\n';
    char cwd[4096] = {};
    record << "cwd " << (getcwd(cwd, sizeof cwd) ? cwd : "?") << '\n';
    for (char** e = environ; *e != nullptr; ++e) record << "env " << *e << '\n';
    for (const std::string& d : descriptors) record << "fd " << d << '\n';
    record << "session_leader " << (getsid(0) == getpid() ? 1 : 0) << '\n';
  }
  return std::rename(partial.c_str(), out) == 0 ? 0 : 4;
}
