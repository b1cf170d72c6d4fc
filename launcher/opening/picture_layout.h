// The opening pictures' shared layout: their size, and the band of picture rows that
// every overlay leaves fully transparent so the progress bar sits on the clear colour
// (or the canyon scene). Used by the picture generator and the tests.
#pragma once

#include <cstdint>

namespace corvane::launcher {

inline constexpr std::int32_t kPictureWidth = 1440;
inline constexpr std::int32_t kPictureHeight = 852;

// The bar's rows start at 0.81 of the height and are 1.5 / 284 of it high (picture rows
// 690.1 to 694.6 when stretched to a window of 190 rows or more). The band leaves room
// around them for bilinear filtering and for the one-pixel floor of small windows.
inline constexpr std::int32_t kBarBandTop = 664;     // first transparent row
inline constexpr std::int32_t kBarBandBottom = 733;  // first row after the band

}  // namespace corvane::launcher
