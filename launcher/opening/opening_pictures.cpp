/*
 * Maps a picture number to the matching embedded PNG's bytes and size, so callers pick pictures by
 * number alone.
 */
#include "launcher/opening/opening_pictures.h"

namespace corvane::launcher {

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
    // Any other number gives null bytes and size 0, which load_png_picture leaves as an empty
    // holder.
    default:
      return {};
  }
}

}  // namespace corvane::launcher
