/*
 * Computes the 32-bit FNV-1a hash of a byte range, folding in one byte per step.
 */
#include "engine/checksum.h"

namespace corvane {

std::uint32_t fnv1a32(const void* data, std::size_t size) {
  std::uint32_t h = 0x811C9DC5u;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    // XOR comes before the multiply, the FNV-1a order; swapping the two steps gives a different
    // hash.
    h ^= p[i];
    h *= 0x01000193u;
  }
  return h;
}

}  // namespace corvane
