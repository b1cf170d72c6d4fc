// The opening window's geometry and one frame's layout, shared by the cairo and the GDI+
// painters: the window's size and place on a work area, the colours, and where the
// background, the overlay and the progress bar go at a moment of the animation. Header
// only; no drawing and no window system.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace corvane::launcher {

// The launcher's preferences that painting reads.
struct OpeningStyle {
  std::uint8_t motion = 0;       // animate; 0 is reduced motion
  std::uint8_t skin_canyon = 0;  // the canyon scene behind the overlay
  std::uint8_t theme_dark = 0;
};

// Colours as ARGB words.
inline constexpr std::uint32_t kClearDark = 0xFF101D30u;
inline constexpr std::uint32_t kClearLight = 0xFFE3D5B9u;
inline constexpr std::uint32_t kAccentDark = 0xFFE9AA77u;
inline constexpr std::uint32_t kAccentLight = 0xFF984521u;
inline constexpr std::uint32_t kTrackAlpha = 0x30u << 24;
inline constexpr std::uint32_t kRunnerAlpha = 0xD9u << 24;

// The timer's period: about 60 frames a second with motion, else only often enough to
// notice the application's end.
inline constexpr unsigned kMotionIntervalMs = 16;
inline constexpr unsigned kStillIntervalMs = 50;

// The window's size for a work area and DPI, and its corner ellipse's width and height.
struct OpeningSize {
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::int32_t corner = 0;
};

inline OpeningSize opening_size(std::int32_t work_width, std::int32_t work_height,
                                std::uint32_t dpi) {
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

struct OpeningOrigin {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The window centred on the work area (halves truncated toward zero).
inline OpeningOrigin opening_origin(std::int32_t work_left, std::int32_t work_top,
                                    std::int32_t work_width, std::int32_t work_height,
                                    std::int32_t width, std::int32_t height) {
  return {work_left + (work_width - width) / 2, work_top + (work_height - height) / 2};
}

// Where one frame's parts go, in client pixels (single precision, as painted).
struct OpeningFrame {
  std::uint32_t clear = 0;   // the whole client first
  float scene_x = 0;         // the background picture, zoomed from the top-right corner
  float scene_width = 0;
  float scene_height = 0;
  float bar_x = 0;           // the track ...
  float bar_y = 0;
  float bar_width = 0;
  float bar_height = 0;
  std::uint32_t track = 0;
  float runner_x = 0;        // ... and the runner, clipped to the track
  float runner_width = 0;
  std::uint32_t runner = 0;
};

// The frame of a width x height client at t ms since the window was placed.
inline OpeningFrame opening_frame(const OpeningStyle& style, float w, float h, float t) {
  OpeningFrame f;
  f.clear = style.theme_dark ? kClearDark : kClearLight;
  // Up to 1.6 % of zoom easing out over 8 s, anchored at the top-right corner.
  float k = 1.0f;
  if (style.motion) {
    const float rest = 1.0f - std::min(t / 8000.0f, 1.0f);
    k = 1.0f + 0.016f * (1.0f - rest * rest * rest);
  }
  f.scene_x = (1.0f - k) * w;
  f.scene_width = k * w;
  f.scene_height = k * h;
  f.bar_x = (style.skin_canyon ? 0.17999998f : 0.415f) * w;
  f.bar_y = 0.81f * h;
  f.bar_width = 0.17f * w;
  f.bar_height = std::max(1.0f, h / 284.0f * 1.5f);
  const std::uint32_t accent = style.theme_dark ? kAccentDark : kAccentLight;
  f.track = (accent & 0x00FFFFFFu) | kTrackAlpha;
  // The runner travels from -0.6 to 1.0 track widths every 1.8 s, entering and leaving
  // through the clip.
  const float u = style.motion ? std::fmod(t, 1800.0f) / 1800.0f * 1.6f - 0.6f : 0.2f;
  f.runner_x = f.bar_x + u * f.bar_width;
  f.runner_width = 0.6f * f.bar_width;
  f.runner = (accent & 0x00FFFFFFu) | kRunnerAlpha;
  return f;
}

}  // namespace corvane::launcher
