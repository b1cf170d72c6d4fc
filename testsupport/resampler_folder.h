#pragma once
// A temporary folder holding the system's FFmpeg libraries under the names the host's
// clock resampler loads (avutil-N and swresample-N), as the desktop application provides.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/clock_resampler.h"
#include "testsupport/system_libraries.h"

namespace corvane::testsupport {

// Links both libraries into dir (created when missing); a test failure names a library
// that is not installed.
inline void link_resampler_libraries(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const char* lib : {"avutil", "swresample"}) {
    const auto [path, version] = system_library(lib);
    ASSERT_FALSE(path.empty()) << "lib" << lib << " is not installed";
    std::filesystem::create_symlink(
        path, dir / (std::string(lib) + "-" + version + host::kResamplerLibraryExtension));
  }
}

}  // namespace corvane::testsupport
