// Draws the program's icon and writes it as an ICO file to the path given as the only
// argument: a rounded square in the dark theme's clear colour carrying the progress
// track and runner in the accent colour, at 16, 24, 32, 48 and 256 pixels, each a
// 32-bit image with its alpha and an AND mask. Run at build time on the build machine;
// the resource script embeds the file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr std::uint32_t kBody = 0x101D30;    // the dark clear colour
constexpr std::uint32_t kTrack = 0x5A4A45;   // the accent at 0x30 over the body
constexpr std::uint32_t kRunner = 0xE9AA77;  // the accent
constexpr int kSamples = 4;                  // per pixel and axis

struct Pixel {
  double r = 0, g = 0, b = 0, a = 0;
};

// Coverage-weighted colour of one unit-square sample at (x, y) in a 1 x 1 icon.
Pixel sample(double x, double y) {
  // Rounded square with a margin of 1/16 and corners of radius 3/16.
  constexpr double lo = 1.0 / 16, hi = 15.0 / 16, r = 3.0 / 16;
  const double cx = std::fmin(std::fmax(x, lo + r), hi - r);
  const double cy = std::fmin(std::fmax(y, lo + r), hi - r);
  if (x < lo || x > hi || y < lo || y > hi || std::hypot(x - cx, y - cy) > r) return {};
  std::uint32_t c = kBody;
  if (y >= 0.60 && y <= 0.72 && x >= 0.22 && x <= 0.78) c = x <= 0.52 ? kRunner : kTrack;
  return {((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, 1.0};
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// One BITMAPINFOHEADER image: BGRA rows bottom-up, then the AND mask.
std::vector<std::uint8_t> image(int size) {
  std::vector<std::uint8_t> out;
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(size));
  put32(out, static_cast<std::uint32_t>(size * 2));  // colour and mask
  put16(out, 1);
  put16(out, 32);
  for (int i = 0; i < 6; ++i) put32(out, 0);
  for (int row = size - 1; row >= 0; --row) {
    for (int col = 0; col < size; ++col) {
      Pixel sum;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Pixel p = sample((col + (sx + 0.5) / kSamples) / size,
                                 (row + (sy + 0.5) / kSamples) / size);
          sum.r += p.r * p.a;
          sum.g += p.g * p.a;
          sum.b += p.b * p.a;
          sum.a += p.a;
        }
      }
      const double a = sum.a / (kSamples * kSamples);
      const auto channel = [&](double premultiplied) {
        return static_cast<std::uint8_t>(
            sum.a > 0 ? std::lround(premultiplied / sum.a * 255.0) : 0);
      };
      out.push_back(channel(sum.b));
      out.push_back(channel(sum.g));
      out.push_back(channel(sum.r));
      out.push_back(static_cast<std::uint8_t>(std::lround(a * 255.0)));
    }
  }
  // The AND mask: rows padded to 32 bits; 1 where the icon is fully transparent.
  const int stride = ((size + 31) / 32) * 4;
  for (int row = size - 1; row >= 0; --row) {
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(stride), 0);
    for (int col = 0; col < size; ++col) {
      const double x = (col + 0.5) / size, y = (row + 0.5) / size;
      if (sample(x, y).a == 0) {
        bits[static_cast<std::size_t>(col / 8)] |= static_cast<std::uint8_t>(0x80 >> (col % 8));
      }
    }
    out.insert(out.end(), bits.begin(), bits.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUTPUT.ico\n");
    return 2;
  }
  const int sizes[] = {16, 24, 32, 48, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (const int size : sizes) images.push_back(image(size));
  std::vector<std::uint8_t> out;
  put16(out, 0);
  put16(out, 1);  // an icon
  put16(out, static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    out.push_back(static_cast<std::uint8_t>(sizes[i] == 256 ? 0 : sizes[i]));
    out.push_back(static_cast<std::uint8_t>(sizes[i] == 256 ? 0 : sizes[i]));
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) return 1;
  const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  return std::fclose(file) == 0 && written ? 0 : 1;
}
