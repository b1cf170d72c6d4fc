#pragma once
// The live runtime's files: the control envelope "CVC1" around a graph
// description, the engine status object, and whole-file reads and writes.
//
//   FileHandle f = open_for_read(path);
//   std::vector<std::uint8_t> bytes = read_whole_file(f);   // empty on any failure
//   close_file(f);
//   ControlEnvelope env = parse_envelope(bytes.data(), bytes.size());
//   if (env.valid) ... env.payload, env.payload_length ...
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// Largest file that reads as anything but empty.
constexpr std::uint64_t kMaxFileBytes = 16777216;
constexpr std::size_t kEnvelopeHeader = 32;

struct ControlEnvelope {
  bool valid = false;  // every field below is meaningful only when set
  std::uint64_t revision = 0;
  std::uint64_t expires_ms = 0;  // Unix ms; 0 = no expiry
  std::uint32_t payload_length = 0;
  std::uint32_t payload_hash = 0;
  const std::uint8_t* payload = nullptr;  // into the parsed bytes
};

// Valid when: at least 32 bytes, magic "CVC1", reserved word 0, size exactly
// 32 + payload_length, payload_length not 0, FNV-1a of the payload matching.
ControlEnvelope parse_envelope(const std::uint8_t* data, std::size_t size) noexcept;

// The envelope bytes for a payload (hash computed); for writers and tests.
std::vector<std::uint8_t> make_envelope(std::uint64_t revision, std::uint64_t expires_ms,
                                        const std::vector<std::uint8_t>& payload);

// A file opened by open_for_read: the platform's handle, null (not valid) when
// the open failed.
struct FileHandle {
  void* handle = nullptr;
  bool valid() const noexcept { return handle != nullptr; }
};

// Opens an existing file for reading with read, write and delete sharing;
// an invalid handle when it cannot be opened or is not a regular file. Never
// blocks (FIFOs included).
FileHandle open_for_read(const std::string& path_utf8);
// The whole file: empty for an invalid handle, an unknown size (not a regular
// file), a size over 16 MiB, a short read or a failed allocation.
std::vector<std::uint8_t> read_whole_file(FileHandle file) noexcept;
void close_file(FileHandle file) noexcept;
// Creates or truncates the file and writes all bytes; false when it cannot be
// opened, is not a regular file or the write fails. Never blocks on a FIFO.
bool write_whole_file(const std::string& path_utf8, const void* data, std::size_t size) noexcept;

// The figures of one engine status write.
struct EngineStatus {
  std::uint64_t revision = 0;
  std::uint64_t audible_revision = 0;
  bool output_clock = false;
  std::uint64_t waiting_revision = 0;
  std::uint64_t frames = 0;
  std::int32_t latency_samples = 0;
  std::uint64_t time_ms = 0;
  bool expired = false;
  std::int32_t input_peak_million = 0;
  std::int32_t output_peak_million = 0;
  std::int32_t comparison_delta_millidb = 0;
  double comparison_gain = 1.0;
  bool comparison_measured = false;
};

// One-line JSON object, 13 keys in fixed order, no spaces, no line break;
// doubles with up to 6 significant digits in the shortest form, independent
// of the process locale.
std::string format_status(const EngineStatus& s);

// A double as the default stream format writes it ("1", "-2.5", "0.001", "1e-07").
std::string format_double(double v);

}  // namespace corvane
