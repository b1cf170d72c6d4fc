#pragma once
// A temporary folder holding the system's FFmpeg libraries under the names the host's
// clock resampler loads (avutil-N and swresample-N), as the desktop application provides.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/system_libraries.h"

namespace corvane::testsupport {

// Links both libraries into dir (created when missing); a test failure names a library
// that is not installed.
inline void link_resampler_libraries(const std::filesystem::path& dir) {
  const std::string missing = link_resampler_libraries_into(dir);
  ASSERT_TRUE(missing.empty()) << "lib" << missing << " is not installed";
}

}  // namespace corvane::testsupport
