// The opening window's pictures: PNG bytes copied into a movable global memory block, a
// COM stream over it (which frees the block), and a GDI+ bitmap decoded from the stream.
// GDI+ reads the stream whenever it needs the pixels, so the stream lives as long as the
// bitmap.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objidl.h>

#include <cstddef>

namespace Gdiplus {
class GpBitmap;
}

namespace corvane::launcher::win {

struct PictureHolder {
  IStream* stream = nullptr;
  Gdiplus::GpBitmap* bitmap = nullptr;

  PictureHolder() = default;
  PictureHolder(const PictureHolder&) = delete;
  PictureHolder& operator=(const PictureHolder&) = delete;
  ~PictureHolder() { release(); }
  // The bitmap first, then the stream.
  void release();
};

// Empties the holder and fills it from `length` bytes of PNG. Without a block or a stream
// the holder stays empty; when GDI+ cannot decode the bytes it keeps only the stream.
void load_png_picture(PictureHolder& holder, const unsigned char* bytes, std::size_t length);
// Releases and deletes a holder made with new; null does nothing.
void release_picture(PictureHolder* holder);

}  // namespace corvane::launcher::win
