#pragma once
#include <cstddef>
#include <cstdint>

namespace corvane {

// FNV-1a 32-bit over `size` bytes; the offset basis for size 0.
std::uint32_t fnv1a32(const void* data, std::size_t size);

}  // namespace corvane
