#pragma once
// Little-endian reader over a graph description. A short read or a non-finite
// double clears `ok`; the loader checks `ok` and `bytes_left` at the end.
#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvane {

struct ByteReader {
  const std::uint8_t* cursor = nullptr;
  std::uint64_t bytes_left = 0;
  std::uint8_t ok = 1;

  // A four-character tag as read_u32 returns it.
  static constexpr std::uint32_t tag(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[0])) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[3])) << 24);
  }

  ByteReader() = default;
  ByteReader(const void* data, std::uint64_t size)
      : cursor(static_cast<const std::uint8_t*>(data)), bytes_left(size) {}

  std::uint32_t read_u32() {
    if (bytes_left < 4) {
      ok = 0;
      return 0;
    }
    const std::uint32_t v = static_cast<std::uint32_t>(cursor[0]) |
                            (static_cast<std::uint32_t>(cursor[1]) << 8) |
                            (static_cast<std::uint32_t>(cursor[2]) << 16) |
                            (static_cast<std::uint32_t>(cursor[3]) << 24);
    cursor += 4;
    bytes_left -= 4;
    return v;
  }

  std::int32_t read_i32() { return static_cast<std::int32_t>(read_u32()); }

  double read_f64() {
    const std::uint64_t lo = read_u32();
    const std::uint64_t hi = read_u32();
    const std::uint64_t bits = lo | (hi << 32);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) ok = 0;
    return v;
  }
};

}  // namespace corvane
