// Draws the opening window's five pictures and writes them as PNG files into the folder
// given as the only argument: picture-1.png (the canyon scene) and picture-2.png to
// picture-5.png (the overlays: canyon dark, canyon light, plain dark, plain light).
// Everything is drawn from fixed numbers and a fixed-seed generator, so every run writes
// the same pixels. Run at build time; the program embeds the files.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "launcher/opening/picture_layout.h"

namespace {

using corvane::launcher::kBarBandBottom;
using corvane::launcher::kBarBandTop;
using corvane::launcher::kPictureHeight;
using corvane::launcher::kPictureWidth;

constexpr double kW = kPictureWidth;
constexpr double kH = kPictureHeight;

struct Rgb {
  double r, g, b;
};

constexpr Rgb rgb(std::uint32_t hex) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

void set_colour(cairo_t* cr, Rgb c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

struct Stop {
  double offset;
  Rgb colour;
  double alpha;
};

// Paints the whole picture with the gradient and its stops, then destroys it.
void paint_gradient(cairo_t* cr, cairo_pattern_t* gradient, std::initializer_list<Stop> stops) {
  for (const Stop& s : stops) {
    cairo_pattern_add_color_stop_rgba(gradient, s.offset, s.colour.r, s.colour.g, s.colour.b,
                                      s.alpha);
  }
  cairo_set_source(cr, gradient);
  cairo_paint(cr);
  cairo_pattern_destroy(gradient);
}

// xorshift32: small, fixed and the same everywhere.
struct Random {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  double unit() { return next() / 4294967296.0; }
  double range(double lo, double hi) { return lo + (hi - lo) * unit(); }
};

// Smooth value noise on a lattice of `cell` pixels, summed over octaves, in [0, 1).
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : lattice_(kSize * kSize) {
    Random random{seed};
    for (auto& v : lattice_) v = random.unit();
  }
  double at(double x, double y, double cell, int octaves) const {
    double sum = 0.0, weight = 0.5, total = 0.0;
    for (int i = 0; i < octaves; ++i) {
      sum += weight * smooth(x / cell, y / cell);
      total += weight;
      cell *= 0.5;
      weight *= 0.5;
    }
    return sum / total;
  }

 private:
  static constexpr int kSize = 256;
  std::vector<double> lattice_;
  double value(int x, int y) const {
    return lattice_[(y & (kSize - 1)) * kSize + (x & (kSize - 1))];
  }
  double smooth(double x, double y) const {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double top = value(x0, y0) + (value(x0 + 1, y0) - value(x0, y0)) * sx;
    const double bottom = value(x0, y0 + 1) + (value(x0 + 1, y0 + 1) - value(x0, y0 + 1)) * sx;
    return top + (bottom - top) * sy;
  }
};

// One ridge of mesas: a skyline of flat tops and steep cliffs between base_y and
// base_y - height, closed down to the bottom of the picture.
void mesa_path(cairo_t* cr, Random& random, double base_y, double height) {
  cairo_move_to(cr, 0, kH);
  double x = -20.0;
  double y = base_y - random.range(0.2, 1.0) * height;
  cairo_line_to(cr, x, y);
  while (x < kW + 20) {
    const double plateau = random.range(60, 220);
    for (int i = 0; i < 4; ++i) {
      x += plateau / 4;
      cairo_line_to(cr, x, y + random.range(-3, 3));
    }
    const double next_y = base_y - random.range(0.15, 1.0) * height;
    const double cliff = random.range(8, 40);
    cairo_curve_to(cr, x + cliff * 0.2, y, x + cliff * 0.8, next_y, x + cliff, next_y);
    x += cliff;
    y = next_y;
  }
  cairo_line_to(cr, kW + 20, kH);
  cairo_close_path(cr);
}

// Horizontal rock strata inside the current clip, gently waved.
void strata(cairo_t* cr, Random& random, double top, Rgb light, Rgb dark) {
  double y = top;
  while (y < kH) {
    const double thickness = random.range(6, 28);
    const double wave = random.range(2, 7), phase = random.range(0, 6.28);
    cairo_move_to(cr, 0, y);
    for (double x = 0; x <= kW; x += 24) cairo_line_to(cr, x, y + wave * std::sin(x / 170 + phase));
    for (double x = kW; x >= 0; x -= 24)
      cairo_line_to(cr, x, y + thickness + wave * std::sin(x / 170 + phase + 0.4));
    cairo_close_path(cr);
    set_colour(cr, mix(light, dark, random.unit()), random.range(0.25, 0.6));
    cairo_fill(cr);
    y += thickness;
  }
}

void draw_canyon(cairo_t* cr) {
  paint_gradient(
      cr, cairo_pattern_create_linear(0, 0, 0, 470),
      {{0.0, rgb(0x1B2A4A), 1.0}, {0.55, rgb(0x7C6A86), 1.0}, {1.0, rgb(0xF2B47C), 1.0}});

  paint_gradient(
      cr, cairo_pattern_create_radial(1060, 360, 10, 1060, 360, 330),
      {{0.0, rgb(0xFFE6B0), 0.95}, {0.12, rgb(0xFFD08A), 0.6}, {1.0, rgb(0xF2B47C), 0.0}});

  // Ridges from the hazy distance to the near canyon walls.
  struct Ridge {
    double base, height;
    Rgb light, dark;
    double haze;
  };
  const Ridge ridges[] = {
      {430, 120, rgb(0xB88A8C), rgb(0x8C6A7A), 0.55},
      {520, 170, rgb(0xC27A55), rgb(0x8E4E3A), 0.3},
      {640, 230, rgb(0xB5633A), rgb(0x6E3422), 0.12},
      {800, 260, rgb(0x8E4A2C), rgb(0x3E2016), 0.0},
  };
  Random random{0x5EED1234u};
  for (const Ridge& ridge : ridges) {
    mesa_path(cr, random, ridge.base, ridge.height);
    cairo_save(cr);
    cairo_clip_preserve(cr);
    set_colour(cr, mix(ridge.light, ridge.dark, 0.5));
    cairo_fill(cr);
    strata(cr, random, ridge.base - ridge.height - 10, ridge.light, ridge.dark);
    if (ridge.haze > 0) {
      set_colour(cr, rgb(0xE8B48E), ridge.haze);
      cairo_paint(cr);
    }
    cairo_restore(cr);
  }

  // A river glinting along the canyon floor.
  cairo_move_to(cr, 560, kH);
  cairo_curve_to(cr, 640, 800, 860, 790, 900, 740);
  cairo_curve_to(cr, 920, 760, 740, 820, 700, kH);
  cairo_close_path(cr);
  set_colour(cr, rgb(0x6F8FA8), 0.8);
  cairo_fill(cr);
}

// Rock and sand texture: the pixels below the sky darkened and lightened by value noise.
void texture(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const Noise noise(0xC0FFEEu);
  for (int y = 0; y < kPictureHeight; ++y) {
    const double depth = std::clamp((y - 300.0) / 300.0, 0.0, 1.0);
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < kPictureWidth; ++x) {
      const double grain = noise.at(x, y * 2.5, 64, 4) - 0.5;
      const double factor = 1.0 + 0.22 * depth * grain;
      std::uint32_t p = row[x];
      std::uint32_t out = p & 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        const double c = ((p >> shift) & 0xFF) * factor;
        out |= static_cast<std::uint32_t>(std::clamp(c, 0.0, 255.0) + 0.5) << shift;
      }
      row[x] = out;
    }
  }
  cairo_surface_mark_dirty(surface);
}

