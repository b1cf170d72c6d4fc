/*
 * Decodes PNG bytes into a GDI+ bitmap that PictureHolder owns, together with the COM stream the
 * bitmap reads from. load_png_picture always empties the holder first, and release drops the
 * bitmap before the stream it depends on.
 */
#include "launcher/windows/win_pictures.h"

#include <cstring>

#include "launcher/windows/gdiplus_flat.h"

namespace corvane::launcher::win {

void PictureHolder::release() {
  if (bitmap != nullptr) gdip::GdipDisposeImage(bitmap);
  bitmap = nullptr;
  if (stream != nullptr) stream->Release();
  stream = nullptr;
}

void load_png_picture(PictureHolder& holder, const unsigned char* bytes, std::size_t length) {
  holder.release();
  if (bytes == nullptr || length == 0) return;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, length);
  if (block == nullptr) return;
  void* memory = GlobalLock(block);
  if (memory == nullptr) {
    GlobalFree(block);
    return;
  }
  std::memcpy(memory, bytes, length);
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, so the block is freed here only when no stream was made.
  if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream)) || stream == nullptr) {
    GlobalFree(block);
    return;
  }
  holder.stream = stream;
  Gdiplus::GpBitmap* bitmap = nullptr;
  const Gdiplus::GpStatus status = gdip::GdipCreateBitmapFromStream(stream, &bitmap);
  if (status != Gdiplus::Ok) {
    if (bitmap != nullptr) gdip::GdipDisposeImage(bitmap);
    return;
  }
  holder.bitmap = bitmap;
}

void release_picture(PictureHolder* holder) {
  if (holder == nullptr) return;
  holder->release();
  delete holder;
}

}  // namespace corvane::launcher::win
