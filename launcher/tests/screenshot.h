/*
 * Captures a rectangle of the root window as 24-bit RGB words in row-major order, for comparing
 * with painted frames, and writes such a capture as a PNG through cairo for inspection.
 */
#pragma once
// What the screen shows in a rectangle, as RGB words, and its PNG file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::launcher_fixture {

struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;
  // Index y * width + x: row-major with no padding, so rgb must hold width * height words before
  // at() is used.
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y * width + x)]; }
};

// The root window's pixels in the rectangle; no pixels when it cannot be read.
inline Shot screenshot(Display* d, int x, int y, int width, int height) {
  Shot shot{width, height, {}};
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return shot;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      // The top byte is masked off so the words compare with frame pixels, whose top byte carries
      // no colour.
      shot.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row)) & 0xFFFFFFu);
    }
  }
  XDestroyImage(image);
  return shot;
}

inline void write_png(const Shot& shot, const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot.width, shot.height);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < shot.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < shot.width; ++x) row[x] = shot.at(x, y);
  }
  // Rows were written straight into cairo's buffer, and cairo needs this mark to see them.
  cairo_surface_mark_dirty(s);
  EXPECT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
  cairo_surface_destroy(s);
}

}  // namespace corvane::launcher_fixture
