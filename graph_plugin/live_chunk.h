#pragma once
// The live chunk: "CVL1", a control path and the initial graph description.
//
//   offset 0   "CVL1"
//   offset 4   u32 path_length   1..4096
//   offset 8   u32 graph_length  chunk size = 12 + path_length + graph_length
//   offset 12  path_length bytes of UTF-8 control path, no zero byte, no terminator
//   then       graph_length bytes of graph description
#include <cstdint>
#include <cstring>

namespace corvane::graph_plugin {

constexpr std::uint64_t kMinChunk = 64;
constexpr std::uint64_t kMaxChunk = 16777216;
constexpr std::uint64_t kLiveHeader = 12;
constexpr std::uint32_t kMaxPathLength = 4096;

inline bool is_live_chunk(const std::uint8_t* data, std::uint64_t size) noexcept {
  return size >= 4 && std::memcmp(data, "CVL1", 4) == 0;
}

struct LiveChunk {
  bool valid = false;
  const char* path = nullptr;
  std::uint32_t path_length = 0;
  const std::uint8_t* graph = nullptr;
  std::uint32_t graph_length = 0;
};

// Checks the header and the path of a live chunk of `size` bytes. The size
// rule is computed in 64 bits, so lengths whose 32-bit sum wraps around never
// match.
inline LiveChunk parse_live_chunk(const std::uint8_t* data, std::uint64_t size) noexcept {
  LiveChunk c;
  if (data == nullptr || size < kLiveHeader || !is_live_chunk(data, size)) return c;
  auto u32 = [data](std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 |
           static_cast<std::uint32_t>(data[at + 3]) << 24;
  };
  const std::uint32_t path_length = u32(4);
  const std::uint32_t graph_length = u32(8);
  if (path_length < 1 || path_length > kMaxPathLength) return c;
  if (kLiveHeader + static_cast<std::uint64_t>(path_length) +
          static_cast<std::uint64_t>(graph_length) !=
      size) {
    return c;
  }
  const auto* path = reinterpret_cast<const char*>(data + kLiveHeader);
  if (std::memchr(path, 0, path_length) != nullptr) return c;
  c.valid = true;
  c.path = path;
  c.path_length = path_length;
  c.graph = data + kLiveHeader + path_length;
  c.graph_length = graph_length;
  return c;
}

}  // namespace corvane::graph_plugin
