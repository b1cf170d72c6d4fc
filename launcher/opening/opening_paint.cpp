#include "launcher/opening/opening_paint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "launcher/opening/opening_pictures.h"

namespace corvane::launcher {

namespace {

struct Argb {
  double a, r, g, b;
};

constexpr Argb argb(std::uint32_t v) {
  return {(v >> 24) / 255.0, ((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0,
          (v & 0xFF) / 255.0};
}

constexpr std::uint32_t kClearDark = 0xFF101D30u;
constexpr std::uint32_t kClearLight = 0xFFE3D5B9u;
constexpr std::uint32_t kAccentDark = 0xFFE9AA77u;
constexpr std::uint32_t kAccentLight = 0xFF984521u;
constexpr std::uint32_t kTrackAlpha = 0x30u << 24;
constexpr std::uint32_t kRunnerAlpha = 0xD9u << 24;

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

EmbeddedPicture opening_picture(int number) {
  switch (number) {
    case 1:
      return {kOpeningPicture1, kOpeningPicture1Size};
    case 2:
      return {kOpeningPicture2, kOpeningPicture2Size};
    case 3:
      return {kOpeningPicture3, kOpeningPicture3Size};
    case 4:
      return {kOpeningPicture4, kOpeningPicture4Size};
    case 5:
      return {kOpeningPicture5, kOpeningPicture5Size};
    default:
      return {};
  }
}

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
  if (style.skin_canyon) {
    new_holder_from(paint.background, 1);
    const EmbeddedPicture overlay = opening_picture(style.theme_dark ? 2 : 3);
    load_png_picture(paint.overlay, overlay.bytes, overlay.size);
  } else {
    const EmbeddedPicture overlay = opening_picture(style.theme_dark ? 4 : 5);
    load_png_picture(paint.overlay, overlay.bytes, overlay.size);
  }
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

  cairo_t* cr = cairo_create(paint.back_buffer);
  set_source(cr, style.theme_dark ? kClearDark : kClearLight);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  if (paint.background != nullptr && paint.background->surface != nullptr) {
    // Up to 1.6 % of zoom easing out over 8 s, anchored at the top-right corner.
    float k = 1.0f;
    if (style.motion) {
      const float rest = 1.0f - std::min(t / 8000.0f, 1.0f);
      k = 1.0f + 0.016f * (1.0f - rest * rest * rest);
    }
    draw_picture(cr, paint.background->surface, (1.0f - k) * w, 0.0, k * w, k * h);
  }
  if (paint.overlay.surface != nullptr) draw_picture(cr, paint.overlay.surface, 0, 0, w, h);

  // The bar's rectangles are filled without antialiasing: a pixel belongs to a rectangle
  // when its centre lies inside it, so the track and runner have crisp edges.
  const float bx = (style.skin_canyon ? 0.17999998f : 0.415f) * w;
  const float by = 0.81f * h;
  const float bw = 0.17f * w;
  const float bh = std::max(1.0f, h / 284.0f * 1.5f);
  const std::uint32_t accent = style.theme_dark ? kAccentDark : kAccentLight;
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  set_source(cr, (accent & 0x00FFFFFFu) | kTrackAlpha);
  cairo_rectangle(cr, bx, by, bw, bh);
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  // The runner travels from -0.6 to 1.0 track widths every 1.8 s, entering and leaving
  // through the clip.
  const float u = style.motion ? std::fmod(t, 1800.0f) / 1800.0f * 1.6f - 0.6f : 0.2f;
  set_source(cr, (accent & 0x00FFFFFFu) | kRunnerAlpha);
  cairo_rectangle(cr, bx + u * bw, by, 0.6f * bw, bh);
  cairo_fill(cr);
  cairo_reset_clip(cr);
  cairo_destroy(cr);
  cairo_surface_flush(paint.back_buffer);
  return paint.back_buffer;
}

OpeningSize opening_size(std::int32_t work_width, std::int32_t work_height, std::uint32_t dpi) {
  const double s = dpi / 96.0;
  const double fit = std::min({480.0 * s, 0.32 * work_width, 0.34 * work_height * 22.0 / 13.0});
  OpeningSize size;
  // std::round takes halves away from zero.
  size.width = static_cast<std::int32_t>(std::round(fit));
  if (size.width < 2) size.width = 1;
  size.height = static_cast<std::int32_t>(std::round(size.width * 13.0 / 22.0));
  if (size.height < 2) size.height = 1;
  size.corner = static_cast<std::int32_t>(20.0 * s);
  return size;
}

OpeningOrigin opening_origin(std::int32_t work_left, std::int32_t work_top, std::int32_t work_width,
                             std::int32_t work_height, std::int32_t width, std::int32_t height) {
  return {work_left + (work_width - width) / 2, work_top + (work_height - height) / 2};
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
