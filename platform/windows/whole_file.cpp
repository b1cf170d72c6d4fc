// The whole-file read and write of an open file, over the layer's file calls.
#include "platform/windows/whole_file.h"

#include <algorithm>

#include "platform/windows/file_io.h"

namespace corvane::platform::detail {
namespace {

// One gibibyte per call keeps each count within a DWORD. A larger remainder is split over several
// calls, so a 3 GiB file takes three reads.
constexpr win::DWORD kChunk = 1u << 30;  // largest single read or write

}  // namespace

bool read_whole(win::HANDLE file, std::size_t max_bytes, std::vector<std::uint8_t>& out) {
  out.clear();
  std::int64_t size = -1;
  // The size is checked against max_bytes before anything is allocated. A failed size query, a
  // negative size or a size over the cap gives false.
  bool ok = win::GetFileSizeEx(file, &size) != 0 && size >= 0 &&
            static_cast<std::uint64_t>(size) <= max_bytes;
  if (ok) {
    out.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
      win::DWORD got = 0;
      const auto want = static_cast<win::DWORD>(std::min<std::size_t>(out.size() - done, kChunk));
      // A read that returns 0 bytes before the expected size stops the loop. The shortfall then
      // makes the result false, and the loop never spins.
      if (!win::ReadFile(file, out.data() + done, want, &got, nullptr) || got == 0) break;
      done += got;
    }
    ok = done == out.size();
  }
  // On any failure out is emptied, so a caller never sees partial contents.
  if (!ok) out.clear();
  return ok;
}

bool write_whole(win::HANDLE file, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    win::DWORD put = 0;
    const auto want = static_cast<win::DWORD>(std::min<std::size_t>(size - done, kChunk));
    // A write that takes 0 bytes counts as failure, which stops the loop.
    if (!win::WriteFile(file, p + done, want, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

}  // namespace corvane::platform::detail
