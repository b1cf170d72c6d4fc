// The opening window's drawing: its embedded pictures, its size, placement and rounded
// shape, and the painting of one frame into an off-screen cairo surface. Nothing here
// talks to the display: the window code hands the shape to the window system and
// copies the painted back buffer to the window. One thread.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "launcher/opening/opening_geometry.h"
#include "launcher/opening/opening_pictures.h"

namespace corvane::launcher {

// A decoded picture and the PNG bytes it was decoded from, kept as long as the surface.
// Either may be empty; the surface is null unless decoding succeeded.
struct PictureHolder {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
  cairo_surface_t* surface = nullptr;  // CAIRO_FORMAT_ARGB32 image surface

  PictureHolder() = default;
  PictureHolder(const PictureHolder&) = delete;
  PictureHolder& operator=(const PictureHolder&) = delete;
  ~PictureHolder() { release(); }
  // Releases the surface first, then the bytes.
  void release();
};

// Empties the holder, copies the bytes and decodes them through cairo's PNG stream
// reader. On any failure (no bytes, no memory, not a PNG, truncated) the holder stays
// empty.
void load_png_picture(PictureHolder& holder, const unsigned char* bytes, std::size_t length);
// Releases and deletes a holder made with new; null does nothing.
void release_picture(PictureHolder* holder);

// The painting's share of the launcher's state.
struct OpeningPaint {
  PictureHolder* background = nullptr;  // the canyon scene, only with the canyon skin
  PictureHolder overlay;
  cairo_surface_t* back_buffer = nullptr;  // CAIRO_FORMAT_RGB24, the client size
  std::uint64_t start_tick = 0;            // ms tick when the window was placed
};

// The pictures for the skin and theme: with the canyon skin a new background holder with
// picture 1 and the overlay from picture 2 (dark) or 3, otherwise no background and the
// overlay from picture 4 (dark) or 5. A picture that does not decode is left out.
void load_opening_pictures(OpeningPaint& paint, const OpeningStyle& style);
// Deletes the back buffer, then releases the overlay, then the background.
void release_opening_paint(OpeningPaint& paint);

// Animation time: ms since start_tick in single precision.
inline float opening_elapsed_ms(std::uint64_t now_tick, std::uint64_t start_tick) {
  return static_cast<float>(now_tick - start_tick);
}

// Paints one frame of width x height at t ms since start_tick into the back buffer (made
// at the first paint of that size and reused while the size stays) and returns it, or
// null when the size is not positive or no surface can be made. Drawing errors are not
// reported: the frame simply lacks what failed.
cairo_surface_t* paint_opening(OpeningPaint& paint, const OpeningStyle& style, std::int32_t width,
                               std::int32_t height, float t);

// One rectangle of the window's shape; the list is sorted by y, then x, and rows with
// the same span share one rectangle, so it suits a YX-banded shape request.
struct ShapeRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
// The rounded-rectangle shape of a width x height window whose corners are quarters of
// a corner x corner ellipse (clamped to the window's size), as the pixel rows it covers.
std::vector<ShapeRect> opening_shape(std::int32_t width, std::int32_t height, std::int32_t corner);

}  // namespace corvane::launcher
