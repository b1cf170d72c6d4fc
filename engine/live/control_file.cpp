/*
 * Builds and checks the envelope that wraps a control payload, reads and writes whole files
 * through the Windows file API, and renders engine status as a JSON object. make_envelope writes a
 * 32-byte little-endian header ahead of the payload: tag, revision, expiry, payload length,
 * fnv1a32 hash and a zero word. parse_envelope accepts only data whose header, length and hash
 * agree. Reading goes open_for_read, then read_whole_file, then close_file, since read_whole_file
 * leaves the handle open.
 */
#include "engine/live/control_file.h"

#include <charconv>
#include <cstring>
#include <new>

#include "engine/checksum.h"
#include "platform/windows/file_io.h"
#include "platform/windows/kernel.h"

namespace corvane {
// The file constants are macros in the real Windows headers: named unqualified.
using namespace win;
namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

ControlEnvelope parse_envelope(const std::uint8_t* data, std::size_t size) noexcept {
  ControlEnvelope e;
  if (data == nullptr || size < kEnvelopeHeader) return e;
  if (std::memcmp(data, "CVC1", 4) != 0) return e;
  // Header offsets are: tag at 0, revision at 4, expiry at 12, length at 20, hash at 24, and at 28
  // a word that must be zero.
  const std::uint32_t length = le32(data + 20);
  const std::uint32_t hash = le32(data + 24);
  if (le32(data + 28) != 0) return e;
  // The size must equal header plus length exactly, so trailing or missing bytes reject the data,
  // as does an empty payload.
  if (length == 0 || size != kEnvelopeHeader + static_cast<std::size_t>(length)) return e;
  if (fnv1a32(data + kEnvelopeHeader, length) != hash) return e;
  e.valid = true;
  e.revision = le64(data + 4);
  e.expires_ms = le64(data + 12);
  e.payload_length = length;
  e.payload_hash = hash;
  // payload points into the caller's buffer, which must outlive the envelope.
  e.payload = data + kEnvelopeHeader;
  return e;
}

std::vector<std::uint8_t> make_envelope(std::uint64_t revision, std::uint64_t expires_ms,
                                        const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kEnvelopeHeader + payload.size());
  put_le(out, 0x31435643u, 4);  // "CVC1"
  put_le(out, revision, 8);
  put_le(out, expires_ms, 8);
  // put_le keeps only the low 32 bits of the payload size.
  put_le(out, payload.size(), 4);
  put_le(out, fnv1a32(payload.data(), payload.size()), 4);
  put_le(out, 0, 4);
  for (const std::uint8_t b : payload) out.push_back(b);
  return out;
}

FileHandle open_for_read(const std::string& path_utf8) {
  const std::wstring wide = platform::from_utf8(path_utf8);
  return {win::CreateFileW(wide.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
}

// Returns an empty vector alike on any failure, on files above kMaxFileBytes and on empty files;
// the handle stays open for close_file.
std::vector<std::uint8_t> read_whole_file(FileHandle opened) noexcept {
  std::vector<std::uint8_t> bytes;
  const auto file = static_cast<win::HANDLE>(opened.handle);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  std::int64_t size = 0;
  if (!win::GetFileSizeEx(file, &size) || size < 0 ||
      static_cast<std::uint64_t>(size) > kMaxFileBytes)
    return bytes;
  // assign can throw bad_alloc; catching it keeps the function noexcept.
  try {
    bytes.assign(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return {};
  }
  win::DWORD done = 0;
  if (!win::ReadFile(file, bytes.data(), static_cast<win::DWORD>(size), &done, nullptr) ||
      done != static_cast<win::DWORD>(size)) {
    return {};
  }
  return bytes;
}

void close_file(FileHandle opened) noexcept {
  const auto file = static_cast<win::HANDLE>(opened.handle);
  if (file != INVALID_HANDLE_VALUE) win::CloseHandle(file);
}

bool write_whole_file(const std::string& path_utf8, const void* data, std::size_t size) noexcept {
  // The count passed to WriteFile is a DWORD, so sizes beyond 32 bits are refused.
  if (size > 0xFFFFFFFFu) return false;
  win::HANDLE f = INVALID_HANDLE_VALUE;
  // The path conversion sits inside the try, so an allocation failure returns false; CREATE_ALWAYS
  // replaces any existing file.
  try {
    const std::wstring wide = platform::from_utf8(path_utf8);
    f = win::CreateFileW(wide.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (f == INVALID_HANDLE_VALUE) return false;
  win::DWORD done = 0;
  const bool ok =
      win::WriteFile(f, data, static_cast<win::DWORD>(size), &done, nullptr) && done == size;
  win::CloseHandle(f);
  return ok;
}

std::string format_double(double v) {
  char buffer[64];
  // Six significant digits in general format; e.g. 0.1234567 becomes 0.123457, and 1e-7 becomes
  // 1e-07.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
  return std::string(buffer, r.ptr);
}

std::string format_status(const EngineStatus& s) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out.reserve(400);
  // Keys come in a fixed order, and every value is a number or true/false, so no string escaping
  // is needed.
  out += "{\"revision\":" + std::to_string(s.revision);
  out += ",\"audible_revision\":" + std::to_string(s.audible_revision);
  out += ",\"output_clock\":";
  out += flag(s.output_clock);
  out += ",\"waiting_revision\":" + std::to_string(s.waiting_revision);
  out += ",\"frames\":" + std::to_string(s.frames);
  out += ",\"latency_samples\":" + std::to_string(s.latency_samples);
  out += ",\"time_ms\":" + std::to_string(s.time_ms);
  out += ",\"expired\":";
  out += flag(s.expired);
  out += ",\"input_peak_million\":" + std::to_string(s.input_peak_million);
  out += ",\"output_peak_million\":" + std::to_string(s.output_peak_million);
  // The delta is held in millidecibels; e.g. 1500 is written as 1.5.
  out += ",\"comparison_delta_db\":" +
         format_double(static_cast<double>(s.comparison_delta_millidb) / 1000.0);
  out += ",\"comparison_gain\":" + format_double(s.comparison_gain);
  out += ",\"comparison_measured\":";
  out += flag(s.comparison_measured);
  out += "}";
  return out;
}

}  // namespace corvane
