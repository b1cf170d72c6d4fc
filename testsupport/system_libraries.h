#pragma once
// The system's shared libraries for tests that load them at run time: the resampler
// tests link libavutil and libswresample into a folder under the names the host loads.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "host/clock_resampler.h"

namespace corvane::testsupport {

inline bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The system library libNAME.so.N as {path, N}; empty when it is not installed.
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

// Links libavutil and libswresample into dir (created when missing) under the names the
// host's resampler loads (avutil-N and swresample-N), as the desktop application provides
// them. The first library that is not installed (or could not be linked), else empty.
inline std::string link_resampler_libraries_into(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const char* lib : {"avutil", "swresample"}) {
    const auto [path, version] = system_library(lib);
    if (path.empty()) return lib;
    std::filesystem::create_symlink(
        path, dir / (std::string(lib) + "-" + version + host::kResamplerLibraryExtension), ec);
    if (ec) return lib;
  }
  return {};
}

}  // namespace corvane::testsupport
