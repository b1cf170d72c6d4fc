// Room model arithmetic, in the evaluation order of the NumPy formulation so
// that results agree with it to rounding.
#include "room_model.h"

#include <algorithm>

namespace corvane::listener_space {

std::array<ImageSource, kImageCount> image_sources(const std::array<double, 3>& source_unit,
                                                   const RoomShape& room, double rate) {
  static constexpr std::array<double, 3> kBaseRoom{3.8, 3.2, 2.6};
  // Scale runs from 0.8 at size 0 to 1.6 at size 1; the default size 0.45 gives 1.16, so the
  // first-axis wall lies at 3.8 * 1.16 = 4.408 m.
  const double scale = 0.8 + 0.8 * room.size;
  std::array<double, 3> source{};
  for (int k = 0; k < 3; ++k) source[k] = kSourceDistance * source_unit[k];

  std::array<ImageSource, kImageCount> images{};
  int index = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const double dimension = kBaseRoom[axis] * scale;
    for (const double side : {-1.0, 1.0}) {
      ImageSource& image = images[index++];
      image.position = source;
      // Only this axis's coordinate is mirrored across the wall plane at side * dimension; with
      // the default room and the source ahead, the minus wall gives -4.408 - 1.2 = -5.608.
      image.position[axis] = side * dimension - source[axis];
      const auto& p = image.position;
      image.distance = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      // The delay is the path beyond the direct 1.2 m, in taps: (5.608 - 1.2) / 343 * 48000 rounds
      // to 617. Clamping at 0 holds a nearer image at the direct sound, and a NaN size throws
      // here.
      image.delay =
          std::max(0L, nearest((image.distance - kSourceDistance) / kSpeedOfSound * rate));
      image.gain = ((room.ambience * 0.7) * 1.2) / image.distance;
    }
  }
  return images;
}

LateTiming late_timing(int i, const RoomShape& room, double rate) {
  LateTiming late;
  // Arrivals grow as (i / 23)^0.7, from 21 ms at i = 0 to 0.021 + 0.085 + 0.025 * size s at i =
  // 23.
  late.seconds = 0.021 + std::pow(static_cast<double>(i) / 23.0, 0.7) * (0.085 + 0.025 * room.size);
  late.delay = nearest(late.seconds * rate);
  late.gain = (room.ambience * 0.09) * std::exp(-late.seconds / (0.032 + 0.02 * room.size));
  return late;
}

void add_delayed(double* dst, long count, const double* src, long taps, long delay, double gain) {
  // A delay outside the row adds nothing, and the length cut keeps writes below count: count 10,
  // delay 7 and 6 taps write 3.
  if (delay < 0 || delay >= count) return;
  const long length = std::min(count - delay, taps);
  for (long j = 0; j < length; ++j) dst[delay + j] += src[j] * gain;
}

void fade_out(double* row, long count, long fade) {
  // A negative fade does nothing, and a fade longer than the row ramps the whole row.
  fade = std::clamp(fade, 0L, count);
  if (fade == 0) return;
  double* tail = row + (count - fade);
  if (fade == 1) return;  // a one-point ramp is the single value 1
  // The ramp values k * step + 1 fall from 1 at k = 0; with fade 384 the second value is 1 -
  // 1/383.
  const double step = -1.0 / static_cast<double>(fade - 1);
  for (long k = 0; k + 1 < fade; ++k) tail[k] *= static_cast<double>(k) * step + 1.0;
  // The last tap is multiplied by a literal 0 rather than the formula's rounded value.
  tail[fade - 1] *= 0.0;
}

}  // namespace corvane::listener_space
