// File sources: WAV and raw float32 files an endpoint's source plays, loaded once when
// the system is built (or when a scenario line names them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::platform::sim {

// Interleaved samples of a source file, loaded once when the system is built.
struct SourceFile {
  std::vector<float> samples;
  std::uint32_t channels = 0;
  std::uint32_t frames = 0;
};

// Reads a WAV file (RIFF, 32-bit float or 16-bit PCM, plain or extensible) or raw
// interleaved float32 (a path ending in ".f32", raw_channels channels). Null with the
// reason in error when the file is missing, malformed or empty.
std::shared_ptr<const SourceFile> load_source_file(const std::string& path,
                                                   std::uint32_t raw_channels, std::string& error);

struct SourceSpec;

// Loads the file of a file source on an endpoint of endpoint_channels channels (a ".f32"
// file without file_channels has the endpoint's). False with the reason in error when the
// file does not load; true, doing nothing, for other sources and loaded files.
bool load_file_source(SourceSpec& source, std::uint32_t endpoint_channels, std::string& error);

}  // namespace corvane::platform::sim
