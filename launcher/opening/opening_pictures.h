// The five PNG files compiled into the program (sources made at build time).
#pragma once

#include <cstddef>

namespace corvane::launcher {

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
