// File sources: the WAV reader and the raw float32 loader.
#include "platform/sim/source_file.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/sim_audio.h"
#include "platform/windows/kernel.h"

namespace corvane::platform::sim {
namespace {

// p[3] is widened before its 24-bit shift so that a high byte of 0x80 or more lands in bit 31 of
// an unsigned value rather than in the sign bit of an int; bytes 01 00 00 80 give 0x80000001.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The size check comes first so that s.size() - tail.size() cannot wrap when the tail is longer
// than the string.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Null with the reason when the bytes are no WAV file this loader reads.
std::shared_ptr<SourceFile> parse_wav(const std::vector<std::uint8_t>& b, std::string& error) {
  // Only the two tags are checked; the RIFF length field at offset 4 is never read, so the chunk
  // walk is bounded by the bytes actually present.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    error = "not a RIFF WAVE file";
    return nullptr;
  }
  std::uint16_t tag = 0, channels = 0, bits = 0;
  bool have_format = false;
  const std::uint8_t* data = nullptr;
  std::size_t data_size = 0;
  // Chunks start after the 12-byte RIFF header, and each begins with an 8-byte id-and-size header,
  // hence at + 8 in the loop test.
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::uint32_t size = le32(b.data() + at + 4);
    const std::uint8_t* body = b.data() + at + 8;
    const std::size_t left = b.size() - at - 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
      // A fmt body needs 16 bytes to reach the bits field at offset 14; a shorter or truncated one
      // ends the walk, which then fails as having no format.
      if (size < 16 || size > left) break;
      tag = le16(body);
      channels = le16(body + 2);
      bits = le16(body + 14);
      // In an extensible header the sub-format GUID starts at body offset 24, and its first two
      // bytes carry the plain format tag, so 3 or 1 is compared below as for a plain header.
      if (tag == 0xFFFE && size >= 40) tag = le16(body + 24);  // extensible: the sub-format
      have_format = true;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      data = body;
      // A data chunk that claims more than the file holds is cut to what remains, and the walk
      // stops at the first data chunk, so a fmt chunk placed after it is never seen.
      data_size = std::min<std::size_t>(size, left);
      break;
    }
    if (size > left) break;
    // Chunks are padded to even length: the 3-byte LIST chunk in the tests advances at by 8 + 3 +
    // 1 = 12.
    at += 8 + size + (size & 1);
  }
  if (!have_format || data == nullptr) {
    error = "no format or data chunk";
    return nullptr;
  }
  // The sample rate in the fmt chunk is not read; only these two sample layouts are accepted, with
  // at least one channel.
  if (channels == 0 || !((tag == 3 && bits == 32) || (tag == 1 && bits == 16))) {
    error = "not 32-bit float or 16-bit PCM";
    return nullptr;
  }
  auto f = std::make_shared<SourceFile>();
  f->channels = channels;
  const std::size_t width = bits / 8;
  // A trailing partial frame is dropped: 10 data bytes of 16-bit stereo give 10 / 4 = 2 frames.
  f->frames = static_cast<std::uint32_t>(data_size / (width * channels));
  f->samples.resize(static_cast<std::size_t>(f->frames) * channels);
  for (std::size_t i = 0; i < f->samples.size(); ++i) {
    if (tag == 3) {
      // memcpy reads the float because data may sit at any byte offset in the file buffer.
      std::memcpy(&f->samples[i], data + 4 * i, 4);
    } else {
      // The 16-bit value is reinterpreted as signed before scaling, so 16384 gives 0.5 and 0xC000
      // (-16384) gives -0.5.
      f->samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(data + 2 * i))) / 32768.0f;
    }
  }
  return f;
}

}  // namespace

std::shared_ptr<const SourceFile> load_source_file(const std::string& path,
                                                   std::uint32_t raw_channels, std::string& error) {
  std::vector<std::uint8_t> bytes;
  // Files over 1 << 30 bytes are refused by the read itself.
  if (!read_file(path, 1u << 30, bytes)) {
    error = "cannot read " + path;
    return nullptr;
  }
  std::shared_ptr<SourceFile> f;
  if (ends_with(path, ".f32")) {
    // raw_channels is checked for zero before it is used as a divisor; three floats at two
    // channels fail because 12 % 8 is 4.
    if (raw_channels == 0 || bytes.size() % (4u * raw_channels) != 0) {
      error = path + ": not whole frames of float32";
      return nullptr;
    }
    f = std::make_shared<SourceFile>();
    f->channels = raw_channels;
    f->frames = static_cast<std::uint32_t>(bytes.size() / (4u * raw_channels));
    f->samples.resize(bytes.size() / 4);
    // The empty check keeps memcpy away from the data pointer of an empty vector.
    if (!bytes.empty()) std::memcpy(f->samples.data(), bytes.data(), bytes.size());
  } else {
    f = parse_wav(bytes, error);
    if (!f) {
      error = path + ": " + error;
      return nullptr;
    }
  }
  // Zero frames covers both an empty .f32 file (0 divides evenly) and a WAV with an empty data
  // chunk.
  if (f->frames == 0) {
    error = path + ": no frames";
    return nullptr;
  }
  return f;
}

bool load_file_source(SourceSpec& source, std::uint32_t endpoint_channels, std::string& error) {
  // Non-file sources and already loaded files return true, so calling this again for the same
  // source does not reload.
  if (source.kind != SourceKind::File || source.file) return true;
  source.file = load_source_file(
      source.path, source.file_channels != 0 ? source.file_channels : endpoint_channels, error);
  return source.file != nullptr;
}

}  // namespace corvane::platform::sim