// The product's mark: a ring with sound waves spreading to either side.
void emblem(cairo_t* cr, double cx, double cy, double size, Rgb accent, Rgb ink, double alpha) {
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, size * 0.09);
  set_colour(cr, accent, alpha);
  cairo_arc(cr, cx, cy, size * 0.42, 0, 2 * M_PI);
  cairo_stroke(cr);
  set_colour(cr, ink, alpha);
  cairo_arc(cr, cx, cy, size * 0.16, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_line_width(cr, size * 0.06);
  for (int i = 1; i <= 3; ++i) {
    const double r = size * (0.42 + 0.2 * i);
    set_colour(cr, accent, alpha * (1.0 - 0.25 * i));
    cairo_arc(cr, cx, cy, r, -0.5, 0.5);
    cairo_stroke(cr);
    cairo_arc(cr, cx, cy, r, M_PI - 0.5, M_PI + 0.5);
    cairo_stroke(cr);
  }
}

// A wordless title: rounded bars where a name and a line of text would sit.
void title_bars(cairo_t* cr, double x, double y, double width, Rgb ink, double alpha) {
  const double heights[] = {26, 12};
  const double widths[] = {1.0, 0.72};
  for (int i = 0; i < 2; ++i) {
    const double h = heights[i], w = width * widths[i], r = h / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + r, y + r, r, M_PI / 2, 3 * M_PI / 2);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, M_PI / 2);
    cairo_close_path(cr);
    set_colour(cr, ink, alpha * (i == 0 ? 1.0 : 0.6));
    cairo_fill(cr);
    y += h + 16;
  }
}

struct Palette {
  Rgb ground;  // the theme's clear colour
  Rgb shade;   // a deeper or paler tone of it
  Rgb accent;  // the progress accent
  Rgb ink;     // text-like marks
};

