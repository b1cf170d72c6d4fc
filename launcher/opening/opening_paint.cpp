#include "launcher/opening/opening_paint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>


namespace corvane::launcher {

namespace {

struct Argb {
  double a, r, g, b;
};

constexpr Argb argb(std::uint32_t v) {
  return {(v >> 24) / 255.0, ((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0,
          (v & 0xFF) / 255.0};
}

void set_source(cairo_t* cr, std::uint32_t colour) {
  const Argb c = argb(colour);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// Reads the PNG from the holder's own copy of the bytes.
struct PngCursor {
  const unsigned char* bytes;
  std::size_t size;
  std::size_t offset;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* cursor = static_cast<PngCursor*>(closure);
  if (cursor->size - cursor->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, cursor->bytes + cursor->offset, length);
  cursor->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

// The picture stretched over x, y, width x height with bilinear filtering. The edge
// pixels are padded outwards, so the stretched edges stay opaque.
void draw_picture(cairo_t* cr, cairo_surface_t* picture, double x, double y, double width,
                  double height) {
  const int pw = cairo_image_surface_get_width(picture);
  const int ph = cairo_image_surface_get_height(picture);
  if (pw <= 0 || ph <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, x, y, width, height);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, width / pw, height / ph);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
}

void new_holder_from(PictureHolder*& holder, int number) {
  holder = new (std::nothrow) PictureHolder;
  if (holder == nullptr) return;
  const EmbeddedPicture picture = opening_picture(number);
  load_png_picture(*holder, picture.bytes, picture.size);
}

}  // namespace

void PictureHolder::release() {
  if (surface != nullptr) cairo_surface_destroy(surface);
  surface = nullptr;
  bytes.reset();
  size = 0;
}

void load_png_picture(PictureHolder& holder, const unsigned char* bytes, std::size_t length) {
  holder.release();
  if (bytes == nullptr || length == 0) return;
  holder.bytes.reset(new (std::nothrow) unsigned char[length]);
  if (!holder.bytes) return;
  std::memcpy(holder.bytes.get(), bytes, length);
  holder.size = length;
  PngCursor cursor{holder.bytes.get(), length, 0};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read_png, &cursor);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    holder.release();
    return;
  }
  holder.surface = surface;
}

void release_picture(PictureHolder* holder) {
  if (holder == nullptr) return;
  holder->release();
  delete holder;
}

void load_opening_pictures(OpeningPaint& paint, const OpeningStyle& style) {
  release_picture(paint.background);
  paint.background = nullptr;
  const PictureChoice choice = picture_choice(style.skin_canyon, style.theme_dark);
  if (choice.background != 0) new_holder_from(paint.background, choice.background);
  const EmbeddedPicture overlay = opening_picture(choice.overlay);
  load_png_picture(paint.overlay, overlay.bytes, overlay.size);
}

void release_opening_paint(OpeningPaint& paint) {
  if (paint.back_buffer != nullptr) cairo_surface_destroy(paint.back_buffer);
  paint.back_buffer = nullptr;
  paint.overlay.release();
  release_picture(paint.background);
  paint.background = nullptr;
}

cairo_surface_t* paint_opening(OpeningPaint& paint, const OpeningStyle& style, std::int32_t width,
                               std::int32_t height, float t) {
  if (width <= 0 || height <= 0) return nullptr;
  // A buffer of another size (the window was resized since) is made anew.
  if (paint.back_buffer != nullptr &&
      (cairo_image_surface_get_width(paint.back_buffer) != width ||
       cairo_image_surface_get_height(paint.back_buffer) != height)) {
    cairo_surface_destroy(paint.back_buffer);
    paint.back_buffer = nullptr;
  }
  if (paint.back_buffer == nullptr) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return nullptr;
    }
    paint.back_buffer = surface;
  }

  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const OpeningFrame f = opening_frame(style, w, h, t);
  cairo_t* cr = cairo_create(paint.back_buffer);
  set_source(cr, f.clear);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  if (paint.background != nullptr && paint.background->surface != nullptr) {
    draw_picture(cr, paint.background->surface, f.scene_x, 0.0, f.scene_width, f.scene_height);
  }
  if (paint.overlay.surface != nullptr) draw_picture(cr, paint.overlay.surface, 0, 0, w, h);

  // The bar's rectangles are filled without antialiasing: a pixel belongs to a rectangle
  // when its centre lies inside it, so the track and runner have crisp edges.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  set_source(cr, f.track);
  cairo_rectangle(cr, f.bar_x, f.bar_y, f.bar_width, f.bar_height);
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  set_source(cr, f.runner);
  cairo_rectangle(cr, f.runner_x, f.bar_y, f.runner_width, f.bar_height);
  cairo_fill(cr);
  cairo_reset_clip(cr);
  cairo_destroy(cr);
  cairo_surface_flush(paint.back_buffer);
  return paint.back_buffer;
}

// A rounded-rectangle region given from (0, 0) to (W + 1, H + 1) excludes its right and
// bottom edges, so it covers exactly the pixels of the W x H window. Corner rule: the
// corner ellipse (c x c, clamped to W and H) is inscribed in each corner's box, and a
// pixel of a corner row is inside when its centre lies within the ellipse; the other
// three corners mirror the top-left one. An ellipse narrower or lower than 2 pixels
// leaves the plain rectangle.
std::vector<ShapeRect> opening_shape(std::int32_t width, std::int32_t height, std::int32_t corner) {
  std::vector<ShapeRect> rects;
  if (width <= 0 || height <= 0) return rects;
  const std::int32_t ew = std::min(std::max(corner, 0), width);
  const std::int32_t eh = std::min(std::max(corner, 0), height);
  if (ew < 2 || eh < 2) {
    rects.push_back({0, 0, width, height});
    return rects;
  }
  const double a = ew / 2.0, b = eh / 2.0;
  for (std::int32_t y = 0; y < height; ++y) {
    const std::int32_t from_edge = std::min(y, height - 1 - y);
    std::int32_t inset = 0;
    if (from_edge + 0.5 < b) {
      const double dy = (from_edge + 0.5 - b) / b;
      const double half = a * std::sqrt(std::max(0.0, 1.0 - dy * dy));
      inset = std::max(0, static_cast<std::int32_t>(std::ceil(a - half - 0.5)));
    }
    const std::int32_t span = width - 2 * inset;
    if (span <= 0) continue;
    if (!rects.empty() && rects.back().x == inset && rects.back().width == span &&
        rects.back().y + rects.back().height == y) {
      ++rects.back().height;
    } else {
      rects.push_back({inset, y, span, 1});
    }
  }
  return rects;
}

}  // namespace corvane::launcher
