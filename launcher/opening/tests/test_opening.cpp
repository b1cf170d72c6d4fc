// The opening window's drawing: the embedded pictures, the size and shape rules, and
// painted frames checked pixel by pixel (colours, bar geometry, runner timeline, zoom).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/opening/opening_paint.h"
#include "launcher/opening/picture_layout.h"

using namespace corvane::launcher;

namespace {

std::uint32_t pixel(cairo_surface_t* s, int x, int y) {
  const unsigned char* row =
      cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const std::uint32_t*>(row)[x];
}

int channel(std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xFF); }

// src (non-premultiplied ARGB) over an opaque dst.
std::uint32_t over(std::uint32_t src, std::uint32_t dst) {
  const double a = (src >> 24) / 255.0;
  std::uint32_t out = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const double v = channel(src, shift) * a + channel(dst, shift) * (1 - a);
    out |= static_cast<std::uint32_t>(std::lround(v)) << shift;
  }
  return out;
}

::testing::AssertionResult near_rgb(std::uint32_t got, std::uint32_t want, int tolerance = 2) {
  for (int shift = 0; shift < 24; shift += 8) {
    if (std::abs(channel(got, shift) - channel(want, shift)) > tolerance) {
      char text[64];
      std::snprintf(text, sizeof text, "got %06X, want %06X", got & 0xFFFFFFu, want & 0xFFFFFFu);
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// A 1440 x 852 PNG, left half `left` and right half `right`, for a background of known
// colours.
std::vector<unsigned char> two_colour_png(std::uint32_t left, std::uint32_t right) {
  cairo_surface_t* s =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPictureWidth, kPictureHeight);
  cairo_t* cr = cairo_create(s);
  const std::uint32_t colours[] = {left, right};
  for (int i = 0; i < 2; ++i) {
    cairo_set_source_rgb(cr, channel(colours[i], 16) / 255.0, channel(colours[i], 8) / 255.0,
                         channel(colours[i], 0) / 255.0);
    cairo_rectangle(cr, i * kPictureWidth / 2, 0, kPictureWidth / 2, kPictureHeight);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  std::vector<unsigned char> png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* out = static_cast<std::vector<unsigned char>*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return png;
}

void use_background(OpeningPaint& paint, const std::vector<unsigned char>& png) {
  release_picture(paint.background);
  paint.background = new PictureHolder;
  load_png_picture(*paint.background, png.data(), png.size());
  ASSERT_NE(paint.background->surface, nullptr);
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

// ---- pictures -------------------------------------------------------------------------

TEST(OpeningPictures, FiveDecodeToFullSizeRgba) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const EmbeddedPicture picture = opening_picture(n);
    ASSERT_GT(picture.size, 33u);
    // IHDR: width, height, 8 bits per channel, colour type 6 (RGBA).
    EXPECT_EQ(be32(picture.bytes + 16), 1440u);
    EXPECT_EQ(be32(picture.bytes + 20), 852u);
    EXPECT_EQ(picture.bytes[24], 8);
    EXPECT_EQ(picture.bytes[25], 6);
    PictureHolder holder;
    load_png_picture(holder, picture.bytes, picture.size);
    ASSERT_NE(holder.surface, nullptr);
    EXPECT_EQ(cairo_image_surface_get_format(holder.surface), CAIRO_FORMAT_ARGB32);
    EXPECT_EQ(cairo_image_surface_get_width(holder.surface), 1440);
    EXPECT_EQ(cairo_image_surface_get_height(holder.surface), 852);
    EXPECT_EQ(holder.size, picture.size);
  }
  EXPECT_EQ(opening_picture(0).bytes, nullptr);
  EXPECT_EQ(opening_picture(6).size, 0u);
}

TEST(OpeningPictures, OverlaysAreClearAcrossTheBarRowsAndDrawnElsewhere) {
  for (int n = 2; n <= 5; ++n) {
    SCOPED_TRACE(n);
    PictureHolder holder;
    load_png_picture(holder, opening_picture(n).bytes, opening_picture(n).size);
    ASSERT_NE(holder.surface, nullptr);
    int opaque_outside = 0;
    for (int y = 0; y < kPictureHeight; ++y) {
      for (int x = 0; x < kPictureWidth; ++x) {
        const std::uint32_t alpha = pixel(holder.surface, x, y) >> 24;
        if (y >= kBarBandTop && y < kBarBandBottom) {
          ASSERT_EQ(alpha, 0u) << x << "," << y;
        } else if (alpha > 0x80) {
          ++opaque_outside;
        }
      }
    }
    EXPECT_GT(opaque_outside, 10000);
  }
}

TEST(OpeningPictures, UndecodableBytesLeaveTheHolderEmpty) {
  const EmbeddedPicture good = opening_picture(2);
  const unsigned char garbage[] = "not a png at all, just some text";
  struct Case {
    const char* name;
    const unsigned char* bytes;
    std::size_t size;
  } cases[] = {
      {"null", nullptr, 100},
      {"empty", good.bytes, 0},
      {"garbage", garbage, sizeof garbage},
      {"signature only", good.bytes, 8},
      {"truncated", good.bytes, good.size / 2},
      {"last byte missing", good.bytes, good.size - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureHolder holder;
    load_png_picture(holder, good.bytes, good.size);  // a failed load empties a full holder
    ASSERT_NE(holder.surface, nullptr);
    load_png_picture(holder, c.bytes, c.size);
    EXPECT_EQ(holder.surface, nullptr);
    EXPECT_EQ(holder.bytes, nullptr);
    EXPECT_EQ(holder.size, 0u);
  }
  release_picture(nullptr);
}

TEST(OpeningPictures, SkinAndThemeChooseThePictures) {
  struct Case {
    std::uint8_t canyon, dark;
    int overlay;
  } cases[] = {{1, 1, 2}, {1, 0, 3}, {0, 1, 4}, {0, 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overlay);
    OpeningPaint paint;
    load_opening_pictures(paint, {1, c.canyon, c.dark});
    ASSERT_NE(paint.overlay.surface, nullptr);
    EXPECT_EQ(paint.overlay.size, opening_picture(c.overlay).size);
    if (c.canyon) {
      ASSERT_NE(paint.background, nullptr);
      EXPECT_NE(paint.background->surface, nullptr);
      EXPECT_EQ(paint.background->size, opening_picture(1).size);
    } else {
      EXPECT_EQ(paint.background, nullptr);
    }
    ASSERT_NE(paint_opening(paint, {1, c.canyon, c.dark}, 48, 28, 0.0f), nullptr);
    release_opening_paint(paint);
    EXPECT_EQ(paint.back_buffer, nullptr);
    EXPECT_EQ(paint.background, nullptr);
    EXPECT_EQ(paint.overlay.surface, nullptr);
  }
}

// ---- size, placement and shape ---------------------------------------------------------

TEST(OpeningGeometry, SizeCornerAndCentredPlacement) {
  struct Case {
    std::int32_t left, top, work_w, work_h;
    std::uint32_t dpi;
    std::int32_t w, h, corner, x, y;
  } cases[] = {
      {0, 0, 1920, 1040, 96, 480, 284, 20, 720, 378},
      {1920, 0, 1280, 680, 96, 391, 231, 20, 2364, 224},  // 449 / 2 truncates
      {0, 0, 3840, 2100, 144, 720, 425, 30, 1560, 837},   // 1675 / 2 truncates
      {-1280, -40, 1280, 680, 96, 391, 231, 20, -836, 184},
      {0, 0, 447, 1000, 96, 143, 85, 20, 152, 457},     // 143 x 13 / 22 = 84.5 rounds up
      {0, 0, 1920, 1040, 120, 598, 353, 25, 661, 343},  // the height limit wins
      {0, 0, 3, 3, 96, 1, 1, 20, 1, 1},                 // below 2 becomes 1
      {10, 10, 0, 0, 96, 1, 1, 20, 10, 10},             // (0 - 1) / 2 truncates to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.work_w << "x" << c.work_h << "@" << c.dpi);
    const OpeningSize size = opening_size(c.work_w, c.work_h, c.dpi);
    EXPECT_EQ(size.width, c.w);
    EXPECT_EQ(size.height, c.h);
    EXPECT_EQ(size.corner, c.corner);
    const OpeningOrigin origin =
        opening_origin(c.left, c.top, c.work_w, c.work_h, size.width, size.height);
    EXPECT_EQ(origin.x, c.x);
    EXPECT_EQ(origin.y, c.y);
  }
}

namespace {

// Checks that the rectangles cover each row of width x height exactly once with one
// span mirrored left to right and top to bottom, and returns each row's left inset.
std::vector<std::int32_t> shape_insets(const std::vector<ShapeRect>& rects, std::int32_t width,
                                       std::int32_t height) {
  std::vector<std::int32_t> insets(height, -1);
  std::int32_t next_row = 0;
  for (const ShapeRect& r : rects) {
    EXPECT_EQ(r.y, next_row) << "rows out of order or missing";
    EXPECT_GT(r.height, 0);
    EXPECT_EQ(r.x + r.width, width - r.x) << "not mirrored at row " << r.y;
    for (std::int32_t y = r.y; y < r.y + r.height && y < height; ++y) insets[y] = r.x;
    next_row = r.y + r.height;
  }
  EXPECT_EQ(next_row, height);
  for (std::int32_t y = 0; y < height; ++y) EXPECT_EQ(insets[y], insets[height - 1 - y]) << y;
  return insets;
}

}  // namespace

TEST(OpeningGeometry, ShapeOnSmallSizes) {
  using Rects = std::vector<std::vector<std::int32_t>>;
  struct Case {
    std::int32_t w, h, corner;
    Rects want;  // {x, y, width, height}
  } cases[] = {
      {8, 6, 4, {{1, 0, 6, 1}, {0, 1, 8, 4}, {1, 5, 6, 1}}},
      {8, 6, 1, {{0, 0, 8, 6}}},  // an ellipse under 2 pixels is no rounding
      {8, 6, 0, {{0, 0, 8, 6}}},
      {1, 1, 20, {{0, 0, 1, 1}}},  // the ellipse clamps to the window
      {2, 2, 2, {{0, 0, 2, 2}}},
      {10, 10, 20, {{3, 0, 4, 1}, {1, 1, 8, 2}, {0, 3, 10, 4}, {1, 7, 8, 2}, {3, 9, 4, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " corner " << c.corner);
    const std::vector<ShapeRect> rects = opening_shape(c.w, c.h, c.corner);
    Rects got;
    for (const ShapeRect& r : rects) got.push_back({r.x, r.y, r.width, r.height});
    EXPECT_EQ(got, c.want);
    shape_insets(rects, c.w, c.h);
  }
  EXPECT_TRUE(opening_shape(0, 5, 4).empty());
  EXPECT_TRUE(opening_shape(5, -1, 4).empty());
}

TEST(OpeningGeometry, ShapeOfTheThreeWindows) {
  struct Case {
    std::int32_t w, h, corner;
    std::vector<std::int32_t> top_insets;  // the top rows' insets until the first full row
  } cases[] = {
      {480, 284, 20, {7, 5, 3, 2, 2, 1, 1, 0}},
      {391, 231, 20, {7, 5, 3, 2, 2, 1, 1, 0}},
      {720, 425, 30, {11, 8, 7, 5, 4, 3, 3, 2, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const std::vector<ShapeRect> rects = opening_shape(c.w, c.h, c.corner);
    const std::vector<std::int32_t> insets = shape_insets(rects, c.w, c.h);
    const std::vector<std::int32_t> top(insets.begin(), insets.begin() + c.top_insets.size());
    EXPECT_EQ(top, c.top_insets);
    // Between the corners one full-width rectangle.
    const std::int32_t corner_rows = static_cast<std::int32_t>(c.top_insets.size()) - 1;
    ASSERT_EQ(rects.size() % 2, 1u);
    const ShapeRect& middle = rects[rects.size() / 2];
    EXPECT_EQ(middle.x, 0);
    EXPECT_EQ(middle.y, corner_rows);
    EXPECT_EQ(middle.width, c.w);
    EXPECT_EQ(middle.height, c.h - 2 * corner_rows);
  }
}

// ---- painted frames ---------------------------------------------------------------------

namespace {

constexpr std::uint32_t kDarkClear = 0xFF101D30u, kLightClear = 0xFFE3D5B9u;
constexpr std::uint32_t kDarkAccent = 0xE9AA77u, kLightAccent = 0x984521u;
constexpr std::uint32_t track(std::uint32_t accent) { return 0x30000000u | accent; }
constexpr std::uint32_t runner(std::uint32_t accent) { return 0xD9000000u | accent; }

// The bar at 480 x 284: rows 230 and 231 (0.81 H = 230.04, 1.5 high); a pixel is in a
// rectangle when its centre is.
constexpr int kWidth = 480, kHeight = 284, kBarTop = 230, kBarBottom = 232;

struct Columns {
  int from, to;  // [from, to)
  bool has(int x) const { return x >= from && x < to; }
};

// Rows around the bar across the whole width: the underlying colour, the track over it
// and the runner over that, each where expected.
void expect_bar_rows(cairo_surface_t* frame, std::uint32_t under, std::uint32_t accent,
                     Columns track_cols, Columns runner_cols) {
  for (int y = kBarTop - 6; y < kBarBottom + 6; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint32_t want = under;
      if (y >= kBarTop && y < kBarBottom && track_cols.has(x)) {
        want = over(track(accent), under);
        if (runner_cols.has(x)) want = over(runner(accent), want);
      }
      ASSERT_TRUE(near_rgb(pixel(frame, x, y), want)) << "at " << x << "," << y;
    }
  }
}

}  // namespace

TEST(OpeningFrames, ReducedMotionInEverySkinAndTheme) {
  // The canyon skin's scene is replaced by one flat colour so the bar's colours over it
  // are known; the overlays are the real ones.
  constexpr std::uint32_t kScene = 0xFF3C6E50u;
  const std::vector<unsigned char> scene = two_colour_png(kScene, kScene);
  struct Case {
    const char* name;
    std::uint8_t canyon, dark;
    std::uint32_t under, accent;
    Columns track_cols, runner_cols;
  } cases[] = {
      // Canyon: bx = 0.18 W = 86.4, bw = 81.6; the runner at 0.2 bw, 0.6 bw wide.
      {"canyon dark", 1, 1, kScene, kDarkAccent, {86, 168}, {103, 152}},
      {"canyon light", 1, 0, kScene, kLightAccent, {86, 168}, {103, 152}},
      // Plain: bx = 0.415 W = 199.2, beside it the clear colour.
      {"plain dark", 0, 1, kDarkClear, kDarkAccent, {199, 281}, {216, 264}},
      {"plain light", 0, 0, kLightClear, kLightAccent, {199, 281}, {216, 264}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpeningStyle style{0, c.canyon, c.dark};
    OpeningPaint paint;
    load_opening_pictures(paint, style);
    if (c.canyon) use_background(paint, scene);
    // Reduced motion ignores the time: no zoom, the runner stands at 0.2.
    for (float t : {0.0f, 1234.0f, 5000.0f}) {
      cairo_surface_t* frame = paint_opening(paint, style, kWidth, kHeight, t);
      ASSERT_NE(frame, nullptr);
      expect_bar_rows(frame, c.under, c.accent, c.track_cols, c.runner_cols);
    }
    release_opening_paint(paint);
  }
}

TEST(OpeningFrames, BarOverTheRealCanyonDiffersByThemeOnlyInTheAccent) {
  // Over the same scene, dark minus light is alpha x (dark accent - light accent) on the
  // bar and nothing beside it, whatever the scene's colours there.
  cairo_surface_t* frames[2];
  OpeningPaint paints[2];
  for (int dark = 0; dark < 2; ++dark) {
    // Both themes over the same background and without the overlays (which differ).
    load_opening_pictures(paints[dark], {0, 1, 0});
    paints[dark].overlay.release();
    frames[dark] =
        paint_opening(paints[dark], {0, 1, static_cast<std::uint8_t>(dark)}, kWidth, kHeight, 0.0f);
    ASSERT_NE(frames[dark], nullptr);
  }
  const double track_alpha = 0x30 / 255.0;
  const double runner_alpha = 0xD9 / 255.0 + (1 - 0xD9 / 255.0) * track_alpha;
  for (int y = kBarTop - 3; y < kBarBottom + 3; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      double alpha = 0;
      if (y >= kBarTop && y < kBarBottom && x >= 86 && x < 168) {
        alpha = (x >= 103 && x < 152) ? runner_alpha : track_alpha;
      }
      for (int shift = 0; shift < 24; shift += 8) {
        const int diff =
            channel(pixel(frames[1], x, y), shift) - channel(pixel(frames[0], x, y), shift);
        const double want = alpha * (channel(kDarkAccent, shift) - channel(kLightAccent, shift));
        ASSERT_NEAR(diff, want, 2.0) << "at " << x << "," << y << " shift " << shift;
      }
    }
  }
  for (OpeningPaint& p : paints) release_opening_paint(p);
}

TEST(OpeningFrames, RunnerTimeline) {
  // Plain light skin, motion on: the runner starts at u = fmod(t, 1800) / 1800 x 1.6 - 0.6
  // track widths and is clipped to the track (columns 199 to 280).
  struct Case {
    float t;
    Columns runner_cols;
  } cases[] = {
      {0.0f, {0, 0}},         // u = -0.6: wholly left of the track
      {450.0f, {199, 232}},   // u = -0.2: entering
      {900.0f, {216, 264}},   // u = 0.2
      {1350.0f, {248, 281}},  // u = 0.6: leaving
      {1800.0f, {0, 0}},      // the next pass begins
      {2700.0f, {216, 264}}, {11700.0f, {216, 264}},
  };
  const OpeningStyle style{1, 0, 0};
  OpeningPaint paint;
  load_opening_pictures(paint, style);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    cairo_surface_t* frame = paint_opening(paint, style, kWidth, kHeight, c.t);
    ASSERT_NE(frame, nullptr);
    expect_bar_rows(frame, kLightClear, kLightAccent, {199, 281}, c.runner_cols);
  }
  release_opening_paint(paint);
}

TEST(OpeningFrames, BackgroundZoomEasesOutOverEightSeconds) {
  // A scene of two halves: the boundary lies at (1 - k) W + k W / 2 = W (1 - k / 2).
  constexpr std::uint32_t kLeft = 0xFF000000u, kRight = 0xFFFFFFFFu;
  const std::vector<unsigned char> scene = two_colour_png(kLeft, kRight);
  struct Case {
    std::uint8_t motion;
    float t;
    double k;
  } cases[] = {
      {1, 0.0f, 1.0},       {1, 2000.0f, 1.0 + 0.016 * (1 - 0.75 * 0.75 * 0.75)},
      {1, 4000.0f, 1.014},  {1, 8000.0f, 1.016},
      {1, 60000.0f, 1.016}, {0, 4000.0f, 1.0},  // reduced motion: no zoom
  };
  constexpr int kW = 1000, kH = 591;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "motion " << int{c.motion} << " t " << c.t);
    const OpeningStyle style{c.motion, 1, 1};
    OpeningPaint paint;
    use_background(paint, scene);
    cairo_surface_t* frame = paint_opening(paint, style, kW, kH, c.t);
    ASSERT_NE(frame, nullptr);
    // Where white begins, to a fraction of a pixel: W minus the summed whiteness.
    double white = 0;
    for (int x = 0; x < kW; ++x) white += channel(pixel(frame, x, 10), 8) / 255.0;
    EXPECT_NEAR(kW - white, kW * (1 - c.k / 2), 0.3);
    release_opening_paint(paint);
  }
}

TEST(OpeningFrames, BackBufferIsKeptPerSize) {
  OpeningPaint paint;
  const OpeningStyle style{1, 0, 1};
  load_opening_pictures(paint, style);
  cairo_surface_t* first = paint_opening(paint, style, 480, 284, 0.0f);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(paint_opening(paint, style, 480, 284, 16.0f), first);
  EXPECT_EQ(paint.back_buffer, first);
  cairo_surface_t* resized = paint_opening(paint, style, 391, 231, 32.0f);
  ASSERT_NE(resized, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(resized), 391);
  EXPECT_EQ(cairo_image_surface_get_height(resized), 231);
  EXPECT_EQ(paint_opening(paint, style, 0, 231, 0.0f), nullptr);
  EXPECT_EQ(paint_opening(paint, style, 391, -1, 0.0f), nullptr);
  release_opening_paint(paint);
}

TEST(OpeningFrames, WritesFramesToLookAt) {
  struct Case {
    const char* name;
    std::uint8_t canyon, dark;
  } cases[] = {
      {"canyon-dark", 1, 1}, {"canyon-light", 1, 0}, {"plain-dark", 0, 1}, {"plain-light", 0, 0}};
  for (const Case& c : cases) {
    const OpeningStyle style{1, c.canyon, c.dark};
    OpeningPaint paint;
    load_opening_pictures(paint, style);
    cairo_surface_t* frame = paint_opening(paint, style, kWidth, kHeight, 5000.0f);
    ASSERT_NE(frame, nullptr);
    const std::string path = std::string(CORVANE_OPENING_FRAME_DIR) + "/frame-" + c.name + ".png";
    EXPECT_EQ(cairo_surface_write_to_png(frame, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    release_opening_paint(paint);
  }
}
