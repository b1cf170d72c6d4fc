// Inside the layer: the whole-file read and write of an open file, written once over the
// layer's file calls. Each target opens and closes the file its own way (read_file and
// write_file_truncate in linux/file_io.cpp and win32/kernel.cpp); on Linux nothing of it
// allocates but the bytes read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/windows/win_types.h"

namespace corvane::platform::detail {

// The whole of an open disk file into out, when it holds at most max_bytes; false (out
// empty) when it is larger or a read fails.
bool read_whole(win::HANDLE file, std::size_t max_bytes, std::vector<std::uint8_t>& out);

// Writes all size bytes at the file's position; false when the file takes fewer.
bool write_whole(win::HANDLE file, const void* data, std::size_t size);

}  // namespace corvane::platform::detail