const Palette kDark{rgb(0x101D30), rgb(0x1E3350), rgb(0xE9AA77), rgb(0xF3E6D2)};
const Palette kLight{rgb(0xE3D5B9), rgb(0xF4EBDA), rgb(0x984521), rgb(0x3A2A1C)};

// Over the canyon: a veil on the left third that carries the mark and title, and a
// darkened (or paled) floor; the bar sits under the mark at 18 % of the width.
void draw_canyon_overlay(cairo_t* cr, const Palette& p) {
  paint_gradient(cr, cairo_pattern_create_linear(0, 0, 820, 0),
                 {{0.0, p.ground, 0.86}, {0.55, p.ground, 0.55}, {1.0, p.ground, 0.0}});

  paint_gradient(cr, cairo_pattern_create_linear(0, 600, 0, kH),
                 {{0.0, p.ground, 0.0}, {1.0, p.ground, 0.7}});

  emblem(cr, 330, 420, 150, p.accent, p.ink, 0.95);
  title_bars(cr, 260, 560, 250, p.ink, 0.85);
}

// Over the plain clear colour: a soft glow, rings spreading from the centre, the mark and
// title above the centred bar.
void draw_plain_overlay(cairo_t* cr, const Palette& p) {
  paint_gradient(cr, cairo_pattern_create_radial(720, 380, 20, 720, 380, 620),
                 {{0.0, p.shade, 0.9}, {1.0, p.shade, 0.0}});

  cairo_set_line_width(cr, 2.0);
  for (int i = 0; i < 9; ++i) {
    set_colour(cr, p.accent, 0.16 - 0.014 * i);
    cairo_arc(cr, 720, 380, 170 + 64.0 * i, 0, 2 * M_PI);
    cairo_stroke(cr);
  }
  emblem(cr, 720, 360, 170, p.accent, p.ink, 0.95);
  title_bars(cr, 595, 540, 250, p.ink, 0.85);
}

// The overlay fades out towards the bar's band and is cleared within it, so the band
// shows no hard edge.
void clear_bar_band(cairo_t* cr) {
  constexpr double kFade = 90.0;
  cairo_save(cr);
  cairo_pattern_t* fade = cairo_pattern_create_linear(0, 0, 0, kH);
  cairo_pattern_add_color_stop_rgba(fade, (kBarBandTop - kFade) / kH, 0, 0, 0, 1);
  cairo_pattern_add_color_stop_rgba(fade, kBarBandTop / kH, 0, 0, 0, 0);
  cairo_pattern_add_color_stop_rgba(fade, kBarBandBottom / kH, 0, 0, 0, 0);
  cairo_pattern_add_color_stop_rgba(fade, (kBarBandBottom + kFade) / kH, 0, 0, 0, 1);
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_IN);
  cairo_set_source(cr, fade);
  cairo_paint(cr);
  cairo_pattern_destroy(fade);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(cr, 0, kBarBandTop, kW, kBarBandBottom - kBarBandTop);
  cairo_fill(cr);
  cairo_restore(cr);
}

bool write_picture(const std::string& folder, int number, void (*draw)(cairo_t*, const void*),
                   const void* arg, bool overlay) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPictureWidth, kPictureHeight);
  cairo_t* cr = cairo_create(surface);
  draw(cr, arg);
  if (overlay) {
    clear_bar_band(cr);
  } else {
    texture(surface);
    // cairo writes an opaque surface as RGB; one barely translucent corner pixel keeps
    // the scene an RGBA file like the others.
    cairo_surface_flush(surface);
    auto* first = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
    *first = 0xFE000000u | (*first & 0x00FEFEFEu);
    cairo_surface_mark_dirty(surface);
  }
  const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  const std::string path = folder + "/picture-" + std::to_string(number) + ".png";
  const bool written =
      drawn && cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!written) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s output-folder\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  auto canyon = [](cairo_t* cr, const void*) { draw_canyon(cr); };
  auto canyon_overlay = [](cairo_t* cr, const void* p) {
    draw_canyon_overlay(cr, *static_cast<const Palette*>(p));
  };
  auto plain_overlay = [](cairo_t* cr, const void* p) {
    draw_plain_overlay(cr, *static_cast<const Palette*>(p));
  };
  const bool ok = write_picture(folder, 1, canyon, nullptr, false) &&
                  write_picture(folder, 2, canyon_overlay, &kDark, true) &&
                  write_picture(folder, 3, canyon_overlay, &kLight, true) &&
                  write_picture(folder, 4, plain_overlay, &kDark, true) &&
                  write_picture(folder, 5, plain_overlay, &kLight, true);
  cairo_debug_reset_static_data();
  return ok ? 0 : 1;
}
