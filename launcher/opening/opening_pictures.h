// The five PNG files compiled into the program (sources made at build time).
#pragma once

#include <cstddef>

namespace corvane::launcher {

// One embedded PNG file.
struct EmbeddedPicture {
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
};

// Picture 1 is the canyon scene; 2 and 3 the canyon skin's dark and light overlays; 4 and
// 5 the plain skin's dark and light overlays. Any other number gives an empty picture.
EmbeddedPicture opening_picture(int number);

// The picture numbers of a skin and theme: the background (0 for none) and the overlay.
struct PictureChoice {
  int background = 0;
  int overlay = 0;
};
inline PictureChoice picture_choice(bool skin_canyon, bool theme_dark) {
  if (skin_canyon) return {1, theme_dark ? 2 : 3};
  return {0, theme_dark ? 4 : 5};
}

extern const unsigned char kOpeningPicture1[];
extern const std::size_t kOpeningPicture1Size;
extern const unsigned char kOpeningPicture2[];
extern const std::size_t kOpeningPicture2Size;
extern const unsigned char kOpeningPicture3[];
extern const std::size_t kOpeningPicture3Size;
extern const unsigned char kOpeningPicture4[];
extern const std::size_t kOpeningPicture4Size;
extern const unsigned char kOpeningPicture5[];
extern const std::size_t kOpeningPicture5Size;

}  // namespace corvane::launcher
