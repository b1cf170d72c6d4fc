#pragma once
// The system's FFmpeg libraries, for tests that link them into a resampler folder.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace corvane::host::test {

inline bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The system library libNAME.so.N as {path, N}; an empty path when it is not installed.
inline std::pair<std::filesystem::path, std::string> system_library(const std::string& name) {
  const std::string head = "lib" + name + ".so.";
  for (const char* dir :
       {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(head, 0) == 0 && all_digits(file.substr(head.size()))) {
        return {entry.path(), file.substr(head.size())};
      }
    }
  }
  return {};
}

}  // namespace corvane::host::test
